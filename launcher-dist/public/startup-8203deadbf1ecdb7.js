// Startup page: own window controls and the interface loading progress.
const api = window.__VELMORINTH__;
const main = document.querySelector("main");
const message = document.getElementById("message");
const progress = document.getElementById("uiProgress");
const progressText = document.getElementById("uiProgressText");
const activity = document.getElementById("startupActivity");
const controlError = document.getElementById("windowControlError");

// Once native code has shown a start failure, that display is final.
const failed = () => main.getAttribute("aria-busy") === "false";

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

async function windowCommand(run) {
  try {
    await run();
    controlError.textContent = "";
  } catch (error) {
    controlError.textContent = errorText(error);
  }
}

function wireWindowControls() {
  document.getElementById("minimizeWindow").addEventListener("click", () => windowCommand(() => api.window.minimize()));
  document.getElementById("closeWindow").addEventListener("click", () => windowCommand(() => api.window.close()));
  for (const area of document.querySelectorAll("[data-window-drag]")) {
    area.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || event.target.closest("button, a, input, textarea, select")) return;
      windowCommand(() => api.window.startDragging());
    });
  }
}

const finite = (value) => typeof value === "number" && Number.isFinite(value);

// Percent 0–100, or null when the status carries no usable figure. "percent" is a percentage;
// "progress" is read as a fraction when it lies in 0–1, else as a percentage.
function percentOf(status) {
  let value = null;
  if (finite(status.percent)) value = status.percent;
  else if (finite(status.progress)) value = status.progress <= 1 ? status.progress * 100 : status.progress;
  if (value === null) return null;
  return Math.min(100, Math.max(0, value));
}

function textOf(status) {
  for (const key of ["message", "phase", "stage"]) {
    if (typeof status[key] === "string" && status[key].trim() !== "") return status[key];
  }
  return null;
}

// A figure shows the progress bar; without one the moving activity bar stays instead.
function showProgress(percent, text) {
  if (percent === null) {
    progress.hidden = true;
    activity.hidden = false;
  } else {
    progress.max = 100;
    progress.value = percent;
    progress.hidden = false;
    activity.hidden = true;
  }
  progressText.textContent = text;
  progressText.hidden = text === "";
}

function onProgress(payload) {
  if (failed() || payload === null || typeof payload !== "object" || Array.isArray(payload)) return;
  if (payload.phase === "rollback") {
    if (typeof payload.message === "string") message.textContent = payload.message;
    showProgress(null, "");
    return;
  }
  if (payload.ready === true) {
    showProgress(100, "Открываем интерфейс лаунчера…");
    return;
  }
  showProgress(percentOf(payload), textOf(payload) ?? "Загружаем интерфейс лаунчера…");
}

if (api) {
  document.body.classList.add("desktop-window");
  wireWindowControls();
  api.event.listen("launcher-ui-progress", (event) => onProgress(event.payload)).catch(() => {
    // Without the event the page keeps its activity bar; nothing else to do.
  });
}

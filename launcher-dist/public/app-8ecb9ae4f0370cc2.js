// Launcher page: home screen, settings, account and skin, login, and the launcher's own update.
//
// Page data comes from the launcher service that serves this page:
//   GET /api/launcher/state   (header "x-velmorinth-api-version: 1")
// answers one JSON object, the launcher state:
//   {
//     "apiVersion": 1,
//     "launcher": {"version": "0.6.2", "channel": "stable"},
//     "offlineDev": false,                       // shows the local player name field
//     "maintenance": null | "text",              // notice under the hero heading
//     "account": null | {                        // null: the login screen is shown
//       "username": "…", "playerName": "…",
//       "mustChangePassword": false,             // true: the password screen is shown
//       "microsoftLinked": false,
//       "skin": null | {"url": "/api/launcher/skin.png", "model": "default" | "slim"}
//     },
//     "microsoft": null | {                      // sign-in parameters made by the service
//       "clientId": "…", "redirectUri": "http://127.0.0.1:…/…", "scope": "XboxLive.signin offline_access",
//       "state": "…", "codeChallenge": "…"      // PKCE S256; the verifier stays in the service
//     },
//     "profiles": [{
//       "id": "…", "name": "…", "minecraftVersion": "1.20.1", "loader": "Forge", "loaderVersion": "47.4.22",
//       "modCount": 214, "installed": true,
//       "optional": [{"title": "…", "items": [{"id": "…", "name": "…", "description": "…", "enabled": true}]}]
//     }],
//     "selectedProfileId": "…",
//     "launch": {"status": "…", "detail": "…", "progress": null | 0..100, "canRecover": false, "gameFailed": false},
//     "servers": [{"id": "…", "name": "…", "address": "host:port", "online": true,
//                  "players": {"online": 12, "max": 100, "names": ["…"]}}],
//     "news": [{"id": "…", "date": "2026-12-01", "title": "…", "text": "…"}],
//     "settings": {"serverId": "", "gameRoot": "…", "downloadLimitMbps": 0, "playerName": "…",
//                  "javaPath": "managed", "minMemoryMb": 2048, "maxMemoryMb": 6144,
//                  "customJvmArguments": ["…"], "discordPresence": true},
//     "jvmArguments": ["…"]                      // the full argument list of the next start
//   }
// Every action below is a POST with a JSON body and answers the new state object the same way,
// or a non-2xx status with {"error": "text for the user"}:
//   /api/launcher/login {username, password}      /api/launcher/password {password}
//   /api/launcher/logout {}                       /api/launcher/settings {settings}
//   /api/launcher/play {profileId, autoConnect}   /api/launcher/repair {profileId, clean}
//   /api/launcher/open {target: "instance" | "launcherLogs" | "gameLogs"}
//   /api/launcher/skin {model, png (base64)}      /api/launcher/skin/reset {}
//   /api/launcher/optional {profileId, id, enabled}

const API_VERSION = "1";
const MICROSOFT_AUTHORIZE = "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize";
const STATE_TIMEOUT_MS = 10000;
const NEWS_PER_PAGE = 6;

const bridge = window.__VELMORINTH__ || null;
const servedByService = location.protocol === "http:";
const ownOrigin = location.protocol === "velmorinth:";

const $ = (id) => document.getElementById(id);
const settingsForm = $("settingsForm");

let state = null;
let selectedProfileId = null;
let newsIndex = 0;
let newsPage = 0;
let settingsReturn = "main";
let skinFileData = null;
let pendingUpdate = false;

// ---------------------------------------------------------------------------------------------
// Small helpers

function setHidden(element, hidden) {
  element.classList.toggle("hidden", hidden);
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function text(value, fallback = "") {
  return typeof value === "string" ? value : fallback;
}

function finite(value) {
  return typeof value === "number" && Number.isFinite(value);
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function clear(element) {
  while (element.firstChild) element.removeChild(element.firstChild);
}

function make(tag, className, content) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (content !== undefined) element.textContent = content;
  return element;
}

function plural(n, one, few, many) {
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return few;
  return many;
}

const MIB = 1024 * 1024;

function formatMiB(bytes) {
  const value = bytes / MIB;
  const digits = value >= 100 ? 0 : 1;
  return `${value.toFixed(digits).replace(".", ",")}\u00a0МиБ`;
}

function formatDate(value) {
  const date = new Date(`${value}T00:00:00`);
  if (typeof value !== "string" || Number.isNaN(date.getTime())) return text(value);
  return date.toLocaleDateString("ru-RU", { day: "numeric", month: "long", year: "numeric" });
}

// ---------------------------------------------------------------------------------------------
// Native commands

function invoke(command, args = {}) {
  if (!bridge || !bridge.core) return Promise.reject("Команда доступна только в приложении лаунчера");
  return bridge.core.invoke(command, args);
}

// ---------------------------------------------------------------------------------------------
// Window chrome

async function windowCommand(run) {
  const errorLine = $("windowControlError");
  try {
    await run();
    errorLine.textContent = "";
  } catch (error) {
    errorLine.textContent = errorText(error);
  }
}

function setupWindowChrome() {
  if (!bridge || !bridge.window) return;
  document.body.classList.add("desktop-window");
  $("minimizeWindow").addEventListener("click", () => windowCommand(() => bridge.window.minimize()));
  $("closeWindow").addEventListener("click", () => windowCommand(() => bridge.window.close()));
  document.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    if (!event.target.closest("[data-window-drag]")) return;
    if (event.target.closest("button, a, input, textarea, select, [role=combobox], [role=listbox]")) return;
    windowCommand(() => bridge.window.startDragging());
  });
}

// ---------------------------------------------------------------------------------------------
// Launcher-update download panel, fed by "launcher-update-progress"

function showDownloadProgress(payload) {
  if (!isObject(payload) || !finite(payload.downloaded) || payload.downloaded < 0) return;
  const total = finite(payload.total) && payload.total > 0 ? payload.total : null;
  const panel = $("launcherDownloadPanel");
  const bar = $("launcherDownloadProgress");
  const fill = $("launcherDownloadFill");
  if (total === null) {
    panel.classList.add("indeterminate");
    bar.removeAttribute("aria-valuenow");
    fill.style.removeProperty("width");
    $("launcherDownloadPercent").textContent = "";
    $("launcherDownloadBytes").textContent = formatMiB(payload.downloaded);
  } else {
    const percent = Math.min(100, Math.max(0, Math.floor((payload.downloaded * 100) / total)));
    panel.classList.remove("indeterminate");
    bar.setAttribute("aria-valuenow", String(percent));
    fill.style.width = `${percent}%`;
    $("launcherDownloadPercent").textContent = `${percent}\u00a0%`;
    $("launcherDownloadBytes").textContent = `${formatMiB(Math.min(payload.downloaded, total))} из ${formatMiB(total)}`;
  }
  setHidden(panel, false);
  document.body.classList.add("has-launcher-download");
}

function hideDownloadProgress() {
  const panel = $("launcherDownloadPanel");
  setHidden(panel, true);
  panel.classList.remove("indeterminate");
  $("launcherDownloadFill").style.removeProperty("width");
  document.body.classList.remove("has-launcher-download");
}

async function listenForUpdateProgress() {
  if (!bridge || !bridge.event) return;
  try {
    await bridge.event.listen("launcher-update-progress", (event) => {
      // A preparation started elsewhere still shows here; the panel goes once it answers.
      showDownloadProgress(event && event.payload);
    });
  } catch {
    // Without the grant there is no progress to show; the update buttons report their own errors.
  }
}

// ---------------------------------------------------------------------------------------------
// Launcher update commands

function setUpdateStatus(message, detail = "") {
  $("uiUpdateStatus").textContent = message;
  $("eventText").textContent = detail;
}

function setUpdateError(message) {
  const line = $("launcherUpdateError");
  line.textContent = message;
  setHidden(line, message === "");
}

function setUpdateButtons({ check, install, cancel, busy = false }) {
  setHidden($("updateLauncher"), !check);
  setHidden($("installLauncherUpdate"), !install);
  setHidden($("cancelLauncherUpdate"), !cancel);
  $("updateLauncher").disabled = busy;
  $("installLauncherUpdate").disabled = busy;
}

function describePrepareReply(reply) {
  if (!isObject(reply)) return { error: "Лаунчер ответил непонятно. Повторите проверку позже." };
  if (typeof reply.managedBy === "string") {
    return { message: `Обновлениями лаунчера управляет системный менеджер пакетов (${reply.managedBy}).` };
  }
  if (reply.cancelled === true) return { message: "Проверка обновления отменена." };
  if (reply.available === true) {
    return {
      message: `Доступна версия ${text(reply.version, "—")}. Обновление скачано и проверено.`,
      detail: `Канал ${text(reply.channel, "—")} · выпуск ${text(reply.releaseId, "—")}`,
      ready: true,
    };
  }
  if (reply.available === false) {
    const channel = text(reply.channel);
    return { message: channel ? `Установлена последняя версия для канала «${channel}».` : "Установлена последняя версия." };
  }
  return { error: "Лаунчер ответил непонятно. Повторите проверку позже." };
}

async function prepareLauncherUpdate() {
  setUpdateError("");
  setUpdateStatus("Проверяем обновление…");
  setUpdateButtons({ check: true, install: false, cancel: true, busy: true });
  pendingUpdate = false;
  let outcome;
  try {
    outcome = describePrepareReply(await invoke("prepare_launcher_update"));
  } catch (error) {
    outcome = { error: errorText(error) };
  }
  hideDownloadProgress();
  if (outcome.error !== undefined) {
    setUpdateStatus("");
    setUpdateError(outcome.error);
    setUpdateButtons({ check: true, install: false, cancel: false });
    return;
  }
  setUpdateStatus(outcome.message, outcome.detail || "");
  pendingUpdate = outcome.ready === true;
  setUpdateButtons({ check: !pendingUpdate, install: pendingUpdate, cancel: pendingUpdate });
}

async function installLauncherUpdate() {
  setUpdateError("");
  setUpdateStatus("Устанавливаем обновление… Лаунчер перезапустится сам.");
  setUpdateButtons({ check: false, install: true, cancel: false, busy: true });
  try {
    const installed = await invoke("install_launcher_update");
    pendingUpdate = false;
    if (installed === true) {
      setUpdateStatus("Обновление установлено. Перезапустите лаунчер, чтобы перейти на новую версию.");
      setUpdateButtons({ check: false, install: false, cancel: false });
    } else {
      setUpdateStatus("Обновление не установлено: оно устарело или установка уже идёт. Проверьте обновление ещё раз.");
      setUpdateButtons({ check: true, install: false, cancel: false });
    }
  } catch (error) {
    setUpdateStatus("");
    setUpdateError(errorText(error));
    // The package may have been kept for another try; a new check answers at once if so.
    setUpdateButtons({ check: true, install: false, cancel: false });
  }
}

async function cancelLauncherUpdate() {
  setUpdateError("");
  $("cancelLauncherUpdate").disabled = true;
  try {
    await invoke("cancel_launcher_update");
    pendingUpdate = false;
    hideDownloadProgress();
    setUpdateStatus("Обновление отменено.");
    setUpdateButtons({ check: true, install: false, cancel: false });
  } catch (error) {
    setUpdateError(errorText(error));
  } finally {
    $("cancelLauncherUpdate").disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Microsoft sign-in: the service supplies the request parameters, the browser does the rest

function microsoftLoginUrl() {
  const ms = state && state.microsoft;
  if (!isObject(ms)) return null;
  const keys = ["clientId", "redirectUri", "scope", "state", "codeChallenge"];
  if (!keys.every((key) => typeof ms[key] === "string" && ms[key] !== "")) return null;
  const url = new URL(MICROSOFT_AUTHORIZE);
  url.searchParams.set("client_id", ms.clientId);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("redirect_uri", ms.redirectUri);
  url.searchParams.set("response_mode", "query");
  url.searchParams.set("scope", ms.scope);
  url.searchParams.set("state", ms.state);
  url.searchParams.set("code_challenge", ms.codeChallenge);
  url.searchParams.set("code_challenge_method", "S256");
  url.searchParams.set("prompt", "select_account");
  return url.toString();
}

async function openMicrosoftLogin(errorLine, okText) {
  const url = microsoftLoginUrl();
  if (url === null) {
    errorLine.textContent = "Вход через Microsoft сейчас недоступен.";
    return;
  }
  try {
    await invoke("open_microsoft_login", { url });
    errorLine.textContent = okText;
  } catch (error) {
    errorLine.textContent = errorText(error);
  }
}

// ---------------------------------------------------------------------------------------------
// Talking to the launcher service

async function serviceRequest(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), STATE_TIMEOUT_MS);
  const headers = { "x-velmorinth-api-version": API_VERSION };
  if (body !== undefined) headers["content-type"] = "application/json";
  try {
    const response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
      credentials: "same-origin",
      signal: controller.signal,
    });
    const version = response.headers.get("x-velmorinth-api-version");
    if (version !== null && version !== API_VERSION) throw new Error("Несовместимая версия лаунчера");
    let data = null;
    try {
      data = await response.json();
    } catch {
      data = null;
    }
    if (!response.ok) {
      throw new Error(isObject(data) && typeof data.error === "string" ? data.error : `Лаунчер ответил ошибкой ${response.status}`);
    }
    if (!isObject(data)) throw new Error("Лаунчер прислал неполный ответ");
    if ("apiVersion" in data && data.apiVersion !== 1) throw new Error("Несовместимая версия лаунчера");
    return data;
  } catch (error) {
    if (error && error.name === "AbortError") throw new Error("Лаунчер не ответил вовремя");
    if (error instanceof TypeError) throw new Error("Нет связи с лаунчером");
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

// The handover waits for this: the page reports that it has loaded.
async function acknowledgePage() {
  if (!servedByService) return;
  const params = new URLSearchParams(location.search);
  const uiSession = params.get("ui_session");
  const desktopToken = params.get("desktop_token");
  if (uiSession === null || desktopToken === null) return;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    try {
      const response = await fetch("/api/ui/ack", {
        method: "POST",
        headers: { "x-velmorinth-api-version": API_VERSION, "content-type": "application/json" },
        body: JSON.stringify({ uiSession, desktopToken }),
        cache: "no-store",
        credentials: "same-origin",
      });
      if (!response.ok) throw new Error(`ack ${response.status}`);
      // The token has done its work in the address; keep it out of later referrers.
      history.replaceState(null, "", location.pathname + location.hash);
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

function showConnectionNotice(message) {
  $("connectionMessage").textContent = message;
  setHidden($("useInstalledUi"), !(ownOrigin && bridge));
  setHidden($("connectionNotice"), false);
}

function hideConnectionNotice() {
  setHidden($("connectionNotice"), true);
}

function setLaunchState(status, detail, progress = null) {
  $("status").textContent = status;
  $("detail").textContent = detail;
  const bar = $("progress");
  const fill = bar.querySelector(".launch-progress-fill");
  if (progress === "indeterminate") {
    bar.classList.add("indeterminate");
    bar.removeAttribute("aria-valuenow");
    fill.style.removeProperty("width");
  } else {
    const percent = finite(progress) ? Math.min(100, Math.max(0, progress)) : 0;
    bar.classList.remove("indeterminate");
    bar.setAttribute("aria-valuenow", String(Math.round(percent)));
    fill.style.width = `${percent}%`;
  }
}

async function loadState() {
  if (!servedByService) {
    showConnectionNotice(ownOrigin
      ? "Открыта встроенная копия интерфейса: данные лаунчера недоступны."
      : "Данные лаунчера недоступны без приложения.");
    setLaunchState("Нет связи с лаунчером", "Данные сборок появятся, когда лаунчер ответит");
    showOfflinePlaceholders();
    return;
  }
  const refresh = $("refreshState");
  refresh.disabled = true;
  setLaunchState("Загрузка…", "Проверяем локальные файлы", "indeterminate");
  try {
    applyState(await serviceRequest("GET", "/api/launcher/state"));
    hideConnectionNotice();
    setHidden($("retrySession"), true);
  } catch (error) {
    showConnectionNotice(`Не удалось получить данные лаунчера: ${errorText(error)}`);
    setLaunchState("Нет связи с лаунчером", "Нажмите «Повторить», когда лаунчер снова будет доступен");
    setHidden($("retrySession"), false);
    if (state === null) showOfflinePlaceholders();
  } finally {
    refresh.disabled = false;
  }
}

function showOfflinePlaceholders() {
  $("profileLabel").textContent = "Сборки недоступны";
  $("openNews").disabled = true;
  for (const id of ["servers", "news"]) {
    const list = $(id);
    clear(list);
    list.appendChild(make("li", "list-empty", "Появится, когда лаунчер ответит"));
  }
}

async function runAction(path, body, errorLine) {
  if (errorLine) errorLine.textContent = "";
  try {
    applyState(await serviceRequest("POST", path, body));
    return true;
  } catch (error) {
    const message = errorText(error);
    if (errorLine) errorLine.textContent = message;
    else showConnectionNotice(message);
    return false;
  }
}

async function useInstalledUi() {
  const button = $("useInstalledUi");
  button.disabled = true;
  try {
    const reply = await invoke("use_installed_ui");
    $("connectionMessage").textContent = isObject(reply) && typeof reply.error === "string"
      ? reply.error
      : "Открываем установленный интерфейс…";
  } catch (error) {
    $("connectionMessage").textContent = errorText(error);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Rendering the state

function profiles() {
  return state && Array.isArray(state.profiles) ? state.profiles.filter(isObject) : [];
}

function currentProfile() {
  const list = profiles();
  return list.find((profile) => profile.id === selectedProfileId) || list[0] || null;
}

function applyState(next) {
  state = next;
  const list = profiles();
  if (!list.some((profile) => profile.id === selectedProfileId)) {
    selectedProfileId = text(state.selectedProfileId) || (list[0] ? list[0].id : null);
  }
  renderAccount();
  renderProfiles();
  renderLaunch();
  renderServers();
  renderNews();
  renderSettings();
  renderVersions();
}

function renderAccount() {
  const account = isObject(state.account) ? state.account : null;
  const msAvailable = microsoftLoginUrl() !== null && bridge !== null;
  setHidden($("accountBadge"), account === null);
  setHidden($("microsoftLogin"), !msAvailable);
  setHidden($("microsoftSettings"), !(msAvailable && account !== null));
  setHidden($("logoutButton"), account === null);
  if (account === null) {
    if (currentScreen !== "settings") showScreen("login");
    else settingsReturn = "login";
    return;
  }
  const name = text(account.playerName) || text(account.username, "Аккаунт");
  $("accountPlayerName").textContent = name;
  $("skinPlayerName").textContent = name;
  $("linkMicrosoftLabel").textContent = account.microsoftLinked ? "Обновить из Microsoft" : "Загрузить через Microsoft";
  if (account.mustChangePassword === true) showScreen("passwordChange");
  else if (currentScreen === "login" || currentScreen === "passwordChange") showScreen("main");
  else if (currentScreen === "settings" && settingsReturn !== "main") settingsReturn = "main";
  loadSkinImage();
}

function renderProfiles() {
  const list = profiles();
  const select = $("gameProfile");
  const menu = $("profileMenu");
  clear(select);
  clear(menu);
  const trigger = $("profileTrigger");
  trigger.disabled = list.length === 0;
  setHidden($("retryProfiles"), list.length !== 0);
  if (list.length === 0) {
    $("profileLabel").textContent = "Сборок пока нет";
    return;
  }
  list.forEach((profile, index) => {
    const option = make("option", "", text(profile.name, profile.id));
    option.value = profile.id;
    select.appendChild(option);
    const item = make("li", "profile-option");
    item.id = `profileOption${index}`;
    item.setAttribute("role", "option");
    item.dataset.profileId = profile.id;
    item.appendChild(make("span", "profile-option-name", text(profile.name, profile.id)));
    item.appendChild(make("span", "profile-option-meta",
      [text(profile.minecraftVersion), text(profile.loader), text(profile.loaderVersion)].filter(Boolean).join(" · ")));
    menu.appendChild(item);
  });
  selectProfile(selectedProfileId);
}

function selectProfile(id) {
  const profile = profiles().find((candidate) => candidate.id === id) || profiles()[0];
  if (!profile) return;
  selectedProfileId = profile.id;
  $("gameProfile").value = profile.id;
  $("profileLabel").textContent = text(profile.name, profile.id);
  for (const item of $("profileMenu").children) {
    const selected = item.dataset.profileId === profile.id;
    item.setAttribute("aria-selected", String(selected));
    const check = item.querySelector(".icon");
    if (selected && !check) item.appendChild($("profileCheck").content.firstElementChild.cloneNode(true));
    if (!selected && check) check.remove();
  }
  $("runtimeLoader").textContent = text(profile.loader, "Vanilla");
  $("profileLoader").textContent = text(profile.loaderVersion, "—");
  setHidden($("profileLoader"), !text(profile.loaderVersion));
  $("runtimeVersion").textContent = text(profile.minecraftVersion, "—");
  $("modCount").textContent = finite(profile.modCount) ? String(profile.modCount) : "—";
  $("gamePresenceVersion").textContent = `Minecraft ${text(profile.minecraftVersion)}`.trim();
  renderLaunch();
  renderOptional();
  renderJvm();
}

function renderLaunch() {
  if (!state) return;
  const profile = currentProfile();
  const launch = isObject(state.launch) ? state.launch : {};
  const loggedIn = isObject(state.account);
  const play = $("play");
  play.textContent = profile && profile.installed === true ? "Играть" : "Установить";
  play.disabled = !(loggedIn && profile);
  $("repair").disabled = !(loggedIn && profile && profile.installed === true);
  setHidden($("recoverLocalData"), launch.canRecover !== true);
  setHidden($("gameFailureActions"), launch.gameFailed !== true);
  const hint = text(launch.recoveryHint);
  $("localRecoveryHint").textContent = hint;
  setHidden($("localRecoveryHint"), hint === "");
  const maintenance = text(state.maintenance);
  $("maintenance").textContent = maintenance;
  setHidden($("maintenance"), maintenance === "");
  const progress = launch.progress === null || launch.progress === undefined ? (profile && profile.installed ? 100 : 0) : launch.progress;
  setLaunchState(
    text(launch.status, profile ? (profile.installed ? "Готово к запуску" : "Сборка не установлена") : "Нет сборок"),
    text(launch.detail, profile ? text(profile.name) : ""),
    progress,
  );
}

function serverList() {
  return state && Array.isArray(state.servers) ? state.servers.filter(isObject) : [];
}

function renderServers() {
  const list = $("servers");
  clear(list);
  const servers = serverList();
  const online = servers.filter((server) => server.online === true);
  $("serverCount").textContent = servers.length === 0 ? "—" : `${online.length} из ${servers.length} онлайн`;
  if (servers.length === 0) list.appendChild(make("li", "list-empty", "Серверов пока нет"));
  for (const server of servers) {
    const item = make("li", `server-item${server.online === true ? " online" : ""}`);
    item.appendChild(make("span", "server-dot"));
    const info = make("div", "server-info");
    info.appendChild(make("p", "server-name", text(server.name, text(server.id))));
    info.appendChild(make("p", "server-address", text(server.address)));
    item.appendChild(info);
    const players = isObject(server.players) ? server.players : {};
    const count = finite(players.online) ? players.online : 0;
    const button = make("button", "button ghost small server-players",
      server.online === true ? `${count}${finite(players.max) ? ` / ${players.max}` : ""}` : "офлайн");
    button.type = "button";
    button.title = "Игроки онлайн";
    button.disabled = server.online !== true;
    button.addEventListener("click", () => openPlayers(server));
    item.appendChild(button);
    list.appendChild(item);
  }
  const select = settingsForm.elements.serverId;
  while (select.options.length > 1) select.remove(1);
  for (const server of servers) {
    const option = make("option", "", text(server.name, text(server.id)));
    option.value = text(server.id);
    select.appendChild(option);
  }
}

function openPlayers(server) {
  const players = isObject(server.players) ? server.players : {};
  const names = Array.isArray(players.names) ? players.names.filter((name) => typeof name === "string") : [];
  $("playersServer").textContent = `${text(server.name)} · ${text(server.address)}`;
  const list = $("playersList");
  clear(list);
  for (const name of names) list.appendChild(make("li", "", name));
  $("playersEmpty").textContent = "Сейчас на сервере никого нет.";
  setHidden($("playersEmpty"), names.length !== 0);
  setHidden(list, names.length === 0);
  openModal("playersModal");
}

function newsList() {
  return state && Array.isArray(state.news) ? state.news.filter(isObject) : [];
}

function renderNews() {
  const items = newsList();
  const list = $("news");
  clear(list);
  $("newsCount").textContent = items.length ? `Все новости · ${items.length}` : "Все новости";
  $("openNews").disabled = items.length === 0;
  if (items.length === 0) list.appendChild(make("li", "list-empty", "Новостей пока нет"));
  items.slice(0, 3).forEach((entry, index) => {
    const item = make("li");
    const button = make("button", "news-item");
    button.type = "button";
    button.appendChild(make("span", "news-date", formatDate(entry.date)));
    button.appendChild(make("span", "news-title", text(entry.title)));
    button.appendChild(make("span", "news-excerpt", text(entry.text).split("\n")[0]));
    button.addEventListener("click", () => openNews(index));
    item.appendChild(button);
    list.appendChild(item);
  });
}

function openNews(index = 0) {
  if (newsList().length === 0) return;
  showArticle(index);
  openModal("newsModal");
}

function showArticle(index) {
  const items = newsList();
  if (items.length === 0) return;
  newsIndex = ((index % items.length) + items.length) % items.length;
  newsPage = Math.floor(newsIndex / NEWS_PER_PAGE);
  const entry = items[newsIndex];
  $("articleDate").textContent = formatDate(entry.date);
  if (typeof entry.date === "string") $("articleDate").setAttribute("datetime", entry.date);
  $("articleTitle").textContent = text(entry.title);
  $("articleText").textContent = text(entry.text);
  $("articleNumber").textContent = `${newsIndex + 1} из ${items.length}`;
  $("nextArticle").disabled = items.length < 2;
  renderArchive();
}

function renderArchive() {
  const items = newsList();
  const pages = Math.max(1, Math.ceil(items.length / NEWS_PER_PAGE));
  newsPage = Math.min(Math.max(0, newsPage), pages - 1);
  const list = $("newsArchive").querySelector(".news-archive-list");
  clear(list);
  items.slice(newsPage * NEWS_PER_PAGE, (newsPage + 1) * NEWS_PER_PAGE).forEach((entry, offset) => {
    const index = newsPage * NEWS_PER_PAGE + offset;
    const item = make("li");
    const button = make("button");
    button.type = "button";
    button.setAttribute("aria-current", String(index === newsIndex));
    button.appendChild(make("span", "news-date", formatDate(entry.date)));
    button.appendChild(make("span", "news-title", text(entry.title)));
    button.addEventListener("click", () => showArticle(index));
    item.appendChild(button);
    list.appendChild(item);
  });
  $("newsPage").textContent = `${newsPage + 1} / ${pages}`;
  $("previousNewsPage").disabled = newsPage === 0;
  $("nextNewsPage").disabled = newsPage >= pages - 1;
}

function renderOptional() {
  const profile = currentProfile();
  const groups = profile && Array.isArray(profile.optional) ? profile.optional.filter(isObject) : [];
  setHidden($("optionalSection"), groups.length === 0);
  const container = $("optionalGroups");
  clear(container);
  for (const group of groups) {
    const box = make("section", "optional-group");
    box.appendChild(make("h3", "", text(group.title)));
    for (const entry of Array.isArray(group.items) ? group.items.filter(isObject) : []) {
      const label = make("label", "switch");
      const input = make("input");
      input.type = "checkbox";
      input.setAttribute("role", "switch");
      input.checked = entry.enabled === true;
      input.addEventListener("change", () => {
        runAction("/api/launcher/optional", { profileId: profile.id, id: text(entry.id), enabled: input.checked });
      });
      const track = make("span", "switch-track");
      track.appendChild(make("span", "switch-thumb"));
      const words = make("span", "switch-text");
      words.appendChild(make("strong", "", text(entry.name)));
      words.appendChild(make("span", "", text(entry.description)));
      label.append(input, track, words);
      box.appendChild(label);
    }
    container.appendChild(box);
  }
}

function renderSettings() {
  const settings = state && isObject(state.settings) ? state.settings : {};
  const form = settingsForm.elements;
  form.serverId.value = text(settings.serverId);
  form.gameRoot.value = text(settings.gameRoot);
  form.downloadLimitMbps.value = finite(settings.downloadLimitMbps) && settings.downloadLimitMbps > 0 ? String(settings.downloadLimitMbps) : "";
  form.playerName.value = text(settings.playerName);
  form.javaPath.value = text(settings.javaPath, "managed");
  form.minMemoryMb.value = finite(settings.minMemoryMb) ? String(settings.minMemoryMb) : "";
  form.maxMemoryMb.value = finite(settings.maxMemoryMb) ? String(settings.maxMemoryMb) : "";
  form.customJvmArguments.value = Array.isArray(settings.customJvmArguments) ? settings.customJvmArguments.join("\n") : "";
  form.discordPresence.checked = settings.discordPresence !== false;
  setHidden($("localPlayerName"), !(state && state.offlineDev === true));
  renderDiscord();
  renderJvm();
}

function renderDiscord() {
  const on = settingsForm.elements.discordPresence.checked;
  setHidden($("discordDisabled"), on);
  $("settingsDiscord").classList.toggle("discord-off", !on);
}

function renderJvm() {
  const profile = currentProfile();
  const available = Boolean(state && isObject(state.account) && profile);
  setHidden($("jvmUnavailable"), available);
  setHidden($("jvmFields"), !available);
  const args = state && Array.isArray(state.jvmArguments) ? state.jvmArguments.filter((arg) => typeof arg === "string") : [];
  $("jvmPreview").textContent = args.slice(0, 4).join("\n");
  $("fullJvmArguments").textContent = args.join("\n");
  $("jvmPreviewStatus").textContent = args.length ? `${args.length} ${plural(args.length, "параметр", "параметра", "параметров")}` : "";
  $("showJvmArguments").disabled = args.length === 0;
  const scope = $("jvmScope");
  scope.textContent = profile ? `Java и JVM — для сборки «${text(profile.name, profile.id)}»` : "";
  setHidden(scope, !(available && !$("settingsJvm").classList.contains("hidden")));
}

function renderVersions() {
  const launcher = state && isObject(state.launcher) ? state.launcher : null;
  if (launcher && typeof launcher.version === "string") {
    $("binaryVersion").textContent = `Лаунчер · ${launcher.version}${text(launcher.channel) ? ` (${launcher.channel})` : ""}`;
    setHidden($("binaryVersion"), false);
  }
}

async function loadUiVersion() {
  try {
    const response = await fetch("ui-version.json", { cache: "no-store" });
    const record = await response.json();
    if (isObject(record) && typeof record.version === "string") {
      $("uiVersion").textContent = `Интерфейс · ${record.version}`;
      setHidden($("uiVersion"), false);
    }
  } catch {
    // The record is informative only.
  }
}

// ---------------------------------------------------------------------------------------------
// Skin: the head in the badge and a turnable figure in the dialog

let skinImage = null;
let skinAngle = 0.45;

function loadSkinImage() {
  const skin = state && isObject(state.account) && isObject(state.account.skin) ? state.account.skin : null;
  const model = skin && skin.model === "slim" ? "slim" : "default";
  $("skinModel").textContent = model === "slim" ? "Slim" : "Classic";
  settingsSkinModel(model);
  if (!skin || typeof skin.url !== "string") {
    skinImage = null;
    drawSkin();
    return;
  }
  const image = new Image();
  image.onload = () => {
    skinImage = image;
    drawSkin();
  };
  image.onerror = () => {
    skinImage = null;
    drawSkin();
  };
  image.src = skin.url;
}

function settingsSkinModel(model) {
  $("skinForm").elements.model.value = model;
}

// Fallback figure when no skin is set: plain colours in the same proportions.
const DEFAULT_COLOURS = { head: "#b98a6a", body: "#3a8fa8", arm: "#b98a6a", leg: "#3b3f8f" };

function drawHead(canvas) {
  const context = canvas.getContext("2d");
  context.imageSmoothingEnabled = false;
  context.clearRect(0, 0, canvas.width, canvas.height);
  if (skinImage) {
    context.drawImage(skinImage, 8, 8, 8, 8, 0, 0, canvas.width, canvas.height);
    context.drawImage(skinImage, 40, 8, 8, 8, 0, 0, canvas.width, canvas.height);
  } else {
    context.fillStyle = DEFAULT_COLOURS.head;
    context.fillRect(0, 0, canvas.width, canvas.height);
  }
}

function drawSkin() {
  drawHead($("accountSkin"));
  const canvas = $("skinPreview");
  const context = canvas.getContext("2d");
  context.imageSmoothingEnabled = false;
  context.clearRect(0, 0, canvas.width, canvas.height);
  setHidden($("skinEmpty"), skinImage !== null);
  const slim = $("skinForm").elements.model.value === "slim";
  const armWidth = slim ? 3 : 4;
  const front = Math.cos(skinAngle) >= 0;
  const squash = Math.max(0.08, Math.abs(Math.cos(skinAngle)));
  const scale = 10;
  const centre = canvas.width / 2;
  const top = 40;
  const legacy = skinImage !== null && skinImage.height === 32;
  // [source x, y front; source x, y back; width, height; x offset in skin pixels; y offset; part]
  const parts = [
    [4, 20, 12, 20, 4, 12, -4, 20, "leg"],
    [legacy ? 4 : 20, legacy ? 20 : 52, legacy ? 12 : 28, legacy ? 20 : 52, 4, 12, 0, 20, "leg"],
    [20, 20, 32, 20, 8, 12, -4, 8, "body"],
    [44, 20, 44 + 8 + armWidth, 20, armWidth, 12, -4 - armWidth, 8, "arm"],
    [legacy ? 44 : 36, legacy ? 20 : 52, legacy ? 44 + 8 + armWidth : 36 + 8 + armWidth, legacy ? 20 : 52, armWidth, 12, 4, 8, "arm"],
    [8, 8, 24, 8, 8, 8, -4, 0, "head"],
  ];
  for (const [fx, fy, bx, by, w, h, ox, oy, part] of parts) {
    // Seen from behind, left and right swap sides.
    const offset = front ? ox : -ox - w;
    const x = centre + offset * scale * squash;
    const y = top + oy * scale;
    if (skinImage) {
      context.drawImage(skinImage, front ? fx : bx, front ? fy : by, w, h, x, y, w * scale * squash, h * scale);
    } else {
      context.fillStyle = DEFAULT_COLOURS[part];
      context.fillRect(x, y, w * scale * squash, h * scale);
      // Faint seams keep the plain figure readable as separate limbs.
      context.strokeStyle = "#00000040";
      context.strokeRect(x + 0.5, y + 0.5, w * scale * squash - 1, h * scale - 1);
    }
  }
  if (skinImage) {
    // Hat layer over the head.
    context.drawImage(skinImage, front ? 40 : 56, 8, 8, 8, centre - 4 * scale * squash, top, 8 * scale * squash, 8 * scale);
  }
}

function setupSkinRotation() {
  const canvas = $("skinPreview");
  let dragging = null;
  canvas.addEventListener("pointerdown", (event) => {
    dragging = { x: event.clientX, angle: skinAngle };
    canvas.setPointerCapture(event.pointerId);
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!dragging) return;
    skinAngle = dragging.angle + (event.clientX - dragging.x) / 90;
    drawSkin();
  });
  const stop = () => {
    dragging = null;
  };
  canvas.addEventListener("pointerup", stop);
  canvas.addEventListener("pointercancel", stop);
}

function readSkinFile(file) {
  return new Promise((resolve, reject) => {
    if (!file) {
      reject(new Error("Выберите PNG-файл скина."));
      return;
    }
    if (file.type !== "image/png") {
      reject(new Error("Нужен файл PNG."));
      return;
    }
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      if (image.width !== 64 || (image.height !== 64 && image.height !== 32)) {
        reject(new Error("Скин должен быть 64×64 или 64×32 пикселя."));
        return;
      }
      const reader = new FileReader();
      reader.onload = () => resolve({ image, base64: String(reader.result).replace(/^data:[^,]*,/, "") });
      reader.onerror = () => reject(new Error("Не удалось прочитать файл."));
      reader.readAsDataURL(file);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("Файл не похож на изображение PNG."));
    };
    image.src = url;
  });
}

// ---------------------------------------------------------------------------------------------
// Screens and dialogs

const SCREENS = { main: "mainScreen", settings: "settings", login: "login", passwordChange: "passwordChange" };
let currentScreen = "main";

function showScreen(name) {
  currentScreen = name;
  for (const [key, id] of Object.entries(SCREENS)) setHidden($(id), key !== name);
  closeProfileMenu();
}

function openSettings() {
  settingsReturn = currentScreen === "settings" ? settingsReturn : currentScreen;
  renderSettings();
  selectTab("settingsGeneral");
  showScreen("settings");
}

function closeSettings() {
  renderSettings();
  showScreen(settingsReturn);
}

function selectTab(panelId) {
  for (const tab of $("settingsTabs").querySelectorAll("[role=tab]")) {
    const selected = tab.getAttribute("aria-controls") === panelId;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    setHidden($(tab.getAttribute("aria-controls")), !selected);
  }
  renderJvm();
}

const openModals = [];

function openModal(id) {
  const modal = $(id);
  if (!modal.classList.contains("hidden")) return;
  openModals.push({ id, returnFocus: document.activeElement });
  setHidden(modal, false);
  const focusable = modal.querySelector("button:not(:disabled), [tabindex='0'], input, select, textarea");
  if (focusable) focusable.focus();
}

function closeModal(id) {
  const modal = $(id);
  setHidden(modal, true);
  const index = openModals.findIndex((entry) => entry.id === id);
  if (index >= 0) {
    const [entry] = openModals.splice(index, 1);
    if (entry.returnFocus && typeof entry.returnFocus.focus === "function") entry.returnFocus.focus();
  }
}

function toggleProfileMenu() {
  const open = $("profileMenu").classList.contains("hidden");
  setHidden($("profileMenu"), !open);
  $("profileTrigger").setAttribute("aria-expanded", String(open));
}

function closeProfileMenu() {
  setHidden($("profileMenu"), true);
  $("profileTrigger").setAttribute("aria-expanded", "false");
}

function stepProfile(delta) {
  const list = profiles();
  if (list.length === 0) return;
  const index = Math.max(0, list.findIndex((profile) => profile.id === selectedProfileId));
  selectProfile(list[(index + delta + list.length) % list.length].id);
}

// ---------------------------------------------------------------------------------------------
// Forms

function collectSettings() {
  const form = settingsForm.elements;
  const number = (input) => (input.value.trim() === "" ? null : Number(input.value));
  return {
    serverId: form.serverId.value,
    gameRoot: form.gameRoot.value.trim(),
    downloadLimitMbps: number(form.downloadLimitMbps) ?? 0,
    playerName: form.playerName.value.trim(),
    javaPath: form.javaPath.value.trim() || "managed",
    minMemoryMb: number(form.minMemoryMb),
    maxMemoryMb: number(form.maxMemoryMb),
    customJvmArguments: form.customJvmArguments.value.split("\n").map((line) => line.trim()).filter(Boolean),
    discordPresence: form.discordPresence.checked,
  };
}

function validateSettings(settings) {
  const form = settingsForm.elements;
  for (const input of [form.downloadLimitMbps, form.minMemoryMb, form.maxMemoryMb]) {
    if (!input.checkValidity()) return "Проверьте числовые поля: значение вне допустимых границ.";
  }
  if (state && state.offlineDev === true && !/^[A-Za-z0-9_-]{3,16}$/.test(settings.playerName)) {
    return "Имя игрока: от 3 до 16 латинских букв, цифр, «_» и «-».";
  }
  if (settings.minMemoryMb !== null && settings.maxMemoryMb !== null && settings.minMemoryMb > settings.maxMemoryMb) {
    return "Минимум RAM не может быть больше максимума.";
  }
  return "";
}

async function saveSettings(event) {
  event.preventDefault();
  const settings = collectSettings();
  const problem = validateSettings(settings);
  $("jvmError").textContent = problem;
  if (problem) {
    if (/RAM/.test(problem) || /числовые/.test(problem)) selectTab("settingsJvm");
    return;
  }
  if (!servedByService) {
    $("jvmError").textContent = "Настройки сохраняются, когда лаунчер на связи.";
    return;
  }
  const ok = await runAction("/api/launcher/settings", { settings }, $("jvmError"));
  if (ok) showScreen(settingsReturn);
}

async function submitLogin(event) {
  event.preventDefault();
  const form = event.target.elements;
  const error = $("loginError");
  if (form.username.value.trim() === "" || form.password.value === "") {
    error.textContent = "Введите логин и пароль.";
    return;
  }
  const submit = event.target.querySelector("[type=submit]");
  submit.disabled = true;
  const ok = await runAction("/api/launcher/login", { username: form.username.value.trim(), password: form.password.value }, error);
  submit.disabled = false;
  if (ok) form.password.value = "";
}

async function submitPasswordChange(event) {
  event.preventDefault();
  const form = event.target.elements;
  const error = $("passwordChangeError");
  if (form.password.value.length < 10) {
    error.textContent = "Пароль должен быть не короче 10 символов.";
    return;
  }
  if (form.password.value !== form.confirmation.value) {
    error.textContent = "Пароли не совпадают.";
    return;
  }
  const ok = await runAction("/api/launcher/password", { password: form.password.value }, error);
  if (ok) {
    form.password.value = "";
    form.confirmation.value = "";
  }
}

async function submitSkin(event) {
  event.preventDefault();
  const error = $("skinError");
  if (!skinFileData) {
    error.textContent = "Выберите PNG-файл скина.";
    return;
  }
  const ok = await runAction("/api/launcher/skin", { model: $("skinForm").elements.model.value, png: skinFileData.base64 }, error);
  if (ok) {
    skinFileData = null;
    $("skinFile").value = "";
    $("skinFileName").textContent = "Файл не выбран";
  }
}

// ---------------------------------------------------------------------------------------------
// Wiring

function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

function wire() {
  on("refreshState", "click", loadState);
  on("useInstalledUi", "click", useInstalledUi);
  on("settingsButton", "click", openSettings);
  on("loginSettingsButton", "click", openSettings);
  on("closeSettings", "click", closeSettings);
  on("cancelSettings", "click", closeSettings);
  settingsForm.addEventListener("submit", saveSettings);
  settingsForm.elements.discordPresence.addEventListener("change", renderDiscord);

  for (const tab of $("settingsTabs").querySelectorAll("[role=tab]")) {
    tab.addEventListener("click", () => selectTab(tab.getAttribute("aria-controls")));
  }
  on("settingsTabs", "keydown", (event) => {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    const tabs = [...$("settingsTabs").querySelectorAll("[role=tab]")];
    const index = tabs.findIndex((tab) => tab.getAttribute("aria-selected") === "true");
    const next = tabs[(index + (event.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length];
    selectTab(next.getAttribute("aria-controls"));
    next.focus();
  });

  on("profileTrigger", "click", toggleProfileMenu);
  on("profileTrigger", "keydown", (event) => {
    if (event.key === "ArrowDown") stepProfile(1);
    else if (event.key === "ArrowUp") stepProfile(-1);
    else if (event.key === "Escape") closeProfileMenu();
    else return;
    event.preventDefault();
  });
  on("profileMenu", "click", (event) => {
    const item = event.target.closest("[data-profile-id]");
    if (!item) return;
    selectProfile(item.dataset.profileId);
    closeProfileMenu();
  });
  document.addEventListener("click", (event) => {
    if (!event.target.closest("#profilePicker")) closeProfileMenu();
  });

  on("accountBadge", "click", () => {
    drawSkin();
    openModal("skinPanel");
  });
  on("closeSkin", "click", () => closeModal("skinPanel"));
  on("skinPickButton", "click", () => $("skinFile").click());
  on("skinFile", "change", async () => {
    const file = $("skinFile").files[0];
    $("skinError").textContent = "";
    try {
      skinFileData = await readSkinFile(file);
      $("skinFileName").textContent = file.name;
      skinImage = skinFileData.image;
      drawSkin();
    } catch (error) {
      skinFileData = null;
      $("skinFileName").textContent = "Файл не выбран";
      $("skinError").textContent = errorText(error);
    }
  });
  on("skinForm", "submit", submitSkin);
  on("deleteSkin", "click", () => runAction("/api/launcher/skin/reset", {}, $("skinError")));
  on("logoutButton", "click", async () => {
    if (await runAction("/api/launcher/logout", {}, $("skinError"))) closeModal("skinPanel");
  });
  on("passwordChangeLogout", "click", () => runAction("/api/launcher/logout", {}, $("passwordChangeError")));
  on("linkMicrosoft", "click", () => openMicrosoftLogin($("microsoftStatus"), "Завершите вход в браузере. Скин сохранится сразу после загрузки."));
  on("microsoftLogin", "click", () => openMicrosoftLogin($("loginError"), "Завершите вход в открывшемся браузере."));
  on("loginForm", "submit", submitLogin);
  on("passwordChangeForm", "submit", submitPasswordChange);

  on("openNews", "click", () => openNews(0));
  on("closeNews", "click", () => closeModal("newsModal"));
  on("nextArticle", "click", () => showArticle(newsIndex + 1));
  on("previousNewsPage", "click", () => {
    newsPage -= 1;
    renderArchive();
  });
  on("nextNewsPage", "click", () => {
    newsPage += 1;
    renderArchive();
  });
  on("closePlayers", "click", () => closeModal("playersModal"));
  on("openOptional", "click", () => openModal("optionalModal"));
  on("closeOptional", "click", () => closeModal("optionalModal"));
  on("showJvmArguments", "click", () => {
    $("jvmCopyStatus").textContent = "";
    openModal("jvmArgumentsModal");
  });
  on("closeJvmArguments", "click", () => closeModal("jvmArgumentsModal"));
  on("copyJvmArguments", "click", async () => {
    try {
      await navigator.clipboard.writeText($("fullJvmArguments").textContent);
      $("jvmCopyStatus").textContent = "Скопировано";
    } catch {
      $("jvmCopyStatus").textContent = "Не удалось скопировать";
    }
  });
  on("resetJvmArguments", "click", () => {
    settingsForm.elements.customJvmArguments.value = "";
  });

  on("cleanInstall", "click", () => openModal("cleanInstallConfirm"));
  on("cancelCleanInstall", "click", () => closeModal("cleanInstallConfirm"));
  on("confirmCleanInstall", "click", async () => {
    closeModal("cleanInstallConfirm");
    const profile = currentProfile();
    if (profile) await runAction("/api/launcher/repair", { profileId: profile.id, clean: true }, $("jvmError"));
  });
  on("repair", "click", () => {
    const profile = currentProfile();
    if (profile) runAction("/api/launcher/repair", { profileId: profile.id, clean: false }, $("jvmError"));
  });
  on("recoverLocalData", "click", () => {
    const profile = currentProfile();
    if (profile) runAction("/api/launcher/repair", { profileId: profile.id, clean: false });
  });
  on("openInstanceFolder", "click", () => runAction("/api/launcher/open", { target: "instance" }, $("jvmError")));
  on("openLauncherLogs", "click", () => runAction("/api/launcher/open", { target: "launcherLogs" }, $("jvmError")));
  on("openGameLogs", "click", () => runAction("/api/launcher/open", { target: "gameLogs" }));
  on("retrySession", "click", loadState);
  on("retryProfiles", "click", loadState);
  on("retryContent", "click", loadState);
  on("play", "click", () => {
    const profile = currentProfile();
    if (profile) runAction("/api/launcher/play", { profileId: profile.id, autoConnect: $("autoConnect").checked });
  });

  on("updateLauncher", "click", prepareLauncherUpdate);
  on("installLauncherUpdate", "click", installLauncherUpdate);
  on("cancelLauncherUpdate", "click", cancelLauncherUpdate);

  for (const modal of document.querySelectorAll(".modal")) {
    modal.addEventListener("click", (event) => {
      if (event.target === modal) closeModal(modal.id);
    });
  }
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const top = openModals[openModals.length - 1];
    if (top) closeModal(top.id);
    else if (currentScreen === "settings") closeSettings();
  });
}

function start() {
  setupWindowChrome();
  wire();
  setupSkinRotation();
  drawSkin();
  // Only the desktop shell can update the launcher itself.
  setHidden($("updateLauncher"), !(bridge && bridge.core));
  listenForUpdateProgress();
  loadUiVersion();
  acknowledgePage();
  loadState();
}

start();

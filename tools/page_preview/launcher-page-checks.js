// Checks of the launcher page's native side, run inside the page by page_preview:
//   xvfb-run -a page_preview --stub --assert --eval-file tools/page_preview/launcher-page-checks.js \
//       launcher-dist/public/index.html checks.png
// Gives true when every check holds, else the list of failures. Run it once more with
// --reduced-motion: the sliding bar must then stand still.
const $ = (id) => document.getElementById(id);
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shown = (id) => !$(id).classList.contains("hidden");
const failures = [];
const expect = (name, actual, wanted) => {
  if (JSON.stringify(actual) !== JSON.stringify(wanted)) failures.push({ name, actual, wanted });
};
const emit = (payload) => __VELMORINTH__.__emit("launcher-update-progress", payload);
const click = async (id) => {
  $(id).click();
  await wait(30);
};
await wait(300);

// Every screen and dialog but the home screen starts hidden; nothing inline.
expect("hidden at load",
  [...document.querySelectorAll("#settings, #login, #passwordChange, .modal")].filter((e) => !e.classList.contains("hidden")).map((e) => e.id),
  []);
expect("home screen shown", shown("mainScreen"), true);
expect("no inline style or script",
  document.querySelectorAll("[style]:not(.launch-progress-fill), style, script:not([src])").length, 0);
expect("desktop chrome on", document.body.classList.contains("desktop-window"), true);
expect("progress listener",
  __previewCalls.filter((c) => c.command === "plugin:event|listen").map((c) => c.args.event), ["launcher-update-progress"]);

// Text outside inputs cannot be selected.
const selectable = (element) => getComputedStyle(element).webkitUserSelect || getComputedStyle(element).userSelect;
expect("heading not selectable", selectable(document.querySelector(".hero-title")), "none");
expect("input selectable", selectable(document.querySelector("[name=gameRoot]")) !== "none", true);

// Download panel: known size, unknown size, nonsense.
emit({ channel: "stable", downloaded: 50331648, total: 117440512 });
expect("determinate", [shown("launcherDownloadPanel"), $("launcherDownloadPanel").classList.contains("indeterminate"),
  $("launcherDownloadPercent").textContent, $("launcherDownloadFill").style.width,
  $("launcherDownloadProgress").getAttribute("aria-valuenow"), $("launcherDownloadBytes").textContent,
  document.body.classList.contains("has-launcher-download")],
  [true, false, "42\u00a0%", "42%", "42", "48,0\u00a0МиБ из 112\u00a0МиБ", true]);
const heading = document.querySelector(".hero-title").getBoundingClientRect();
const panel = $("launcherDownloadPanel").getBoundingClientRect();
const hero = $("launcherHero").getBoundingClientRect();
expect("panel in the hero's corner", [Math.round(panel.top - hero.top), Math.round(hero.right - panel.right),
  Math.round(panel.width), Math.round(panel.height)], [44, 0, 280, 100]);
expect("heading clear of the panel", heading.right <= panel.left, true);
emit({ channel: "beta", downloaded: 12845056, total: null });
expect("indeterminate", [$("launcherDownloadPanel").classList.contains("indeterminate"), $("launcherDownloadPercent").textContent,
  $("launcherDownloadFill").style.width, $("launcherDownloadProgress").hasAttribute("aria-valuenow"),
  $("launcherDownloadBytes").textContent], [true, "", "", false, "12,3\u00a0МиБ"]);
await wait(50);
const fill = getComputedStyle($("launcherDownloadFill"));
const track = $("launcherDownloadProgress").getBoundingClientRect().width;
if (matchMedia("(prefers-reduced-motion: reduce)").matches) {
  expect("reduced motion: still at 84 %", [fill.animationName, Math.round(parseFloat(fill.width)), fill.transform],
    ["none", Math.round(track * 0.84), "none"]);
  const launchFill = document.querySelector(".launch-progress-fill");
  $("progress").classList.add("indeterminate");
  expect("reduced motion: launch bar still", getComputedStyle(launchFill).animationName, "none");
  $("progress").classList.remove("indeterminate");
} else {
  expect("sliding fill", [fill.animationName, fill.animationDuration, Math.round(parseFloat(fill.width))],
    ["launcher-download-slide", "1.6s", Math.round(track * 0.32)]);
}
emit({ channel: "stable", downloaded: 300, total: 200 });
expect("never above 100", $("launcherDownloadPercent").textContent, "100\u00a0%");
emit("not an object");
emit({ channel: "stable", downloaded: -1, total: 10 });
expect("bad payloads ignored", $("launcherDownloadPercent").textContent, "100\u00a0%");

// Update commands and their answers.
const status = () => $("uiUpdateStatus").textContent;
__previewReplies.prepare_launcher_update = { available: false, managedBy: "pacman" };
await click("updateLauncher");
expect("managed", [status(), shown("launcherDownloadPanel"), document.body.classList.contains("has-launcher-download")],
  ["Обновлениями лаунчера управляет системный менеджер пакетов (pacman).", false, false]);
__previewReplies.prepare_launcher_update = { available: false, channel: "stable" };
await click("updateLauncher");
expect("up to date", status(), "Установлена последняя версия для канала «stable».");
__previewReplies.prepare_launcher_update = { available: false, cancelled: true };
await click("updateLauncher");
expect("cancelled", status(), "Проверка обновления отменена.");
__previewReplies.prepare_launcher_update = { reject: "updater origin returned a truncated download" };
await click("updateLauncher");
expect("prepare error", [$("launcherUpdateError").textContent, shown("launcherUpdateError"), status()],
  ["updater origin returned a truncated download", true, ""]);
__previewReplies.prepare_launcher_update = { available: true, channel: "beta", downloaded: true, releaseId: "r-2", version: "0.6.3" };
await click("updateLauncher");
expect("available", [status(), $("eventText").textContent, shown("launcherUpdateError"),
  shown("installLauncherUpdate"), shown("cancelLauncherUpdate"), shown("updateLauncher")],
  ["Доступна версия 0.6.3. Обновление скачано и проверено.", "Канал beta · выпуск r-2", false, true, true, false]);
__previewReplies.install_launcher_update = { reject: "Задача установки обновления завершилась неожиданно" };
await click("installLauncherUpdate");
expect("install error", [$("launcherUpdateError").textContent, shown("updateLauncher")],
  ["Задача установки обновления завершилась неожиданно", true]);
__previewReplies.prepare_launcher_update = { available: true, channel: "beta", downloaded: true, releaseId: "r-2", version: "0.6.3" };
await click("updateLauncher");
__previewReplies.install_launcher_update = false;
await click("installLauncherUpdate");
expect("install refused", [shown("updateLauncher"), shown("installLauncherUpdate")], [true, false]);
await click("updateLauncher");
__previewReplies.install_launcher_update = true;
await click("installLauncherUpdate");
expect("installed", [status(), shown("updateLauncher"), shown("installLauncherUpdate"), shown("cancelLauncherUpdate")],
  ["Обновление установлено. Перезапустите лаунчер, чтобы перейти на новую версию.", false, false, false]);
await click("updateLauncher");
emit({ channel: "beta", downloaded: 1, total: 2 });
await click("cancelLauncherUpdate");
expect("cancel", [status(), shown("launcherDownloadPanel"), shown("installLauncherUpdate")], ["Обновление отменено.", false, false]);
expect("commands used", [...new Set(__previewCalls.map((c) => c.command).filter((c) => !c.startsWith("plugin:")))].sort(),
  ["cancel_launcher_update", "install_launcher_update", "prepare_launcher_update"]);

// Window chrome: commands and their errors.
__previewCalls.length = 0;
await click("minimizeWindow");
__previewReplies["plugin:window|close"] = { reject: "Command plugin:window|close not allowed by ACL" };
await click("closeWindow");
expect("chrome error shown", $("windowControlError").textContent, "Command plugin:window|close not allowed by ACL");
document.querySelector(".launcher-header").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
$("settingsButton").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 }));
await wait(30);
expect("window commands", __previewCalls.map((c) => c.command),
  ["plugin:window|minimize", "plugin:window|close", "plugin:window|start_dragging"]);
await click("minimizeWindow");
expect("chrome error cleared", $("windowControlError").textContent, "");

// Screens and dialogs switch with the class "hidden".
await click("settingsButton");
expect("settings open", [shown("settings"), shown("mainScreen")], [true, false]);
await click("settingsJvmTab");
expect("jvm tab", [shown("settingsJvm"), shown("settingsGeneral"), $("settingsJvmTab").getAttribute("aria-selected")], [true, false, "true"]);
await click("closeSettings");
expect("settings closed", [shown("settings"), shown("mainScreen")], [false, true]);
await click("cleanInstall");
expect("confirm open", shown("cleanInstallConfirm"), true);
document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
expect("escape closes", shown("cleanInstallConfirm"), false);

return failures.length === 0 ? true : failures;

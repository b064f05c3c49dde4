/*
 * Holds the JavaScript that gives pages their native API and fills in the token for each window.
 * The core script creates the API object, and its invoke posts a command, its arguments and the
 * token as one JSON string, then parses the JSON reply. Listening first registers an id natively
 * and stores the handler only once that succeeds; native code later calls __dispatch, which runs
 * the handlers stored for the event. The other scripts add their parts through __attach, so they
 * have to run after the core script.
 */
#include "shell/page_scripts.h"

#include <array>

namespace shell {

namespace {

// The page API object is not frozen, so that the plugin parts can be attached after it; each part
// is frozen and none can be replaced or removed. A part that is there already stays as it is.
constexpr std::string_view core_page_api = R"JS((function () {
  'use strict';
  if (window.__VELMORINTH__) return;
  var token = '@VELMORINTH_BRIDGE_TOKEN@';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmorinth;
  var listeners = new Map();
  var nextId = 1;
  function decodeError(error) {
    var text = error && typeof error === 'object' && 'message' in error ? error.message : error;
    try { return JSON.parse(text); } catch (_) { return String(text); }
  }
  function invoke(command, args) {
    if (!channel) return Promise.reject('The command bridge is not available');
    var message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args, token: token });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(
      function (reply) { return reply === undefined ? null : JSON.parse(reply); },
      function (error) { throw decodeError(error); });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try { entry.handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      listeners.set(id, { event: event, handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    });
  }
  var api = {};
  function part(name, value) {
    if (Object.prototype.hasOwnProperty.call(api, name)) return;
    Object.defineProperty(api, name, { value: Object.freeze(value), enumerable: true });
  }
  part('core', { invoke: invoke });
  part('event', { listen: listen });
  part('window', {
    minimize: function () { return invoke('plugin:window|minimize'); },
    close: function () { return invoke('plugin:window|close'); },
    startDragging: function () { return invoke('plugin:window|start_dragging'); }
  });
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  // For the plugin parts: each gets `invoke` to build its part with.
  Object.defineProperty(api, '__attach', { value: function (name, build) { part(name, build(invoke)); } });
  Object.defineProperty(window, '__VELMORINTH__', { value: api, enumerable: true });
})();
)JS";

// Attaches functions that each turn one call into a command with named arguments. The leading test
// makes the script do nothing where the core object is missing. It receives invoke from __attach
// and so never handles the token itself. A renamed command or argument here must change in the
// native code and the permission data as well.
constexpr std::string_view opener_page_api = R"JS(window.__VELMORINTH__ && window.__VELMORINTH__.__attach('opener',
  function (invoke) {
    return {
      openUrl: function (url) { return invoke('plugin:opener|open_url', { url: url }); },
      openPath: function (path) { return invoke('plugin:opener|open_path', { path: path }); },
      revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: path }); }
    };
  });
)JS";

// A program started without args sends no args key at all, because JSON.stringify leaves out
// undefined values. The data given to stdinWrite travels under the name buffer, and the pid tells
// the native side which child is meant.
constexpr std::string_view child_process_page_api = R"JS(window.__VELMORINTH__ && window.__VELMORINTH__.__attach('shell',
  function (invoke) {
    return {
      execute: function (program, args) { return invoke('plugin:shell|execute', { program: program, args: args }); },
      spawn: function (program, args) { return invoke('plugin:shell|spawn', { program: program, args: args }); },
      stdinWrite: function (pid, data) { return invoke('plugin:shell|stdin_write', { pid: pid, buffer: data }); },
      kill: function (pid) { return invoke('plugin:shell|kill', { pid: pid }); },
      open: function (path) { return invoke('plugin:shell|open', { path: path }); }
    };
  });
)JS";

// These commands pass no arguments; invoke then sends an empty object, which the native bridge
// accepts as args.
constexpr std::string_view updater_page_api = R"JS(window.__VELMORINTH__ && window.__VELMORINTH__.__attach('updater',
  function (invoke) {
    return {
      check: function () { return invoke('plugin:updater|check'); },
      download: function () { return invoke('plugin:updater|download'); },
      install: function () { return invoke('plugin:updater|install'); },
      downloadAndInstall: function () { return invoke('plugin:updater|download_and_install'); }
    };
  });
)JS";

// The core script must stay first: a part that ran before it would find no API object and skip
// itself without an error. The array size is spelled out, so adding a script means changing the 4
// too.
constexpr std::array<std::string_view, 4> all_page_scripts = {core_page_api, opener_page_api, child_process_page_api,
                                                              updater_page_api};

} // namespace

// The span points at constant data that lives as long as the program, so callers may keep it.
std::span<const std::string_view> page_scripts() { return all_page_scripts; }

// Works on a copy, leaving the shared script unchanged for the next window. The core script has
// the placeholder between single quotes and nothing is escaped here, so a token must not contain a
// quote, a backslash or a line break.
std::string with_bridge_token(std::string_view script, std::string_view token) {
    std::string text(script);
    // The search resumes behind the inserted token, so the loop ends even if a token contained the
    // placeholder text.
    for (auto at = text.find(bridge_token_placeholder); at != std::string::npos;
         at = text.find(bridge_token_placeholder, at + token.size()))
        text.replace(at, bridge_token_placeholder.size(), token);
    return text;
}

} // namespace shell

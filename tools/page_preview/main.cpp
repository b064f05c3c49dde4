// page_preview: opens a page (a file path, file:// or http URL) in a 1180 x 780 WebKitGTK window,
// waits for it to load, optionally runs a script, waits a moment and saves a PNG snapshot.
//
//   page_preview [options] PAGE OUTPUT.png
//     --stub           inject a stand-in page API (window.__VELMORINTH__) at document start;
//                      scripts can then call __VELMORINTH__.__emit(event, payload) and set
//                      window.__previewReplies[command] = value (or {reject: text})
//     --eval JS        run JS after the page has loaded (repeatable, run in order); the code is the
//                      body of an async function: "return" gives its result, a promise is awaited
//     --eval-file F    the same with the contents of F
//     --wait MS        wait this long after the scripts before the snapshot (default 600)
//     --size WxH       window size (default 1180x780)
//     --print          print each script's result as JSON on standard output
//     --reduced-motion turn GTK animations off, which pages see as a preference for reduced motion
//     --assert         every script must give the value true; otherwise its result is printed on
//                      standard error and the program ends with status 1 (after the snapshot)
//
// Run it under a display, for example: xvfb-run -a page_preview --stub launcher-dist/public/index.html out.png
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* stub_api = R"JS(
(() => {
  const handlers = new Map();
  let nextId = 1;
  window.__previewReplies = window.__previewReplies || {};
  window.__previewCalls = [];
  const invoke = (command, args = {}) => {
    window.__previewCalls.push({ command, args });
    const reply = window.__previewReplies[command];
    if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
    if (reply && typeof reply === "object" && "pending" in reply) return new Promise(() => {});
    return Promise.resolve(reply === undefined ? null : reply);
  };
  window.__VELMORINTH__ = {
    core: { invoke },
    event: {
      listen(event, handler) {
        const id = nextId++;
        if (!handlers.has(event)) handlers.set(event, new Map());
        handlers.get(event).set(id, handler);
        return invoke("plugin:event|listen", { event, handler: id }).then(() => async () => {
          handlers.get(event).delete(id);
          await invoke("plugin:event|unlisten", { event, eventId: id });
        });
      },
    },
    window: {
      minimize: () => invoke("plugin:window|minimize"),
      close: () => invoke("plugin:window|close"),
      startDragging: () => invoke("plugin:window|start_dragging"),
    },
    __emit(event, payload) {
      for (const [id, handler] of handlers.get(event) || []) handler({ event, id, payload });
    },
  };
})();
)JS";

struct Options {
  std::string page;
  std::string output;
  std::vector<std::string> scripts;
  int wait_ms = 600;
  int width = 1180;
  int height = 780;
  bool stub = false;
  bool print = false;
  bool reduced_motion = false;
  bool assert_true = false;
};

struct Run {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  size_t next_script = 0;
  bool loaded = false;
  int status = 1;
  bool assertion_failed = false;
};

void finish(Run& run, int status) {
  run.status = status;
  gtk_main_quit();
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::fprintf(stderr, "page_preview: snapshot failed: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    finish(run, 1);
    return;
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, run.options.output.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "page_preview: cannot write %s: %s\n", run.options.output.c_str(), cairo_status_to_string(written));
    finish(run, 1);
    return;
  }
  finish(run, run.assertion_failed ? 1 : 0);
}

gboolean take_snapshot(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  webkit_web_view_get_snapshot(run.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, &run);
  return G_SOURCE_REMOVE;
}

void run_next_script(Run& run);

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "page_preview: script %zu failed: %s\n", run.next_script, error ? error->message : "unknown error");
    g_clear_error(&error);
    finish(run, 1);
    return;
  }
  if (run.options.assert_true && !(jsc_value_is_boolean(value) && jsc_value_to_boolean(value))) {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 2);
    std::fprintf(stderr, "page_preview: script %zu did not hold: %s\n", run.next_script, json ? json : "undefined");
    g_free(json);
    run.assertion_failed = true;
  }
  if (run.options.print) {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::printf("%s\n", json ? json : "undefined");
    std::fflush(stdout);
    g_free(json);
  }
  g_object_unref(value);
  run_next_script(run);
}

void run_next_script(Run& run) {
  if (run.next_script >= run.options.scripts.size()) {
    g_timeout_add(static_cast<guint>(run.options.wait_ms), take_snapshot, &run);
    return;
  }
  const std::string& code = run.options.scripts[run.next_script++];
  webkit_web_view_call_async_javascript_function(run.view, code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done, &run);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run.loaded) return;
  run.loaded = true;
  run_next_script(run);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::fprintf(stderr, "page_preview: cannot load %s: %s\n", uri, error->message);
  finish(*static_cast<Run*>(data), 1);
  return TRUE;
}

gboolean on_timeout(gpointer data) {
  std::fprintf(stderr, "page_preview: gave up after 30 seconds\n");
  finish(*static_cast<Run*>(data), 1);
  return G_SOURCE_REMOVE;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: page_preview [--stub] [--eval JS]... [--eval-file FILE] [--wait MS] [--size WxH] [--print] "
               "[--reduced-motion] [--assert] "
               "PAGE OUTPUT.png\n");
  return 2;
}

std::string page_uri(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  GError* error = nullptr;
  char* absolute = g_canonicalize_filename(page.c_str(), nullptr);
  char* uri = g_filename_to_uri(absolute, nullptr, &error);
  g_free(absolute);
  if (uri == nullptr) {
    std::fprintf(stderr, "page_preview: %s\n", error->message);
    g_clear_error(&error);
    return {};
  }
  std::string result = uri;
  g_free(uri);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--stub") {
      options.stub = true;
    } else if (arg == "--print") {
      options.print = true;
    } else if (arg == "--assert") {
      options.assert_true = true;
    } else if (arg == "--reduced-motion") {
      options.reduced_motion = true;
    } else if (arg == "--eval" && has_value) {
      options.scripts.emplace_back(argv[++i]);
    } else if (arg == "--eval-file" && has_value) {
      std::string code;
      if (!read_file(argv[++i], code)) {
        std::fprintf(stderr, "page_preview: cannot read %s\n", argv[i]);
        return 2;
      }
      options.scripts.push_back(std::move(code));
    } else if (arg == "--wait" && has_value) {
      options.wait_ms = std::atoi(argv[++i]);
      if (options.wait_ms < 0) return usage();
    } else if (arg == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2 || options.width <= 0 ||
          options.height <= 0) {
        return usage();
      }
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return usage();
  options.page = positional[0];
  options.output = positional[1];
  const std::string uri = page_uri(options.page);
  if (uri.empty()) return 2;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "page_preview: no display (run it under xvfb-run)\n");
    return 1;
  }

  if (options.reduced_motion) g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  Run run;
  run.options = options;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options.stub) {
    WebKitUserScript* script =
        webkit_user_script_new(stub_api, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Ephemeral: no disk cache, so every preview shows the files as they are now.
  run.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "is-ephemeral", TRUE, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(run.view);
  // A file:// preview loads its module script and style sheets from beside the page.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(run.window), options.width, options.height);
  gtk_window_set_decorated(GTK_WINDOW(run.window), FALSE);
  gtk_container_add(GTK_CONTAINER(run.window), GTK_WIDGET(run.view));
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
  g_signal_connect(run.view, "load-failed", G_CALLBACK(on_load_failed), &run);
  gtk_widget_show_all(run.window);

  webkit_web_view_load_uri(run.view, uri.c_str());
  g_timeout_add_seconds(30, on_timeout, &run);
  gtk_main();
  gtk_widget_destroy(run.window);
  return run.status;
}

/*
 * Drives a WebKitGTK view from synchronous test code. WebKit's calls answer through callbacks on
 * the default main context, so each request here starts its call and then pumps that context in
 * wait_until until the callback has set a `done` flag. The request and its callback share the
 * result through a shared_ptr, so an answer that arrives after a timeout still has somewhere to
 * land. GTK has to be initialised through private_display before a view is made.
 */
#include "real_view.h"

#include <cairo.h>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/xvfb.h"

namespace real_view {

namespace {

// Filled in by the script callbacks; `text` may be read only once `done` is true.
struct Outcome {
    bool done = false;
    std::string text;
};

// Takes over both arguments: the value is unreferenced and the error freed. A null value with the
// message "X" gives "error: X". A JSON string starts with a quote, so a page result cannot be
// mistaken for this prefix.
std::string value_text(JSCValue* value, GError* error) {
    if (!value) {
        std::string text = std::string("error: ") + (error ? error->message : "no value");
        if (error) {
            g_error_free(error);
        }
        return text;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    g_object_unref(value);
    return text;
}

} // namespace

bool private_display() {
    // The outcome is kept for good: a failed first attempt is not tried again. The server is
    // static as well, so it outlives this lambda, and it has to set the display before GTK looks
    // for one.
    static const bool ready = [] {
        static test_support::Xvfb server;
        return server.start({.width = 1280, .height = 800, .set_display = true}).has_value() &&
               gtk_init_check(nullptr, nullptr);
    }();
    return ready;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The non-blocking iteration returns when nothing is pending, so the deadline is still
        // checked; the 1 ms sleep keeps the loop from spinning.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

std::string js(WebKitWebView* view, const std::string& expression) {
    auto outcome = std::make_shared<Outcome>();
    // The text becomes the body of an arrow function, so it must be one expression, and an object
    // literal needs parentheses. A string result keeps its JSON quotes: 'a' comes back as "a" with
    // the quotes included.
    const std::string script = "JSON.stringify((() => " + expression + ")())";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Frees the heap-allocated shared_ptr when the callback ends; the Outcome itself lives
            // on while js() still holds its own copy.
            std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            (*out)->text = value_text(value, error);
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!wait_until([&] { return outcome->done; })) {
        return "error: no answer from the page";
    }
    return outcome->text;
}

std::optional<std::string> wait_for_js(WebKitWebView* view, const std::string& expression, const std::string& expected,
                                       std::chrono::milliseconds limit) {
    // Each try is a whole js() call with its own wait, so `limit` is looked at only between tries.
    std::string last;
    if (wait_until([&] { return (last = js(view, expression)) == expected; }, limit)) {
        return std::nullopt;
    }
    return last;
}

std::optional<nlohmann::json> run_async(WebKitWebView* view, const std::string& body) {
    auto outcome = std::make_shared<Outcome>();
    // The line break after `body` keeps a trailing // comment in it from swallowing the closing
    // brace. An undefined result becomes null because JSON.stringify(undefined) would give no JSON
    // text.
    const std::string script = "try { const value = await (async () => {\n" + body +
                               "\n})(); return JSON.stringify(value === undefined ? null : value); }"
                               " catch (e) { return JSON.stringify({thrown: String(e)}); }";
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            (*out)->text = value_text(value, error);
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!wait_until([&] { return outcome->done; }) || outcome->text.starts_with("error: ")) {
        return std::nullopt;
    }
    // With exceptions turned off, text that is not JSON gives a discarded json value instead of
    // throwing.
    return nlohmann::json::parse(outcome->text, nullptr, false);
}

std::optional<std::string> save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
        // Runs when the last owner lets go, so a snapshot delivered after the timeout is released
        // too.
        ~Shot() {
            if (surface) {
                cairo_surface_destroy(surface);
            }
        }
    };
    auto shot = std::make_shared<Shot>();
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Shot>> out(static_cast<std::shared_ptr<Shot>*>(data));
            GError* error = nullptr;
            (*out)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!(*out)->surface) {
                (*out)->error = error ? error->message : "no snapshot";
            }
            if (error) {
                g_error_free(error);
            }
            (*out)->done = true;
        },
        new std::shared_ptr<Shot>(shot));
    if (!wait_until([&] { return shot->done; })) {
        return std::string("no snapshot in time");
    }
    if (!shot->surface) {
        return shot->error;
    }
    // A directory that could not be made shows up as the write error below.
    std::error_code ignored;
    std::filesystem::create_directories(png.parent_path(), ignored);
    const cairo_status_t status = cairo_surface_write_to_png(shot->surface, png.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::string(cairo_status_to_string(status));
    }
    return std::nullopt;
}

} // namespace real_view

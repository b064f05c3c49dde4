#pragma once
// Real web views for page tests: one private Xvfb server for the whole test program, a bounded
// main-loop pump, scripts run in a page with their results as JSON, and PNG snapshots.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace real_view {

// Starts the program's private X server once and initialises GTK on it; false when either is
// impossible. The server lives until the program ends, so every GTK user of the program shares
// one display that never goes away under it.
bool private_display();

// Runs the default main context until `done` holds; false when the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Evaluates an expression in the page; its value as JSON text, or "error: …".
std::string js(WebKitWebView* view, const std::string& expression);

// Waits until the expression gives `expected`; the last value seen otherwise.
std::optional<std::string> wait_for_js(WebKitWebView* view, const std::string& expression, const std::string& expected,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the body of an async function in the page and gives its awaited return value; a thrown
// error comes back as {"thrown": text}. Nothing when the call itself fails or times out.
std::optional<nlohmann::json> run_async(WebKitWebView* view, const std::string& body);

// Writes what the view shows now as a PNG; the error text otherwise.
std::optional<std::string> save_snapshot(WebKitWebView* view, const std::filesystem::path& png);

} // namespace real_view

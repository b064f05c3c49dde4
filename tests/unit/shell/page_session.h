#pragma once
// A window on a test page and a way to run a script scenario in it and read its result.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/application.h"

namespace shell_test {

// Waits for the blank page ("/blank.html", title "blank") to finish loading.
bool wait_until_loaded(const std::shared_ptr<shell::Window>& window, const std::string& title = "blank");

// Runs the body of an async function in the page; its return value comes back as JSON. The body
// may use `settle(promise)` → {ok: value} or {err: error}, and `api` for window.__VELMORINTH__.
std::optional<nlohmann::json> run_in_page(const std::shared_ptr<shell::Window>& window, const std::string& body);

inline constexpr const char* blank_page = "<!doctype html><html><head><title>blank</title></head><body></body></html>";

} // namespace shell_test

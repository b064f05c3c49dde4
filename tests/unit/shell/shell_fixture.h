#pragma once
// Real windows for the shell's tests: an Xvfb display of the test process's own (started when
// DISPLAY is unset), a small asset provider, a small permission set, and a bounded main-loop pump.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/application.h"

namespace shell_test {

// Pages and other files served under the app's origin, by absolute path.
class TestAssets final : public shell::AssetProvider {
public:
    std::map<std::string, std::string> files;
    std::vector<shell::CspHashSource> global_hashes;
    std::map<std::string, std::vector<shell::CspHashSource>> page_hashes;

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const override;
    std::vector<shell::CspHashSource> csp_hashes(std::string_view page_path) const override;
};

inline constexpr const char* test_policy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
    "script-src 'self'; style-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Manifests and a static table shaped like the launcher's: "startup" may call the window and event
// commands and use_installed_ui; "main" additionally the update commands.
shell::Authority test_authority();

shell::ApplicationContext test_context(std::unique_ptr<TestAssets> assets);

// Runs the default main context until `done` holds or the time is up; false on timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The page's title, which probe pages use to hand their results back.
std::string page_title(const std::shared_ptr<shell::Window>& window);

// Waits until the page's title starts with `prefix` and returns it without the prefix.
std::optional<std::string> wait_for_title(const std::shared_ptr<shell::Window>& window, const std::string& prefix);

// SHA-256 of `text` as a CSP hash source: 'sha256-…'.
std::string csp_hash_of(std::string_view text);

} // namespace shell_test

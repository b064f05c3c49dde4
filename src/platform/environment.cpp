/*
 * Reads environment variables and remembers the path of the running executable. An unset variable
 * stays distinct from an empty one, except that env_text also gives nullopt for invalid UTF-8.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <system_error>

#include "platform/utf8.h"

namespace platform {

std::optional<std::string_view> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // The view points into the environment itself, so it must not be used after the variable is
    // changed or removed.
    return std::string_view(value);
}

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_value(name);
    if (!value || !check_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

std::optional<std::string> appimage_variable() {
    auto value = env_value("APPIMAGE");
    if (!value) return std::nullopt;
    return std::string(*value);
}

const std::expected<std::filesystem::path, std::string>& own_executable() {
    // The first call fixes the result, an error included, and later calls return that same object.
    static const auto path = []() -> std::expected<std::filesystem::path, std::string> {
        std::error_code ec;
        auto read = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec.message());
        return read;
    }();
    return path;
}

namespace {

// Taken while the program's static objects are built, before main runs.
[[maybe_unused]] const bool own_executable_taken = own_executable().has_value();

} // namespace

} // namespace platform

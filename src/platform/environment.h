#pragma once
// What the process was started with: its environment and its own executable.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value as it is, any bytes; nullopt when it is unset.
std::optional<std::string_view> env_value(std::string_view name);

// The variable's value when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(std::string_view name);

// $APPIMAGE, the AppImage file the AppImage runtime started this process from: any bytes, empty
// included; nullopt when unset.
std::optional<std::string> appimage_variable();

// The path of this process's executable, taken before main runs: a package manager may rename a
// new program over the running one, and from then on /proc/self/exe names the old, deleted file.
const std::expected<std::filesystem::path, std::string>& own_executable();

} // namespace platform

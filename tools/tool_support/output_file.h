#pragma once
// Outputs of the build-time generators.

#include <expected>
#include <filesystem>
#include <string>

namespace tool_support {

// Writes `text` to `path` unless the file already holds exactly that text (an unchanged output
// keeps its timestamp, so nothing recompiles). True when the file was written.
std::expected<bool, std::string> write_if_changed(const std::filesystem::path& path, const std::string& text);

} // namespace tool_support

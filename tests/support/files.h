#pragma once
// Whole-file reads and writes, and file modes, for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` itself (a link is not followed); 0 when it does not exist.
unsigned file_mode(const std::filesystem::path& path);

// Replaces the file's content, creating its parent directories first.
void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace test_support

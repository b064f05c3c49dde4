#pragma once
// The one way JSON from outside this program (service replies, update documents, settings
// files, page messages) becomes a value tree: bounded in size and in nesting, so nothing that
// later copies, compares or writes the tree recursively can run out of stack.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Far above any real document; each level costs the recursive writers a stack frame.
inline constexpr std::size_t json_max_depth = 256;

// One JSON value from `text`. Fails with json_size_error when the text is longer than
// `max_bytes`, with "JSON nesting is deeper than 256 levels" past json_max_depth, else with a
// fixed text for malformed JSON ("JSON syntax error at byte 7", "JSON number out of range") that
// quotes nothing of the input.
std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_bytes);

// "JSON text is larger than {max_bytes} bytes": also for a reader that stops taking bytes once
// a source has passed its limit.
std::string json_size_error(std::size_t max_bytes);

struct JsonFileError {
    int error_number = 0; // the file could not be read (ENOENT: it does not exist); 0: see `text`
    std::string text;     // read_json's text
};

// A whole file through read_json; a file longer than `max_bytes` is not read past the limit.
std::expected<nlohmann::json, JsonFileError> read_json_file(const std::filesystem::path& path, std::size_t max_bytes);

} // namespace platform

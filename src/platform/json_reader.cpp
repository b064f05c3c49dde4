#include "platform/json_reader.h"

#include <fmt/format.h>

#include "platform/file_io.h"

namespace platform {

namespace {

struct TooDeep {};

// The parser's own message quotes the token it stopped in, which holds whatever the peer sent
// (an excerpt marker included), so the text is built from the error's number and position alone.
std::string_view error_kind(int id) {
    switch (id) {
    case 101: return "syntax error";
    case 406: return "number out of range";
    default: return "error";
    }
}

} // namespace

std::string json_size_error(std::size_t max_bytes) {
    return fmt::format("JSON text is larger than {} bytes", max_bytes);
}

std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return std::unexpected(json_size_error(max_bytes));
    // The parser keeps its own stack, so it meets the depth before anything recursive does;
    // `depth` counts the containers around the one that starts.
    auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= json_max_depth) throw TooDeep{};
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit_depth);
    } catch (const TooDeep&) {
        return std::unexpected(fmt::format("JSON nesting is deeper than {} levels", json_max_depth));
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(fmt::format("JSON {} at byte {}", error_kind(e.id), e.byte));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("JSON {}", error_kind(e.id)));
    }
}

std::expected<nlohmann::json, JsonFileError> read_json_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto content = read_file_bounded(path, max_bytes);
    if (!content) return std::unexpected(JsonFileError{content.error().errno_value, {}});
    auto value = read_json(*content, max_bytes);
    if (!value) return std::unexpected(JsonFileError{0, std::move(value.error())});
    return std::move(*value);
}

} // namespace platform

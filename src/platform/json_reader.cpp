#include "platform/json_reader.h"

#include <fmt/format.h>

#include "platform/file_io.h"

namespace platform {

namespace {

struct TooDeep {};

// The parser quotes the token it stopped in, which can be most of the text and anything the
// peer put there; the error keeps where and why, not what.
std::string without_excerpt(std::string message) {
    constexpr std::string_view marker = "; last read: '";
    const auto begin = message.find(marker);
    if (begin == std::string::npos) return message;
    const auto end = message.find("'; expected ", begin + marker.size());
    message.erase(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    return message;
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
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(without_excerpt(e.what()));
    }
}

std::expected<nlohmann::json, JsonFileError> read_json_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto content = read_file_bounded(path, max_bytes);
    if (!content) return std::unexpected(JsonFileError{content.error().errno_value, std::move(content.error().text)});
    auto value = read_json(*content, max_bytes);
    if (!value) return std::unexpected(JsonFileError{0, std::move(value.error())});
    return std::move(*value);
}

} // namespace platform

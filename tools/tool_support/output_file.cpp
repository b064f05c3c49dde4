/*
 * Compares the new text with the bytes already on disk, and only on a difference goes on to create
 * the directory, fill a sibling file and swap it in.
 */
#include "tool_support/output_file.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace tool_support {

namespace fs = std::filesystem;

std::expected<bool, std::string> write_if_changed(const fs::path& path, const std::string& text) {
    {
        std::ifstream existing(path, std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
        // A missing file also reads as an empty string, so the stream state is what makes empty
        // text still create the file.
        if (existing && old == text) {
            return false;
        }
    }
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // Written aside and renamed, so a failed run never leaves half a file that looks up to date.
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // A failed open or write leaves the stream in a failed state, and flushing pushes out
        // buffered bytes, so either error shows here before the rename.
        if (!out.flush()) {
            return std::unexpected(fmt::format("cannot write {}", temporary.string()));
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error.message()));
    }
    return true;
}

} // namespace tool_support

/*
 * Chooses how the Linux renderer should run and sets the environment variables that choice needs.
 * The probes list the drivers behind the DRM entries and try to open a render node;
 * decide_renderer_mode turns both and the override into a mode. The variables set by this code are
 * remembered in an ownership list, itself kept in the environment, so a process that inherits them
 * can tell its own settings from the user's. The last step composes a line for the start log.
 */
#include "desktop/graphics_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "desktop/installation_paths.h"
#include "platform/environment.h"
#include "platform/utf8.h"

namespace desktop {
namespace {

// A quoted, escaped name: quote and backslash escaped, control characters as escapes.
void append_quoted(std::string& out, std::string_view name) {
    // The result is always one printable line: a driver name with a newline or quote in it cannot
    // break up the log line.
    out.push_back('"');
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\0': out += "\\0"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        // C1 controls U+0080..U+009F arrive as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < name.size()) {
            unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                i += 2;
                continue;
            }
        }
        // Other bytes are copied one by one, which keeps longer UTF-8 sequences intact.
        out.push_back(static_cast<char>(c));
        ++i;
    }
    out.push_back('"');
}

// Counts entries from the start of the table: Compatible needs only the first variable, Software
// the first three. The order of the table therefore matters.
std::size_t needed_count(RendererMode mode) {
    switch (mode) {
    case RendererMode::Hardware: return 0;
    case RendererMode::Compatible: return 1;
    case RendererMode::Software: return 3;
    }
    return 0;
}

} // namespace

std::string_view renderer_mode_name(RendererMode mode) {
    switch (mode) {
    case RendererMode::Hardware: return "Hardware";
    case RendererMode::Compatible: return "Compatible";
    case RendererMode::Software: return "Software";
    }
    return "Hardware";
}

// A directory that cannot be opened leaves a null handle, and next() then reports the end at once;
// a missing directory looks like an empty one.
DirListing::DirListing(const std::filesystem::path& dir) : dir_(dir), handle_(::opendir(dir.c_str())) {}

DirListing::~DirListing() {
    if (handle_ != nullptr) {
        ::closedir(handle_);
    }
}

std::optional<std::string> DirListing::next() {
    if (handle_ == nullptr) {
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle_);
        if (entry == nullptr) {
            return std::nullopt;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            // Copied out, because the next readdir may overwrite the entry's buffer.
            return std::string(name);
        }
    }
}

// Goes on from where the listing stands and returns at the first entry that names a driver, so
// repeated calls walk through the directory. A link target ending in drivers/i915 gives i915.
std::optional<std::string> probe_drm_driver(DirListing& listing) {
    while (auto name = listing.next()) {
        const auto link = listing.dir() / *name / "device" / "driver";
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(link, ec);
        // Entries without a readable driver link are normal and are skipped.
        if (ec) {
            continue;
        }
        // The last component of the target, when it is an ordinary name.
        const auto parts = path_components(target);
        if (parts.empty()) {
            continue;
        }
        const std::string& last = parts.back();
        if (last == "/" || last == "." || last == "..") {
            continue;
        }
        return platform::decode_utf8_lossy(last);
    }
    return std::nullopt;
}

std::optional<std::string> next_drm_driver(DrmDriverScan& scan) {
    return probe_drm_driver(scan.listing);
}

std::vector<std::string> list_drm_drivers(const std::filesystem::path& drm_class) {
    DrmDriverScan scan(drm_class);
    std::vector<std::string> drivers;
    while (auto driver = next_drm_driver(scan)) {
        // Duplicates are kept: two entries of one device give its driver twice.
        drivers.push_back(std::move(*driver));
    }
    return drivers;
}

bool has_accessible_render_node(DirListing& listing) {
    while (auto name = listing.next()) {
        // The prefix is tested on the decoded name, while the path below uses the raw bytes, so
        // the file opened is the one listed.
        if (!platform::decode_utf8_lossy(*name).starts_with("renderD")) {
            continue;
        }
        const auto path = listing.dir() / *name;
        // Really opening the node for reading and writing proves that this process has access.
        // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY prevents a terminal
        // from becoming the controlling one.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

bool has_accessible_render_node(const std::filesystem::path& dri_devices) {
    DirListing listing(dri_devices);
    return has_accessible_render_node(listing);
}

RendererMode decide_renderer_mode(std::string_view renderer_override,
                                  const std::vector<std::string>& drivers, bool render_node) {
    // An override must match exactly; any other value falls through to detection. Both overrides
    // also win over a missing render node.
    if (renderer_override == "hardware") {
        return RendererMode::Hardware;
    }
    if (renderer_override == "software") {
        return RendererMode::Software;
    }
    if (!render_node) {
        return RendererMode::Software;
    }
    static constexpr std::array<std::string_view, 4> virtual_gpus{"qxl", "bochs-drm", "virtio_gpu",
                                                                   "virtio-pci"};
    auto named = [&](std::string_view wanted) {
        return std::find(drivers.begin(), drivers.end(), wanted) != drivers.end();
    };
    // Tested before "nvidia", so one virtual GPU is enough for Software: nvidia with qxl gives
    // Software, nvidia with i915 gives Compatible.
    if (std::any_of(virtual_gpus.begin(), virtual_gpus.end(), named)) {
        return RendererMode::Software;
    }
    if (named("nvidia")) {
        return RendererMode::Compatible;
    }
    return RendererMode::Hardware;
}

std::vector<std::string_view> select_graphics_env_names(const std::array<std::string_view, 3>& table,
                                                        RendererMode mode,
                                                        std::string_view previous_list) {
    const std::string previous = platform::decode_utf8_lossy(previous_list);
    auto listed = [&](std::string_view name) {
        std::string_view rest = previous;
        for (;;) {
            auto comma = rest.find(',');
            // Whole items are compared, so a name does not match a longer one that starts with it.
            // Without a comma, substr takes all that is left, which handles the last item.
            if (rest.substr(0, comma) == name) {
                return true;
            }
            if (comma == std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(comma + 1);
        }
    };
    std::vector<std::string_view> owned;
    const std::size_t needed = needed_count(mode);
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto value = platform::env_text(table[i]);
        // A variable without a value is claimed if the mode needs it. One that has a value is
        // claimed only if it is "1" and the previous list names it, so a value set by the user is
        // never claimed. An inherited one stays owned even when this mode needs fewer.
        if (value ? (*value == "1" && listed(table[i])) : i < needed) {
            owned.push_back(table[i]);
        }
    }
    return owned;
}

std::string compose_renderer_line(RendererMode mode, const std::vector<std::string>& drivers,
                                  bool render_node) {
    std::string list = "[";
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        append_quoted(list, drivers[i]);
    }
    list += "]";
    // With one nvidia driver and a usable node this gives: Linux renderer: Compatible; drivers:
    // ["nvidia"]; accessible render device: true.
    return fmt::format("Linux renderer: {}; drivers: {}; accessible render device: {}",
                       renderer_mode_name(mode), list, render_node ? "true" : "false");
}

std::pair<RendererMode, std::string> select_graphics_mode(std::string_view renderer_override,
                                                          const GraphicsProbeRoots& roots) {
    const auto drivers = list_drm_drivers(roots.drm_class);
    const bool render_node = has_accessible_render_node(roots.dri_devices);
    const RendererMode mode = decide_renderer_mode(renderer_override, drivers, render_node);

    // The ownership list is read raw: a non-UTF-8 value is decoded lossily, not dropped.
    const std::string previous(platform::env_value(graphics_ownership_env).value_or(""));
    // Must run before the loop below: once that has set the variables, a new one would look like a
    // user's value and be left out of the list.
    const auto owned = select_graphics_env_names(graphics_env_table, mode, previous);

    // Only fills gaps; an existing value is kept even if it differs from "1". Changing the
    // environment can race with other threads reading it, so this belongs before they start.
    for (std::size_t i = 0; i < needed_count(mode); ++i) {
        if (!platform::env_text(graphics_env_table[i])) {
            ::setenv(std::string(graphics_env_table[i]).c_str(), "1", 1);
        }
    }
    // setenv and unsetenv need a terminated string, which a string_view does not promise.
    const std::string ownership_name(graphics_ownership_env);
    // With nothing owned the variable is removed, so child processes do not inherit an outdated
    // list.
    if (owned.empty()) {
        ::unsetenv(ownership_name.c_str());
    } else {
        std::string joined;
        for (auto name : owned) {
            if (!joined.empty()) {
                // The comma is the separator that select_graphics_env_names splits on when a later
                // process reads the list.
                joined += ",";
            }
            joined += name;
        }
        ::setenv(ownership_name.c_str(), joined.c_str(), 1);
    }
    return {mode, compose_renderer_line(mode, drivers, render_node)};
}

std::pair<RendererMode, std::string> select_graphics_mode(std::string_view renderer_override) {
    return select_graphics_mode(renderer_override, GraphicsProbeRoots{});
}

} // namespace desktop

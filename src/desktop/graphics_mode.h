#pragma once
// How the webview renders on this machine, decided before any window exists and applied
// through the environment that WebKitGTK and Mesa read.

#include <array>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

enum class RendererMode : std::uint8_t { Hardware = 0, Compatible = 1, Software = 2 };

// The variables a mode may need, in the order used everywhere; a mode needs a prefix of it.
inline constexpr std::array<std::string_view, 3> graphics_env_table{
    "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"};
// Lists the table variables this launcher set itself, so it never claims a user's own.
inline constexpr std::string_view graphics_ownership_env = "VELMORINTH_LAUNCHER_GRAPHICS_ENV";

std::string_view renderer_mode_name(RendererMode mode);

// Where the probes look; tests point them at a fake tree.
struct GraphicsProbeRoots {
    std::filesystem::path drm_class = "/sys/class/drm";
    std::filesystem::path dri_devices = "/dev/dri";
};

// An open directory listing; an unopenable directory lists nothing.
class DirListing {
public:
    explicit DirListing(const std::filesystem::path& dir);
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    ~DirListing();
    // The next entry's name, skipping "." and ".."; none at the end.
    std::optional<std::string> next();
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    DIR* handle_ = nullptr;
};

// The driver scan over a DRM class directory: one driver name per step.
struct DrmDriverScan {
    explicit DrmDriverScan(const std::filesystem::path& drm_class) : listing(drm_class) {}
    DirListing listing;
};

// Reads entries until one names its driver through "device/driver"; none at the end.
std::optional<std::string> probe_drm_driver(DirListing& listing);
std::optional<std::string> next_drm_driver(DrmDriverScan& scan);
std::vector<std::string> list_drm_drivers(const std::filesystem::path& drm_class);

// True when some "renderD*" node in the directory opens for reading and writing.
bool has_accessible_render_node(DirListing& listing);
bool has_accessible_render_node(const std::filesystem::path& dri_devices);

// The rule itself: override, then render node, then drivers.
RendererMode decide_renderer_mode(std::string_view renderer_override,
                                  const std::vector<std::string>& drivers, bool render_node);

// The table variables the launcher owns after choosing `mode`, in table order, reading the
// current process environment.
std::vector<std::string_view> select_graphics_env_names(
    const std::array<std::string_view, 3>& table, RendererMode mode, std::string_view previous_list);

std::string compose_renderer_line(RendererMode mode, const std::vector<std::string>& drivers,
                                  bool render_node);

// Probes, decides, sets the environment and returns the mode with its renderer line. Must run
// while the calling thread is the only one.
std::pair<RendererMode, std::string> select_graphics_mode(std::string_view renderer_override);
std::pair<RendererMode, std::string> select_graphics_mode(std::string_view renderer_override,
                                                          const GraphicsProbeRoots& roots);

} // namespace desktop

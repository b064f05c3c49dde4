/*
 * Checks how the Linux renderer mode is chosen and what that choice does to the process
 * environment. Driver names come from a fake sysfs tree and render nodes from a fake /dev/dri;
 * decide_renderer_mode turns both, plus the override text, into a mode, and compose_renderer_line
 * reports it. select_graphics_mode runs the whole chain and also changes environment variables, so
 * the tests that call it use the GraphicsEnv fixture. The others need only temporary directories
 * or plain values.
 */
#include "desktop/graphics_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace desktop {
namespace {

using test_support::ScratchDir;

// Saves the graphics variables and puts them back after each test.
class GraphicsEnv : public ::testing::Test {
protected:
    // Tests start with these variables unset, since a value inherited from the shell would count
    // as the user's own and change the result.
    void SetUp() override {
        for (auto name : names()) {
            const char* value = std::getenv(name.c_str());
            // nullopt records "was unset", which is not the same as set to an empty string:
            // TearDown removes the first and restores the second.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name.c_str());
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // The ownership list is saved and cleared with the graphics variables; left behind, it would
    // make a later test treat a value as set by an earlier run.
    static std::vector<std::string> names() {
        std::vector<std::string> out(graphics_env_table.begin(), graphics_env_table.end());
        out.emplace_back(graphics_ownership_env);
        return out;
    }
    static std::optional<std::string> get(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// A fake sysfs DRM class and /dev/dri.
struct FakeGpu {
    // Must stay declared before roots, whose initializers build their paths from it: members are
    // initialized in declaration order.
    ScratchDir tree;
    GraphicsProbeRoots roots{tree / "drm", tree / "dri"};

    FakeGpu(std::vector<std::pair<std::string, std::string>> entries, bool accessible_node) {
        tree.mkdir("drm");
        for (const auto& [entry, driver] : entries) {
            auto device = tree.mkdir("drm/" + entry + "/device");
            // The target does not exist: three levels up from drm/card0/device is the tree itself,
            // which has no bus directory. The driver name must therefore come from the text of the
            // link, not from following it.
            std::filesystem::create_symlink("../../../bus/pci/drivers/" + driver, device / "driver");
        }
        // A plain file and a connector directory, neither with a device/driver link, must add no
        // driver to the scan.
        tree.write("drm/version", "drm 1.1.0");
        tree.mkdir("drm/card0-HDMI-A-1");
        tree.mkdir("dri");
        // A directory cannot be opened read-write, so it stands for an inaccessible node.
        tree.mkdir("dri/renderD129");
        // This node can be opened read-write, so only its name, which lacks the renderD prefix,
        // keeps the probe from accepting it.
        tree.write("dri/card0", "");
        if (accessible_node) {
            tree.write("dri/renderD128", "");
        }
    }
};

TEST(GraphicsDecision, Table) {
    struct Case {
        std::string override_text;
        std::vector<std::string> drivers;
        bool node;
        RendererMode expected;
    };
    // Case matters in the override: "HARDWARE" without a node falls through to Software, and
    // "Software" with nvidia to Compatible. Without a valid override, a missing node or a virtual
    // GPU driver gives Software, even when nvidia is listed before or after it; next, "nvidia"
    // gives Compatible, and the rest is Hardware. Driver names are compared whole, so "nvidia-drm"
    // stays Hardware.
    const std::vector<Case> cases{
        {"hardware", {"qxl"}, false, RendererMode::Hardware},
        {"software", {"i915"}, true, RendererMode::Software},
        {"HARDWARE", {"i915"}, false, RendererMode::Software},
        {" hardware", {}, true, RendererMode::Hardware},
        {"", {"i915", "i915"}, false, RendererMode::Software},
        {"", {"nvidia", "virtio_gpu"}, true, RendererMode::Software},
        {"", {"virtio-pci", "nvidia"}, true, RendererMode::Software},
        {"", {"bochs-drm"}, true, RendererMode::Software},
        {"", {"nvidia"}, true, RendererMode::Compatible},
        {"", {"nvidia-drm"}, true, RendererMode::Hardware},
        {"", {"amdgpu"}, true, RendererMode::Hardware},
        {"", {}, true, RendererMode::Hardware},
        {"Software", {"nvidia"}, true, RendererMode::Compatible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("override '" + c.override_text + "'");
        EXPECT_EQ(decide_renderer_mode(c.override_text, c.drivers, c.node), c.expected);
    }
}

TEST(GraphicsProbes, DriverScanReadsDeviceDriverLinksOnly) {
    FakeGpu gpu({{"card0", "i915"}, {"renderD128", "i915"}, {"card1", "nvidia"}}, true);
    // A target ending in ".." names no driver; a trailing "/" or "." does not count.
    auto odd = gpu.tree.mkdir("drm/card9/device");
    std::filesystem::create_symlink("../..", odd / "driver");
    auto slash = gpu.tree.mkdir("drm/card8/device");
    std::filesystem::create_symlink("../drivers/amdgpu/./", slash / "driver");
    auto drivers = list_drm_drivers(gpu.roots.drm_class);
    // Directory order is unspecified, so sort before comparing. i915 appears twice because the
    // list keeps one item per link, not per distinct driver.
    std::sort(drivers.begin(), drivers.end());
    EXPECT_EQ(drivers, (std::vector<std::string>{"amdgpu", "i915", "i915", "nvidia"}));

    // One step yields one driver and leaves the listing after that entry.
    DrmDriverScan scan(gpu.roots.drm_class);
    int steps = 0;
    while (next_drm_driver(scan)) {
        ++steps;
    }
    // Steps count drivers, not entries: of the seven entries in drm, card9, version and the
    // connector yield nothing and are passed over without ending the loop.
    EXPECT_EQ(steps, 4);
    EXPECT_TRUE(list_drm_drivers(gpu.tree / "missing").empty());
}

TEST(GraphicsProbes, RenderNodeNeedsAnOpenableRenderDEntry) {
    // The temporary FakeGpu lives until the end of the full expression, so its directories still
    // exist while they are probed.
    EXPECT_TRUE(has_accessible_render_node(FakeGpu({}, true).roots.dri_devices));
    EXPECT_FALSE(has_accessible_render_node(FakeGpu({}, false).roots.dri_devices));
    ScratchDir empty;
    EXPECT_FALSE(has_accessible_render_node(empty / "no-such-dir"));
}

TEST(GraphicsLine, DriverNamesAreQuotedAndEscaped) {
    EXPECT_EQ(compose_renderer_line(RendererMode::Software, {}, false),
              "Linux renderer: Software; drivers: []; accessible render device: false");
    EXPECT_EQ(compose_renderer_line(RendererMode::Compatible, {"nvidia", "i915"}, true),
              "Linux renderer: Compatible; drivers: [\"nvidia\", \"i915\"]; accessible render device: true");
    EXPECT_EQ(compose_renderer_line(RendererMode::Hardware, {"a\"b\\c", "t\tn\nx\x01", "\xEF\xBF\xBD"}, true),
              "Linux renderer: Hardware; drivers: [\"a\\\"b\\\\c\", \"t\\tn\\nx\\u{1}\", \"\xEF\xBF\xBD\"]; "
              "accessible render device: true");
}

TEST(GraphicsLine, NonUtf8DriverNameIsDecodedWithReplacement) {
    FakeGpu gpu({{"card0", "bad\xFFname"}}, true);
    auto drivers = list_drm_drivers(gpu.roots.drm_class);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0], "bad\xEF\xBF\xBDname");
}

TEST_F(GraphicsEnv, OwnershipTable) {
    // The indexes rely on the order of graphics_env_table, which is also the order of names in the
    // ownership list.
    const std::string dmabuf(graphics_env_table[0]), compositing(graphics_env_table[1]),
        libgl(graphics_env_table[2]), owner(graphics_ownership_env);
    struct Case {
        const char* name;
        std::map<std::string, std::string> before; // unset when absent
        RendererMode mode;
        std::map<std::string, std::string> after;  // every variable; absent = unset
    };
    // After a run the list names the variables that hold "1" and were either set by this run or
    // already listed. With libgl already "1" from the user, Software sets the other two and lists
    // just those. When nothing qualifies, the list itself is unset. Hardware sets no variable, but
    // it does not undo earlier ones either.
    const std::vector<Case> cases{
        {"software on a clean environment", {}, RendererMode::Software,
         {{dmabuf, "1"}, {compositing, "1"}, {libgl, "1"}, {owner, dmabuf + "," + compositing + "," + libgl}}},
        {"compatible sets only the first", {}, RendererMode::Compatible, {{dmabuf, "1"}, {owner, dmabuf}}},
        {"hardware on a clean environment removes the list", {{owner, ""}}, RendererMode::Hardware, {}},
        {"hardware keeps what an earlier software run set",
         {{dmabuf, "1"}, {compositing, "1"}, {libgl, "1"}, {owner, dmabuf + "," + compositing + "," + libgl}},
         RendererMode::Hardware,
         {{dmabuf, "1"}, {compositing, "1"}, {libgl, "1"}, {owner, dmabuf + "," + compositing + "," + libgl}}},
        {"a user's own 1 is neither changed nor claimed", {{libgl, "1"}}, RendererMode::Software,
         {{dmabuf, "1"}, {compositing, "1"}, {libgl, "1"}, {owner, dmabuf + "," + compositing}}},
        {"a user's other value stays", {{dmabuf, "0"}}, RendererMode::Compatible, {{dmabuf, "0"}}},
        {"listed pieces compare exactly", {{dmabuf, "1"}, {owner, " " + dmabuf}}, RendererMode::Hardware,
         {{dmabuf, "1"}}},
        {"case matters in the list", {{dmabuf, "1"}, {owner, "webkit_disable_dmabuf_renderer"}},
         RendererMode::Compatible, {{dmabuf, "1"}}},
        {"listed but not 1 is not owned", {{compositing, "yes"}, {owner, compositing}}, RendererMode::Hardware,
         {{compositing, "yes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // select_graphics_mode changes the real environment, so what the previous case left must
        // go before this one is set up.
        for (const auto& name : names()) {
            ::unsetenv(name.c_str());
        }
        for (const auto& [name, value] : c.before) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ScratchDir empty;
        const char* override_text = c.mode == RendererMode::Hardware ? "hardware"
                                    : c.mode == RendererMode::Software ? "software" : "";
        GraphicsProbeRoots roots{empty / "drm", empty / "dri"};
        // Compatible is reached through the probes: empty override, nvidia driver, openable node.
        // The other two modes come from the override, so roots that do not exist are enough.
        if (c.mode == RendererMode::Compatible) {
            FakeGpu gpu({{"card0", "nvidia"}}, true);
            EXPECT_EQ(select_graphics_mode(override_text, gpu.roots).first, RendererMode::Compatible);
        } else {
            EXPECT_EQ(select_graphics_mode(override_text, roots).first, c.mode);
        }
        for (const auto& name : names()) {
            // names() includes the ownership list, so a list that should have been removed is
            // caught as well.
            auto want = c.after.find(name);
            EXPECT_EQ(get(name), want == c.after.end() ? std::nullopt : std::optional<std::string>(want->second))
                << name;
        }
    }
}

TEST_F(GraphicsEnv, HardwareOverrideOnVirtualGpuReportsTheProbes) {
    FakeGpu gpu({{"card0", "qxl"}}, false);
    auto [mode, line] = select_graphics_mode("hardware", gpu.roots);
    EXPECT_EQ(mode, RendererMode::Hardware);
    // The override decides the mode but the probes still run: the line reports qxl and no node
    // beside Hardware, a pair that would give Software without the override.
    EXPECT_EQ(line, "Linux renderer: Hardware; drivers: [\"qxl\"]; accessible render device: false");
    for (auto name : graphics_env_table) {
        EXPECT_FALSE(get(std::string(name)).has_value());
    }
}

} // namespace
} // namespace desktop

#pragma once
// An X display of the test's own (Xvfb, optionally with openbox as window manager) and the few
// things tests do with windows on it: find by title, read geometry and WM_STATE, close the way a
// window manager does, click, take a screenshot, read what a page shows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/bus.h"
#include "harness/process.h"
#include "support/scratch_dir.h"
#include "support/xvfb.h"

typedef struct _XDisplay Display;

namespace e2e {

using XWindow = unsigned long;

struct Geometry {
    int x = 0; // position of the inner area on the root window
    int y = 0;
    int width = 0;
    int height = 0;
};

// The accessibility registry's own call, answered once it serves clients.
inline const BusMethod accessibility_registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                             "org.a11y.atspi.Registry", "GetRegisteredEvents"};

class XSession {
public:
    struct Options {
        bool window_manager = false; // openbox: minimize and restore only work with one
        int width = 1600;
        int height = 1000;
        // A D-Bus session bus of the display's own, on which the programs started with env()
        // publish their accessibility trees: page_text needs it. Its accessibility bus and
        // registry already answer when the session is made.
        bool accessibility = false;
    };
    XSession();
    explicit XSession(Options options);
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    const std::string& display_name() const { return display_name_; } // ":12"
    Display* display() const { return display_; }
    // The environment entries a program needs to use this display.
    std::map<std::string, std::string> env() const;

    // Client windows whose title (_NET_WM_NAME, else WM_NAME) is exactly `title` and which are
    // mapped; none when the time is up.
    std::optional<XWindow> wait_for_window(const std::string& title,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<XWindow> windows_with_title_prefix(const std::string& prefix);
    std::string title_of(XWindow w);
    std::optional<Geometry> geometry(XWindow w);
    // 1 normal, 3 iconic; none when the property is absent.
    std::optional<long> wm_state(XWindow w);
    // True when the window asks for no decorations through _MOTIF_WM_HINTS.
    bool undecorated(XWindow w);
    // The functions field of _MOTIF_WM_HINTS, when the window sets it.
    std::optional<long> motif_functions(XWindow w);
    // Asks the window manager to add a _NET_WM_STATE_* state (e.g. "_NET_WM_STATE_FULLSCREEN"),
    // as a keyboard shortcut or another program would.
    bool request_wm_state(XWindow w, const std::string& state);
    // The window's _NET_WM_STATE atoms by name.
    std::vector<std::string> net_wm_state(XWindow w);
    // The minimum and maximum size the window asks for (WM_NORMAL_HINTS).
    std::optional<std::pair<Geometry, Geometry>> size_hints(XWindow w);
    // "WxH+X+Y min WxH max WxH": the inner area on the root window and the size hints, in one
    // text that a test compares whole.
    std::string size_report(XWindow w);
    // A WM_DELETE_WINDOW client message, as a window manager sends on close.
    bool send_delete_window(XWindow w);
    // Waits until `done` holds (checked every 50 ms); false on timeout.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The brightest pixel ((r+g+b)/3, 0..255) of a screen region: tells painted text or icons
    // from the bare background.
    int max_brightness(const Geometry& region);

    bool click(int root_x, int root_y);
    // Saves the whole screen as build/test-artifacts/<name>.png and returns the path.
    std::optional<std::filesystem::path> screenshot(const std::string& name);

    // The names and texts of everything the window with exactly this title shows, one per line,
    // as assistive technology reads them; empty while there is no such window.
    std::string page_text(const std::string& window_title);

private:
    void start_accessibility();

    test_support::Xvfb xvfb_;
    std::optional<test_support::ScratchDir> bus_dir_;
    std::optional<ChildProcess> bus_;
    std::string display_name_;
    Display* display_ = nullptr;
};

} // namespace e2e

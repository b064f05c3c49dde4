/*
 * Runs a private X display and lets tests look at and act on the windows there. The constructor
 * starts the X server, connects to it, installs an error handler and, on request, brings up a
 * session bus with accessibility. Window queries go through the one Xlib connection in display_
 * and expect that a window may disappear between two calls. Clicks, screenshots and page text come
 * from separate tools, which reach this display because env() is laid over the test's own
 * environment.
 */
#include "harness/x_session.h"

#include "harness/bus.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e {

namespace {

std::optional<std::string> string_property(Display* d, XWindow w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4096 bytes of text are read and a longer title is
    // cut.
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::string s(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (actual == None)
        return std::nullopt;
    return s;
}

// Walks the whole tree, parents before children, because a window manager may put a client window
// inside a frame, where the root's direct children would not show it.
void collect(Display* d, XWindow w, std::vector<XWindow>& out) {
    out.push_back(w);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    // Fails when w has just vanished; w is already in the list, so callers must cope with dead
    // windows.
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return;
    for (unsigned int i = 0; i < n; ++i)
        collect(d, children[i], out);
    if (children)
        XFree(children);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; } // windows may vanish while we look

// A property of 32-bit items, which Xlib hands over as longs; none when it is absent or has
// fewer than `min_count` items.
std::optional<std::vector<long>> long_items(Display* d, XWindow w, const char* name, Atom type, long max_items,
                                            unsigned long min_count) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // min_count is what makes a caller's fixed index valid: undecorated() reads item 2 and so asks
    // for 3. The buffer may be set even when there are too few items, hence the free below.
    if (XGetWindowProperty(d, w, prop, 0, max_items, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        !data || count < min_count) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    // Each item fills a whole long, 8 bytes on 64-bit Linux, so reading the buffer as 32-bit
    // integers would give wrong values.
    const auto* items = reinterpret_cast<long*>(data);
    std::vector<long> out(items, items + count);
    XFree(data);
    return out;
}

} // namespace

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
    auto started = xvfb_.start({.width = options.width,
                                .height = options.height,
                                .set_display = false,
                                .window_manager = options.window_manager});
    if (!started)
        throw std::runtime_error(started.error());
    display_name_ = xvfb_.display_name();
    display_ = XOpenDisplay(display_name_.c_str());
    if (!display_)
        throw std::runtime_error("cannot open " + display_name_);
    // Xlib's default handler ends the process on an error such as BadWindow. The handler holds for
    // the whole process, not just for this connection.
    XSetErrorHandler(ignore_x_errors);
    if (options.accessibility)
        start_accessibility();
}

// Brings up a chain in which each step needs the one before: the session bus, the accessibility
// bus it starts, then the registry on that second bus. One deadline covers them together. bus_ has
// to be set before env() is asked for the bus address, since env() leaves that entry out without
// it.
void XSession::start_accessibility() {
    // Generous: this runs beside whole test suites on a busy machine, and each step ends as soon
    // as it is proven done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    };
    const auto& dir = bus_dir_.emplace("e2e-bus-");
    // The accessibility bus that the session bus starts puts its socket in the runtime
    // directory, by default one per user: sessions running side by side would share it.
    std::filesystem::create_directory(dir / "runtime");
    // Replaces the mode with 0700, as a runtime directory is meant to be private to its user.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    auto bus_env = current_environment();
    bus_env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    // The daemon prints its address once it accepts connections.
    bus_ = ChildProcess::start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                "--address=unix:path=" + (dir / "bus").string()},
                               bus_env, dir / "bus.out", dir / "bus.err");
    // Waiting for the newline means the whole address line is out. Its text is not parsed, because
    // the address was chosen above.
    if (!wait_until([&] { return read_file(dir / "bus.out").find('\n') != std::string::npos; }, left()))
        throw std::runtime_error("the session bus did not start: " + read_file(dir / "bus.err"));
    // The accessibility bus and its registry are started now and proven to answer, before any
    // program of the session looks for them: a webview gives up on a registry that has not
    // answered within 25 s, and each page_text would wait for it as well.
    auto a11y_bus = call_bus_method(env().at("DBUS_SESSION_BUS_ADDRESS"),
                                    {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"}, until);
    if (!a11y_bus)
        throw std::runtime_error("no accessibility bus: " + a11y_bus.error());
    // The first reply is the address of the accessibility bus, and the registry is asked there,
    // not on the session bus.
    auto registry = call_bus_method(*a11y_bus, accessibility_registry, until);
    if (!registry)
        throw std::runtime_error("the accessibility registry does not answer: " + registry.error());
}

XSession::~XSession() {
    // Closed while the server still runs: xvfb_ is destroyed after this body, as members go last.
    if (display_)
        XCloseDisplay(display_);
    // Stopped before its directory is removed, since the socket and output files lie in there.
    bus_.reset(); // with the accessibility bus it started
    bus_dir_.reset();
}

std::map<std::string, std::string> XSession::env() const {
    // An empty authority file keeps programs from reading the user's own X cookies.
    std::map<std::string, std::string> env{{"DISPLAY", display_name_}, {"XAUTHORITY", "/dev/null"}};
    if (bus_) {
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*bus_dir_ / "bus").string();
        env["XDG_RUNTIME_DIR"] = (*bus_dir_ / "runtime").string();
    }
    return env;
}

// A _NET_WM_NAME that is present but empty counts as the title; WM_NAME is read when the first is
// absent.
std::string XSession::title_of(XWindow w) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    if (auto t = string_property(display_, w, "_NET_WM_NAME", utf8))
        return *t;
    return string_property(display_, w, "WM_NAME", XA_STRING).value_or("");
}

std::vector<XWindow> XSession::windows_with_title_prefix(const std::string& prefix) {
    std::vector<XWindow> all, out;
    collect(display_, DefaultRootWindow(display_), all);
    for (auto w : all) {
        XWindowAttributes a;
        // Viewable means that the window and its ancestors are mapped, so a minimized window is
        // skipped, as is one that vanished since collect() listed it.
        if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable)
            continue;
        auto t = title_of(w);
        // Untitled windows are left out even for an empty prefix, which would otherwise match
        // them.
        if (!t.empty() && t.starts_with(prefix))
            out.push_back(w);
    }
    return out;
}

std::optional<XWindow> XSession::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    std::optional<XWindow> found;
    wait_until([&] {
        for (auto w : windows_with_title_prefix(title)) {
            // The prefix search would also accept "Velmorinth Launcher 2" for "Velmorinth
            // Launcher", so the title is compared whole. With several matches the first in tree
            // order wins.
            if (title_of(w) == title) {
                found = w;
                return true;
            }
        }
        return false;
    }, limit);
    return found;
}

std::optional<Geometry> XSession::geometry(XWindow w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a))
        return std::nullopt;
    Window child = 0;
    int x = 0, y = 0;
    // The attributes give a position relative to the parent, which may be a frame. For a client at
    // 1,20 in a borderless frame at 100,100 they say 1,20, while translating its corner gives
    // 101,120 on the root window.
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Geometry{x, y, a.width, a.height};
}

std::optional<long> XSession::wm_state(XWindow w) {
    // WM_STATE is of its own type.
    if (auto items = long_items(display_, w, "WM_STATE", XInternAtom(display_, "WM_STATE", False), 2, 1))
        return (*items)[0];
    return std::nullopt;
}

bool XSession::undecorated(XWindow w) {
    // The items used are flags, functions and decorations, in that order. {2, 0, 0} is
    // undecorated; {2, 0, 1} asks for decorations, and {1, 0, 0} says nothing about them because
    // its flag is not set.
    auto hints = long_items(display_, w, "_MOTIF_WM_HINTS", AnyPropertyType, 5, 3);
    return hints && ((*hints)[0] & 2) != 0 && (*hints)[2] == 0; // MWM_HINTS_DECORATIONS set, no decorations
}

std::optional<long> XSession::motif_functions(XWindow w) {
    // Two items are enough here. {1, 12} yields 12, while {2, 12} yields none, as its flags do not
    // declare the functions field.
    auto hints = long_items(display_, w, "_MOTIF_WM_HINTS", AnyPropertyType, 5, 2);
    if (hints && ((*hints)[0] & 1)) // MWM_HINTS_FUNCTIONS
        return (*hints)[1];
    return std::nullopt;
}

bool XSession::request_wm_state(XWindow w, const std::string& state) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, state.c_str(), False));
    e.xclient.data.l[3] = 2; // from a pager or tool, so the request is not second-guessed
    // State changes of a mapped window are requested through the root window, where these masks
    // reach the window manager. True means that the event was sent, not that the state changed:
    // poll net_wm_state() for that.
    bool ok = XSendEvent(display_, DefaultRootWindow(display_), False,
                         SubstructureRedirectMask | SubstructureNotifyMask, &e) != 0;
    // Xlib buffers requests, so without a flush this one could sit unsent while the test waits for
    // its effect.
    XFlush(display_);
    return ok;
}

std::vector<std::string> XSession::net_wm_state(XWindow w) {
    std::vector<std::string> out;
    // A minimum of 0 makes an empty property and an absent one both end as an empty list. value_or
    // returns a vector of its own, which lives as long as the loop.
    for (long atom : long_items(display_, w, "_NET_WM_STATE", XA_ATOM, 64, 0).value_or(std::vector<long>{})) {
        if (char* name = XGetAtomName(display_, static_cast<Atom>(atom))) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

std::optional<std::pair<Geometry, Geometry>> XSession::size_hints(XWindow w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied))
        return std::nullopt;
    // Both limits must be declared; a window with just a minimum size gives none. The results use
    // Geometry for its width and height, with the position left at 0.
    if (!(hints.flags & PMinSize) || !(hints.flags & PMaxSize))
        return std::nullopt;
    return std::make_pair(Geometry{0, 0, hints.min_width, hints.min_height},
                          Geometry{0, 0, hints.max_width, hints.max_height});
}

std::string XSession::size_report(XWindow w) {
    auto g = geometry(w);
    if (!g)
        return "no geometry";
    // A window might read "800x600+100+50 min 640x480 max 1600x1000". The plus signs are fixed, so
    // a position of -5 appears as "+-5".
    std::string text = std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) +
                       "+" + std::to_string(g->y);
    auto hints = size_hints(w);
    if (!hints)
        return text + " without min and max size hints";
    return text + " min " + std::to_string(hints->first.width) + "x" + std::to_string(hints->first.height) +
           " max " + std::to_string(hints->second.width) + "x" + std::to_string(hints->second.height);
}

bool XSession::send_delete_window(XWindow w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window, so this works
    // without a window manager. True means sent; the program may still take its time to close or
    // refuse.
    bool ok = XSendEvent(display_, w, False, NoEventMask, &e) != 0;
    XFlush(display_);
    return ok;
}

bool XSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so a zero or already negative limit still gets one
    // check. The time `done` itself takes can carry the wait past the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int XSession::max_brightness(const Geometry& region) {
    // The region must lie within the root window, or the request fails and the result is -1,
    // distinct from 0 for an all-black region.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), region.x, region.y,
                              static_cast<unsigned>(region.width), static_cast<unsigned>(region.height), AllPlanes,
                              ZPixmap);
    if (!image)
        return -1;
    int best = 0;
    for (int yy = 0; yy < region.height; ++yy) {
        for (int xx = 0; xx < region.width; ++xx) {
            unsigned long p = XGetPixel(image, xx, yy);
            // Takes the pixel as red, green and blue bytes from high to low. For 0xff8000 that is
            // (255 + 128 + 0) / 3 = 127, rounded down.
            int v = static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
            best = std::max(best, v);
        }
    }
    XDestroyImage(image);
    return best;
}

bool XSession::click(int root_x, int root_y) {
    auto env = current_environment();
    // The session's entries replace the test's own DISPLAY, so the click lands here and not on a
    // developer's screen. The local map hides the method, hence this->env().
    for (auto& [k, v] : this->env())
        env[k] = v;
    // --sync waits until the pointer has moved, so the press of button 1 does not happen at the
    // old position.
    auto r = run_command({"xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click", "1"},
                         env);
    return r.status && *r.status == ExitStatus{true, 0};
}

std::optional<std::filesystem::path> XSession::screenshot(const std::string& name) {
    // Kept under the build directory, not in a scratch folder, so the picture outlives the
    // session.
    auto dir = std::filesystem::path(TEST_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    auto path = dir / (name + ".png");
    auto env = current_environment();
    for (auto& [k, v] : this->env())
        env[k] = v;
    auto r = run_command({"import", "-window", "root", path.string()}, env);
    // A missing tool, a failed one and a timeout all end here as none.
    if (!r.status || !(*r.status == ExitStatus{true, 0}))
        return std::nullopt;
    return path;
}

// Needs a session made with accessibility; otherwise env() adds no bus address and the tool is
// left with the test's own environment. A failed run gives the same empty text as a missing
// window, so callers that expect text can poll.
std::string XSession::page_text(const std::string& window_title) {
    auto env = current_environment();
    for (auto& [k, v] : this->env())
        env[k] = v;
    auto tool = std::filesystem::path(TEST_BINARY_DIR) / "tests" / "e2e" / "page_text";
    auto r = run_command({tool.string(), window_title}, env);
    if (!r.status || !(*r.status == ExitStatus{true, 0}))
        return "";
    return r.out;
}

} // namespace e2e

#include "harness/x_session.h"

#include <csignal>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

std::optional<std::string> string_property(Display* d, XWindow w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::string s(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (actual == None)
        return std::nullopt;
    return s;
}

void collect(Display* d, XWindow w, std::vector<XWindow>& out) {
    out.push_back(w);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return;
    for (unsigned int i = 0; i < n; ++i)
        collect(d, children[i], out);
    if (children)
        XFree(children);
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; } // windows may vanish while we look

} // namespace

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not report a display");
    display_name_ = ":" + number;
    display_ = XOpenDisplay(display_name_.c_str());
    if (!display_)
        throw std::runtime_error("cannot open " + display_name_);
    XSetErrorHandler(ignore_x_errors);
    if (options.window_manager) {
        auto env = current_environment();
        for (auto& [k, v] : this->env())
            env[k] = v;
        auto log = std::filesystem::temp_directory_path() / ("openbox-" + number + ".log");
        window_manager_ = ChildProcess::start({"/usr/bin/openbox", "--sm-disable"}, env, log, log);
        // Ready once it owns the window-manager selection of screen 0.
        Atom selection = XInternAtom(display_, "WM_S0", False);
        wait_until([&] { return XGetSelectionOwner(display_, selection) != None; });
    }
}

XSession::~XSession() {
    window_manager_.stop();
    if (display_)
        XCloseDisplay(display_);
    if (xvfb_ > 0) {
        ::kill(xvfb_, SIGTERM);
        ::waitpid(xvfb_, nullptr, 0);
    }
}

std::map<std::string, std::string> XSession::env() const {
    return {{"DISPLAY", display_name_}, {"XAUTHORITY", "/dev/null"}};
}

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
        if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable)
            continue;
        auto t = title_of(w);
        if (!t.empty() && t.starts_with(prefix))
            out.push_back(w);
    }
    return out;
}

std::optional<XWindow> XSession::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    std::optional<XWindow> found;
    wait_until([&] {
        for (auto w : windows_with_title_prefix(title)) {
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
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Geometry{x, y, a.width, a.height};
}

std::optional<long> XSession::wm_state(XWindow w) {
    Atom prop = XInternAtom(display_, "WM_STATE", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, prop, 0, 2, False, prop, &actual, &format, &count, &after, &data) != Success ||
        !data || count < 1) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    long state = reinterpret_cast<long*>(data)[0];
    XFree(data);
    return state;
}

bool XSession::undecorated(XWindow w) {
    Atom prop = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, prop, 0, 5, False, AnyPropertyType, &actual, &format, &count, &after, &data) !=
            Success ||
        !data || count < 3) {
        if (data)
            XFree(data);
        return false;
    }
    auto* hints = reinterpret_cast<long*>(data);
    bool result = (hints[0] & 2) != 0 && hints[2] == 0; // MWM_HINTS_DECORATIONS set, no decorations
    XFree(data);
    return result;
}

std::optional<long> XSession::motif_functions(XWindow w) {
    Atom prop = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, prop, 0, 5, False, AnyPropertyType, &actual, &format, &count, &after, &data) !=
            Success ||
        !data || count < 2) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    auto* hints = reinterpret_cast<long*>(data);
    std::optional<long> functions;
    if (hints[0] & 1) // MWM_HINTS_FUNCTIONS
        functions = hints[1];
    XFree(data);
    return functions;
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
    bool ok = XSendEvent(display_, DefaultRootWindow(display_), False,
                         SubstructureRedirectMask | SubstructureNotifyMask, &e) != 0;
    XFlush(display_);
    return ok;
}

std::vector<std::string> XSession::net_wm_state(XWindow w) {
    Atom prop = XInternAtom(display_, "_NET_WM_STATE", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(display_, w, prop, 0, 64, False, XA_ATOM, &actual, &format, &count, &after, &data) !=
            Success ||
        !data)
        return out;
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        if (char* name = XGetAtomName(display_, atoms[i])) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    XFree(data);
    return out;
}

std::optional<std::pair<Geometry, Geometry>> XSession::size_hints(XWindow w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied))
        return std::nullopt;
    if (!(hints.flags & PMinSize) || !(hints.flags & PMaxSize))
        return std::nullopt;
    return std::make_pair(Geometry{0, 0, hints.min_width, hints.min_height},
                          Geometry{0, 0, hints.max_width, hints.max_height});
}

bool XSession::send_delete_window(XWindow w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    bool ok = XSendEvent(display_, w, False, NoEventMask, &e) != 0;
    XFlush(display_);
    return ok;
}

bool XSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int XSession::max_brightness(const Geometry& region) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), region.x, region.y,
                              static_cast<unsigned>(region.width), static_cast<unsigned>(region.height), AllPlanes,
                              ZPixmap);
    if (!image)
        return -1;
    int best = 0;
    for (int yy = 0; yy < region.height; ++yy) {
        for (int xx = 0; xx < region.width; ++xx) {
            unsigned long p = XGetPixel(image, xx, yy);
            int v = static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
            best = std::max(best, v);
        }
    }
    XDestroyImage(image);
    return best;
}

bool XSession::click(int root_x, int root_y) {
    auto env = current_environment();
    for (auto& [k, v] : this->env())
        env[k] = v;
    auto r = run_command({"xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click", "1"},
                         env);
    return r.status && *r.status == ExitStatus{true, 0};
}

std::optional<std::filesystem::path> XSession::screenshot(const std::string& name) {
    auto dir = std::filesystem::path(TEST_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    auto path = dir / (name + ".png");
    auto env = current_environment();
    for (auto& [k, v] : this->env())
        env[k] = v;
    auto r = run_command({"import", "-window", "root", path.string()}, env);
    if (!r.status || !(*r.status == ExitStatus{true, 0}))
        return std::nullopt;
    return path;
}

} // namespace e2e

#pragma once
// Windows of the shell: how one is described before it is built, and the handle to a built one.
// A handle may be used from any thread; its operations are carried out on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace shell {

class Window;

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
};

enum class PageLoadEvent { Started, Finished };

using PageLoadHandler = std::function<void(std::shared_ptr<Window>, PageLoadEvent)>;

struct WindowOptions {
    std::string label;
    // An app page path ("startup.html", served on the app's own origin) or an absolute URL
    // ("http://127.0.0.1:4000/?x=1").
    std::string content;
    std::string title;
    int width = 800;  // inner size in logical pixels; fixed through geometry hints
    int height = 600;
    bool resizable = false;
    // Whether the window manager offers to maximize the window (and, when not resizable, to
    // resize it).
    bool maximizable = true;
    bool decorations = false;
    bool centered = false;
    bool visible = true;
    std::optional<Rgba> background; // applied to the GTK window and to the webview
    bool devtools = false;
    // A web data directory of the window's own (its own web context); none shares the default.
    std::optional<std::filesystem::path> data_directory;
    PageLoadHandler on_page_load;
};

class Window : public std::enable_shared_from_this<Window> {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    // Each of these posts to the main thread (runs at once when already there); an error means
    // the window is gone or the work could not be posted.
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> minimize() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> destroy() = 0;
    virtual std::expected<void, std::string> set_title(std::string title) = 0;
    virtual std::expected<void, std::string> eval(std::string script) = 0;

    // Main thread only.
    virtual std::expected<GtkWindow*, std::string> gtk_window() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_destroyed() const = 0;
    // The address of the page the webview shows now (main thread only).
    virtual std::string current_url() const = 0;
};

} // namespace shell

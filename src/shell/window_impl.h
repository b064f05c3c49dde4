#pragma once
// Inside of the shell: a built window, its GTK window and its webview.

#include <atomic>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/command_bridge.h"
#include "shell/window.h"

namespace shell {

namespace detail {
struct AppCore;
}

class WindowImpl final : public Window {
public:
    WindowImpl(std::weak_ptr<detail::AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    ~WindowImpl() override;

    // Main thread: builds the GTK window and its webview and starts loading its content.
    static std::expected<std::shared_ptr<WindowImpl>, std::string> build(detail::AppCore& core, WindowOptions options);

    const std::string& label() const override { return label_; }
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> minimize() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> destroy() override;
    std::expected<void, std::string> set_title(std::string title) override;
    std::expected<void, std::string> eval(std::string script) override;

    std::expected<GtkWindow*, std::string> gtk_window() const override;
    bool is_minimized() const override;
    bool is_visible() const override;
    bool is_destroyed() const override { return destroyed_.load(); }
    std::string current_url() const override;
    // The address of the document the webview last committed to; what the ACL judges.
    const std::string& committed_url() const { return committed_url_; }

    // Main thread.
    WebKitWebView* webview() const { return webview_; }
    void eval_now(const std::string& script);
    // Moves the window with the pointer, from the last button press on the page.
    std::expected<void, std::string> begin_move_drag();
    void destroy_now();
    std::shared_ptr<detail::AppCore> core() const { return core_.lock(); }
    const std::string& bridge_token() const { return bridge_token_; }
    // Main thread: what the current document listens to; emptied when another document commits.
    PageListeners& listeners() { return listeners_; }

private:
    std::expected<void, std::string> post(std::function<void(WindowImpl&)> work);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);

    std::weak_ptr<detail::AppCore> core_;
    std::string label_;
    GtkWidget* window_ = nullptr;  // main thread; null once destroyed
    WebKitWebView* webview_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> minimized_{false};
    std::atomic<bool> visible_{false};
    PageLoadHandler on_page_load_;
    std::string committed_url_;
    std::string bridge_token_;
    PageListeners listeners_;
    struct Press {
        bool valid = false;
        guint button = 0;
        gint x_root = 0;
        gint y_root = 0;
        guint32 time = 0;
    } last_press_;
};

} // namespace shell

/*
 * Builds GTK windows that each hold a WebKit webview and carries out the operations asked of them.
 * The build enters the window under its label, assembles window, page scripts and webview,
 * connects the signals and only then starts the load. From there GTK signals keep the state
 * current, and the "destroy" handler is the one place that clears the pointers and reports the end
 * to the core. Operations on a handle go through one posting function, which brings them to the
 * main thread and drops them if the window has gone in the meantime. Signal handlers hold a plain
 * pointer to the object, so they must be disconnected before it can be freed.
 */
#include "shell/window_impl.h"

#include <fmt/format.h>

#include "shell/app_core.h"
#include "shell/asset_protocol.h"
#include "shell/command_bridge.h"
#include "shell/page_scripts.h"
#include "shell/web_proxy.h"

namespace shell {

namespace {

// GDK wants channels as fractions from 0 to 1: a byte of 255 becomes 1.0 and 128 about 0.502.
GdkRGBA to_gdk(const Rgba& c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// CSS takes the colour channels of rgba() as 0 to 255 but alpha as a fraction, so only alpha is
// divided: {16, 32, 48, 128} becomes rgba(16,32,48,0.5020).
void set_window_background(GtkWidget* window, const Rgba& c) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string text = fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); }}", c.r, c.g, c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider.
    g_object_unref(css);
}

// An empty image, or one with fewer than four bytes per pixel, is skipped and the window goes
// without this icon: 32 by 32 needs 4096 bytes. No release function is given to the pixbuf, so the
// pixels must outlive it and the window's use of it.
void set_window_icon(GtkWidget* window, const Image& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4)
        return;
    // The pixels are constant data: the pixbuf refers to them in place.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
}

// Holds the webview at the window's inner size. A window that is not resizable takes its
// child's natural size, and a webview's natural size follows its page; this parent reports the
// window's size as both its minimum and natural size and gives its child whatever it gets.
struct VelmorinthFixedBin {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent.
    GtkBin parent;
    // Zero from GObject's allocation until fixed_size_bin fills it in, so the bin must get its
    // size before it is measured.
    int width;
    int height;
};
// Adds no virtual functions, but the type system needs a class structure that begins with the
// parent's.
struct VelmorinthFixedBinClass {
    GtkBinClass parent_class;
};
// Generates velmorinth_fixed_bin_get_type and refers to the _class_init and _init functions below
// by name, so they can only be renamed together with this line.
G_DEFINE_TYPE(VelmorinthFixedBin, velmorinth_fixed_bin, GTK_TYPE_BIN)

VelmorinthFixedBin* as_fixed_bin(GtkWidget* widget) {
    return G_TYPE_CHECK_INSTANCE_CAST(widget, velmorinth_fixed_bin_get_type(), VelmorinthFixedBin);
}

void fixed_bin_width(GtkWidget* widget, gint* minimum, gint* natural) {
    *minimum = *natural = as_fixed_bin(widget)->width;
}
void fixed_bin_height(GtkWidget* widget, gint* minimum, gint* natural) {
    *minimum = *natural = as_fixed_bin(widget)->height;
}
// The height on offer is ignored, as the width is the same for any height.
void fixed_bin_width_for_height(GtkWidget* widget, gint, gint* minimum, gint* natural) {
    fixed_bin_width(widget, minimum, natural);
}
void fixed_bin_height_for_width(GtkWidget* widget, gint, gint* minimum, gint* natural) {
    fixed_bin_height(widget, minimum, natural);
}
// Tells GTK that neither dimension depends on the other, so it has no width to trade against
// height.
GtkSizeRequestMode fixed_bin_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

// Replaces the parent's handler without calling it, so it has to record the allocation itself. The
// child gets the same rectangle unshifted because the bin has no GDK window and both share one
// coordinate origin.
void fixed_bin_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child && gtk_widget_get_visible(child))
        gtk_widget_size_allocate(child, allocation);
}

// Only measuring and allocation are replaced; drawing and the handling of the child stay as
// inherited from GtkBin.
void velmorinth_fixed_bin_class_init(VelmorinthFixedBinClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_request_mode = fixed_bin_request_mode;
    widget->get_preferred_width = fixed_bin_width;
    widget->get_preferred_height = fixed_bin_height;
    widget->get_preferred_width_for_height = fixed_bin_width_for_height;
    widget->get_preferred_height_for_width = fixed_bin_height_for_width;
    widget->size_allocate = fixed_bin_allocate;
}

// The bin draws nothing of its own and lives in its parent's GDK window, which fixed_bin_allocate
// relies on when it passes the rectangle on.
void velmorinth_fixed_bin_init(VelmorinthFixedBin* bin) { gtk_widget_set_has_window(GTK_WIDGET(bin), FALSE); }

// The new widget's reference is floating: the container it is added to takes ownership, so the
// caller does not unref it.
GtkWidget* fixed_size_bin(int width, int height) {
    auto* bin = as_fixed_bin(GTK_WIDGET(g_object_new(velmorinth_fixed_bin_get_type(), nullptr)));
    bin->width = width;
    bin->height = height;
    return GTK_WIDGET(bin);
}

// GDK reads the other bits beside GDK_FUNC_ALL as functions to take away.
void withhold_functions(GtkWidget* window, gpointer functions) {
    // Runs on "realize", whose class handler comes first, so the GDK window normally exists by
    // now.
    if (GdkWindow* gdk = gtk_widget_get_window(window))
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GPOINTER_TO_INT(functions)));
}

// Returns a reference that the caller must drop, whichever branch is taken. Without a data
// directory the window joins the shared context, created on first use and kept in the core; with
// one it gets a new context, and so separate website data.
WebKitWebContext* web_context_for(detail::AppCore& core, const WindowOptions& options) {
    if (!options.data_directory) {
        if (!core.shared_web_context) {
            core.shared_web_context = webkit_web_context_new();
            // The proxy settings must be in place before a page loads through this context, so
            // they are set as soon as it exists.
            keep_loopback_off_proxies(webkit_web_context_get_website_data_manager(core.shared_web_context));
            register_app_scheme(core.shared_web_context, core.context.assets.get(),
                                &core.context.config.content_security_policy);
        }
        // The added reference is the caller's; the core keeps its own, so the context outlives any
        // single window.
        return WEBKIT_WEB_CONTEXT(g_object_ref(core.shared_web_context));
    }
    // Named strings keep the c_str() pointers valid through the constructor call. A directory of
    // /data/one puts the cache in /data/one/cache.
    std::string data = options.data_directory->string();
    std::string cache = (*options.data_directory / "cache").string();
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    keep_loopback_off_proxies(manager);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    register_app_scheme(context, core.context.assets.get(), &core.context.config.content_security_policy);
    return context;
}

} // namespace

WindowImpl::~WindowImpl() = default;

// Must run on the main thread. An empty or already used label is refused before any GTK object is
// made, so those failures leave nothing to undo.
std::expected<std::shared_ptr<WindowImpl>, std::string> WindowImpl::build(detail::AppCore& core, WindowOptions options) {
    if (options.label.empty())
        return std::unexpected(std::string("A window needs a label"));
    auto self = std::make_shared<WindowImpl>(core.weak_from_this(), options.label);
    {
        // The lookup and the entry share one lock, so two builds with the same label cannot both
        // pass. It is released before the GTK work, which may call back into the core.
        std::lock_guard lock(core.windows_mutex);
        if (core.windows.contains(options.label))
            return std::unexpected(fmt::format("A window labelled \"{}\" already exists", options.label));
        core.windows.emplace(options.label, self);
    }
    self->on_page_load_ = std::move(options.on_page_load);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    self->window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    // Equal minimum and maximum hints pin the size: 800 by 600 allows nothing but 800 by 600.
    if (!options.resizable) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = options.width;
        hints.min_height = hints.max_height = options.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    // A resizable window loses only the maximize function; a fixed one loses resizing as well.
    if (!options.maximizable) {
        // The functions belong to the GDK window, which exists once the window is realized.
        int functions = GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE | (options.resizable ? 0 : GDK_FUNC_RESIZE);
        g_signal_connect(window, "realize", G_CALLBACK(withhold_functions), GINT_TO_POINTER(functions));
    }
    if (options.centered)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (options.background)
        set_window_background(window, *options.background);
    if (core.context.default_window_icon)
        set_window_icon(window, *core.context.default_window_icon);

    // This reference belongs to the object and is given up in on_destroy; the webview takes
    // another.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    self->content_manager_ = manager;
    // The copy provides the terminating NUL that a string_view need not have. Scripts run before
    // the page's own, and only in the top frame, so embedded frames do not receive the bridge
    // token this way.
    auto add_script = [manager](std::string_view text) {
        std::string source(text);
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    };
    // Made before the scripts are added, because the token is handed to each of them, and kept so
    // that it can be compared later through bridge_token().
    self->bridge_token_ = new_bridge_token();
    for (auto text : core.context.global_page_scripts)
        add_script(with_bridge_token(text, self->bridge_token_));
    connect_command_bridge(manager, self.get());

    WebKitWebContext* web_context = web_context_for(core, options);
    // The context and the content manager can only be given at construction, hence g_object_new
    // with properties.
    auto* webview = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager, nullptr));
    g_object_unref(web_context);
    self->webview_ = webview;
    WebKitSettings* settings = webkit_web_view_get_settings(webview);
    webkit_settings_set_enable_developer_extras(settings, options.devtools);
    // The webview paints its own background over the window's, so the colour has to be set on
    // both.
    if (options.background) {
        GdkRGBA rgba = to_gdk(*options.background);
        webkit_web_view_set_background_color(webview, &rgba);
    }
    if (options.resizable) {
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
    } else {
        GtkWidget* holder = fixed_size_bin(options.width, options.height);
        gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(webview));
        gtk_container_add(GTK_CONTAINER(window), holder);
        // Showing a window does not show its children, so the holder and the webview are each
        // shown explicitly.
        gtk_widget_show(holder);
    }

    // The handlers receive a raw pointer and take no reference; on_destroy disconnects them while
    // the object is still held.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), self.get());
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), self.get());
    // GTK delivers button presses only to widgets that ask for them.
    gtk_widget_add_events(GTK_WIDGET(webview), GDK_BUTTON_PRESS_MASK);
    g_signal_connect(webview, "button-press-event", G_CALLBACK(on_button_press), self.get());

    gtk_widget_show(GTK_WIDGET(webview));
    // A window built hidden still loads its page and can be revealed later with show().
    if (options.visible) {
        gtk_widget_show(window);
        self->visible_ = true;
    }
    // Comes last so that the first document already meets the scripts, the bridge and the load
    // handler.
    webkit_web_view_load_uri(webview, content_url(options.content).c_str());
    return self;
}

// The local shared pointer keeps the object alive while the close runs, since destruction may
// release the other references. Without a core there is nobody to ask, and the window is destroyed
// directly.
gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    auto keep = std::static_pointer_cast<WindowImpl>(self->shared_from_this());
    if (auto core = self->core())
        core->request_close(keep);
    else
        self->destroy_now();
    return TRUE; // the close is ours to carry out
}

// Runs however the window came to be destroyed. The flag is set first, so work still queued by
// post finds the window gone, and the local shared pointer holds the object until the last line.
void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    auto keep = std::static_pointer_cast<WindowImpl>(self->shared_from_this());
    self->destroyed_ = true;
    self->visible_ = false;
    // Matches handlers by their data pointer, which removes every one connected with this object,
    // without needing their ids.
    if (self->webview_)
        g_signal_handlers_disconnect_by_data(self->webview_, self);
    if (self->window_)
        g_signal_handlers_disconnect_by_data(self->window_, self);
    // The bridge is detached while the manager is surely alive; only then is the object's
    // reference dropped.
    if (self->content_manager_) {
        disconnect_command_bridge(self->content_manager_, self);
        g_object_unref(self->content_manager_);
        self->content_manager_ = nullptr;
    }
    self->window_ = nullptr;
    self->webview_ = nullptr;
    // Told last, when the pointers are already null, so whatever the core does in response sees a
    // finished teardown.
    if (auto core = self->core())
        core->window_destroyed(self->label_);
}

// Commit is the moment the old document gives way to the new one, so the address and the listeners
// change there together. The page load handler hears only of start and finish.
void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->webview_) {
        const char* uri = webkit_web_view_get_uri(self->webview_);
        self->committed_url_ = uri ? uri : "";
        self->listeners_.clear(); // a new document listens to nothing yet
    }
    if (!self->on_page_load_)
        return;
    if (event == WEBKIT_LOAD_STARTED)
        self->on_page_load_(self->shared_from_this(), PageLoadEvent::Started);
    else if (event == WEBKIT_LOAD_FINISHED)
        self->on_page_load_(self->shared_from_this(), PageLoadEvent::Finished);
}

// Remembered for begin_move_drag, in root coordinates because that is what GTK's drag call
// expects. Returning FALSE lets the page receive the press too.
gboolean WindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->last_press_ = Press{true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                              event->time};
    return FALSE;
}

// The flag follows what the window system reports, so it is also right when the user minimizes the
// window without calling minimize().
gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WindowImpl*>(data);
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Hands the window manager the button, position and time of the last press, which stays recorded
// until another replaces it.
std::expected<void, std::string> WindowImpl::begin_move_drag() {
    if (!window_)
        return std::unexpected(fmt::format("Window {} is gone", label_));
    if (last_press_.valid) {
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button), last_press_.x_root,
                                   last_press_.y_root, last_press_.time);
        return {};
    }
    // No press seen on the page: drag from where the pointer is now.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::unexpected(std::string("No pointer to drag the window with"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // With no event to quote, the drag names the primary button and GDK_CURRENT_TIME.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

// Fails at once if the window or the core is already gone. The window may still vanish between
// queuing and running, so the closure checks again and then skips the work silently: success means
// accepted, not done. The captured shared pointer keeps the object alive until then.
std::expected<void, std::string> WindowImpl::post(std::function<void(WindowImpl&)> work) {
    if (destroyed_)
        return std::unexpected(fmt::format("Window {} is gone", label_));
    auto core = core_.lock();
    if (!core)
        return std::unexpected(fmt::format("Window {} is gone", label_));
    auto self = std::static_pointer_cast<WindowImpl>(shared_from_this());
    auto run = [self, work = std::move(work)] {
        if (!self->destroyed_ && self->window_)
            work(*self);
    };
    // On the main thread the work is finished before the call returns.
    if (core->on_main_thread()) {
        run();
        return {};
    }
    return detail::post_to_main(*core, std::move(run));
}

std::expected<void, std::string> WindowImpl::show() {
    return post([](WindowImpl& w) {
        gtk_widget_show(w.window_);
        w.visible_ = true;
    });
}

std::expected<void, std::string> WindowImpl::minimize() {
    return post([](WindowImpl& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WindowImpl::unminimize() {
    return post([](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WindowImpl::set_focus() {
    return post([](WindowImpl& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

std::expected<void, std::string> WindowImpl::destroy() {
    return post([](WindowImpl& w) { w.destroy_now(); });
}

// The title is moved into the closure, which may run after this call has returned; eval does the
// same with its script.
std::expected<void, std::string> WindowImpl::set_title(std::string title) {
    return post([title = std::move(title)](WindowImpl& w) { gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str()); });
}

std::expected<void, std::string> WindowImpl::eval(std::string script) {
    return post([script = std::move(script)](WindowImpl& w) { w.eval_now(script); });
}

// The length is passed explicitly, and with no callback given neither the result nor a script
// error comes back.
void WindowImpl::eval_now(const std::string& script) {
    if (!webview_)
        return;
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// GTK emits "destroy" within this call, so on_destroy has run when it returns, and a second call
// finds window_ null and does nothing.
void WindowImpl::destroy_now() {
    if (window_)
        gtk_widget_destroy(window_); // "destroy" clears the rest
}

std::expected<GtkWindow*, std::string> WindowImpl::gtk_window() const {
    // GTK objects belong to the main thread; elsewhere even reading window_ races its teardown.
    if (auto core = core_.lock(); core && !core->on_main_thread())
        return std::unexpected(fmt::format("Window {}: its GTK window is only reachable on the main thread", label_));
    if (!window_)
        return std::unexpected(fmt::format("Window {} is gone", label_));
    return GTK_WINDOW(window_);
}

// Changes with the next window state event, so it can lag behind a minimize() that was just
// accepted.
bool WindowImpl::is_minimized() const { return minimized_.load(); }

bool WindowImpl::is_visible() const { return visible_.load(); }

// Asks the webview directly, whose address may already be that of a page still loading, whereas
// committed_url() waits for the commit. Empty when the window is gone or has no address yet.
std::string WindowImpl::current_url() const {
    if (!webview_)
        return {};
    const char* uri = webkit_web_view_get_uri(webview_);
    return uri ? uri : "";
}

} // namespace shell

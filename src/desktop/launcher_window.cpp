/*
 * Keeps a launcher window at its fixed size by limiting what the window manager may do with it and
 * by undoing a maximized or fullscreen state once GTK reports one. configure_launcher_window
 * applies the limit at once if it can and connects two signal handlers, which cover later
 * realization and later state changes.
 */
#include "desktop/launcher_window.h"

#include <iostream>

#include <fmt/format.h>

namespace desktop {

void configure_launcher_window(const std::shared_ptr<shell::Window>& window) {
    auto gtk = window->gtk_window();
    if (!gtk) {
        std::cerr << fmt::format("Cannot configure Linux launcher window: {}\n", gtk.error());
        return;
    }
    GtkWidget* widget = GTK_WIDGET(*gtk);
    // A widget that is not realized has no GdkWindow, so null here is normal and not an error.
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(launcher_window_functions));
    // A window built hidden gets the functions when it is realized.
    g_signal_connect(widget, "realize", G_CALLBACK(on_launcher_window_realize), nullptr);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_launcher_window_state), nullptr);
}

void on_launcher_window_realize(GtkWidget* widget, gpointer) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(launcher_window_functions));
}

gboolean on_launcher_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    // The state is a bit mask that can carry both bits, so each one is tested on its own and not
    // as alternatives.
    if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN)
        gtk_window_unfullscreen(GTK_WINDOW(widget));
    if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE; // the shell's own handlers still see the event
}

} // namespace desktop

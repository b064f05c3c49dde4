#pragma once
// Both launcher windows keep a fixed size: the window manager is told they cannot be resized or
// maximized, and a maximized or fullscreen state is left as soon as it is entered.

#include <memory>

#include <gtk/gtk.h>

#include "shell/window.h"

namespace desktop {

// GDK_FUNC_ALL | GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE: everything but resizing and maximizing.
inline constexpr int launcher_window_functions = 19;

// Main thread only.
void configure_launcher_window(const std::shared_ptr<shell::Window>& window);

void on_launcher_window_realize(GtkWidget* widget, gpointer data);
gboolean on_launcher_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);

} // namespace desktop

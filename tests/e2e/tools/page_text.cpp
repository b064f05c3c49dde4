// Prints what the window titled argv[1] shows, as assistive technology reads it: the name and
// the text of every accessible object inside it, one per line. Exit status 1: no such window.
// Run with the D-Bus session of the display the window is on.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>

namespace {

void print_texts(AtspiAccessible* node, int depth) {
    if (depth > 64) return; // a page's tree is far shallower; a cycle is not followed for ever
    if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
        if (*name) std::printf("%s\n", name);
        g_free(name);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
        const gint length = atspi_text_get_character_count(text, nullptr);
        if (gchar* content = atspi_text_get_text(text, 0, length, nullptr)) {
            if (*content) std::printf("%s\n", content);
            g_free(content);
        }
        g_object_unref(text);
    }
    const gint children = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < children; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
            print_texts(child, depth + 1);
            g_object_unref(child);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_text WINDOW-TITLE\n");
        return 2;
    }
    atspi_init();
    bool found = false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        const gint windows = atspi_accessible_get_child_count(app, nullptr);
        for (gint w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            gchar* title = atspi_accessible_get_name(window, nullptr);
            if (title && std::strcmp(title, argv[1]) == 0) {
                found = true;
                print_texts(window, 0);
            }
            g_free(title);
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    std::fflush(stdout);
    return found ? 0 : 1;
}

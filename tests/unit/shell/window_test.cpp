#include "shell/window.h"

#include <optional>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "shell/application.h"
#include "page_session.h"
#include "shell_fixture.h"

namespace {

// The functions field of the window's _MOTIF_WM_HINTS, which the window manager reads to know
// what it may offer; nothing when the window restricts none.
std::optional<long> offered_functions(const std::shared_ptr<shell::Window>& window) {
    auto gtk = window->gtk_window();
    if (!gtk)
        return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*gtk));
    if (!gdk)
        return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    std::optional<long> functions;
    if (gdk_property_get(gdk, gdk_atom_intern_static_string("_MOTIF_WM_HINTS"), GDK_NONE, 0, 5 * 4, FALSE, &type,
                         &format, &length, &data) &&
        format == 32 && length >= static_cast<gint>(2 * sizeof(long))) {
        const auto* hints = reinterpret_cast<const long*>(data);
        if (hints[0] & 1) // MWM_HINTS_FUNCTIONS
            functions = hints[1];
    }
    g_free(data);
    return functions;
}

// A window that is not maximizable offers no maximize, and no resize either when its size is fixed;
// moving, minimizing and closing stay. A hidden one gets the same once it is realized.
TEST(Window, OffersTheFunctionsItsOptionsAllow) {
    auto assets = std::make_unique<shell_test::TestAssets>();
    assets->files["/blank.html"] = shell_test::blank_page;
    auto runner = shell::Builder{}.build(shell_test::test_context(std::move(assets)));
    ASSERT_TRUE(runner) << runner.error();
    constexpr long all = GDK_FUNC_ALL, resize = GDK_FUNC_RESIZE, maximize = GDK_FUNC_MAXIMIZE;
    const struct {
        bool resizable;
        bool maximizable;
        bool visible;
        std::optional<long> expected;
    } cases[] = {
        {false, false, true, all | resize | maximize},
        {false, false, false, all | resize | maximize},
        {true, false, true, all | maximize},
        {true, true, true, std::nullopt},
        {false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "resizable " << c.resizable << ", maximizable " << c.maximizable
                                          << ", visible " << c.visible);
        shell::WindowOptions options;
        options.label = "window";
        options.content = "blank.html";
        options.resizable = c.resizable;
        options.maximizable = c.maximizable;
        options.visible = c.visible;
        auto window = runner->app().create_window(std::move(options));
        ASSERT_TRUE(window) << window.error();
        if (!c.visible) {
            EXPECT_EQ(offered_functions(*window), std::nullopt);
            ASSERT_TRUE((*window)->show());
        }
        EXPECT_EQ(offered_functions(*window), c.expected);
        ASSERT_TRUE((*window)->destroy());
    }
}

} // namespace

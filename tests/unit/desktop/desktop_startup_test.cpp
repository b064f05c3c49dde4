/*
 * Pins two results of the startup code to exact values: the script that shows a failure on the
 * startup page, and the capability built for a local port. Script and permission list are compared
 * in full, so a changed word, an extra permission or a different escape fails here.
 */
#include "desktop/desktop_startup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace desktop {
namespace {

// The script must carry the text as one JSON string literal, so nothing in it can end the
// literal or the statement.
TEST(StartupFailureScript, EmbedsTheTextAsAJsonStringLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"first\n\nЛог: /data/logs/native-startup.log", "\"first\\n\\nЛог: /data/logs/native-startup.log\""},
        {"tab\there\r\x01", "\"tab\\there\\r\\u0001\""},
        {"</script><img src=x onerror=alert(1)>'", "\"</script><img src=x onerror=alert(1)>'\""},
        {"'; alert(1); '", "\"'; alert(1); '\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
    };
    // The if leaves a page without a details element untouched. The literal is the last value
    // assigned, and the "; }" added below closes that statement and the block.
    const std::string before =
        "if (document.getElementById('details')) { document.querySelector('main').setAttribute('aria-busy', "
        "'false'); document.getElementById('heading').textContent = 'Не удалось запустить лаунчер'; "
        "document.getElementById('message').textContent = 'Закройте окно и попробуйте снова. Если ошибка "
        "повторяется, передайте лог поддержке.'; document.getElementById('details').textContent = ";
    for (const auto& c : cases) {
        EXPECT_EQ(startup_failure_script(c.text), before + c.literal + "; }") << c.text;
    }
}

TEST(DesktopInstanceCapability, GrantsTheServicePageExactlyItsSixPermissions) {
    const shell::Capability capability = desktop_instance_capability(41731);
    EXPECT_EQ(capability.identifier, "desktop-instance");
    EXPECT_EQ(capability.description, "");
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_FALSE(capability.local);
    // The pattern carries the port passed in, so a page on another local port does not match it.
    EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"http://127.0.0.1:41731/*"});
    // Never "allow-use-installed-ui": switching interfaces is for the app's own pages only.
    EXPECT_EQ(capability.permissions,
              (std::vector<std::string>{"core:default", "core:window:allow-minimize", "core:window:allow-close",
                                        "core:window:allow-start-dragging", "allow-install-launcher-update",
                                        "allow-open-microsoft-login"}));
}

} // namespace
} // namespace desktop

/*
 * Runs a script scenario in a test page and gets its outcome back through the document title,
 * which the main loop pump polls until it carries the prefix of this call.
 */
#include "page_session.h"

#include "shell_fixture.h"

namespace shell_test {

bool wait_until_loaded(const std::shared_ptr<shell::Window>& window, const std::string& title) {
    return pump_until([&] { return page_title(window) == title; });
}

std::optional<nlohmann::json> run_in_page(const std::shared_ptr<shell::Window>& window, const std::string& body) {
    static int serial = 0;
    // A new number for each call keeps a title left by an earlier run from matching, and the colon
    // keeps "result1:" from matching "result10:".
    const std::string prefix = "result" + std::to_string(++serial) + ":";
    const std::string script = "(async () => { const api = window.__VELMORINTH__;"
                               " const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));\n" +
                               body + "\n})().then((r) => { document.title = '" + prefix +
                               "' + JSON.stringify(r === undefined ? null : r); },"
                               " (e) => { document.title = '" + prefix + "' + JSON.stringify({thrown: String(e)}); });";
    if (!window->eval(script))
        return std::nullopt;
    auto text = wait_for_title(window, prefix);
    if (!text)
        return std::nullopt;
    return nlohmann::json::parse(*text);
}

} // namespace shell_test

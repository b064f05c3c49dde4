/*
 * Checks how the shell turns an asset path into a response, and what security policy goes with it.
 * The first tests call serve_asset, page_policy, is_app_url and content_url directly and compare
 * their return values with fixed expectations. The last one hands the same kind of asset set to a
 * built app, opens a window on a page from it and lets that page report what it could run and
 * fetch. site() supplies fresh assets per call, so a test can alter its own set, but has to do so
 * before moving it into the app's context.
 */
#include "shell/asset_protocol.h"

#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell_fixture.h"

namespace {

using shell::CspHashSource;

// The bodies all differ, so a body comparison also proves which file was served. Passing false
// leaves out /index.html, the final fallback, which is the way to get a real miss.
std::unique_ptr<shell_test::TestAssets> site(bool with_index = true) {
    auto a = std::make_unique<shell_test::TestAssets>();
    a->files = {
        {"/startup.html", "<p>startup</p>"}, {"/docs/index.html", "<p>docs</p>"}, {"/app.js", "1"},
        {"/fonts/a.woff2", "w"},             {"/notes.txt", "n"},                 {"/data.json", "{}"},
        {"/logo.png", "p"},                  {"/style.css", "s"},                  {"/blob.bin", "b"},
    };
    if (with_index)
        a->files["/index.html"] = "<p>index</p>";
    a->global_hashes = {{CspHashSource::Kind::Script, "'sha256-global'"}};
    return a;
}

// Copies by iterator range rather than as a C string, so a zero byte would not cut the body short.
std::string body_of(const shell::AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(AssetOrigin, ServesWithFallbacksAndContentTypes) {
    auto assets = site();
    // The extensionless rows cover the fallbacks: /startup finds /startup.html, /docs and /docs/
    // find /docs/index.html, and a path with no match gets /index.html with status 200. `page`
    // marks the HTML responses, which should carry a policy.
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
        bool page;
    } cases[] = {
        {"/startup.html", 200, "<p>startup</p>", "text/html", true},
        {"/startup", 200, "<p>startup</p>", "text/html", true},
        {"/docs", 200, "<p>docs</p>", "text/html", true},
        {"/docs/", 200, "<p>docs</p>", "text/html", true},
        {"/", 200, "<p>index</p>", "text/html", true},
        {"/missing/deep.html", 200, "<p>index</p>", "text/html", true},
        {"/Startup.html", 200, "<p>index</p>", "text/html", true}, // paths are case-sensitive
        {"/app.js", 200, "1", "text/javascript", false},
        {"/fonts/a.woff2", 200, "w", "font/woff2", false},
        {"/notes.txt", 200, "n", "text/plain; charset=utf-8", false},
        {"/data.json", 200, "{}", "application/json", false},
        {"/logo.png", 200, "p", "image/png", false},
        {"/style.css", 200, "s", "text/css", false},
        {"/blob.bin", 200, "b", "application/octet-stream", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = shell::serve_asset(*assets, "script-src 'self'", c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), c.body);
        EXPECT_EQ(r.content_type, c.type);
        // Pages get the global hash appended to script-src; for other content types the policy
        // must be empty, not merely the unextended input.
        EXPECT_EQ(r.content_security_policy, c.page ? "script-src 'self' 'sha256-global'" : "");
    }

    // With no index page the fallbacks run out, so the same kind of path that gave 200 above gives
    // 404, without a policy.
    auto no_index = site(false);
    auto missing = shell::serve_asset(*no_index, "script-src 'self'", "/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.content_security_policy.empty());
}

TEST(AssetOrigin, PagePolicyAddsHashSourcesToTheirDirectives) {
    // The style hash sits between two script hashes to show that sources are sorted by kind yet
    // keep their list order: script-src gains A then C, style-src gains B.
    std::vector<CspHashSource> hashes = {{CspHashSource::Kind::Script, "'sha256-A'"},
                                         {CspHashSource::Kind::Style, "'sha256-B'"},
                                         {CspHashSource::Kind::Script, "'sha256-C'"}};
    EXPECT_EQ(shell::page_policy(shell_test::test_policy, hashes),
              "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
              "script-src 'self' 'sha256-A' 'sha256-C'; style-src 'self' 'sha256-B'; font-src 'self'; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(shell::page_policy(shell_test::test_policy, {}), shell_test::test_policy);
    // Without its own directive a kind keeps default-src's sources and gains the hashes.
    EXPECT_EQ(shell::page_policy("default-src 'self' data:", hashes),
              "default-src 'self' data:; script-src 'self' data: 'sha256-A' 'sha256-C'; "
              "style-src 'self' data: 'sha256-B'");
}

TEST(AssetOrigin, AppUrlsAndContentAddresses) {
    // The host has to match in full, so localhost.example fails, and the origin has to stand at
    // the start, so finding it inside another URL's path is not enough.
    EXPECT_TRUE(shell::is_app_url("velmorinth://localhost/startup.html"));
    EXPECT_TRUE(shell::is_app_url("velmorinth://localhost"));
    EXPECT_FALSE(shell::is_app_url("velmorinth://localhost.example/startup.html"));
    EXPECT_FALSE(shell::is_app_url("http://localhost/startup.html"));
    EXPECT_FALSE(shell::is_app_url("http://127.0.0.1:4000/velmorinth://localhost/"));
    // A relative name gives the same address with or without its leading slash, while a full http
    // URL passes through with its query intact.
    EXPECT_EQ(shell::content_url("startup.html"), "velmorinth://localhost/startup.html");
    EXPECT_EQ(shell::content_url("/startup.html"), "velmorinth://localhost/startup.html");
    EXPECT_EQ(shell::content_url("http://127.0.0.1:4000/?a=1"), "http://127.0.0.1:4000/?a=1");
}

// The page is served for real: the policy header governs its inline scripts, fetches of the
// origin's files carry their Content-Type, and a miss falls back to the index page.
TEST(AssetOrigin, RealPageSeesHeadersAndPolicy) {
    // Static storage keeps the hash text alive beyond the test body, and a deque does not move
    // existing elements on push_back, so a reference to the text stays valid.
    static std::deque<std::string> hash_texts;
    const std::string allowed_inline = "window.inlineAllowed = true;";
    auto assets = site();
    // Without the global hash, the probe page's own hash is the one that decides which inline
    // script runs.
    assets->global_hashes.clear();
    hash_texts.push_back(shell_test::csp_hash_of(allowed_inline));
    assets->page_hashes["/probe.html"] = {{CspHashSource::Kind::Script, hash_texts.back()}};
    // The hash covers the exact text between the script tags, so the hashed string itself is
    // inserted here; one added space would block it. The module script is deferred until parsing
    // ends, so both inline scripts have had their turn before it reads their flags.
    assets->files["/probe.html"] =
        "<!doctype html><html><head><title>loading</title><script>" + allowed_inline +
        "</script><script>window.inlineBlocked = true;</script><script type=\"module\" src=\"probe.js\"></script>"
        "</head><body></body></html>";
    // The title is set last, after the four fetches have settled, so seeing "done:" means the
    // report is complete. A failed fetch is recorded under its path instead of ending the script.
    assets->files["/probe.js"] = R"JS(
const out = { inlineAllowed: !!window.inlineAllowed, inlineBlocked: !!window.inlineBlocked, fetched: {} };
for (const path of ['fonts/a.woff2', 'notes.txt', 'data.json', 'nowhere/at/all']) {
  try {
    const r = await fetch(path);
    out.fetched[path] = { status: r.status, type: r.headers.get('content-type'), body: await r.text() };
  } catch (e) { out.fetched[path] = { error: String(e) }; }
}
document.title = 'done:' + JSON.stringify(out);
)JS";
    auto runner = shell::Builder{}.build(shell_test::test_context(std::move(assets)));
    ASSERT_TRUE(runner) << runner.error();
    shell::WindowOptions options;
    options.label = "startup";
    options.content = "probe.html";
    auto window = runner->app().create_window(std::move(options));
    ASSERT_TRUE(window) << window.error();
    auto result = shell_test::wait_for_title(*window, "done:");
    ASSERT_TRUE(result) << "title: " << shell_test::page_title(*window);
    auto got = nlohmann::json::parse(*result);
    EXPECT_EQ(got["inlineAllowed"], true);
    // False means the flag was never set: the second inline script has no matching hash and did
    // not run.
    EXPECT_EQ(got["inlineBlocked"], false);
    EXPECT_EQ(got["fetched"]["fonts/a.woff2"]["type"], "font/woff2");
    EXPECT_EQ(got["fetched"]["notes.txt"]["type"], "text/plain; charset=utf-8");
    EXPECT_EQ(got["fetched"]["data.json"]["body"], "{}");
    EXPECT_EQ(got["fetched"]["nowhere/at/all"]["status"], 200);
    EXPECT_EQ(got["fetched"]["nowhere/at/all"]["body"], "<p>index</p>");
    (*window)->destroy();
}

} // namespace

// The build-time generators run on small fixture folders: what they pack and what data faults
// they stop the build on.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The tools run from the build tree, so they must be built before these tests start.
const fs::path tools_dir = fs::path(TEST_BINARY_DIR) / "tools";

struct ToolRun {
    // The command's exit code, or -1 when the wait status does not describe a normal exit.
    int status = -1;
    std::string output; // standard error and output together
};

using test_support::read_file;
using test_support::write_file;

class Generators : public testing::Test {
protected:
    // The log is overwritten on each call, so output belongs to this run alone. Paths go to the
    // shell unquoted and must not contain spaces or shell characters.
    ToolRun run(const std::string& command) {
        const fs::path log = dir_ / "run.log";
        // The order of the redirections matters: with 2>&1 first, errors would go to the test's
        // own output instead of the log.
        const int raw = std::system((command + " >" + log.string() + " 2>&1").c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(log)};
    }

    // The argument is spliced in as it stands, so callers pass whole --capability options, or an
    // empty string for none. Manifests written earlier in the same test stay in the folder and
    // still count.
    ToolRun resolve(const std::string& capabilities) {
        return run((tools_dir / "permission_resolver" / "permission_resolver").string() + " --manifests " +
                   (dir_ / "manifests").string() + " " + capabilities + " --output " + (dir_ / "out.cpp").string());
    }

    // Must be declared before dir_, which is initialised from it. The framework creates a new
    // fixture for each test, so no files carry over from one to another.
    test_support::ScratchDir scratch_{"generators-"};
    fs::path dir_ = scratch_.path();
};

TEST_F(Generators, PackerTakesEveryVisibleFileInPathOrder) {
    write_file(dir_ / "in" / "b.js", "console.log(1);\n");
    write_file(dir_ / "in" / "a" / "c.css", "body{}\n");
    write_file(dir_ / "in" / "page.html", "<!doctype html>\n");
    write_file(dir_ / "in" / ".swap", "editor state");
    // HEAD has no leading dot itself, so it stays out only if the packer skips the whole hidden
    // folder.
    write_file(dir_ / "in" / ".git" / "HEAD", "ref");
    const auto packer = (tools_dir / "asset_packer" / "asset_packer").string();

    const ToolRun packed = run(packer + " assets " + (dir_ / "in").string() + " " + (dir_ / "assets.cpp").string());
    ASSERT_EQ(packed.status, 0) << packed.output;
    const std::string code = read_file(dir_ / "assets.cpp");
    // Offsets in the generated source stand for table order. The files were created with b.js
    // first, so creation order would not pass.
    const auto css = code.find("{\"/a/c.css\"");
    const auto js = code.find("{\"/b.js\"");
    const auto html = code.find("{\"/page.html\"");
    // These must come before the order checks: npos is the largest size_t, so a missing page.html
    // would pass as the last entry.
    ASSERT_NE(css, std::string::npos);
    ASSERT_NE(js, std::string::npos);
    ASSERT_NE(html, std::string::npos);
    EXPECT_LT(css, js);
    EXPECT_LT(js, html);
    EXPECT_EQ(code.find("swap"), std::string::npos);
    EXPECT_EQ(code.find(".git"), std::string::npos);
    // printf 'console.log(1);\n' | openssl dgst -sha256 -binary | base64
    EXPECT_NE(code.find("'sha256-tgPZRusrOWyk7PZcIj2v9lnb5vHP6sI1t8YdO6aWTK4='"), std::string::npos) << code;
    EXPECT_NE(code.find("{\"/page.html\", {}}"), std::string::npos);

    // The extension is right but the content is not. The message has to name the file, so that a
    // stopped build points at it.
    write_file(dir_ / "logo.png", "not a picture");
    const ToolRun icon = run(packer + " icon " + (dir_ / "logo.png").string() + " " + (dir_ / "icon.cpp").string());
    EXPECT_NE(icon.status, 0);
    EXPECT_NE(icon.output.find("logo.png"), std::string::npos) << icon.output;
}

TEST_F(Generators, ResolverStopsTheBuildOnBrokenPermissionData) {
    write_file(dir_ / "manifests" / "app.json",
               R"({"key": "__app-acl__", "permissions": [{"identifier": "allow-go", "allow": ["go"]}]})");
    // Permission names follow from the commands: set_title gives allow-set-title, with a dash for
    // the underscore. The command close is left out of the default set, so it must not appear in
    // the output below.
    write_file(dir_ / "manifests" / "win.json",
               R"({"key": "core:window", "commands": ["close", "set_title"], "default": ["allow-set-title"]})");
    // Permissions of the app manifest are named bare, the others with their manifest's key in
    // front: core:window:default is the default set of win.json.
    write_file(dir_ / "caps" / "good.json",
               R"({"identifier": "good", "windows": ["main"], "permissions": ["allow-go", "core:window:default"]})");
    write_file(dir_ / "caps" / "typo.json",
               R"({"identifier": "typo", "windows": ["main"], "permissions": ["core:window:allow-clsoe"]})");
    write_file(dir_ / "caps" / "pattern.json",
               R"({"identifier": "pattern", "windows": ["[main"], "permissions": ["allow-go"]})");

    const ToolRun good = resolve("--capability " + (dir_ / "caps" / "good.json").string());
    ASSERT_EQ(good.status, 0) << good.output;
    const std::string code = read_file(dir_ / "out.cpp");
    EXPECT_NE(code.find("\"go\", std::vector<shell::CommandGrant>{local({\"main\"}, {})}"), std::string::npos) << code;
    EXPECT_NE(code.find("\"plugin:window|set_title\""), std::string::npos);
    EXPECT_EQ(code.find("table.end(), \"plugin:window|close\""), std::string::npos);

    struct Case {
        const char* capability;
        const char* names;
    };
    // Failing is not enough: the output must quote the misspelt permission or the unclosed
    // pattern.
    for (const auto& c : {Case{"typo.json", "core:window:allow-clsoe"}, Case{"pattern.json", "[main"}}) {
        const ToolRun failed = resolve("--capability " + (dir_ / "caps" / c.capability).string());
        EXPECT_NE(failed.status, 0) << c.capability;
        EXPECT_NE(failed.output.find(c.names), std::string::npos) << failed.output;
    }

    // A default set naming a permission that does not exist fails even when no group uses it.
    write_file(dir_ / "manifests" / "win.json",
               R"({"key": "core:window", "commands": ["close"], "default": ["allow-set-title"]})");
    // No capability is passed, so the failure can only come from the manifests. With set_title
    // gone from the commands, nothing provides allow-set-title.
    const ToolRun dangling = resolve("");
    EXPECT_NE(dangling.status, 0);
    EXPECT_NE(dangling.output.find("allow-set-title"), std::string::npos) << dangling.output;

    // The same permission twice in one manifest.
    write_file(dir_ / "manifests" / "win.json",
               R"({"key": "core:window", "commands": ["close"], "permissions": [{"identifier": "allow-close"}]})");
    // The command close already yields allow-close, so the explicit entry is the second one of
    // that name.
    const ToolRun twice = resolve("");
    EXPECT_NE(twice.status, 0);
    EXPECT_NE(twice.output.find("allow-close"), std::string::npos) << twice.output;
}

} // namespace

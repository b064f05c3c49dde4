// The move-in of an older data folder into a portable installation, ended by SIGTERM or by a
// window close at many points of the copy and of the move-in itself: the next start always
// ends with every file and the settings in place.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/process.h"
#include "harness/x_session.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string legacy_name = "io.velmorinth.mc.launcher"; // an older system-package data directory
constexpr int folder_count = 20;
constexpr int files_per_folder = 500;
constexpr int top_level_files = 200;
const std::string failed_prefix = "Velmorinth Launcher startup failed: ";

std::string folder_name(int i) { return (i < 10 ? "d0" : "d") + std::to_string(i); }

// Where the end lands, by what the installation folder shows: `copied` folders of the copy
// exist in the staging folder; then the staging folder becomes ".launcher-migration-ready";
// then its entries move up into the installation.
struct Moment {
    const char* name;
    int copied; // 1..folder_count; 0 once the ready folder stands
    bool moving; // the first entry has moved up
};

void PrintTo(const Moment& m, std::ostream* out) { *out << m.name; }

const Moment moments[] = {
    {"copy-1", 1, false},   {"copy-4", 4, false},   {"copy-7", 7, false},   {"copy-10", 10, false},
    {"copy-13", 13, false}, {"copy-16", 16, false}, {"copy-19", 19, false}, {"copy-20", 20, false},
    {"renamed", 0, false},  {"moving", 0, true},
};

enum class Landed { Copy, Ready, MovingIn, Done };

const char* landed_name(Landed l) {
    switch (l) {
    case Landed::Copy: return "in the copy";
    case Landed::Ready: return "with the ready folder complete";
    case Landed::MovingIn: return "in the move-in";
    case Landed::Done: return "after the move-in";
    }
    return "";
}

bool is_staging(const std::string& name) {
    return name.starts_with(".launcher-migration-") && name != ".launcher-migration-ready";
}

class MoveIn : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override {
        for (const auto& d : {home_, data_home_, root_ / "runtime"}) fs::create_directories(d);
        ::chmod((root_ / "runtime").c_str(), 0700);
        // Twenty folders of five hundred small files, and loose files beside them; the settings'
        // game directory lies inside.
        for (int f = 0; f < folder_count; ++f) {
            const fs::path folder = legacy_ / (f == 0 ? std::string("instances") : folder_name(f));
            fs::create_directories(folder);
            for (int i = 0; i < files_per_folder; ++i) {
                const std::string name = "f" + std::to_string(i);
                std::ofstream(folder / name) << folder.filename().string() << "/" << name;
            }
        }
        for (int i = 0; i < top_level_files; ++i) std::ofstream(legacy_ / ("note" + std::to_string(i))) << i;
        std::ofstream(legacy_ / "settings.json")
            << nlohmann::json{{"gameRoot", (legacy_ / "instances").string()}, {"theme", "dark"}}.dump(2);
    }

    fs::path install(const std::string& name) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        fs::copy_file(fs::path(TEST_BINARY_DIR) / "velmorinth-launcher", dir / "velmorinth-launcher");
        return dir;
    }

    e2e::ChildProcess start(const fs::path& dir, const std::string& name) {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", data_home_.string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"LANG", "C.UTF-8"},
            {"VELMORINTH_LINUX_RENDERER", "software"},
        };
        for (auto& [k, v] : x_.env()) env[k] = v;
        return e2e::ChildProcess::start({(dir / "velmorinth-launcher").string()}, env, root_ / (name + ".out"),
                                        root_ / (name + ".err"), root_);
    }

    std::string err_of(const std::string& name) const { return e2e::read_file(root_ / (name + ".err")); }

    // Polls the installation folder closely until the moment has come or has passed.
    static void wait_for(const fs::path& dir, const Moment& m) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::exists(dir / folder_name(1), ec) || fs::exists(dir / "instances", ec)) return; // moving
            const bool ready = fs::exists(dir / ".launcher-migration-ready", ec);
            if (ready && !m.moving) return;
            if (!ready && m.copied > 0) {
                for (const auto& entry : fs::directory_iterator(dir, ec)) {
                    if (!is_staging(entry.path().filename().string())) continue;
                    int folders = 0;
                    for (const auto& inner : fs::directory_iterator(entry.path(), ec)) folders += inner.is_directory(ec);
                    if (folders >= m.copied) return;
                }
            }
            std::this_thread::sleep_for(500us);
        }
        ADD_FAILURE() << "the moment " << m.name << " never came";
    }

    static Landed landed(const fs::path& dir) {
        std::error_code ec;
        if (fs::exists(dir / ".launcher-migration-ready", ec))
            return fs::exists(dir / "instances", ec) || fs::exists(dir / folder_name(1), ec) ? Landed::MovingIn
                                                                                          : Landed::Ready;
        if (fs::exists(dir / "settings.json", ec)) return Landed::Done;
        return Landed::Copy;
    }

    // Every file with its content, the settings pointing into the installation, the take-over
    // marked done and nothing of the move left.
    void expect_complete(const fs::path& dir) {
        int missing = 0;
        for (int f = 0; f < folder_count; ++f) {
            const std::string folder = f == 0 ? std::string("instances") : folder_name(f);
            for (int i = 0; i < files_per_folder; ++i) {
                const std::string name = "f" + std::to_string(i);
                missing += e2e::read_file(dir / folder / name) != folder + "/" + name;
            }
        }
        for (int i = 0; i < top_level_files; ++i) missing += e2e::read_file(dir / ("note" + std::to_string(i))) != std::to_string(i);
        EXPECT_EQ(missing, 0) << "of " << folder_count * files_per_folder + top_level_files << " files";
        const auto settings = nlohmann::json::parse(e2e::read_file(dir / "settings.json"), nullptr, false);
        EXPECT_EQ(settings, (nlohmann::json{{"gameRoot", (dir / "instances").string()}, {"theme", "dark"}}));
        std::error_code ec;
        EXPECT_EQ(fs::file_size(dir / ".launcher-data.lock", ec), 1u);
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-migration")) << entry.path();
    }

    e2e::XSession x_;
    test_support::ScratchDir scratch_{"velmorinth-e2e-"};
    fs::path root_ = scratch_.path();
    fs::path home_ = root_ / "home";
    fs::path data_home_ = root_ / "data-home";
    fs::path legacy_ = data_home_ / legacy_name;
};

TEST_P(MoveIn, EndedAtThisMomentTheNextStartHasEverything) {
    const Moment& m = GetParam();
    for (const bool by_signal : {true, false}) {
        const std::string way = by_signal ? "sigterm" : "close";
        SCOPED_TRACE(way);
        // The startup window; its title changes when the start fails, which may come first.
        std::vector<e2e::XWindow> windows;
        auto found = [&] { return !(windows = x_.windows_with_title_prefix("Velmorinth Launcher")).empty(); };
        ASSERT_TRUE(x_.wait_until([&] { return !found(); })) << "a window of an earlier launcher stays";
        const fs::path dir = install(way);
        auto first = start(dir, way);
        if (!by_signal) {
            ASSERT_TRUE(x_.wait_until(found, 60s)) << err_of(way);
        }
        wait_for(dir, m);
        if (by_signal) ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
        else ASSERT_TRUE(x_.send_delete_window(windows.front()));
        const auto status = first.wait_for(60s);
        ASSERT_TRUE(status) << "the launcher did not end";
        EXPECT_EQ(*status, (e2e::ExitStatus{true, by_signal ? 128 + SIGTERM : 0})) << e2e::describe(*status);
        std::cout << way << " at " << m.name << " landed " << landed_name(landed(dir)) << "\n";

        // Without a launcher service the start fails right after the data directory is ready.
        const std::string again = way + "-again";
        auto second = start(dir, again);
        ASSERT_TRUE(x_.wait_until([&] { return err_of(again).find(failed_prefix) != std::string::npos; }, 60s))
            << err_of(again);
        EXPECT_EQ(err_of(again).find("Не удалось подготовить каталог данных"), std::string::npos) << err_of(again);
        second.stop();
        expect_complete(dir);
    }
}

std::string moment_name(const ::testing::TestParamInfo<Moment>& param) {
    std::string name = param.param.name;
    std::erase(name, '-');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Ended, MoveIn, ::testing::ValuesIn(moments), moment_name);

} // namespace

// Kills the real data-directory preparation at many points and checks that the next start
// always finishes the takeover without losing, duplicating or leaving anything behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "support/files.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using TempTree = test_support::ScratchDir;
using Clock = std::chrono::steady_clock;

const fs::path preparer = fs::path(TEST_BINARY_DIR) / "tests/fakes/data_dir_preparer/data_dir_preparer";

using Snapshot = std::map<std::string, std::string>; // relative path -> content

Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            out[fs::relative(it->path(), root).string()] = read_file(it->path());
        }
    }
    return out;
}

// An older data directory of a few thousand files in nested folders, some of them large.
fs::path build_legacy(const TempTree& tree) {
    const fs::path dir = tree / ("share/" + std::string(build_settings::legacy_identifier_a));
    int n = 0;
    for (int a = 0; a < 12; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 25; ++c, ++n) {
                const std::string rel = "instances/v" + std::to_string(a) + "/mods" + std::to_string(b) + "/f" +
                                        std::to_string(c) + ".dat";
                std::string content = rel + ":" + std::to_string(n) + "\n";
                content.append(static_cast<std::size_t>((n * 37) % 2048), static_cast<char>('a' + n % 26));
                tree.write(dir / rel, content);
            }
        }
    }
    // Many top-level entries make the move-in, one rename each, long enough to be hit.
    for (int top = 0; top < 800; ++top) {
        tree.write(dir / ("note" + std::to_string(top) + ".txt"), "note " + std::to_string(top));
    }
    for (int big = 0; big < 6; ++big) {
        tree.write(dir / ("assets/big" + std::to_string(big) + ".bin"), std::string(1 << 20, static_cast<char>('A' + big)));
    }
    nlohmann::json settings{{"gameRoot", (dir / "instances").string()},
                            {"javaPath", (dir / "runtime/bin/java").string()},
                            {"theme", "dark"}};
    tree.write(dir / "settings.json", settings.dump(2));
    tree.write(dir / "runtime/bin/java", "#!/bin/sh\n");
    return dir;
}

pid_t start_preparer(const fs::path& data_dir, const fs::path& share) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("XDG_DATA_HOME=")) {
            env_text.emplace_back(entry);
        }
    }
    env_text.push_back("XDG_DATA_HOME=" + share.string());
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = preparer.string(), arg = data_dir.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum class Landed { BeforeCopy, Copy, MoveIn, Done };

// A staging folder of the copy stands in the installation directory.
bool copying(const fs::path& inst) {
    std::error_code ec;
    for (fs::directory_iterator it(inst, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".launcher-migration-") && name != ".launcher-migration-ready") return true;
    }
    return false;
}

// Where the last kill left the installation, told by what is on disk.
Landed classify(const fs::path& inst) {
    const bool staging = fs::exists(inst) && copying(inst);
    if (fs::exists(inst / ".launcher-migration-ready")) {
        return Landed::MoveIn;
    }
    if (fs::exists(inst / ".launcher-data.lock") && fs::file_size(inst / ".launcher-data.lock") == 1) {
        return Landed::Done;
    }
    return staging ? Landed::Copy : Landed::BeforeCopy;
}

class MigrationCrash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(preparer)) << "helper program missing: " << preparer;
        legacy_ = build_legacy(tree_);
        legacy_snapshot_ = snapshot(legacy_);
        expected_ = legacy_snapshot_;
        expected_.erase("settings.json");
    }

    // Everything arrived exactly once, with its content, and nothing of the move is left.
    void verify(const fs::path& inst, int* stray_temp_files) {
        auto got = snapshot(inst);
        ASSERT_EQ(got.count(".launcher-data.lock"), 1u);
        EXPECT_EQ(got[".launcher-data.lock"].size(), 1u);
        got.erase(".launcher-data.lock");
        auto settings = nlohmann::json::parse(got["settings.json"]);
        EXPECT_EQ(settings["gameRoot"], (inst / "instances").string());
        EXPECT_EQ(settings["javaPath"], (inst / "runtime/bin/java").string());
        EXPECT_EQ(settings["theme"], "dark");
        got.erase("settings.json");
        // A kill between writing and renaming the settings leaves one temporary copy of them.
        for (auto it = got.begin(); it != got.end();) {
            if (it->first.starts_with(".tmp") && it->first.size() == 10) {
                ++*stray_temp_files;
                it = got.erase(it);
            } else {
                ++it;
            }
        }
        ASSERT_EQ(got.size(), expected_.size());
        EXPECT_TRUE(got == expected_) << "a file is missing, doubled or changed";
        for (const auto& e : fs::directory_iterator(inst)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".launcher-migration")) << e.path();
        }
    }

    void verify_legacy_unchanged() {
        EXPECT_TRUE(snapshot(legacy_) == legacy_snapshot_) << "the older data directory was changed";
    }

    TempTree tree_;
    fs::path legacy_;
    Snapshot legacy_snapshot_;
    Snapshot expected_;
};

// The kill trials in shards that run side by side; each shard takes every shard_count-th trial,
// so each still spreads its kills over the whole run.
constexpr int trials = 80;
constexpr int shard_count = 8;

class KillTrials : public MigrationCrash, public ::testing::WithParamInterface<int> {};

TEST_P(KillTrials, KilledAnywhereTheNextStartCompletesTheTakeover) {
    const fs::path share = tree_ / "share";
    // How long one whole uninterrupted run takes, to spread the kill points over it.
    Clock::duration full{};
    for (int i = 0; i < 3; ++i) {
        const fs::path inst = tree_ / ("timing" + std::to_string(i));
        auto begin = Clock::now();
        pid_t pid = start_preparer(inst, share);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(wait_exit(pid), 0);
        full += Clock::now() - begin;
        fs::remove_all(inst);
    }
    full /= 3;

    std::map<Landed, int> landed;
    int kills = 0;
    int stray_temp_files = 0;
    for (int trial = GetParam(); trial < trials; trial += shard_count) {
        const fs::path inst = tree_ / ("inst" + std::to_string(trial));
        // Two kills per trial: one spread evenly over the run, one at a scrambled point of the
        // last third of a restarted run, where the move-in happens; then a run to the end.
        // The first trial of a shard aims its first kill at the copy itself, whatever the load
        // does to the timing.
        const double first = 1.1 * trial / trials;
        const double second = 0.75 + 0.35 * ((trial * 37) % trials) / trials;
        for (double fraction : {first, second}) {
            pid_t pid = start_preparer(inst, share);
            ASSERT_GT(pid, 0);
            if (trial == GetParam() && fraction == first) {
                const auto give_up = Clock::now() + std::chrono::seconds(60);
                auto running = [pid] {
                    siginfo_t info{}; // looked at, not reaped
                    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           info.si_pid == 0;
                };
                while (!copying(inst) && Clock::now() < give_up && running())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
                std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(full * fraction));
            }
            ::kill(pid, SIGKILL);
            int code = wait_exit(pid);
            ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << "preparer failed with " << code;
            ++kills;
            ++landed[classify(inst)];
        }
        pid_t pid = start_preparer(inst, share);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(wait_exit(pid), 0) << "the start after a kill must succeed";
        verify(inst, &stray_temp_files);
        if (HasFatalFailure()) {
            return;
        }
        fs::remove_all(inst);
    }
    std::cout << "one run: " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count() << " ms; "
              << kills << " kill points: " << landed[Landed::BeforeCopy] << " before the copy, "
              << landed[Landed::Copy] << " in the copy, " << landed[Landed::MoveIn] << " in the move-in, "
              << landed[Landed::Done] << " after it; stray settings temp files: " << stray_temp_files << "\n";
    EXPECT_GT(landed[Landed::Copy], 0) << "no kill landed inside the copy";
    verify_legacy_unchanged();
}

INSTANTIATE_TEST_SUITE_P(MigrationCrash, KillTrials, ::testing::Range(0, shard_count));

TEST_F(MigrationCrash, TwoStartsAtOnceMigrateOnce) {
    const fs::path share = tree_ / "share";
    for (int round = 0; round < 5; ++round) {
        const fs::path inst = tree_ / ("pair" + std::to_string(round));
        pid_t a = start_preparer(inst, share);
        pid_t b = start_preparer(inst, share);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        // The second start waits on the lock, then finds the takeover done and moves nothing.
        EXPECT_EQ(wait_exit(a), 0);
        EXPECT_EQ(wait_exit(b), 0);
        int stray = 0;
        verify(inst, &stray);
        EXPECT_EQ(stray, 0);
        EXPECT_EQ(fs::file_size(inst / ".launcher-data.lock"), 1u);
        fs::remove_all(inst);
    }
    verify_legacy_unchanged();
}

} // namespace
} // namespace desktop

#include "platform/temp_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/isolated.h"
#include "support/scratch_dir.h"

namespace {

// While set, every flock of this program fails with ENOLCK, as on a filesystem whose locks do
// not work.
std::atomic<bool> flock_fails{false};

} // namespace

extern "C" int flock(int fd, int operation) noexcept {
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (flock_fails) {
        errno = ENOLCK;
        return -1;
    }
    return real(fd, operation);
}

namespace {

namespace fs = std::filesystem;

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::TempDir::create_in(fs::temp_directory_path(), "temp-files-test-");
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        root_.emplace(std::move(*dir));
    }
    const fs::path& root() const { return root_->path(); }
    std::optional<platform::TempDir> root_;
};

bool has_random_tail(const fs::path& path, std::string_view prefix) {
    const std::string name = path.filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

TEST_F(TempFiles, DirectoryAndFileAreNamedCreatedAndRemovedWhenDropped) {
    fs::path dir_path;
    fs::path file_path;
    {
        auto dir = platform::TempDir::create_in(root(), "velmorinth-update-");
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        dir_path = dir->path();
        EXPECT_TRUE(has_random_tail(dir_path, "velmorinth-update-")) << dir_path;
        EXPECT_TRUE(fs::is_directory(dir_path));

        auto file = platform::TempFile::create_in(dir->path());
        ASSERT_TRUE(file.has_value()) << file.error().text;
        file_path = file->path();
        EXPECT_TRUE(has_random_tail(file_path, ".tmp")) << file_path;
        struct stat info{};
        ASSERT_EQ(::stat(file_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(file->fd(), "abc", 3), 3);

        // Moving hands the file over without removing it; a leftover sibling goes with the dir.
        platform::TempFile moved = std::move(*file);
        EXPECT_TRUE(fs::exists(file_path));
        std::ofstream(dir->path() / "leftover") << "x";
        platform::TempDir moved_dir = std::move(*dir);
        EXPECT_TRUE(fs::exists(dir_path));
    }
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_FALSE(fs::exists(dir_path));
}

TEST_F(TempFiles, CreationInAMissingDirectoryFailsWithItsErrno) {
    const auto dir = platform::TempDir::create_in(root() / "missing", "x-");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().errno_value, ENOENT);
    const auto file = platform::TempFile::create_in(root() / "missing");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().errno_value, ENOENT);
    EXPECT_NE(file.error().text.find("missing"), std::string::npos) << file.error().text;
}

TEST_F(TempFiles, ReopenGivesAnIndependentHandleOnlyWhileThePathNamesTheSameFile) {
    auto file = platform::TempFile::create_in(root());
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(::pwrite(file->fd(), "hello", 5, 0), 5);

    auto second = file->reopen();
    ASSERT_TRUE(second.has_value()) << second.error().text;
    char buffer[8] = {};
    ASSERT_EQ(::pread(second->get(), buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string_view(buffer, 5), "hello");
    // Its own file position: reading through one handle does not move the other.
    ASSERT_EQ(::read(second->get(), buffer, 2), 2);
    ASSERT_EQ(::read(file->fd(), buffer, 5), 5);

    // Another file now at the same path.
    const fs::path path = file->path();
    fs::rename(path, root() / "original");
    std::ofstream(path) << "intruder";
    const auto refused = file->reopen();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("replaced"), std::string::npos) << refused.error().text;

    // Gone altogether.
    fs::remove(path);
    const auto missing = file->reopen();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().errno_value, ENOENT);
}

TEST_F(TempFiles, PersistRenamesOverTheTargetAndKeepsIt) {
    const fs::path target = root() / "settings.json";
    std::ofstream(target) << "old";
    {
        auto file = platform::TempFile::create_in(root());
        ASSERT_TRUE(file.has_value());
        ASSERT_EQ(::write(file->fd(), "new", 3), 3);
        const fs::path temp_path = file->path();
        ASSERT_TRUE(file->persist(target).has_value());
        EXPECT_FALSE(fs::exists(temp_path));
    }
    std::string content;
    std::ifstream(target) >> content;
    EXPECT_EQ(content, "new");

    auto file = platform::TempFile::create_in(root());
    ASSERT_TRUE(file.has_value());
    const auto failed = file->persist(root() / "missing" / "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().errno_value, ENOENT);
    EXPECT_TRUE(fs::exists(file->path()));
}

// A process of its own that makes a directory as the launcher makes its download folder and
// keeps it until it is killed.
class HoldingProcess {
public:
    HoldingProcess(const fs::path& parent, std::string_view prefix) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            auto dir = platform::TempDir::create_in(parent, prefix);
            const std::string made = dir ? dir->path().string() : std::string();
            (void)::write(ends[1], made.data(), made.size());
            ::close(ends[1]);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        std::string made;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) made.append(buffer, static_cast<std::size_t>(n));
        ::close(ends[0]);
        path_ = made;
    }
    ~HoldingProcess() { kill(); }
    const fs::path& path() const { return path_; }
    // SIGKILL, as a crash ends it: nothing of its own runs.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    fs::path path_;
};

// A sweep removes what no process holds any more, and nothing else: not a directory held by
// this process or by another, not a name outside the pattern, not what a link inside points to,
// not a link or a file that carries the name.
TEST_F(TempFiles, ASweepRemovesOnlyWhatNoProcessHolds) {
    const std::string prefix = "velmorinth-update-";
    const fs::path outside = root() / "outside";
    fs::create_directories(outside / "dir");
    std::ofstream(outside / "file") << "not ours";

    const fs::path abandoned = root() / (prefix + "Ab12Cd");
    fs::create_directories(abandoned / "deep" / "er");
    std::ofstream(abandoned / ".tmpXy12Zz") << "half an installer";
    std::ofstream(abandoned / "deep" / "er" / "f") << "x";
    fs::create_symlink(outside / "file", abandoned / "link-to-file");
    fs::create_directory_symlink(outside / "dir", abandoned / "deep" / "link-to-dir");

    auto ours = platform::TempDir::create_in(root(), prefix);
    ASSERT_TRUE(ours.has_value()) << ours.error().text;
    std::ofstream(ours->path() / "kept") << "in use";
    HoldingProcess other(root(), prefix);
    ASSERT_FALSE(other.path().empty());

    const std::vector<fs::path> never = {root() / (prefix + "short"), root() / (prefix + "Ab12C!"),
                                         root() / "velmorinth-installer-Ab12Cd"};
    for (const auto& dir : never) fs::create_directories(dir);
    fs::create_directory_symlink(outside / "dir", root() / (prefix + "Lnk123"));
    std::ofstream(root() / (prefix + "File12")) << "a file";

    platform::sweep_abandoned_temp_dirs(root(), prefix);
    EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
    EXPECT_TRUE(fs::exists(ours->path() / "kept"));
    EXPECT_TRUE(fs::is_directory(other.path()));
    for (const auto& dir : never) EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(fs::is_symlink(root() / (prefix + "Lnk123")));
    EXPECT_TRUE(fs::is_regular_file(root() / (prefix + "File12")));
    EXPECT_TRUE(fs::is_directory(outside / "dir"));
    EXPECT_EQ(test_support::read_file(outside / "file"), "not ours");

    // Once the other process is gone, what it held is abandoned.
    other.kill();
    platform::sweep_abandoned_temp_dirs(root(), prefix);
    EXPECT_FALSE(fs::exists(other.path()));
    EXPECT_TRUE(fs::exists(ours->path() / "kept"));
}

// Where flock does not work, making a directory fails with flock's error and leaves nothing
// behind, and a sweep leaves what it cannot lock: a leftover costs space, a removed folder in
// use costs work. Once locks work again the leftover goes.
TEST_F(TempFiles, WithoutWorkingLocksNothingIsLeftAndNothingRemoved) {
    const std::string prefix = "velmorinth-update-";
    const fs::path abandoned = root() / (prefix + "Ab12Cd");
    fs::create_directories(abandoned);
    std::ofstream(abandoned / "part") << "x";

    flock_fails = true;
    const auto made = platform::TempDir::create_in(root(), prefix);
    platform::sweep_abandoned_temp_dirs(root(), prefix);
    flock_fails = false;
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().errno_value, ENOLCK) << made.error().text;
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), {}), 1) << "a new directory was left behind";
    EXPECT_TRUE(fs::exists(abandoned / "part"));

    platform::sweep_abandoned_temp_dirs(root(), prefix);
    EXPECT_TRUE(fs::is_empty(root()));
}

// A directory being made while another start sweeps is never taken for abandoned: every one
// made is there, and usable, until its handle drops it.
TEST_F(TempFiles, MakingWhileAnotherSweepsNeverLosesADirectory) {
    const std::string prefix = "velmorinth-update-";
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done) platform::sweep_abandoned_temp_dirs(root(), prefix);
    });
    int lost = 0;
    for (int i = 0; i < 1000; ++i) {
        auto dir = platform::TempDir::create_in(root(), prefix);
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        auto file = platform::TempFile::create_in(dir->path());
        if (!file || !fs::is_directory(dir->path())) ++lost;
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(fs::is_empty(root()));
}

// An orderly end skips destructors: every live directory goes at once, one renamed into place
// before stays whole, one claimed by the end is never renamed into place afterwards, and a handle
// dropped afterwards touches nothing that now stands at its old name.
TEST(TempDirs, AnOrderlyEndRemovesEveryLiveDirectoryAtOnce) {
    const test_support::ScratchDir scratch("temp-dirs-test-");
    auto first = platform::TempDir::create_in(scratch.path(), "velmorinth-update-");
    auto second = platform::TempDir::create_in(scratch.path(), "velmorinth-installer-");
    auto placed = platform::TempDir::create_in(scratch.path(), ".launcher-migration-");
    auto late = platform::TempDir::create_in(scratch.path(), ".launcher-migration-");
    ASSERT_TRUE(first && second && placed && late);
    auto file = platform::TempFile::create_in(first->path());
    ASSERT_TRUE(file.has_value());
    ASSERT_EQ(::write(file->fd(), "installer", 9), 9);
    const fs::path first_path = first->path();
    const fs::path late_path = late->path();
    platform::TempDir moved = std::move(*first);
    std::ofstream(placed->path() / "data") << "kept";
    std::ofstream(late_path / "data") << "half";
    ASSERT_TRUE(placed->rename_into(scratch / "ready").has_value());
    EXPECT_TRUE(placed->path().empty());

    platform::remove_temp_dirs_now();
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_FALSE(fs::exists(second->path()));
    EXPECT_FALSE(fs::exists(late_path));
    EXPECT_EQ(test_support::read_file(scratch / "ready" / "data"), "kept");
    const auto refused = late->rename_into(scratch / "late");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errno_value, ECANCELED);
    EXPECT_FALSE(fs::exists(scratch / "late"));

    fs::create_directory(first_path);
    std::ofstream(first_path / "someone else's") << "x";
    { platform::TempDir dropped = std::move(moved); }
    EXPECT_TRUE(fs::exists(first_path / "someone else's"));
}

// The end's removal on one thread while another renames a full directory into place: the data
// arrives whole or not at all, never emptied after its rename.
TEST(TempDirs, ARenameIntoPlaceAndTheEndsRemovalNeverOverlap) {
    const test_support::ScratchDir scratch("temp-dirs-test-");
    constexpr int files = 300;
    int whole = 0, refused = 0;
    for (int round = 0; round < 60; ++round) {
        auto staging = platform::TempDir::create_in(scratch.path(), ".launcher-migration-");
        ASSERT_TRUE(staging.has_value());
        for (int i = 0; i < files; ++i) std::ofstream(staging->path() / std::to_string(i)) << i;
        const fs::path target = scratch / ("ready" + std::to_string(round));
        std::atomic<bool> go{false};
        std::expected<void, platform::Error> renamed;
        std::thread mover([&] {
            while (!go) {}
            renamed = staging->rename_into(target);
        });
        // Half the rounds let the rename start first.
        go = true;
        if (round % 2 == 1) std::this_thread::yield();
        platform::remove_temp_dirs_now();
        mover.join();
        if (renamed) {
            ++whole;
            EXPECT_EQ(std::distance(fs::directory_iterator(target), {}), files) << "round " << round;
        } else {
            ++refused;
            EXPECT_EQ(renamed.error().errno_value, ECANCELED);
            EXPECT_FALSE(fs::exists(target));
        }
    }
    std::cout << whole << " renamed whole, " << refused << " refused\n";
}

// Other users' folders and mounts need root and a private mount namespace: a helper program
// runs those cases; skipped where that cannot be had.
TEST(TempDirs, OwnershipAndMounts) {
    if (!test_support::run_isolated_cases(fs::path(TEST_BINARY_DIR) / "tests/unit/unit_platform_isolated",
                                          "TempDirOwnership.*:TempDirMounts.*"))
        GTEST_SKIP() << "needs root and a private mount namespace";
}

} // namespace

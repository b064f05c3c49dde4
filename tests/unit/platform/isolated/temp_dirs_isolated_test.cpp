// Removals of temporary folders against other users' folders and against mounts, which need
// root and a private mount namespace. Run by TempDirs.OwnershipAndMounts.
#include "platform/temp_files.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

constexpr uid_t nobody = 65534;

// Gives `path` and everything below it to `uid`.
void give(const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

// Runs the sweep as `uid`, in a child process of that user.
void sweep_as(uid_t uid, const fs::path& parent, const std::string& prefix) {
    if (uid == ::geteuid()) {
        platform::sweep_abandoned_temp_dirs(parent, prefix);
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        platform::sweep_abandoned_temp_dirs(parent, prefix);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A shared sticky folder (as /tmp, or a folder for AppImages of several users) holding one
// leftover of `owner` with files in it; the sweep of `sweeper` removes it only when it is the
// sweeper's own. A folder of another user inside one's own leftover stays with what it holds.
TEST(TempDirOwnership, ASweepTakesOnlyLeftoversOfItsOwnUser) {
    struct Case {
        const char* name;
        const char* prefix;
        uid_t sweeper;
        uid_t owner;
        mode_t mode;
        bool removed;
    };
    const Case cases[] = {
        {"root, its own", "velmorinth-update-", 0, 0, 0700, true},
        {"root, another user's download", "velmorinth-update-", 0, nobody, 0700, false},
        {"root, another user's installer", "velmorinth-installer-", 0, nobody, 0700, false},
        {"root, another user's AppImage update", ".velmorinth-update-", 0, nobody, 0700, false},
        {"a user, root's world-writable folder", ".velmorinth-update-", nobody, 0, 0777, false},
        {"a user, its own", ".velmorinth-update-", nobody, nobody, 0700, true},
    };
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path shared = scratch.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path leftover = shared / (std::string(c.prefix) + "Ab12Cd");
        write_file(leftover / "part", "half an installer");
        write_file(leftover / "deep" / "part", "half an installer");
        ASSERT_EQ(::chmod(leftover.c_str(), c.mode), 0);
        ASSERT_NO_FATAL_FAILURE(give(leftover, c.owner));
        ASSERT_NO_FATAL_FAILURE(sweep_as(c.sweeper, shared, c.prefix));
        EXPECT_EQ(fs::exists(leftover), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(read_file(leftover / "part"), "half an installer");
            EXPECT_EQ(read_file(leftover / "deep" / "part"), "half an installer");
        }
        fs::remove_all(leftover);
    }

    const fs::path own = shared / "velmorinth-update-Own123";
    write_file(own / "part", "x");
    write_file(own / "theirs" / "kept", "another user's");
    ASSERT_NO_FATAL_FAILURE(give(own / "theirs", nobody));
    platform::sweep_abandoned_temp_dirs(shared, "velmorinth-update-");
    EXPECT_FALSE(fs::exists(own / "part"));
    EXPECT_EQ(read_file(own / "theirs" / "kept"), "another user's");
}

// What a mount shows is never removed, whoever removes: a leftover with a folder and a file
// bind-mounted inside (same filesystem, same device), a leftover that is itself a mount point,
// and live folders with a mount inside, removed by the process's end or by their handle. What
// stands beside the mounts goes; once they are gone, the leftovers go too.
TEST(TempDirMounts, NoRemovalCrossesAMount) {
    ScratchDir scratch;
    const fs::path precious = scratch.path() / "precious";
    write_file(precious / "file", "precious");
    write_file(precious / "sub" / "file", "precious too");
    const fs::path parent = scratch.path() / "cache";
    fs::create_directory(parent);
    std::vector<fs::path> mounts;
    auto bind = [&](const fs::path& from, const fs::path& to) {
        ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
        mounts.push_back(to);
    };

    const fs::path inside = parent / "velmorinth-update-Mnt001";
    write_file(inside / "junk", "x");
    fs::create_directories(inside / "deep" / "mnt");
    write_file(inside / "file-mnt", "");
    ASSERT_NO_FATAL_FAILURE(bind(precious, inside / "deep" / "mnt"));
    ASSERT_NO_FATAL_FAILURE(bind(precious / "file", inside / "file-mnt"));
    const fs::path itself = parent / "velmorinth-update-Mnt002";
    fs::create_directory(itself);
    ASSERT_NO_FATAL_FAILURE(bind(precious, itself));

    auto live = platform::TempDir::create_in(parent, "velmorinth-installer-");
    auto dropped = platform::TempDir::create_in(parent, "velmorinth-installer-");
    ASSERT_TRUE(live && dropped);
    for (const platform::TempDir* dir : {&*live, &*dropped}) {
        write_file(dir->path() / "junk", "x");
        fs::create_directory(dir->path() / "mnt");
        ASSERT_NO_FATAL_FAILURE(bind(precious, dir->path() / "mnt"));
    }
    const fs::path live_path = live->path();
    const fs::path dropped_path = dropped->path();

    platform::sweep_abandoned_temp_dirs(parent, "velmorinth-update-");
    platform::remove_temp_dirs_now();
    { const platform::TempDir gone = std::move(*dropped); }

    EXPECT_EQ(read_file(precious / "file"), "precious");
    EXPECT_EQ(read_file(precious / "sub" / "file"), "precious too");
    for (const auto& dir : {inside, live_path, dropped_path}) EXPECT_FALSE(fs::exists(dir / "junk")) << dir;

    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ASSERT_EQ(::umount(it->c_str()), 0) << *it;
    platform::sweep_abandoned_temp_dirs(parent, "velmorinth-update-");
    platform::sweep_abandoned_temp_dirs(parent, "velmorinth-installer-");
    EXPECT_TRUE(fs::is_empty(parent));
    EXPECT_EQ(read_file(precious / "file"), "precious");
}

} // namespace

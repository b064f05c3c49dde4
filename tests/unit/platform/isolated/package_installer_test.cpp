// A deb handed to the package manager through pkexec, with a stand-in for pkexec in /usr/bin
// (over an overlay, in this program's private mount namespace) that waits, as pkexec waits for a
// password, until the test lets it read the package. Run by AppUpdaterInstall.PackageManagerRunsApart.
#include "platform/app_updater.h"
#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fakes/update_service/update_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `done` holds, checking every few milliseconds; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Field `index` (1-based) of /proc/<pid>/stat; the command name of these processes has no space.
long stat_field(pid_t pid, int index) {
    std::istringstream in(update_test::read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 0; i < index && in >> field;) ++i;
    return field.empty() ? -1 : std::stol(field);
}

// Running, not a zombie: its state (field 3) is anything but Z.
bool alive(pid_t pid) {
    const std::string stat = update_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

class PackageInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        // Orphans of the cases come back to this process, which reaps them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const fs::path upper = root_ / "usr-bin-upper";
        fs::create_directories(upper);
        fs::create_directories(root_ / "usr-bin-work");
        // Records its pid, then waits for "go" and reads the package into "installed"; "mode"
        // makes it fail or die by a signal instead.
        update_test::write_file(upper / "pkexec", "#!/bin/sh\n"
                                                  "cd '" + root_.string() + "'\n"
                                                  "echo $$ > waiting.new && mv waiting.new waiting\n"
                                                  "while [ ! -e go ]; do sleep 0.01; done\n"
                                                  "case \"$(cat mode)\" in\n"
                                                  "fail) exit 3 ;;\n"
                                                  "signal) kill -TERM $$ ;;\n"
                                                  "esac\n"
                                                  "cat \"$3\" > installed.new && mv installed.new installed\n");
        ::chmod((upper / "pkexec").c_str(), 0755);
        const std::string layers = "lowerdir=/usr/bin,upperdir=" + upper.string() + ",workdir=" +
                                   (root_ / "usr-bin-work").string();
        ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
        mounted_ = true;

        const auto key = update_test::make_minisign_key(root_, "release");
        update_test::write_file(root_ / "package.bin", package_);
        signature_ = update_test::base64(update_test::minisign_file(key, root_ / "package.bin", false, root_ / "p.sig"));
        updater_.emplace(*AppUpdaterBuilder(*parse_semver("0.6.2"))
                              .endpoints({*Url::parse("https://updates.example.invalid/")})
                              .pubkey(update_test::base64(key.public_text))
                              .package_directory(cache_)
                              .build());
    }

    void TearDown() override {
        ::close(::open((root_ / "go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); // free a stand-in left waiting
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (mounted_) ::umount("/usr/bin");
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::expected<void, Error> install() const {
        const UpdateOffer offer{"1.0.0", *Url::parse("https://dl.example.invalid/p.deb"), signature_, {}, {}, {}, false, {}};
        return updater_->install(
            offer, {reinterpret_cast<const std::uint8_t*>(package_.data()), package_.size()}, InstallKind::Deb);
    }

    std::vector<fs::path> installer_folders() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache_, ec))
            if (entry.path().filename().string().starts_with(installer_folder_prefix)) found.push_back(entry.path());
        return found;
    }

    void set_mode(const std::string& mode) const { update_test::write_file(root_ / "mode", mode); }
    void let_go() const { update_test::write_file(root_ / "go", ""); }
    pid_t stand_in() const {
        const std::string text = update_test::read_file(root_ / "waiting");
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    update_test::ScratchDir dir_;
    fs::path root_ = dir_.path();
    fs::path cache_ = root_ / "cache";
    std::string package_ = update_test::pattern_bytes(4 << 20);
    std::string signature_;
    std::optional<AppUpdater> updater_;
    bool mounted_ = false;
};

// However the updater's process ends while pkexec waits (an orderly end, a terminal's Ctrl+C
// to its process group, a kill), pkexec runs on in a group of its own, its folder stays held
// (a sweep of a next start leaves it), and the package manager then reads the package whole.
// When it is done the folder is an unheld leftover that the next sweep removes.
TEST_F(PackageInstaller, TheInstallerOutlivesTheUpdaterAndKeepsItsPackage) {
    enum class End { InOrder, CtrlC, Kill };
    const std::pair<End, const char*> cases[] = {
        {End::InOrder, "the updater ends in order"}, {End::CtrlC, "Ctrl+C"}, {End::Kill, "the updater is killed"}};
    for (const auto& [end, name] : cases) {
        SCOPED_TRACE(name);
        for (const char* gone : {"waiting", "go", "installed"}) fs::remove(root_ / gone);
        set_mode("install");

        const pid_t updater = ::fork();
        ASSERT_GE(updater, 0);
        if (updater == 0) {
            ::setpgid(0, 0); // as a launcher started from a terminal
            if (end != End::InOrder) ::_exit(install() ? 0 : 1);
            std::thread([this] { (void)install(); }).detach();
            while (stand_in() < 0) std::this_thread::sleep_for(5ms);
            remove_temp_dirs_now(); // what the launcher's orderly end runs last
            ::_exit(0);
        }
        ::setpgid(updater, updater);
        ASSERT_TRUE(eventually([&] { return stand_in() > 0; })) << "pkexec never ran";
        const pid_t pkexec = stand_in();
        const auto folders = installer_folders();
        ASSERT_EQ(folders.size(), 1u);

        if (end != End::InOrder) {
            ASSERT_EQ(end == End::CtrlC ? ::kill(-updater, SIGINT) : ::kill(updater, SIGKILL), 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(updater, &status, 0), updater);
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                  end == End::CtrlC ? SIGINT : end == End::Kill ? SIGKILL : 0);

        EXPECT_TRUE(alive(pkexec)) << "pkexec ended with the updater";
        EXPECT_NE(stat_field(pkexec, 5), updater) << "pkexec runs in the updater's process group";
        sweep_abandoned_temp_dirs(cache_, installer_folder_prefix);
        ASSERT_TRUE(fs::exists(folders.front())) << "the folder went while pkexec waited";

        let_go();
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "installed"); })) << "the stand-in never finished";
        EXPECT_TRUE(update_test::read_file(root_ / "installed") == package_) << "the package was not read whole";
        EXPECT_TRUE(eventually([&] {
            sweep_abandoned_temp_dirs(cache_, installer_folder_prefix);
            return installer_folders().empty();
        })) << "the folder stayed held after pkexec ended";
    }
}

// The updater hears how pkexec ended, through the process that holds its folder; the folder
// goes as soon as the install returns.
TEST_F(PackageInstaller, TheUpdaterHearsHowPkexecEnded) {
    const std::pair<const char*, const char*> cases[] = {
        {"install", ""},
        {"fail", "/usr/bin/dpkg -i failed with exit status 3"},
        {"signal", "/usr/bin/dpkg -i failed with signal 15"},
    };
    for (const auto& [mode, error] : cases) {
        SCOPED_TRACE(mode);
        for (const char* gone : {"waiting", "installed"}) fs::remove(root_ / gone);
        set_mode(mode);
        let_go();
        const auto installed = install();
        if (*error == '\0') {
            EXPECT_TRUE(installed) << installed.error().text;
            EXPECT_TRUE(update_test::read_file(root_ / "installed") == package_);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().text, error);
        }
        EXPECT_TRUE(installer_folders().empty());
    }
}

} // namespace
} // namespace platform

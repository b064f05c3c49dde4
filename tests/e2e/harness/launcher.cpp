/*
 * Lays out a throwaway installation on disk and starts the launcher copied into it. Installation
 * builds its folders under a scratch root, which LauncherRun then reads for its environment,
 * working directory and output files. The Installation must therefore outlive the run: its root
 * holds the running binary and the files stdout_text() and stderr_text() read.
 */
#include "harness/launcher.h"

#include <stdexcept>

#include <unistd.h>

namespace e2e {

Installation::Installation() : Installation(Options{}) {}

Installation::Installation(Options options) {
    dir_ = root_ / "Velmorinth Launcher";
    home_ = root_ / "home";
    data_home_ = root_ / "data-home";
    for (const auto& d : {dir_, home_, data_home_})
        std::filesystem::create_directories(d);
    std::filesystem::copy_file(options.launcher, launcher());
    if (options.package_kind != "none") {
        // The marker goes into the copy, so the built binary stays as it was for the next
        // installation.
        auto r = run_command({std::string(TEST_SOURCE_DIR) + "/scripts/set-package-kind.sh", launcher().string(),
                              options.package_kind},
                             current_environment());
        // The status is empty when the script ran out of time, so it is tested before it is
        // dereferenced.
        if (!r.status || !(*r.status == ExitStatus{true, 0}))
            throw std::runtime_error("cannot set the package kind");
    }
    if (options.server) {
        auto target = dir_ / "velmorinth-server";
        std::filesystem::copy_file(*options.server, target);
        std::filesystem::permissions(target, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
}

LauncherRun::LauncherRun(const Installation& installation, const XSession& session,
                         const std::map<std::string, std::string>& extra_env,
                         const StartOptions& options) {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", installation.home().string()},
        {"XDG_DATA_HOME", installation.data_home().string()},
        {"XDG_RUNTIME_DIR", installation.root().string()},
        {"LANG", "C.UTF-8"},
    };
    for (const auto& [k, v] : session.env())
        env[k] = v;
    // Later entries win: the session may replace XDG_RUNTIME_DIR with its bus's directory, and
    // extra_env can replace both.
    for (const auto& [k, v] : extra_env)
        env[k] = v;
    stdout_file_ = installation.root() / "launcher.stdout";
    stderr_file_ = installation.root() / "launcher.stderr";
    process_ = ChildProcess::start({installation.launcher().string()}, env, stdout_file_, stderr_file_,
                                   installation.dir(), options);
}

} // namespace e2e

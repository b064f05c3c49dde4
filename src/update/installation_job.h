#pragma once
// The installation job: claim the installation at the launcher service, verify the pending
// installer once more from one read-only map, install it, then restart or release the claim.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "desktop/desktop_lifecycle.h"
#include "platform/error.h"
#include "platform/runtime.h"
#include "platform/update_offer.h"
#include "shell/application.h"
#include "update/package_verification.h"
#include "update/update_channel.h"
#include "update/update_state.h"

namespace update {

// The job's one result: true, false, or a text that rejects the command.
using InstallResult = std::expected<bool, std::string>;

// The application updater's install of the given installer bytes.
using Installer =
    std::function<std::expected<void, platform::Error>(const platform::UpdateOffer&, std::span<const std::uint8_t>)>;

// The application updater's install for this installation kind (AppImage, deb or rpm).
Installer application_installer(const shell::App& app);

struct InstallAttempt {
    ValidatedPendingPackage package;
    std::expected<void, std::string> result;
    bool installer_started = false;
};

// Sends exactly one result through `result` unless the application restarts first. The permit
// goes back just before the result is sent. Blocks the calling thread, which is the job's own.
void run_installation_job(shell::App app, UpdateState state, platform::Semaphore::Permit permit,
                          std::uint64_t sequence, platform::OneshotSender<InstallResult> result, Installer installer);

platform::BlockingJob<InstallAttempt> recheck_installer_blocking(ValidatedPendingPackage package,
                                                                 std::filesystem::path settings_path,
                                                                 GenerationCounter generation, Installer installer);

InstallAttempt recheck_and_install_installer(ValidatedPendingPackage package,
                                             const std::filesystem::path& settings_path,
                                             const GenerationCounter& generation, const Installer& installer);

// Restarts after a successful install where the platform restarts (does not return then);
// otherwise gives the lifecycle back.
void restart_after_install(const shell::App& app, desktop::LifecycleState& lifecycle, desktop::InstallGuard guard,
                           const InstallResult& outcome);

} // namespace update

#pragma once
// The launcher-update commands of the pages: prepare (check, download, verify, keep), cancel
// and install, with the preparation's update check raced against a watcher of cancels and of
// the channel setting.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/bootstrap_context.h"
#include "platform/app_updater.h"
#include "platform/runtime.h"
#include "platform/update_offer.h"
#include "shell/application.h"
#include "update/installation_job.h"
#include "update/package_verification.h"
#include "update/update_channel.h"
#include "update/update_state.h"

namespace update {

// The JSON object prepare answers with; its keys come out sorted.
using PrepareReply = nlohmann::json;

struct PrepareFailed {
    std::string text;
};
struct PrepareUpToDate {};
struct PrepareCancelled {};
struct PreparePrepared {
    ValidatedPendingPackage package;
};
using PrepareOutcome = std::variant<PrepareFailed, PrepareUpToDate, PrepareCancelled, PreparePrepared>;

// The application updater's check: no update, an offer, or its error text. Stopping the token
// abandons the request.
using UpdateCheck =
    std::function<std::expected<std::optional<platform::UpdateOffer>, std::string>(std::stop_token)>;

// The updater built for one preparation and one channel.
struct LauncherUpdater {
    UpdateCheck check;
    std::string os;   // before the first "-" of the update target
    std::string arch; // after it
};

// What the update commands need of the running application. Built from an App by
// `update_environment`; tests build it directly.
struct UpdateEnvironment {
    desktop::NativeContext native;
    // "launcher-update-progress" to the pages; may be called from any thread.
    std::function<void(const nlohmann::json& payload)> emit_progress;
    // Run by the application updater before an install ends the process.
    std::function<void()> before_exit;
};

UpdateEnvironment update_environment(const shell::App& app);

// The managed UpdateState, or the shell's error for a state that is not managed.
std::expected<UpdateState, std::string> read_update_state_arg(const shell::App& app, std::string_view command);

// The three commands, each the task of one page call: the JSON answer or the rejecting text.
// They wait for the pending lock and for their blocking work without holding a thread.
using CommandTask = platform::Task<std::expected<nlohmann::json, std::string>>;
CommandTask prepare_launcher_update(shell::App app, UpdateState state);
CommandTask prepare_launcher_update(UpdateEnvironment env, UpdateState state);
CommandTask cancel_launcher_update(shell::App app, UpdateState state);
CommandTask install_launcher_update(shell::App app, UpdateState state);
CommandTask install_launcher_update(shell::App app, UpdateState state, Installer installer);

PrepareReply prepared_update_reply(const ValidatedPendingPackage& package);

// With the pending lock held: answers a kept package that still fits the request, or prepares
// a new one into `slot`.
platform::Task<std::expected<PrepareReply, std::string>> check_and_prepare_update(
    const UpdateEnvironment& env, std::optional<ValidatedPendingPackage>& slot, const UpdateRequest& request);

std::expected<LauncherUpdater, std::string> build_launcher_updater(const UpdateEnvironment& env,
                                                                   std::string_view channel);

// The update endpoint for the channel, or the text that refuses the configuration. The
// application updater's own checks (https only) come after this.
struct UpdateEndpoint {
    std::string url;
    std::string os;
    std::string arch;
    bool switching = false; // the channel differs from the build's
};
std::expected<UpdateEndpoint, std::string> launcher_update_endpoint(const desktop::NativeContext& native,
                                                                    std::string_view channel);

// The application updater for exactly this endpoint: 30-second requests, the launcher's own
// key, the given before-exit step, packages for the package manager under the cache directory,
// and after a channel switch any offered release.
std::expected<platform::AppUpdater, std::string> build_application_updater(const desktop::NativeContext& native,
                                                                          const UpdateEndpoint& endpoint,
                                                                          std::function<void()> before_exit);

// Completes with nothing once the request is out of date (a cancel or another channel), with
// a text when the setting cannot be read; otherwise checks every 250 ms, first at once. A
// stopped token ends it with nothing.
platform::Task<std::expected<void, std::string>> update_watcher(const UpdateRequest& request, std::stop_token stop);

// The version rule after a channel switch: whatever the service offers is taken.
bool accept_any_release(std::string_view running_version, std::string_view offered_version);

} // namespace update

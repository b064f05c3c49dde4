/*
 * Finds, downloads, verifies and installs launcher updates, behind three commands that prepare,
 * cancel and install. Preparing asks the update service for an offer, validates its release
 * descriptor, downloads and checks the file, and leaves the verified package in a shared slot. A
 * generation counter and the channel setting decide whether a request is still wanted, and a
 * watcher polls both during the check and the download. The slot is guarded by a lock that
 * preparing holds from start to end, so a cancel must advance the counter before it waits for that
 * lock. Installing is kept to one run at a time by a gate and works on a thread of its own.
 */
#include "update/binary_update.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "desktop/lifecycle_callbacks.h"
#include "desktop/native_context.h"
#include "platform/runtime.h"
#include "platform/url.h"
#include "update/installation_job.h"
#include "update/release_descriptor.h"
#include "update/update_download.h"

namespace update {

namespace {

using namespace std::chrono_literals;

// A cancel or a channel change can go unnoticed by update_watcher for about this long.
constexpr std::chrono::milliseconds watch_interval = 250ms;

constexpr const char* sequence_exhausted = "Исчерпан счётчик установки обновлений";
constexpr const char* job_vanished = "Задача установки обновления завершилась неожиданно";
constexpr const char* bad_service_url = "Некорректный адрес сервиса обновлений";

// Out of date: a cancel moved the generation on, or the setting names another channel.
// Nothing when the request is still current.
std::optional<PrepareOutcome> current_request_test(const UpdateRequest& request) {
    // The counter comes first, so a cancelled request is settled without reading the settings
    // file.
    if (request.generation_counter->load() != request.generation) return PrepareCancelled{};
    auto channel = read_update_channel_setting(request.settings_path);
    // A setting that cannot be read is a failure, not a cancel, so the user gets to see the error.
    if (!channel) return PrepareFailed{std::move(channel.error())};
    if (*channel != request.channel) return PrepareCancelled{};
    return std::nullopt;
}

// The watcher ends without an error when the request is out of date, so its success means
// cancelled here.
PrepareOutcome from_watcher(std::expected<void, std::string> watched) {
    if (!watched) return PrepareFailed{std::move(watched.error())};
    return PrepareCancelled{};
}

// The updater's check blocks on its request, so it runs on the blocking pool; a stopped token
// abandons the request at once.
platform::Task<std::expected<std::optional<platform::UpdateOffer>, std::string>> run_update_check(
    const LauncherUpdater& updater, std::stop_token stop) {
    // The lambda borrows the updater and the token, so this coroutine has to stay until the job is
    // done.
    auto checking = platform::spawn_blocking([&] { return updater.check(stop); });
    auto checked = co_await checking;
    // There are two layers: this error means the job itself failed to finish. The inner result is
    // passed on as it is: an error, no offer, or an offer.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*checked);
}

// The download and the signature check, raced against the watcher by the caller.
platform::Task<std::expected<DownloadedUpdate, std::string>> download_and_check_signature(
    const UpdateEnvironment& env, const platform::UpdateOffer& offer, std::uint64_t signed_size,
    const std::filesystem::path& cache_dir, const UpdateRequest& request, std::stop_token stop) {
    // The file and the client are made first, so a failure of either ends the step before any
    // transfer.
    auto download = create_update_temp_file(cache_dir);
    if (!download) co_return std::unexpected(std::move(download.error()));
    auto client = build_download_client(offer);
    if (!client) co_return std::unexpected(std::move(client.error()));
    const DownloadContext context{request, env.emit_progress};
    // The transfer ends at once when the token is stopped, so it is awaited to its end.
    auto transfer = platform::spawn_blocking([&] {
        // The expected size comes from the validated descriptor, not from the offer.
        return download_update_file(*client, offer.download_url, download->file, signed_size, context, stop);
    });
    auto transferred = co_await transfer;
    if (!transferred) co_return std::unexpected(std::move(transferred.error()));
    if (!*transferred) co_return std::unexpected(std::move(transferred->error()));
    // A stop can arrive just as the transfer succeeds; this spares the signature check on a file
    // nobody wants.
    if (stop.stop_requested()) co_return std::unexpected(std::string("download cancelled"));
    // The check reads the whole file and cannot be stopped: a cancel leaves it to finish alone.
    auto checking = verify_signature_blocking(std::move(*download), env.native.manifest_public_key, offer.signature);
    auto joined = co_await checking.until(stop);
    if (!joined) co_return std::unexpected(std::string("download cancelled"));
    if (!*joined) co_return std::unexpected(fmt::format("Не удалось проверить обновление: {}", joined->error()));
    // Unwraps both layers: the wait that was not cut short and the check that succeeded.
    co_return std::move(**joined);
}

// Goes from offer to verified package and gives every ending as one of four outcomes. The check
// and the download are raced against the watcher; the steps outside the races are followed by a
// direct test of the request.
platform::Task<PrepareOutcome> prepare_outcome(const UpdateEnvironment& env, const UpdateRequest& request) {
    auto updater = build_launcher_updater(env, request.channel);
    if (!updater) co_return PrepareFailed{std::move(updater.error())};

    // The index tells who finished first: 0 is the update check, 1 is the watcher, whose end
    // overrules the check.
    auto checked = co_await platform::race(
        [&](std::stop_token stop) { return run_update_check(*updater, std::move(stop)); },
        [&](std::stop_token stop) { return update_watcher(request, std::move(stop)); });
    if (checked.index() == 1) co_return from_watcher(std::move(std::get<1>(checked)));
    auto found = std::move(std::get<0>(checked));
    if (!found) co_return PrepareFailed{std::move(found.error())};
    if (!*found) co_return PrepareUpToDate{};
    platform::UpdateOffer offer = std::move(**found);

    // Nothing from the descriptor, neither its size nor its release id, is used until it has
    // passed validation.
    auto release = validate_release_descriptor(offer, request.channel, updater->os, updater->arch,
                                               env.native.manifest_public_key);
    if (!release) co_return PrepareFailed{std::move(release.error())};
    // Compares releases, not versions: when switching channels any version is accepted, so this is
    // what recognises an offer of the very release that is running.
    if (release->release_id == env.native.release_id) co_return PrepareUpToDate{};
    // No watcher runs between the two races, so the request is tested again before a download
    // begins.
    if (auto outdated = current_request_test(request)) co_return std::move(*outdated);
    // A missing cache directory matters only now, so being up to date can still be reported
    // without one.
    if (!env.native.cache_dir) co_return PrepareFailed{env.native.cache_dir.error()};
    const std::filesystem::path cache_dir = *env.native.cache_dir;

    auto downloaded = co_await platform::race(
        [&](std::stop_token stop) {
            return download_and_check_signature(env, offer, release->size, cache_dir, request, stop);
        },
        [&](std::stop_token stop) { return update_watcher(request, std::move(stop)); });
    if (downloaded.index() == 1) co_return from_watcher(std::move(std::get<1>(downloaded)));
    auto download = std::move(std::get<0>(downloaded));
    if (!download) co_return PrepareFailed{std::move(download.error())};

    // Offer, file and descriptor are moved into the job and must not be used afterwards. The
    // generation goes along because check_and_prepare_update later compares it with that of a new
    // request.
    auto verifying = verify_package_blocking(std::move(offer), std::move(*download), std::move(*release),
                                             env.native.manifest_public_key, request.generation);
    auto verified = co_await verifying;
    if (!verified) co_return PrepareFailed{std::move(verified.error())};
    if (!*verified) co_return PrepareFailed{std::move(verified->error())};
    ValidatedPendingPackage package = std::move(**verified);

    // Verification is not raced against the watcher, so a cancel during it is caught here.
    if (auto outdated = current_request_test(request)) co_return std::move(*outdated); // drops the package
    co_return PreparePrepared{std::move(package)};
}

constexpr std::chrono::milliseconds check_timeout = 30s;

} // namespace

// Both the running version and the address must parse before anything is built. The callback is
// handed to the updater to be run before the application exits.
std::expected<platform::AppUpdater, std::string> build_application_updater(const desktop::NativeContext& native,
                                                                          const UpdateEndpoint& endpoint,
                                                                          std::function<void()> before_exit) {
    auto running = platform::parse_semver(native.app_version);
    if (!running) return std::unexpected(std::move(running.error()));
    auto url = platform::Url::parse(endpoint.url);
    if (!url) return std::unexpected(std::move(url.error()));
    platform::AppUpdaterBuilder builder(std::move(*running));
    builder.endpoints({std::move(*url)})
        .timeout(check_timeout)
        .pubkey(native.manifest_public_key)
        .on_before_exit(std::move(before_exit));
    // Target and package directory are passed on only when known; otherwise the builder is left as
    // it is.
    if (native.update_target) builder.target(*native.update_target);
    if (native.cache_dir) builder.package_directory(*native.cache_dir);
    // The other channel's release may carry a lower version: going from a beta 2.1.0 to a stable
    // 2.0.3 would be turned down by a plain comparison.
    if (endpoint.switching) {
        builder.version_comparator([](const platform::SemVer&, const platform::RemoteRelease& offered) {
            return accept_any_release({}, offered.version_text);
        });
    }
    return builder.build();
}

// The callbacks hold their own copies of the app, so they stay usable after this call returns. A
// progress event that cannot be sent is ignored, since it must not stop the update.
UpdateEnvironment update_environment(const shell::App& app) {
    return UpdateEnvironment{
        desktop::native_context_state(app),
        [app](const nlohmann::json& payload) { (void)app.emit("launcher-update-progress", payload); },
        [app] { desktop::begin_update_exit(app); },
    };
}

// A state that was never registered gives an error naming the command. The returned copy reaches
// the counter, the slot and the gate through pointers, so it works on the same ones.
std::expected<UpdateState, std::string> read_update_state_arg(const shell::App& app, std::string_view command) {
    auto state = app.try_state<UpdateState>();
    if (!state)
        return std::unexpected(fmt::format(
            "state not managed for parameter \"state\" of command {}: register it with App::manage first", command));
    return *state;
}

// Serves both a package just prepared and one found in the slot, so the page gets the same answer
// either way.
PrepareReply prepared_update_reply(const ValidatedPendingPackage& package) {
    return PrepareReply{
        {"available", true},
        {"channel", package.release.channel},
        {"downloaded", true},
        {"releaseId", package.release.release_id},
        {"version", package.update.version},
    };
}

CommandTask prepare_launcher_update(shell::App app, UpdateState state) {
    return prepare_launcher_update(update_environment(app), std::move(state));
}

// The environment and the state are taken by value so that they live in the coroutine's frame; the
// tasks it awaits only refer to them.
CommandTask prepare_launcher_update(UpdateEnvironment env, UpdateState state) {
    // Such an installation is updated by its package manager, so the answer comes without taking
    // the lock or contacting the service.
    if (env.native.platform_tag == 2 && env.native.package_manager_override == "pacman")
        co_return nlohmann::json{{"available", false}, {"managedBy", env.native.package_manager_override}};
    // The request is made before waiting for the lock, so a cancel that arrives during the wait
    // counts against it.
    auto request = current_update_channel(env.native.data_dir, state.generation);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Held through the whole check and download. A second call waits here and can then find the
    // package ready in the slot.
    auto guard = co_await state.pending->mutex.lock_async();
    auto reply = co_await check_and_prepare_update(env, state.pending->package, *request);
    co_return reply;
}

// The counter must move before the lock is requested: a running preparation holds that lock and
// lets go early only because its watcher sees the new generation. The other way round, the cancel
// would sit through the entire download.
CommandTask cancel_launcher_update(shell::App app, UpdateState state) {
    (void)app;
    state.generation->fetch_add(1);
    std::optional<ValidatedPendingPackage> discarded; // its files go after the lock
    {
        auto guard = co_await state.pending->mutex.lock_async();
        // The slot is left empty, and the package is destroyed at the end of the coroutine with
        // the lock already released.
        discarded.swap(state.pending->package);
    }
    co_return nlohmann::json(nullptr);
}

CommandTask install_launcher_update(shell::App app, UpdateState state) {
    return install_launcher_update(app, std::move(state), application_installer(app));
}

CommandTask install_launcher_update(shell::App app, UpdateState state, Installer installer) {
    // A call made while an installation is running answers false at once instead of waiting.
    auto permit = state.install_gate->try_acquire();
    if (!permit) co_return nlohmann::json(false);
    // Tested before the increment, so a counter one below the limit still hands out the limit
    // itself and the next call fails. The permit keeps other calls away from the counter.
    if (*state.install_sequence >= max_install_sequence) co_return std::unexpected(std::string(sequence_exhausted));
    const std::uint64_t sequence = ++*state.install_sequence;

    // The first half sends and goes to the thread; the second receives and stays here.
    auto channel = platform::make_oneshot<InstallResult>();
    auto answer = std::move(channel.second);
    // A thread of its own: the job holds the pending lock over the claim and the installer and
    // then sends the release until the service takes it; the gate lets one run at a time.
    auto started = platform::spawn_thread(
        "vl-install", [app, state, permit = std::move(*permit), sequence, result = std::move(channel.first),
                       installer = std::move(installer)]() mutable {
            // Everything the job needs is moved into it, the permit included, so the gate stays
            // closed for as long as the job keeps that permit, even past the answer.
            run_installation_job(std::move(app), std::move(state), std::move(permit), sequence, std::move(result),
                                 std::move(installer));
        });
    // Without a thread the job's end of the channel and the permit went with it: answered below.
    if (!started) std::fprintf(stderr, "Cannot start the update installation: %s\n", started.error().c_str());
    auto result = co_await answer;
    // The channel closed without an answer, either because the thread did not start or because the
    // job ended without sending.
    if (!result) co_return std::unexpected(std::string(job_vanished));
    if (!*result) co_return std::unexpected(std::move(result->error()));
    co_return nlohmann::json(**result);
}

// The caller must hold the pending lock, since the slot is read and written across suspensions.
platform::Task<std::expected<PrepareReply, std::string>> check_and_prepare_update(
    const UpdateEnvironment& env, std::optional<ValidatedPendingPackage>& slot, const UpdateRequest& request) {
    // A package is reused only for the same channel and generation: one prepared at generation 4
    // no longer fits once a cancel has made it 5.
    if (slot && slot->release.channel == request.channel && slot->generation == request.generation)
        co_return prepared_update_reply(*slot);
    // The old package goes before the new check, so after a failure or a cancel the slot is empty
    // rather than out of date.
    slot.reset();

    PrepareOutcome outcome = co_await prepare_outcome(env, request);
    co_return std::visit(
        [&](auto& o) -> std::expected<PrepareReply, std::string> {
            using O = std::decay_t<decltype(o)>;
            // Only this outcome becomes an error; being up to date and being cancelled are
            // ordinary replies with "available" set to false.
            if constexpr (std::is_same_v<O, PrepareFailed>) {
                return std::unexpected(std::move(o.text));
            } else if constexpr (std::is_same_v<O, PrepareUpToDate>) {
                return PrepareReply{{"available", false}, {"channel", request.channel}};
            } else if constexpr (std::is_same_v<O, PrepareCancelled>) {
                return PrepareReply{{"available", false}, {"cancelled", true}};
            } else {
                // The reply is read from the package before the package is moved into the slot.
                PrepareReply reply = prepared_update_reply(o.package);
                slot.emplace(std::move(o.package));
                return reply;
            }
        },
        outcome);
}

// Derives the platform and the full request address for a channel, refusing whatever it cannot use
// before any request is made.
std::expected<UpdateEndpoint, std::string> launcher_update_endpoint(const desktop::NativeContext& native,
                                                                    std::string_view channel) {
    UpdateEndpoint endpoint;
    // Measured against the channel of the running binary, not against the previous setting.
    endpoint.switching = channel != native.binary_channel;
    if (!native.update_target) return std::unexpected(std::string("Платформа не поддерживает обновление лаунчера"));
    const std::string& target = *native.update_target;
    // Split at the first dash: "linux-x86_64" gives "linux" and "x86_64", and a further dash would
    // stay in the architecture.
    const auto dash = target.find('-');
    if (dash == std::string::npos) return std::unexpected(std::string("Некорректная платформа обновления"));
    endpoint.os = target.substr(0, dash);
    endpoint.arch = target.substr(dash + 1);
    // The channel becomes part of the address path, so only these two names are let through.
    if (channel != "stable" && channel != "beta")
        return std::unexpected(std::string("Неизвестный канал обновлений лаунчера"));

    auto url = platform::Url::parse(native.updates_url);
    if (!url) return std::unexpected(std::move(url.error()));
    const std::string scheme = url->scheme();
    if ((scheme != "https" && scheme != "http") || url->host().empty() || url->has_username() ||
        url->has_password())
        return std::unexpected(std::string(bad_service_url));
    // A query or fragment in the configured address is dropped, so the request carries only what
    // is added below.
    url->clear_query();
    url->clear_fragment();
    url->replace_empty_last_segment({"v1", "updater", channel, endpoint.os, endpoint.arch, native.app_version});
    // Tells the service that this is a change of channel and which release is running now.
    if (endpoint.switching) {
        url->append_query_pair("intent", "switch");
        url->append_query_pair("releaseId", native.release_id);
    }
    endpoint.url = url->serialize();
    return endpoint;
}

// The updater is moved into the check's closure, so the result does not depend on the environment
// passed in. The platform strings are moved out last, after the endpoint has been used to build
// it.
std::expected<LauncherUpdater, std::string> build_launcher_updater(const UpdateEnvironment& env,
                                                                   std::string_view channel) {
    auto endpoint = launcher_update_endpoint(env.native, channel);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto updater = build_application_updater(env.native, *endpoint, env.before_exit);
    if (!updater) return std::unexpected(std::move(updater.error()));
    UpdateCheck check = [updater = std::move(*updater)](std::stop_token stop) { return updater.check(std::move(stop)); };
    return LauncherUpdater{std::move(check), std::move(endpoint->os), std::move(endpoint->arch)};
}

// Does not return while the request is current and the token is not stopped. It looks before its
// first sleep, so a request already out of date ends at once, and only an unreadable setting gives
// an error.
platform::Task<std::expected<void, std::string>> update_watcher(const UpdateRequest& request, std::stop_token stop) {
    for (;;) {
        if (request.generation_counter->load() != request.generation) co_return std::expected<void, std::string>();
        auto channel = read_update_channel_setting(request.settings_path);
        if (!channel) co_return std::unexpected(std::move(channel.error()));
        if (*channel != request.channel) co_return std::expected<void, std::string>();
        // False means that the token cut the sleep short; the watcher then ends just as it does
        // for an outdated request.
        const bool slept = co_await platform::sleep_async(watch_interval, stop);
        if (!slept) co_return std::expected<void, std::string>();
    }
}

// The version rule for channel switches, where the user's choice of channel outweighs the order of
// versions.
bool accept_any_release(std::string_view running_version, std::string_view offered_version) {
    (void)running_version;
    (void)offered_version;
    return true;
}

} // namespace update

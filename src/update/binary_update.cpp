#include "update/binary_update.h"

#include <chrono>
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

constexpr std::chrono::milliseconds watch_interval = 250ms;
constexpr std::chrono::milliseconds future_poll = 10ms;

constexpr const char* sequence_exhausted = "Исчерпан счётчик установки обновлений";
constexpr const char* job_vanished = "Задача установки обновления завершилась неожиданно";
constexpr const char* bad_service_url = "Некорректный адрес сервиса обновлений";

// Waits for a blocking-pool task unless the token is stopped first; the task then keeps
// running and its result is dropped with the future's shared state.
template <class R>
std::optional<std::expected<R, std::string>> await_unless_stopped(std::future<R>& future, std::stop_token stop) {
    while (future.wait_for(future_poll) != std::future_status::ready) {
        if (stop.stop_requested()) return std::nullopt;
    }
    return platform::join_task(future);
}

// Out of date: a cancel moved the generation on, or the setting names another channel.
// Nothing when the request is still current.
std::optional<PrepareOutcome> current_request_test(const UpdateRequest& request) {
    if (request.generation_counter->load() != request.generation) return PrepareCancelled{};
    auto channel = read_update_channel_setting(request.settings_path);
    if (!channel) return PrepareFailed{std::move(channel.error())};
    if (*channel != request.channel) return PrepareCancelled{};
    return std::nullopt;
}

PrepareOutcome from_watcher(std::expected<void, std::string> watched) {
    if (!watched) return PrepareFailed{std::move(watched.error())};
    return PrepareCancelled{};
}

// The download and the signature check, raced against the watcher by the caller.
std::expected<DownloadedUpdate, std::string> download_and_check_signature(const UpdateEnvironment& env,
                                                                          const platform::UpdateOffer& offer,
                                                                          std::uint64_t signed_size,
                                                                          const std::filesystem::path& cache_dir,
                                                                          const UpdateRequest& request,
                                                                          std::stop_token stop) {
    auto download = create_update_temp_file(cache_dir);
    if (!download) return std::unexpected(std::move(download.error()));
    auto client = build_download_client(offer);
    if (!client) return std::unexpected(std::move(client.error()));
    const DownloadContext context{request, env.emit_progress};
    if (auto done = download_update_file(*client, offer.download_url, download->file, signed_size, context, stop);
        !done)
        return std::unexpected(std::move(done.error()));
    if (stop.stop_requested()) return std::unexpected(std::string("download cancelled"));
    auto checked = verify_signature_blocking(std::move(*download), env.native.manifest_public_key, offer.signature);
    auto joined = await_unless_stopped(checked, stop);
    if (!joined) return std::unexpected(std::string("download cancelled"));
    if (!*joined) return std::unexpected(fmt::format("Не удалось проверить обновление: {}", joined->error()));
    return std::move(**joined);
}

PrepareOutcome prepare_outcome(const UpdateEnvironment& env, const UpdateRequest& request) {
    auto updater = build_launcher_updater(env, request.channel);
    if (!updater) return PrepareFailed{std::move(updater.error())};

    auto checked = platform::race([&](std::stop_token stop) { return updater->check(std::move(stop)); },
                                  [&](std::stop_token stop) { return update_watcher(request, std::move(stop)); });
    if (checked.index() == 1) return from_watcher(std::move(std::get<1>(checked)));
    auto found = std::move(std::get<0>(checked));
    if (!found) return PrepareFailed{std::move(found.error())};
    if (!*found) return PrepareUpToDate{};
    platform::UpdateOffer offer = std::move(**found);

    auto release = validate_release_descriptor(offer, request.channel, updater->os, updater->arch,
                                               env.native.manifest_public_key);
    if (!release) return PrepareFailed{std::move(release.error())};
    if (release->release_id == env.native.release_id) return PrepareUpToDate{};
    if (auto outdated = current_request_test(request)) return std::move(*outdated);
    if (!env.native.cache_dir) return PrepareFailed{env.native.cache_dir.error()};
    const std::filesystem::path cache_dir = *env.native.cache_dir;

    auto downloaded = platform::race(
        [&](std::stop_token stop) {
            return download_and_check_signature(env, offer, release->size, cache_dir, request, stop);
        },
        [&](std::stop_token stop) { return update_watcher(request, std::move(stop)); });
    if (downloaded.index() == 1) return from_watcher(std::move(std::get<1>(downloaded)));
    auto download = std::move(std::get<0>(downloaded));
    if (!download) return PrepareFailed{std::move(download.error())};

    auto verifying = verify_package_blocking(std::move(offer), std::move(*download), std::move(*release),
                                             env.native.manifest_public_key, request.generation);
    auto verified = platform::join_task(verifying);
    if (!verified) return PrepareFailed{std::move(verified.error())};
    if (!*verified) return PrepareFailed{std::move(verified->error())};
    ValidatedPendingPackage package = std::move(**verified);

    if (auto outdated = current_request_test(request)) return std::move(*outdated); // drops the package
    return PreparePrepared{std::move(package)};
}

constexpr std::chrono::milliseconds check_timeout = 30s;

} // namespace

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
    if (native.update_target) builder.target(*native.update_target);
    if (native.cache_dir) builder.package_directory(*native.cache_dir);
    if (endpoint.switching) {
        builder.version_comparator([](const platform::SemVer&, const platform::RemoteRelease& offered) {
            return accept_any_release({}, offered.version_text);
        });
    }
    return builder.build();
}

UpdateEnvironment update_environment(const shell::App& app) {
    return UpdateEnvironment{
        desktop::native_context_state(app),
        [app](const nlohmann::json& payload) { (void)app.emit("launcher-update-progress", payload); },
        [app] { desktop::begin_update_exit(app); },
    };
}

std::expected<UpdateState, std::string> read_update_state_arg(const shell::App& app, std::string_view command) {
    auto state = app.try_state<UpdateState>();
    if (!state)
        return std::unexpected(fmt::format(
            "state not managed for parameter \"state\" of command {}: register it with App::manage first", command));
    return *state;
}

PrepareReply prepared_update_reply(const ValidatedPendingPackage& package) {
    return PrepareReply{
        {"available", true},
        {"channel", package.release.channel},
        {"downloaded", true},
        {"releaseId", package.release.release_id},
        {"version", package.update.version},
    };
}

std::expected<nlohmann::json, std::string> prepare_launcher_update(const shell::App& app, const UpdateState& state) {
    return prepare_launcher_update(update_environment(app), state);
}

std::expected<nlohmann::json, std::string> prepare_launcher_update(const UpdateEnvironment& env,
                                                                   const UpdateState& state) {
    if (env.native.platform_tag == 2 && env.native.package_manager_override == "pacman")
        return nlohmann::json{{"available", false}, {"managedBy", env.native.package_manager_override}};
    auto request = current_update_channel(env.native.data_dir, state.generation);
    if (!request) return std::unexpected(std::move(request.error()));
    auto guard = state.pending->mutex.lock();
    return check_and_prepare_update(env, state.pending->package, *request);
}

std::expected<nlohmann::json, std::string> cancel_launcher_update(const shell::App& app, const UpdateState& state) {
    (void)app;
    state.generation->fetch_add(1);
    std::optional<ValidatedPendingPackage> discarded;
    {
        auto guard = state.pending->mutex.lock();
        discarded.swap(state.pending->package);
    }
    return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> install_launcher_update(const shell::App& app, const UpdateState& state) {
    return install_launcher_update(app, state, application_installer(app));
}

std::expected<nlohmann::json, std::string> install_launcher_update(const shell::App& app, const UpdateState& state,
                                                                   Installer installer) {
    auto permit = state.install_gate->try_acquire();
    if (!permit) return nlohmann::json(false);
    if (*state.install_sequence >= max_install_sequence) return std::unexpected(std::string(sequence_exhausted));
    const std::uint64_t sequence = ++*state.install_sequence;

    std::promise<InstallResult> promise;
    auto answer = promise.get_future();
    platform::spawn([app, state, permit = std::move(*permit), sequence, promise = std::move(promise),
                     installer = std::move(installer)]() mutable {
        run_installation_job(std::move(app), std::move(state), std::move(permit), sequence, std::move(promise),
                             std::move(installer));
    });
    InstallResult result;
    try {
        result = answer.get();
    } catch (const std::exception&) {
        return std::unexpected(std::string(job_vanished));
    }
    if (!result) return std::unexpected(std::move(result.error()));
    return nlohmann::json(*result);
}

std::expected<PrepareReply, std::string> check_and_prepare_update(const UpdateEnvironment& env,
                                                                  std::optional<ValidatedPendingPackage>& slot,
                                                                  const UpdateRequest& request) {
    if (slot && slot->release.channel == request.channel && slot->generation == request.generation)
        return prepared_update_reply(*slot);
    slot.reset();

    PrepareOutcome outcome = prepare_outcome(env, request);
    return std::visit(
        [&](auto& o) -> std::expected<PrepareReply, std::string> {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, PrepareFailed>) {
                return std::unexpected(std::move(o.text));
            } else if constexpr (std::is_same_v<O, PrepareUpToDate>) {
                return PrepareReply{{"available", false}, {"channel", request.channel}};
            } else if constexpr (std::is_same_v<O, PrepareCancelled>) {
                return PrepareReply{{"available", false}, {"cancelled", true}};
            } else {
                PrepareReply reply = prepared_update_reply(o.package);
                slot.emplace(std::move(o.package));
                return reply;
            }
        },
        outcome);
}

std::expected<UpdateEndpoint, std::string> launcher_update_endpoint(const desktop::NativeContext& native,
                                                                    std::string_view channel) {
    UpdateEndpoint endpoint;
    endpoint.switching = channel != native.binary_channel;
    if (!native.update_target) return std::unexpected(std::string("Платформа не поддерживает обновление лаунчера"));
    const std::string& target = *native.update_target;
    const auto dash = target.find('-');
    if (dash == std::string::npos) return std::unexpected(std::string("Некорректная платформа обновления"));
    endpoint.os = target.substr(0, dash);
    endpoint.arch = target.substr(dash + 1);
    if (channel != "stable" && channel != "beta")
        return std::unexpected(std::string("Неизвестный канал обновлений лаунчера"));

    auto url = platform::Url::parse(native.updates_url);
    if (!url) return std::unexpected(std::move(url.error()));
    const std::string scheme = url->scheme();
    if ((scheme != "https" && scheme != "http") || url->host().empty() || url->has_username() ||
        url->has_password())
        return std::unexpected(std::string(bad_service_url));
    url->clear_query();
    url->clear_fragment();
    url->replace_empty_last_segment({"v1", "updater", channel, endpoint.os, endpoint.arch, native.app_version});
    if (endpoint.switching) {
        url->append_query_pair("intent", "switch");
        url->append_query_pair("releaseId", native.release_id);
    }
    endpoint.url = url->serialize();
    return endpoint;
}

std::expected<LauncherUpdater, std::string> build_launcher_updater(const UpdateEnvironment& env,
                                                                   std::string_view channel) {
    auto endpoint = launcher_update_endpoint(env.native, channel);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto updater = build_application_updater(env.native, *endpoint, env.before_exit);
    if (!updater) return std::unexpected(std::move(updater.error()));
    UpdateCheck check = [updater = std::move(*updater)](std::stop_token stop) { return updater.check(std::move(stop)); };
    return LauncherUpdater{std::move(check), std::move(endpoint->os), std::move(endpoint->arch)};
}

std::expected<void, std::string> update_watcher(const UpdateRequest& request, std::stop_token stop) {
    for (;;) {
        if (request.generation_counter->load() != request.generation) return {};
        auto channel = read_update_channel_setting(request.settings_path);
        if (!channel) return std::unexpected(std::move(channel.error()));
        if (*channel != request.channel) return {};
        if (!platform::sleep_for(watch_interval, stop)) return {};
    }
}

bool accept_any_release(std::string_view running_version, std::string_view offered_version) {
    (void)running_version;
    (void)offered_version;
    return true;
}

} // namespace update

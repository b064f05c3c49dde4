/*
 * Carries one installation through to its end: claim at the local service, last checks of the kept
 * installer, install, then restart or release. The job's thread holds the pending lock while it
 * moves the package out of the shared slot and joins a second blocking job, which checks
 * signature, size, digest and channel and hands the same mapped bytes to the installer. The
 * package comes back inside the attempt, so a failed install can refill the slot. The lifecycle
 * guard outlives the lock; it is given up before the claim is released, and the result goes out
 * last.
 */
#include "update/installation_job.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/lifecycle_callbacks.h"
#include "desktop/local_service.h"
#include "desktop/native_context.h"
#include "desktop/native_rpc.h"
#include "platform/digest.h"
#include "platform/minisign.h"
#include "update/binary_update.h"
#include "update/update_error.h"

namespace update {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds release_interval = 250ms;

// Shared by the size and the digest mismatch.
constexpr const char* installer_changed = "Установщик изменился после проверки подписанного описания";
constexpr const char* channel_changed = "Канал обновлений изменился или установка отменена";

// The doubled braces make an object, not an array: sequence 7 becomes {"sequence":7}.
nlohmann::json sequence_request(std::uint64_t sequence) { return nlohmann::json{{"sequence", sequence}}; }

// Steps 2 to 12 of the job, with the pending lock held by the caller. The guard is set once
// the lifecycle entered UpdateInstalling.
InstallResult install_with_lock(const shell::App& app, const UpdateState& state, std::uint64_t sequence,
                                const Installer& installer, std::optional<desktop::InstallGuard>& guard) {
    // A reference into the shared state, so every reset or emplace below is seen by the other
    // commands once the lock is free.
    auto& slot = state.pending->package;
    if (!slot) return false;

    const auto& native = desktop::native_context_state(app);
    // Both validity checks compare the package with this one request, and its settings path is
    // read again just before the install.
    auto request = current_update_channel(native.data_dir, state.generation);
    if (!request) return std::unexpected(std::move(request.error()));

    // Two levels: an error means the question could not be answered and keeps the package, while a
    // plain false drops it.
    auto valid = pending_release_still_valid(*slot, *request);
    if (!valid) return std::unexpected(std::move(valid.error()));
    if (!*valid) {
        slot.reset();
        return false;
    }

    // From here on every return leaves the guard with the caller, which then also sends the
    // release. That covers a failed claim, where a lost reply leaves open whether the service
    // recorded it.
    guard = desktop::begin_update_install(state.lifecycle);
    if (!guard) return false;

    auto claim = desktop::call_local_service(app, desktop::claim_endpoint, sequence_request(sequence));
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto lease = desktop::check_claim_reply(*claim, sequence);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!*lease) return false; // refused; the lease itself is never kept

    // A cancel or a change of the setting during the claim shows here.
    valid = pending_release_still_valid(*slot, *request);
    if (!valid) return std::unexpected(std::move(valid.error()));
    if (!*valid) {
        slot.reset();
        return false;
    }

    // Moving out of an optional leaves it engaged with a moved-from package, hence the reset.
    ValidatedPendingPackage package = std::move(*slot);
    slot.reset();
    // The counter itself is passed, not its present value, so a change during the hashing is still
    // noticed.
    auto running = recheck_installer_blocking(std::move(package), request->settings_path, state.generation, installer);
    auto attempt = running.join();
    // The package went into the job, so a failed join leaves the slot empty.
    if (!attempt) return std::unexpected(fmt::format("Не удалось завершить установку обновления: {}", attempt.error()));

    if (attempt->result) return true; // the package is dropped with the attempt
    // A check that fails before the installer runs leaves the slot empty, and the next try needs a
    // new preparation.
    if (attempt->installer_started) {
        auto still = pending_release_still_valid(attempt->package, *request);
        // A retry may use the same file without a new download.
        if (still && *still) slot.emplace(std::move(attempt->package));
    }
    return std::unexpected(std::move(attempt->result.error()));
}

// Has no limit on attempts: a failed call, a reply for another sequence, or a `released` that is
// missing, not boolean or false leads to another round. The command's answer waits for this.
void release_until_acknowledged(const shell::App& app, std::uint64_t sequence) {
    for (;;) {
        auto reply = desktop::call_local_service(app, desktop::release_endpoint, sequence_request(sequence));
        if (reply && desktop::check_sequence_reply(*reply, sequence)) {
            auto released = reply->find("released");
            if (released != reply->end() && released->is_boolean() && released->get<bool>()) return;
        }
        platform::sleep_for(release_interval, {});
    }
}

} // namespace

Installer application_installer(const shell::App& app) {
    // Captures the application by value, because the returned function is run later on another
    // thread.
    return [app](const platform::UpdateOffer& offer,
                 std::span<const std::uint8_t> bytes) -> std::expected<void, platform::Error> {
        // The way of installing follows how this copy is installed, not only what it was built as:
        // a deb build run from a folder of its own is portable.
        auto installation = desktop::running_installation_kind(app);
        // Stays empty when the lookup fails or names another kind, and the install is then
        // refused.
        std::optional<platform::InstallKind> kind;
        if (installation && *installation == desktop::InstallationKind::AppImage) {
            kind = platform::InstallKind::AppImage;
        } else if (installation && *installation == desktop::InstallationKind::SystemPackage) {
            kind = app.package_kind() == shell::PackageKind::Rpm ? platform::InstallKind::Rpm : platform::InstallKind::Deb;
        }
        if (!kind) return std::unexpected(platform::Error{"This installation cannot be updated in place", 0, nullptr});
        const auto& native = desktop::native_context_state(app);
        auto endpoint = launcher_update_endpoint(native, native.binary_channel);
        if (!endpoint) return std::unexpected(platform::Error{endpoint.error(), 0, nullptr});
        auto updater = build_application_updater(native, *endpoint, [app] { desktop::begin_update_exit(app); });
        if (!updater) return std::unexpected(platform::Error{updater.error(), 0, nullptr});
        return updater->install(offer, bytes, *kind);
    };
}

void run_installation_job(shell::App app, UpdateState state, platform::Semaphore::Permit permit,
                          std::uint64_t sequence, platform::OneshotSender<InstallResult> result, Installer installer) {
    // Optional so that the permit can be given back before the function ends; whoever receives the
    // result then finds it free.
    std::optional<platform::Semaphore::Permit> held(std::move(permit));
    // Declared outside the locked block so that the restart and the release loop run without the
    // pending lock.
    std::optional<desktop::InstallGuard> guard;
    InstallResult outcome;
    {
        auto lock = state.pending->mutex.lock();
        outcome = install_with_lock(app, state, sequence, installer, guard);
    }
    // Noted now because the guard is gone by the time the signal's exit is considered.
    const bool held_lifecycle = guard.has_value();
    if (guard) {
        // On a restart nothing below runs, neither the release nor the result.
        restart_after_install(app, *state.lifecycle, std::move(*guard), outcome);
        guard.reset();
        release_until_acknowledged(app, sequence);
    }
    held.reset();
    result.send(std::move(outcome));
    // A signal's exit that the installation held back is carried out now, the release sent.
    if (held_lifecycle) app.exit_for_signal();
}

platform::BlockingJob<InstallAttempt> recheck_installer_blocking(ValidatedPendingPackage package,
                                                                 std::filesystem::path settings_path,
                                                                 GenerationCounter generation, Installer installer) {
    return platform::spawn_blocking([package = std::move(package), settings_path = std::move(settings_path),
                                     generation = std::move(generation),
                                     installer = std::move(installer)]() mutable {
        return recheck_and_install_installer(std::move(package), settings_path, generation, installer);
    });
}

InstallAttempt recheck_and_install_installer(ValidatedPendingPackage package,
                                             const std::filesystem::path& settings_path,
                                             const GenerationCounter& generation, const Installer& installer) {
    // Moves the package into the attempt, so it may only be used to return at once.
    auto fail = [&](std::string text) {
        return InstallAttempt{std::move(package), std::unexpected(std::move(text)), false};
    };
    // Maps the open descriptor, not a path. `bytes` points into this map, which must live until
    // the installer returns.
    auto map = map_file_readonly(package.download.file.fd());
    if (!map) return fail(std::move(map.error()));
    const auto bytes = map->bytes();

    auto decoded = decode_signature_and_key(package.public_key, package.update.signature);
    if (!decoded) return fail(std::move(decoded.error()));
    if (auto same = platform::minisign::check_key_id(decoded->key, decoded->signature); !same)
        return fail(update_error_message(platform::Error{same.error(), 0, nullptr}));
    if (auto verified = platform::minisign::verify(decoded->key, decoded->signature, bytes, true); !verified)
        return fail(update_error_message(platform::Error{verified.error(), 0, nullptr}));

    // The cheap size comparison spares hashing a file of the wrong length.
    if (bytes.size() != package.release.size) return fail(installer_changed);
    platform::Sha256 sha;
    sha.update(bytes);
    if (platform::to_hex(sha.finish()) != package.release.sha256) return fail(installer_changed);

    // Comes last, after the slow checks, to leave little time for a change before the install. An
    // unreadable setting counts as a change, and a package of generation 4 is refused once the
    // counter reads 5.
    auto channel = read_update_channel_setting(settings_path);
    if (!channel || *channel != package.release.channel || generation->load() != package.generation)
        return fail(channel_changed);

    auto installed = installer(package.update, bytes);
    std::expected<void, std::string> outcome;
    if (!installed) outcome = std::unexpected(update_error_message(installed.error()));
    // The flag says that the installer was called, not that it succeeded.
    InstallAttempt attempt{std::move(package), std::move(outcome), true};
    return attempt;
}

void restart_after_install(const shell::App& app, desktop::LifecycleState& lifecycle, desktop::InstallGuard guard,
                           const InstallResult& outcome) {
    // Needs both a value and true; an outcome of false installed nothing.
    const bool installed = outcome && *outcome;
    if (installed && desktop::native_context_state(app).platform_tag != 0) {
        desktop::stop_lifecycle_now(lifecycle);
        app.restart();
    }
    desktop::drop_install_guard(std::move(guard)); // back to Active; a failure recorded meanwhile is handled now
}

} // namespace update

#pragma once
// The application updater: asks one update endpoint whether a newer release is offered and
// installs a release's installer bytes (AppImage replaced in place, deb or rpm through pkexec;
// every program involved is named by its absolute path).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/semver.h"
#include "platform/update_offer.h"
#include "platform/url.h"

namespace platform {

// The release an endpoint offers, as the version rule sees it.
struct RemoteRelease {
    SemVer version;
    std::string version_text;
    nlohmann::json raw_json;
};

// Whether the offered release counts as an update of the running version.
using VersionComparator = std::function<bool(const SemVer& running, const RemoteRelease& offered)>;

enum class InstallKind { AppImage, Deb, Rpm };

// A deb or rpm waits for the package manager in a folder of this prefix and 6 random characters.
// pkexec runs in a process group of its own, under a small process that keeps the folder held
// until pkexec ends, past the launcher's end if need be; the launcher never signals it.
inline constexpr std::string_view installer_folder_prefix = "velmorinth-installer-";
// A new AppImage is written in a folder of this prefix and 6 random characters beside the file it
// replaces, then renamed over it.
inline constexpr std::string_view appimage_staging_prefix = ".velmorinth-update-";

// Removes what killed or crashed runs left beside the AppImage at `appimage` while they wrote its
// replacement; a running launcher's folder stays.
void sweep_abandoned_appimage_updates(const std::filesystem::path& appimage) noexcept;

class AppUpdater {
public:
    // Sends one GET to the endpoint: nothing when no update is offered, else the offer.
    std::expected<std::optional<UpdateOffer>, std::string> check(std::stop_token stop = {}) const;

    // Verifies the bytes against the offer's signature with the updater's key, installs them,
    // then runs the before-exit hook: the caller restarts the application next.
    std::expected<void, Error> install(const UpdateOffer& offer, std::span<const std::uint8_t> bytes,
                                       InstallKind kind) const;

private:
    friend class AppUpdaterBuilder;
    AppUpdater() = default;
    std::vector<Url> endpoints_;
    std::chrono::milliseconds timeout_{30000};
    std::string public_key_;
    std::function<void()> before_exit_;
    std::optional<VersionComparator> comparator_;
    SemVer current_version_;
    std::string target_;
    std::optional<std::filesystem::path> appimage_path_;
    std::optional<std::filesystem::path> package_directory_;
};

class AppUpdaterBuilder {
public:
    // The running version; the default rule takes only greater versions.
    explicit AppUpdaterBuilder(SemVer current_version) { updater_.current_version_ = std::move(current_version); }

    AppUpdaterBuilder& endpoints(std::vector<Url> urls) {
        updater_.endpoints_ = std::move(urls);
        return *this;
    }
    AppUpdaterBuilder& timeout(std::chrono::milliseconds value) {
        updater_.timeout_ = value;
        return *this;
    }
    // Base64 of the minisign public key file.
    AppUpdaterBuilder& pubkey(std::string text) {
        updater_.public_key_ = std::move(text);
        return *this;
    }
    AppUpdaterBuilder& on_before_exit(std::function<void()> hook) {
        updater_.before_exit_ = std::move(hook);
        return *this;
    }
    AppUpdaterBuilder& version_comparator(VersionComparator comparator) {
        updater_.comparator_ = std::move(comparator);
        return *this;
    }
    // The entry of "platforms" this program reads ("linux-x86_64" unless set).
    AppUpdaterBuilder& target(std::string value) {
        updater_.target_ = std::move(value);
        return *this;
    }
    // The AppImage to replace; $APPIMAGE unless set.
    AppUpdaterBuilder& appimage_path(std::filesystem::path path) {
        updater_.appimage_path_ = std::move(path);
        return *this;
    }

    // Where a deb or rpm is written for the package manager, in a private directory made inside
    // and removed afterwards; a deb or rpm install needs it.
    AppUpdaterBuilder& package_directory(std::filesystem::path path) {
        updater_.package_directory_ = std::move(path);
        return *this;
    }

    // Refuses a missing endpoint and any endpoint that is not https.
    std::expected<AppUpdater, std::string> build() const;

private:
    AppUpdater updater_;
};

} // namespace platform

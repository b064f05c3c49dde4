#include "platform/app_updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/json_reader.h"
#include "platform/minisign.h"
#include "platform/temp_files.h"
#include "platform/utf8.h"

extern char** environ;

namespace platform {

namespace {

// The update document is a small JSON object; anything past this is not one.
constexpr std::size_t max_document_size = 4 * 1024 * 1024;

std::expected<std::string, std::string> base64_text(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    std::string decoded(bytes->begin(), bytes->end());
    if (auto utf8 = validate_utf8(decoded); !utf8) return std::unexpected(utf8.error());
    return decoded;
}

std::expected<void, Error> verify_installer(std::string_view public_key, std::string_view signature_text,
                                            std::span<const std::uint8_t> bytes) {
    auto fail = [](std::string text) { return std::unexpected(Error{std::move(text), 0, nullptr}); };
    auto key_text = base64_text(public_key);
    if (!key_text) return fail(key_text.error());
    auto key = minisign::decode_public_key(*key_text);
    if (!key) return fail(key.error());
    auto sig_text = base64_text(signature_text);
    if (!sig_text) return fail(sig_text.error());
    auto signature = minisign::decode_signature(*sig_text);
    if (!signature) return fail(signature.error());
    if (auto verified = minisign::verify(*key, *signature, bytes, true); !verified) return fail(verified.error());
    return {};
}

std::expected<void, Error> write_and_sync(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    if (auto written = write_all(fd, bytes, fmt::format("cannot write \"{}\"", path.string())); !written) return written;
    if (::fsync(fd) != 0) return std::unexpected(Error::from_errno(fmt::format("cannot sync \"{}\"", path.string()), errno));
    return {};
}

// The new file keeps the permission bits of the one it replaces, and its owner can run it.
std::expected<mode_t, Error> replacement_mode(const std::filesystem::path& target) {
    struct stat info{};
    if (::stat(target.c_str(), &info) == 0) return (info.st_mode & 0777) | S_IXUSR;
    if (errno == ENOENT) return 0755;
    return std::unexpected(Error::from_errno(fmt::format("cannot read \"{}\"", target.string()), errno));
}

// Beside the AppImage, so the rename that replaces it stays on one file system. The new file is
// written inside a held folder, so a run killed while writing it leaves something the next
// start can tell from a running launcher's work and remove.
std::expected<void, Error> replace_appimage(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    auto mode = replacement_mode(target);
    if (!mode) return std::unexpected(mode.error());
    auto staging = TempDir::create_in(target.parent_path(), appimage_staging_prefix);
    if (!staging) return std::unexpected(staging.error());
    auto file = TempFile::create_in(staging->path(), ".new");
    if (!file) return std::unexpected(file.error());
    if (auto written = write_and_sync(file->fd(), bytes, file->path()); !written) return written;
    if (::fchmod(file->fd(), *mode) != 0)
        return std::unexpected(Error::from_errno(fmt::format("cannot make \"{}\" executable", file->path().string()), errno));
    if (auto persisted = file->persist(target); !persisted) return persisted;
    OwnedFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get()); // the rename itself reaches the disk
    return {};
}

// The holder of an installer's folder, forked from a launcher that may have many threads: only
// async-signal-safe calls. It keeps its own copy of `held_fd` (so the folder stays held however
// the launcher ends), starts pkexec in a process group of its own, which a terminal's Ctrl+C
// meant for the launcher does not reach, waits for it and ends as it ended. It starts with every
// signal blocked and stays deaf to all but SIGKILL: a half-run package manager is worse than a
// finished one. No death signal: it outlives the launcher if need be.
[[noreturn]] void hold_while_installing(int held_fd, int report_fd, char* const* argv, char* const* envp,
                                        int max_fd) {
    auto fail = [](int fd, int err) {
        while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {}
        ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "vl-installer", 0, 0, 0);
    // Nothing of the launcher's but 0-2, the folder (3) and the report pipe (4, closed at exec).
    const int held = ::fcntl(held_fd, F_DUPFD_CLOEXEC, 5);
    const int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 5);
    if (held < 0 || report < 0) fail(report_fd, errno);
    if (::dup3(held, 3, O_CLOEXEC) < 0 || ::dup3(report, 4, O_CLOEXEC) < 0) fail(report, errno);
    if (::close_range(5, ~0U, 0) != 0)
        for (int fd = 5; fd < max_fd; ++fd) ::close(fd);

    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    const pid_t pkexec = ::fork();
    if (pkexec == 0) {
        prepare_clean_exec();
        ::execve(argv[0], argv, envp);
        fail(4, errno);
    }
    if (pkexec < 0) fail(4, errno);
    ::close(4);
    int status = 0;
    while (::waitpid(pkexec, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(127);
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // The same signal, without a core file of the launcher's memory.
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::sigaction(sig, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

// pkexec with an argument vector, never through a shell, under a holder of `held_fd`.
std::expected<void, Error> run_package_manager(std::vector<std::string> args, int held_fd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* const* envp = environ;
    rlimit files{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                           ? static_cast<int>(files.rlim_cur)
                           : 65536;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno(fmt::format("cannot start {}", args[0]), errno));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t holder = ::fork();
    if (holder == 0) hold_while_installing(held_fd, report[1], argv.data(), envp, max_fd);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    const OwnedFd report_end(report[0]);
    if (holder < 0) return std::unexpected(Error::from_errno(fmt::format("cannot start {}", args[0]), fork_error));
    ::setpgid(holder, holder); // also from here, so the group exists at once

    int exec_error = 0;
    ssize_t n;
    do {
        n = ::read(report_end.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(holder, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(Error::from_errno("cannot wait for the installer", errno));
    }
    if (n == static_cast<ssize_t>(sizeof exec_error))
        return std::unexpected(Error::from_errno(fmt::format("cannot start {}", args[0]), exec_error));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                              : fmt::format("signal {}", WTERMSIG(status));
    return std::unexpected(Error{fmt::format("{} {} failed with {}", args[1], args[2], how), 0, nullptr});
}

// The package goes to a private directory on disk, never to $TMPDIR, which may be memory.
std::expected<void, Error> install_package(const std::optional<std::filesystem::path>& parent,
                                           std::span<const std::uint8_t> bytes, const char* manager, const char* flag,
                                           const char* extension) {
    if (!parent) return std::unexpected(Error{"No directory is configured for the package", 0, nullptr});
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return std::unexpected(Error::from_errno(fmt::format("cannot create \"{}\"", parent->string()), ec.value()));
    auto dir = TempDir::create_in(*parent, installer_folder_prefix);
    if (!dir) return std::unexpected(dir.error());
    const auto path = dir->path() / (std::string("update") + extension);
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(Error::from_errno(fmt::format("cannot create \"{}\"", path.string()), errno));
    if (auto written = write_and_sync(fd.get(), bytes, path); !written) return written;
    fd = OwnedFd();
    // The folder stays held until the package manager is done with the package, should this
    // process end first; afterwards `dir` removes it as usual.
    auto loan = dir->lend();
    if (!loan) return std::unexpected(loan.error());
    return run_package_manager({"/usr/bin/pkexec", manager, flag, path.string()}, loan->fd());
}

} // namespace

void sweep_abandoned_appimage_updates(const std::filesystem::path& appimage) noexcept {
    sweep_abandoned_temp_dirs(appimage.parent_path(), appimage_staging_prefix);
}

std::expected<AppUpdater, std::string> AppUpdaterBuilder::build() const {
    if (updater_.endpoints_.empty()) return std::unexpected(std::string("No updater endpoint is configured"));
    for (const auto& endpoint : updater_.endpoints_) {
        if (endpoint.scheme() != "https")
            return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
    AppUpdater updater = updater_;
    if (updater.target_.empty()) updater.target_ = "linux-x86_64";
    return updater;
}

std::expected<std::optional<UpdateOffer>, std::string> AppUpdater::check(std::stop_token stop) const {
    HttpClientOptions options;
    options.total_timeout = timeout_;
    options.default_headers.set("Accept", "application/json");
    auto client = HttpClient::build(std::move(options));
    if (!client) return std::unexpected(client.error().text());

    std::string last_error;
    for (const auto& endpoint : endpoints_) {
        HttpRequest request;
        request.url = endpoint.serialize();
        auto response = client->fetch(request, max_document_size, stop);
        if (!response) {
            last_error = response.error().text();
            continue;
        }
        const int status = response->head.status;
        if (status == 204) return std::nullopt;
        if (status < 200 || status > 299)
            return std::unexpected(fmt::format("Update endpoint answered with HTTP {}", status_display(status)));

        auto read = read_json(response->body, max_document_size);
        if (!read) return std::unexpected(fmt::format("Update endpoint returned invalid JSON: {}", read.error()));
        nlohmann::json document = std::move(*read);
        if (!document.is_object()) return std::unexpected(std::string("Update endpoint returned no update document"));
        const auto version_field = document.find("version");
        if (version_field == document.end() || !version_field->is_string())
            return std::unexpected(std::string("The update document has no version"));
        const std::string version_text = *version_field;
        auto version = parse_semver(version_text);
        if (!version) return std::unexpected(fmt::format("The update document has an invalid version: {}", version.error()));

        const nlohmann::json* entry = &document;
        if (auto platforms = document.find("platforms"); platforms != document.end()) {
            if (!platforms->is_object() || !platforms->contains(target_) || !(*platforms)[target_].is_object())
                return std::unexpected(fmt::format("The update document has no entry for {}", target_));
            entry = &(*platforms)[target_];
        }
        const auto url_field = entry->find("url");
        const auto signature_field = entry->find("signature");
        if (url_field == entry->end() || !url_field->is_string())
            return std::unexpected(std::string("The update document has no download URL"));
        if (signature_field == entry->end() || !signature_field->is_string())
            return std::unexpected(std::string("The update document has no signature"));
        auto url = Url::parse(url_field->get<std::string>());
        if (!url) return std::unexpected(url.error());

        const RemoteRelease release{*version, version_text, document};
        const bool is_update = comparator_ ? (*comparator_)(current_version_, release) : *version > current_version_;
        if (!is_update) return std::nullopt;
        // No proxy and no headers of the updater's own: the download keeps its client's defaults.
        return UpdateOffer{version_text, std::move(*url), signature_field->get<std::string>(), std::move(document),
                           timeout_, std::nullopt, false, {}};
    }
    return std::unexpected(last_error);
}

std::expected<void, Error> AppUpdater::install(const UpdateOffer& offer, std::span<const std::uint8_t> bytes,
                                               InstallKind kind) const {
    // Nothing unchecked is ever installed, whatever the caller verified before.
    if (auto verified = verify_installer(public_key_, offer.signature, bytes); !verified) return verified;
    std::expected<void, Error> installed;
    switch (kind) {
    case InstallKind::AppImage: {
        std::optional<std::filesystem::path> target = appimage_path_;
        if (!target) {
            auto env = appimage_variable();
            if (!env || env->empty()) return std::unexpected(Error{"APPIMAGE is not set: not running from an AppImage", 0, nullptr});
            target = std::move(*env);
        }
        installed = replace_appimage(*target, bytes);
        break;
    }
    case InstallKind::Deb:
        installed = install_package(package_directory_, bytes, "/usr/bin/dpkg", "-i", ".deb");
        break;
    case InstallKind::Rpm:
        installed = install_package(package_directory_, bytes, "/usr/bin/rpm", "-U", ".rpm");
        break;
    }
    if (!installed) return installed;
    if (before_exit_) before_exit_();
    return {};
}

} // namespace platform

// Downloads a 1 GiB installer from the loopback download double, then checks its minisign
// signature (prehashed), size and SHA-256 beside `b2sum` and `openssl dgst -sha256` of the
// same file, and reports the peak memory of the whole run. Run by hand: bench_verify_bench [size-MiB]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/digest.h"
#include "update/package_verification.h"

// Makes a random file, signs it with a throwaway minisign key, serves it over loopback HTTP,
// fetches it with the update code and times the update checks against command-line tools.
// Everything lives under one temporary root: the file, key, signature and reference digest are
// written there before the server starts on that same root. The server's port comes back through a
// pipe on its standard output. The fetched copy, not the source file, is what every timed step
// reads.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads the whole file into memory; a file that cannot be opened gives an empty string, not an
// error.
std::string read_small(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the command in a subshell, so redirections inside it still apply while its remaining output
// is kept out of the report. A non-zero status ends the process, so callers have nothing to check.
void run(const std::string& command) {
    if (std::system(("( " + command + " ) </dev/null >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

double timed(const std::string& command) {
    const auto start = Clock::now();
    run(command);
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv) {
    // The size is in MiB and becomes bytes through a shift by 20: 1024 << 20 is 1073741824.
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    // The process id in the name keeps runs at the same time in separate folders.
    const fs::path root = fs::temp_directory_path() / fmt::format("velmorinth-verify-bench-{}", ::getpid());
    const fs::path source = root / "files/installer.bin";
    fs::create_directories(source.parent_path());
    run(fmt::format("head -c {} /dev/urandom > '{}'", mib << 20, source.string()));
    // -W makes a key without a password; standard input is /dev/null here, so a prompt could not
    // be answered.
    run(fmt::format("minisign -G -W -p '{0}/k.pub' -s '{0}/k.key' && minisign -S -s '{0}/k.key' -m '{1}' -x '{0}/i.sig'",
                    root.string(), source.string()));
    const std::string sha = [&] {
        run(fmt::format("openssl dgst -sha256 -r '{}' | cut -c1-64 > '{}/sha'", source.string(), root.string()));
        // cut ends its output with a newline, so 65 bytes are read and the first 64, the hex
        // digits, are kept.
        return read_small(root / "sha").substr(0, 64);
    }();
    // The whole text file is encoded, its comment line included, not just the key line.
    const std::string key = platform::base64_encode(read_small(root / "k.pub"));
    const std::string sig = platform::base64_encode(read_small(root / "i.sig"));

    // The download through the double, so the peak memory covers downloading and checking.
    int out[2];
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/fakes/update_service/fake_update_service").string(),
        "--root", root.string(), "--http"};
    std::vector<char*> cargs;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // has returned.
    for (auto& a : args) cargs.push_back(a.data());
    // The argument array has to end with a null pointer.
    cargs.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) return 1;
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    int port = 0;
    // Blocks until the server has printed its port, so the download cannot start before that;
    // "http 40123" gives 40123.
    if (std::fscanf(f, "http %d", &port) != 1) return 1;
    std::fclose(f);

    auto download = update::create_update_temp_file(root / "cache");
    // The true is no_proxy, which keeps a proxy set on the machine out of the loopback download.
    platform::UpdateOffer offer{"1.0.0", *platform::Url::parse(fmt::format("http://127.0.0.1:{}/files/installer.bin", port)),
                                sig, {}, std::chrono::seconds(900), {}, true, {}};
    auto client = update::build_download_client(offer);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    update::DownloadContext context{{"stable", "/nonexistent", counter, 0}, [](const nlohmann::json&) {}};
    const auto download_start = Clock::now();
    if (auto r = update::download_update_file(*client, offer.download_url, download->file, mib << 20, context); !r) {
        std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
        return 1;
    }
    const double download_time = seconds_since(download_start);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    const auto file = download->file.path().string();
    timed(fmt::format("cat '{}' > /dev/null", file)); // same page-cache state for every contender
    // Both checks finish before the clock is read again, and their results are looked at only
    // afterwards.
    const auto check_start = Clock::now();
    auto signature = update::verify_download_signature(download->file, key, sig);
    auto size_digest = update::verify_file_size_and_sha256(download->file, mib << 20, sha);
    const double ours = seconds_since(check_start);
    if (!signature || !size_digest) {
        std::fprintf(stderr, "check failed: %s\n", (!signature ? signature.error() : size_digest.error()).c_str());
        return 1;
    }
    // b2sum matches the prehash of the signature check and openssl the SHA-256 check, so the sum
    // of both times is the counterpart of ours. Each tool time also includes starting a shell and
    // a process.
    const double b2 = timed(fmt::format("b2sum '{}'", file));
    const double sha_tool = timed(fmt::format("openssl dgst -sha256 '{}'", file));

    // RUSAGE_SELF leaves out child processes, so the server and the tools do not count towards the
    // peak.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("checks of a %llu MiB installer\n", static_cast<unsigned long long>(mib));
    std::printf("  download (ranged, loopback): %.3f s\n", download_time);
    std::printf("  signature + size + SHA-256:  %.3f s\n", ours);
    std::printf("  b2sum + openssl dgst:        %.3f s  (%.3f + %.3f)\n", b2 + sha_tool, b2, sha_tool);
    std::printf("  ratio: %.2f x the two tools (target <= 1.2)\n", ours / (b2 + sha_tool));
    // Linux gives ru_maxrss in KiB, so 65536 is printed as 64.0 MiB.
    std::printf("  peak RSS while downloading and checking: %.1f MiB (target < 64)\n", double(usage.ru_maxrss) / 1024.0);
    { auto dropped = std::move(*download); }
    fs::remove_all(root);
    return 0;
}

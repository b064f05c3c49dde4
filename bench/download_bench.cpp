// Downloads a 512 MiB file from the loopback download double, ranged and as one stream, each
// beside `curl -o` of the same URL. Run by hand: bench_download_bench [size-MiB]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "update/update_download.h"

// Writes a source file, starts a local HTTP server process over it and times the updater's
// download code and curl in turn, first on the plain URL and then on one with a query that rules
// out ranges. The server has to be up before the URL can be built, because its port is known only
// from its output. A failed transfer ends the program, so the printed ratios come from complete
// runs.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two levels up from the executable is the build folder: /b/bench/x leads to
// /b/tests/fakes/update_service/fake_update_service.
fs::path fake_service() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/fakes/update_service/fake_update_service"; }

struct Service {
    pid_t pid = -1;
    int port = 0;
    // Blocks until the child has printed "http <port>" on its standard output, so the port is
    // usable as soon as the object exists.
    explicit Service(const fs::path& root) {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {fake_service().string(), "--root", root.string(), "--http"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s (build the fake_update_service target)\n", argv[0]);
            std::exit(1);
        }
        ::close(out[1]);
        // The parent's write end is already closed here, so a child that dies before printing its
        // port gives end of file instead of an endless wait.
        FILE* f = ::fdopen(out[0], "r");
        if (std::fscanf(f, "http %d", &port) != 1) std::exit(1);
        std::fclose(f);
    }
    // Waits after the signal so that no zombie process is left behind.
    ~Service() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// The temporary file, the offer and the client are made before the clock starts, so only the
// transfer itself is measured. `size` is in bytes.
double run_ours(const std::string& url, const fs::path& cache, std::uint64_t size) {
    auto download = update::create_update_temp_file(cache);
    platform::UpdateOffer offer{"1.0.0", *platform::Url::parse(url), "", {}, std::chrono::seconds(900), {}, true, {}};
    auto client = update::build_download_client(offer);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    update::DownloadContext context{{"stable", "/nonexistent", counter, 0}, [](const nlohmann::json&) {}};
    const auto start = Clock::now();
    auto result = update::download_update_file(*client, offer.download_url, download->file, size, context);
    const double took = seconds_since(start);
    if (!result) {
        std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
        std::exit(1);
    }
    return took;
}

// The time includes starting a shell and curl, which matters more for small files. The output is
// removed after the clock is read.
double run_curl(const std::string& url, const fs::path& out) {
    const auto start = Clock::now();
    if (std::system(fmt::format("curl -s -o '{}' '{}'", out.string(), url).c_str()) != 0) std::exit(1);
    const double took = seconds_since(start);
    fs::remove(out);
    return took;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
    // The process id in the name keeps runs under way at the same time in separate folders.
    const fs::path root = fs::temp_directory_path() / fmt::format("velmorinth-download-bench-{}", ::getpid());
    fs::create_directories(root / "files");
    {
        std::FILE* f = std::fopen((root / "files/installer.bin").c_str(), "wb");
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
        for (std::uint64_t i = 0; i < mib; ++i) {
            // Changing the first byte makes neighbouring blocks differ; as one byte it repeats
            // after 256 blocks.
            block[0] = char(i);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    Service service(root);
    const std::string base = fmt::format("http://127.0.0.1:{}/files/installer.bin", service.port);
    // Kept in MiB for the rates, while the downloads get bytes: 512 << 20 is 536,870,912.
    const double size = double(mib);

    // Warm the page cache once so every run reads the source from memory.
    run_curl(base, root / "warm.bin");
    const double ranged = run_ours(base, root / "cache", mib << 20);
    const double curl_a = run_curl(base, root / "curl.bin");
    const double stream = run_ours(base + "?fault=no-range", root / "cache", mib << 20);
    const double curl_b = run_curl(base + "?fault=no-range", root / "curl.bin");

    std::printf("download of %llu MiB from 127.0.0.1\n", static_cast<unsigned long long>(mib));
    // The ratio is curl's time over ours, so above 1 means ours was faster: 0.6 s against 0.3 s
    // prints 2.00.
    std::printf("  ranged (4 x 4 MiB):  %7.3f s  %8.1f MiB/s   curl -o: %7.3f s  %8.1f MiB/s   ratio %.2f x curl\n",
                ranged, size / ranged, curl_a, size / curl_a, curl_a / ranged);
    std::printf("  single stream:       %7.3f s  %8.1f MiB/s   curl -o: %7.3f s  %8.1f MiB/s   ratio %.2f x curl\n",
                stream, size / stream, curl_b, size / curl_b, curl_b / stream);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, and RUSAGE_SELF leaves out the server and curl, which are
    // processes of their own.
    std::printf("  peak RSS of this process: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
    fs::remove_all(root);
    return 0;
}

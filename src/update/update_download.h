#pragma once
// Download of the installer into a temporary file: a one-byte probe, then 4 MiB ranges (at most
// four in flight, each retried) or one stream, every size bounded, progress to the pages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/temp_files.h"
#include "platform/update_offer.h"
#include "platform/url.h"
#include "update/update_channel.h"

namespace update {

inline constexpr std::uint64_t max_update_size = 2147483648ULL; // 2 GiB
inline constexpr std::uint64_t update_range_size = 4194304;     // 4 MiB
inline constexpr std::size_t update_ranges_in_flight = 4;
// The slowest average a single stream of the whole installer may keep, in bytes per second:
// its total is the offer's total plus its signed size at this rate (2 GiB: about 18 hours).
// A range gets only the offer's total for 4 MiB, which asks for over 4 times this rate.
inline constexpr std::uint64_t stream_floor_rate = 32768;

inline constexpr std::string_view download_folder_prefix = "velmorinth-update-";

inline constexpr const char* signed_size_mismatch_text = "Размер установщика не совпадает с подписанным описанием";

// How long the download bears with a slow server. Only the installer's bytes count as coming:
// not headers, chunk framing or trailers. Each request also has its total: a range the offer's,
// the single stream one from its signed size (`stream_floor_rate`). The preparation keeps these
// values; tests may shorten them.
struct DownloadPatience {
    // The longest wait for more of the installer; at a request's start, for its whole header
    // block.
    std::chrono::milliseconds stall{30000};
    // The slowest pace kept up over a minute. 1 KiB/s is far below any link that can carry an
    // installer, so only a server that drips is cut off; a minute, twice the stall, lets a
    // link that pauses and resumes go on.
    platform::MinimumRate crawl{1024, std::chrono::milliseconds(60000)};
};

// The installer on disk. Members are destroyed in reverse order, so the file (and its
// descriptor) goes before its directory.
struct DownloadedUpdate {
    platform::TempDir temp_dir; // "velmorinth-update-XXXXXX" in the cache directory
    platform::TempFile file;    // ".tmpXXXXXX" inside temp_dir
};

// What the download needs of the preparation: the request (channel and generation) and the way
// to send "launcher-update-progress" to the pages. `emit` may be called from any thread.
struct DownloadContext {
    UpdateRequest request;
    std::function<void(const nlohmann::json& payload)> emit;
};

std::expected<DownloadedUpdate, std::string> create_update_temp_file(const std::filesystem::path& cache_dir);

// Removes what killed or crashed runs left in the cache directory: download folders and the
// folders where a deb or rpm waited for the package manager. A running launcher's stay.
void remove_abandoned_update_folders(const std::filesystem::path& cache_dir) noexcept;

std::expected<platform::HttpClient, std::string> build_download_client(const platform::UpdateOffer& offer,
                                                                       const DownloadPatience& patience = {});

// Fills the temporary file from the URL with exactly `signed_size` bytes, the size that the
// verified release descriptor vouches for: a server that announces another size is refused
// before anything is written, and nothing past that size is asked for or written. A response
// that has delivered all it must is done at once, whatever the server still sends. Stopping
// the token abandons every request at once; the bytes written so far stay until the
// DownloadedUpdate is dropped.
std::expected<void, std::string> download_update_file(const platform::HttpClient& client, const platform::Url& url,
                                                      const platform::TempFile& file, std::uint64_t signed_size,
                                                      const DownloadContext& context, std::stop_token stop = {});

// A second, independent handle on the temporary file, written at its own position.
class UpdateFileHandle {
public:
    explicit UpdateFileHandle(platform::OwnedFd fd) : fd_(std::move(fd)) {}
    void seek(std::uint64_t offset) { position_ = offset; }
    // Writes the whole chunk at the position and moves past it.
    std::expected<void, std::string> write_all(std::span<const char> bytes);
    // Waits until every write has reached the file.
    std::expected<void, std::string> flush();

private:
    platform::OwnedFd fd_;
    std::uint64_t position_ = 0;
};

std::expected<UpdateFileHandle, std::string> reopen_update_file(const platform::TempFile& file);

std::expected<std::uint64_t, std::string> add_downloaded_bytes(std::uint64_t count, std::uint64_t n,
                                                               std::optional<std::uint64_t> limit);

// The N of "bytes 0-0/N" (an optional "+", decimal digits, 1 .. 2^64 - 1); nothing otherwise.
std::optional<std::uint64_t> parse_content_range_total(std::string_view text);

// At most one event per 150 ms for the single stream.
struct ProgressThrottle {
    std::mutex mutex;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t last_position = 0;
    std::optional<std::chrono::steady_clock::duration> last_report;
};

void report_download_progress(ProgressThrottle& throttle, const DownloadContext& context, std::uint64_t position,
                              std::optional<std::uint64_t> total, bool force);

// Sends the progress while the request's generation is still current.
void emit_update_progress(const DownloadContext& context, std::uint64_t downloaded, std::optional<std::uint64_t> total);

} // namespace update

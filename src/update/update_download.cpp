/*
 * Downloads an installer into a temporary file, as one stream or as parallel ranges, depending on
 * how the server answers a request for the first byte. A 200 answer to that probe becomes the
 * download itself; a 206 answer supplies the total and leads to download_ranges, whose workers
 * share an index counter and a stop source. On both routes the announced sizes and the bytes
 * counted must agree with the signed size. The temporary file and the client are made beforehand
 * by separate functions, and progress is sent while the request's generation is still current.
 */
#include "update/update_download.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/app_updater.h"
#include "platform/decimal.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/runtime.h"
#include "update/update_error.h"

namespace update {

namespace {

using namespace std::chrono_literals;

constexpr const char* too_large_text = "Размер обновления превышает допустимые 2 ГиБ";
constexpr const char* truncated_text = "updater origin returned a truncated download";
constexpr const char* invalid_content_range_text = "updater origin returned an invalid content range";
constexpr const char* invalid_byte_range_text = "updater origin returned an invalid byte range";
constexpr const char* more_bytes_text = "updater origin returned more bytes than expected";
constexpr const char* invalid_probe_body_text = "updater origin returned an invalid probe body";
// Counts the first try as well: four attempts with three pauses between them.
constexpr int range_attempts = 4;

std::string http_error_text(const platform::HttpError& error) { return update_error_message(error.to_error()); }

// Only visible ASCII and tabs; anything else cannot be a Content-Range we accept.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// An absent header and one with unacceptable bytes give the same nullopt, so callers need a single
// path for refusal.
std::optional<std::string_view> header_text(const platform::ResponseHead& head, std::string_view name) {
    auto value = head.headers.get(name);
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return value;
}

// What a transfer's handlers decided: the first error they met, or that the body is whole. A
// whole body ends the transfer at once, so nothing the server sends after it (the last chunk,
// trailers, a connection left open) holds the download; the client only knows they said stop.
struct TransferOutcome {
    std::optional<std::string> error;
    bool whole = false;

    // Returns false so that a handler can write `return outcome.fail(...)` and stop the transfer
    // in one step. A later error does not replace the first, which is the one nearest to the
    // cause.
    bool fail(std::string message) {
        if (!error) error = std::move(message);
        return false;
    }
    // After each piece of the body: go on until `received` has reached `expected`.
    bool more(std::uint64_t received, std::uint64_t expected) {
        // Equality is enough because callers refuse a piece that would pass `expected` before they
        // get here. With 600 of 1000 bytes the transfer goes on; at 1000 it stops.
        whole = received == expected;
        return !whole;
    }
    // The handlers' error goes first: their stop may also make the client report a failure, which
    // would hide the cause. A client error counts unless the body was whole. A body that ended
    // early without a client error passes here, so callers still compare their byte counts. The
    // error is moved out, so this is called once per transfer.
    std::expected<void, std::string> result(const std::expected<void, platform::HttpError>& sent) {
        if (error) return std::unexpected(std::move(*error));
        if (!sent && !whole) return std::unexpected(http_error_text(sent.error()));
        return {};
    }
};

// Both ends of an HTTP byte range are inclusive: first and last of 0 ask for one byte.
platform::HttpRequest range_request(const platform::Url& url, std::uint64_t first, std::uint64_t last) {
    platform::HttpRequest request;
    request.url = url.serialize();
    request.headers.set("Range", fmt::format("bytes={}-{}", first, last));
    return request;
}

// Gives the file its final length before ranges write into it out of order; the bytes not yet
// written read as zeros. A call interrupted by a signal is repeated, other errors are returned.
std::expected<void, std::string> set_file_length(const platform::TempFile& file, std::uint64_t length) {
    for (;;) {
        if (::ftruncate(file.fd(), static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

// A range's total is the offer's; a stream of the whole installer gets that much to start with
// and the time its signed size takes at the floor rate on top.
std::chrono::milliseconds single_stream_total(const platform::HttpClient& client, std::uint64_t signed_size) {
    // The cap also keeps the multiplication by 1000 below far from overflow.
    const std::uint64_t size = std::min(signed_size, max_update_size); // a larger one is refused anyway
    const auto allowance = client.options().total_timeout.value_or(std::chrono::milliseconds(0));
    // Adding the rate less one rounds the division up, so a stream at exactly the floor rate is
    // not cut short. At 3000 bytes per second, 1000 bytes give (1000000 + 2999) / 3000 = 334 ms
    // instead of 333.
    return allowance + std::chrono::milliseconds((size * 1000 + stream_floor_rate - 1) / stream_floor_rate);
}

// Atomic because the range workers add to it from several threads. In ranged mode it grows by
// whole finished ranges, so a failed attempt leaves nothing to take back.
struct SharedProgress {
    std::atomic<std::uint64_t> downloaded{0};
};

// One attempt at one range: the bytes [first, last] written at their place through a handle
// of their own. Returns the byte count.
std::expected<std::uint64_t, std::string> download_range_once(const platform::HttpClient& client,
                                                              const platform::Url& url,
                                                              const platform::TempFile& file, std::uint64_t first,
                                                              std::uint64_t last, std::uint64_t total,
                                                              std::stop_token stop) {
    const std::string expected_range = fmt::format("bytes {}-{}/{}", first, last, total);
    // `last` is inclusive, hence the 1: the range 0 to 9 of 25 bytes has length 10 and must be
    // answered with exactly "bytes 0-9/25".
    const std::uint64_t length = last - first + 1;
    TransferOutcome outcome;
    std::optional<UpdateFileHandle> handle;
    std::uint64_t written = 0;

    auto on_head = [&](const platform::ResponseHead& head) {
        auto content_range = header_text(head, "Content-Range");
        // A 200 answer is refused as well: its body would start at byte 0 of the installer and
        // land at the wrong place in the file.
        if (head.status != 206 || !content_range || *content_range != expected_range)
            return outcome.fail(invalid_byte_range_text);
        // The transfer ends once the range is whole, so bytes announced past it would go
        // unseen: they are refused up front.
        if (head.content_length && *head.content_length > length) return outcome.fail(more_bytes_text);
        // Opened after the head has been accepted, so a refused answer leaves the file alone. The
        // handle keeps its own position, so parallel ranges do not disturb one another.
        auto opened = reopen_update_file(file);
        if (!opened) return outcome.fail(std::move(opened.error()));
        handle.emplace(std::move(*opened));
        handle->seek(first);
        return true;
    };
    auto on_chunk = [&](std::span<const char> chunk) {
        // Counted before it is written: a piece that would run past the range is refused as a
        // whole, and none of it reaches the neighbouring range.
        auto count = add_downloaded_bytes(written, chunk.size(), length);
        if (!count) return outcome.fail(std::move(count.error()));
        written = *count;
        if (auto w = handle->write_all(chunk); !w) return outcome.fail(std::move(w.error()));
        return outcome.more(written, length);
    };
    auto sent = client.send(range_request(url, first, last), on_head, on_chunk, stop);
    if (auto result = outcome.result(sent); !result) return std::unexpected(std::move(result.error()));
    // Catches a body that ended early without an error from the client. The next attempt starts
    // the range from its first byte again and overwrites what was written.
    if (written == 0 || written != length) return std::unexpected(std::string(truncated_text));
    if (auto f = handle->flush(); !f) return std::unexpected(std::move(f.error()));
    return written;
}

// A range with its retries: 500, 1000 and 2000 ms between attempts; a full disk is final.
std::expected<std::uint64_t, std::string> download_range(const platform::HttpClient& client, const platform::Url& url,
                                                         const platform::TempFile& file, std::uint64_t index,
                                                         std::uint64_t total, std::stop_token stop) {
    const std::uint64_t first = index * update_range_size;
    // The last range may be shorter. With a range size of 10 and a total of 25, index 2 gives
    // first 20 and last min(29, 24) = 24.
    const std::uint64_t last = std::min(first + update_range_size - 1, total - 1);
    std::string last_error;
    for (int attempt = 0; attempt < range_attempts; ++attempt) {
        auto result = download_range_once(client, url, file, first, last, total, stop);
        if (result) return result;
        // A full disk is recognised by its text, so the write path has to return disk_full_message
        // unchanged for this to work.
        if (result.error() == disk_full_message) return result;
        last_error = std::move(result.error());
        // The shift doubles the pause with each attempt, and there is none after the last one. A
        // false from sleep_for ends the retries, and the error of the latest attempt is returned.
        if (attempt + 1 < range_attempts && !platform::sleep_for(500ms * (1 << attempt), stop)) break;
    }
    return std::unexpected(std::move(last_error));
}

// Blocks until the workers have ended. The file must already have its full length, and the total
// must be greater than zero.
std::expected<void, std::string> download_ranges(const platform::HttpClient& client, const platform::Url& url,
                                                 const platform::TempFile& file, std::uint64_t total,
                                                 const DownloadContext& context, std::stop_token outer_stop) {
    // Rounds up so that a partial last range counts: 25 bytes in ranges of 10 give (25 + 9) / 10 =
    // 3.
    const std::uint64_t count = (total + update_range_size - 1) / update_range_size;
    // A stop source of its own lets a failed range stop its siblings without cancelling the
    // caller's token. The callback passes a cancel from outside on to it, at once if the token was
    // already stopped.
    std::stop_source stop;
    std::stop_callback forward(outer_stop, [&stop] { stop.request_stop(); });
    std::atomic<std::uint64_t> next{0};
    SharedProgress progress;
    std::mutex failure_mutex;
    std::optional<std::string> failure;

    // Each worker takes the next index in order, so ranges start 0, 1, 2, ... with at most
    // four in flight; the first range that fails for good stops all the others.
    auto worker = [&] {
        for (;;) {
            if (stop.stop_requested()) return;
            // fetch_add hands out an index to one worker only, so no range is fetched twice. The
            // counter runs past `count` at the end, when each remaining worker draws one index too
            // many and leaves.
            const std::uint64_t index = next.fetch_add(1);
            if (index >= count) return;
            auto result = download_range(client, url, file, index, total, stop.get_token());
            if (!result) {
                std::lock_guard lock(failure_mutex);
                // The error is stored before the stop is requested, so siblings that fail because
                // of that stop find it set and do not replace it. After a cancel from outside
                // nothing is stored, and the caller gets the cancellation text instead of a side
                // effect of it.
                if (!failure && !outer_stop.stop_requested()) failure = std::move(result.error());
                stop.request_stop();
                return;
            }
            // fetch_add returns the value before the addition, so the range's own bytes are added
            // once more to get the new sum.
            const std::uint64_t downloaded = progress.downloaded.fetch_add(*result) + *result;
            emit_update_progress(context, downloaded, total);
        }
    };
    {
        // The threads are joined when this vector leaves the block. Only after that may `failure`
        // be read without its mutex, and the locals captured by the worker must outlive the
        // threads too.
        std::vector<std::jthread> workers;
        const auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>(count, update_ranges_in_flight));
        // Starts at 1 because the calling thread is a lane itself: three ranges take two new
        // threads and the caller.
        for (std::size_t i = 1; i < lanes; ++i) workers.emplace_back(worker);
        worker();
    }
    // Asked before the cancel, so a range that failed for good before the caller cancelled is
    // still reported with its own error.
    if (failure) return std::unexpected(std::move(*failure));
    if (outer_stop.stop_requested()) return std::unexpected(std::string("download cancelled"));
    return {};
}

} // namespace

// Missing parent directories are created too, and an existing cache directory is no error. The
// file goes into a fresh folder of its own, and both are handed over together, so the result owns
// everything made here except the cache directory.
std::expected<DownloadedUpdate, std::string> create_update_temp_file(const std::filesystem::path& cache_dir) {
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return std::unexpected(errno_text(ec.value()));
    auto dir = platform::TempDir::create_in(cache_dir, download_folder_prefix);
    if (!dir) return std::unexpected(update_error_message(dir.error()));
    auto file = platform::TempFile::create_in(dir->path(), ".tmp");
    if (!file) return std::unexpected(update_error_message(file.error())); // the directory goes with `dir`
    return DownloadedUpdate{std::move(*dir), std::move(*file)};
}

void remove_abandoned_update_folders(const std::filesystem::path& cache_dir) noexcept {
    platform::sweep_abandoned_temp_dirs(cache_dir, download_folder_prefix);
    platform::sweep_abandoned_temp_dirs(cache_dir, platform::installer_folder_prefix);
}

std::expected<platform::HttpClient, std::string> build_download_client(const platform::UpdateOffer& offer,
                                                                       const DownloadPatience& patience) {
    platform::HttpClientOptions options;
    // Set before the offer's headers, so an offer may bring its own User-Agent, while Accept and
    // Accept-Encoding are set after them.
    options.default_headers.set("User-Agent", "velmorinth-launcher-updater/1");
    for (const auto& [name, value] : offer.headers) options.default_headers.set(name, value);
    // Identity keeps the bytes on the wire equal to the file, so announced lengths can be checked.
    options.default_headers.set("Accept", "application/octet-stream");
    options.default_headers.set("Accept-Encoding", "identity");
    options.connect_timeout = 15s;
    options.read_timeout = patience.stall;
    // Without a timeout in the offer the total is 15 minutes. It applies to a range as it stands
    // and is the base to which single_stream_total adds.
    options.total_timeout = offer.timeout.value_or(std::chrono::milliseconds(900s));
    options.minimum_rate = patience.crawl;
    // no_proxy wins when an offer carries both settings. With neither, the proxy mode keeps the
    // default of the options.
    if (offer.no_proxy) {
        options.proxy_mode = platform::ProxyMode::None;
    } else if (offer.proxy) {
        options.proxy_mode = platform::ProxyMode::Url;
        options.proxy_url = offer.proxy->serialize();
    }
    auto client = platform::HttpClient::build(std::move(options));
    if (!client) return std::unexpected(http_error_text(client.error()));
    return std::move(*client);
}

std::expected<void, std::string> UpdateFileHandle::write_all(std::span<const char> bytes) {
    // Writes at an explicit position and leaves the descriptor's own offset unused. The position
    // moves on after a complete write, so a failed one leaves it where it was.
    auto written = platform::pwrite_all(fd_.get(), std::string_view(bytes.data(), bytes.size()), position_);
    if (!written) return std::unexpected(update_error_message(written.error()));
    position_ += bytes.size();
    return {};
}

std::expected<void, std::string> UpdateFileHandle::flush() {
    // pwrite has handed every byte to the file already; nothing is buffered here.
    if (!fd_.valid()) return std::unexpected(errno_text(EBADF));
    return {};
}

std::expected<UpdateFileHandle, std::string> reopen_update_file(const platform::TempFile& file) {
    auto fd = file.reopen();
    if (!fd) return std::unexpected(update_error_message(fd.error()));
    return UpdateFileHandle(std::move(*fd));
}

// Checks the sum before a piece is accepted. Overflow is tested first, since a wrapped sum could
// look small enough for the two limits after it. With 80 bytes counted and a limit of 100, 20 more
// are accepted and 21 are refused; without a limit only the general maximum applies.
std::expected<std::uint64_t, std::string> add_downloaded_bytes(std::uint64_t count, std::uint64_t n,
                                                               std::optional<std::uint64_t> limit) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(count, n, &sum)) return std::unexpected(std::string("Размер обновления слишком велик"));
    if (sum > max_update_size) return std::unexpected(std::string(too_large_text));
    if (limit && sum > *limit) return std::unexpected(std::string(more_bytes_text));
    return sum;
}

// Accepts just the answer to the probe for byte 0: "bytes 0-0/1048576" gives 1048576. Another
// range, a total of "*" and a total of 0 give nullopt.
std::optional<std::uint64_t> parse_content_range_total(std::string_view text) {
    constexpr std::string_view prefix = "bytes 0-0/";
    if (!text.starts_with(prefix)) return std::nullopt;
    auto value = platform::parse_decimal(text.substr(prefix.size()));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

void report_download_progress(ProgressThrottle& throttle, const DownloadContext& context, std::uint64_t position,
                              std::optional<std::uint64_t> total, bool force) {
    {
        std::lock_guard lock(throttle.mutex);
        const auto now = std::max(std::chrono::steady_clock::now() - throttle.started,
                                  std::chrono::steady_clock::duration::zero());
        // Applies to forced reports too, so the closing report is not sent twice when the last
        // piece has already been reported.
        if (position == throttle.last_position) return;
        // The first report passes because last_report is still empty. After a report at 0 ms, one
        // at 100 ms is dropped and one at 160 ms goes out. A dropped report changes no state, so
        // its bytes show up in the next one.
        if (!force && throttle.last_report && (now < *throttle.last_report || now - *throttle.last_report < 150ms))
            return;
        throttle.last_report = now;
        throttle.last_position = position;
    }
    // Sent after the lock is released, so a slow receiver does not hold the mutex.
    emit_update_progress(context, position, total);
}

void emit_update_progress(const DownloadContext& context, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    const auto& request = context.request;
    // A cancel raises the counter, so a transfer that is still winding down sends no more progress
    // for its outdated request.
    if (!request.generation_counter || request.generation_counter->load() != request.generation) return;
    if (!context.emit) return;
    nlohmann::json payload = {
        {"channel", request.channel},
        {"downloaded", downloaded},
        {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)},
    };
    try {
        context.emit(payload);
    } catch (...) {
        // A page that cannot be reached misses one progress event; the download goes on.
    }
}

// The signed size is the measure for all that the server announces or sends. The probe asks for
// byte 0 alone, and its answer picks the route, so a server without range support costs no second
// request.
std::expected<void, std::string> download_update_file(const platform::HttpClient& client, const platform::Url& url,
                                                      const platform::TempFile& file, std::uint64_t signed_size,
                                                      const DownloadContext& context, std::stop_token stop) {
    // Set in on_head before a piece of the body arrives. on_chunk relies on that: any path but
    // Ranged means that `stream` has been opened.
    enum class Path { Unknown, Stream, Ranged };
    Path path = Path::Unknown;
    TransferOutcome outcome;

    // Single-stream state.
    std::optional<std::uint64_t> known_length;
    std::optional<UpdateFileHandle> stream;
    std::uint64_t count = 0;
    SharedProgress progress;
    ProgressThrottle throttle;

    // Ranged state.
    std::uint64_t total = 0;
    std::uint64_t probe_bytes = 0;

    auto on_head = [&](const platform::ResponseHead& head) {
        if (head.status == 200) {
            path = Path::Stream;
            known_length = head.content_length;
            // The size limit is tested before the signed size, so an oversized installer gets the
            // more precise message. An absent length is accepted, and the byte count then has to
            // prove the size.
            if (known_length && *known_length > max_update_size) return outcome.fail(too_large_text);
            if (known_length && *known_length != signed_size) return outcome.fail(signed_size_mismatch_text);
            auto opened = reopen_update_file(file);
            if (!opened) return outcome.fail(std::move(opened.error()));
            stream.emplace(std::move(*opened));
            stream->seek(0);
            return true;
        }
        if (head.status == 206) {
            path = Path::Ranged;
            auto content_range = header_text(head, "Content-Range");
            auto parsed = content_range ? parse_content_range_total(*content_range) : std::nullopt;
            if (!parsed) return outcome.fail(invalid_content_range_text);
            // The total steers the division into ranges, so it must equal the signed size before
            // any range is requested.
            total = *parsed;
            if (total > max_update_size) return outcome.fail(too_large_text);
            if (total != signed_size) return outcome.fail(signed_size_mismatch_text);
            if (head.content_length && *head.content_length > 1) return outcome.fail(invalid_probe_body_text); // likewise
            return true;
        }
        return outcome.fail(fmt::format("updater download failed with HTTP {}", platform::status_display(head.status)));
    };
    auto on_chunk = [&](std::span<const char> chunk) {
        if (path == Path::Ranged) {
            // The probe's byte is counted and dropped; range 0 fetches it again with its
            // neighbours.
            probe_bytes += chunk.size();
            if (probe_bytes > 1) return outcome.fail(invalid_probe_body_text);
            return outcome.more(probe_bytes, 1);
        }
        // With the signed size as the limit, a piece that would exceed it is refused before any of
        // it is written, even if the server announced no length.
        auto next = add_downloaded_bytes(count, chunk.size(), signed_size);
        if (!next) return outcome.fail(std::move(next.error()));
        count = *next;
        if (auto w = stream->write_all(chunk); !w) return outcome.fail(std::move(w.error()));
        const std::uint64_t position = progress.downloaded.fetch_add(chunk.size()) + chunk.size();
        report_download_progress(throttle, context, position, known_length, false);
        return outcome.more(count, signed_size);
    };

    // The probe may become the whole single stream, so it has the stream's total.
    auto probe = range_request(url, 0, 0);
    probe.total_timeout = single_stream_total(client, signed_size);
    auto sent = client.send(probe, on_head, on_chunk, stop);
    if (auto result = outcome.result(sent); !result) return result;

    if (path == Path::Stream) {
        // A connection that closes early need not be an error for the client, so a short body is
        // caught here.
        if (count == 0 || count != signed_size) return std::unexpected(std::string(truncated_text));
        if (auto f = stream->flush(); !f) return std::unexpected(std::move(f.error()));
        // Forced, because the throttle may have dropped the last piece's report and progress would
        // stop short of the end.
        report_download_progress(throttle, context, count, known_length, true);
        return {};
    }
    // The head promised one byte, so a server that sends none is not trusted with the ranges
    // either.
    if (probe_bytes == 0) return std::unexpected(std::string("updater origin returned an empty probe body"));
    // Comes before the workers start: a failure to resize the file then ends the download before
    // any range is requested.
    if (auto length = set_file_length(file, total); !length) return length;
    return download_ranges(client, url, file, total, context, stop);
}

} // namespace update

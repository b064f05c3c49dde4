#include "update/update_download.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/isolated.h"
#include "update/update_error.h"
#include "update_download_support.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using namespace update_download_test;

// ---- Pure pieces -------------------------------------------------------------------------

TEST(ParseContentRangeTotal, AcceptsOnlyTheProbeForm) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"bytes 0-0/5", 5},
        {"bytes 0-0/+5", 5},
        {"bytes 0-0/007", 7},
        {"bytes 0-0/18446744073709551615", 18446744073709551615ULL},
        {"bytes 0-0/18446744073709551616", std::nullopt},
        {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0/0", std::nullopt},
        {"bytes 0-0/-5", std::nullopt},
        {"bytes 0-0/", std::nullopt},
        {"bytes 0-0/+", std::nullopt},
        {"bytes 0-0/++5", std::nullopt},
        {"bytes 0-0/ 5", std::nullopt},
        {"bytes 0-0/5 ", std::nullopt},
        {"Bytes 0-0/5", std::nullopt},
        {"bytes  0-0/5", std::nullopt},
        {"bytes 0-1/5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, total] : cases) EXPECT_EQ(parse_content_range_total(text), total) << '"' << text << '"';
}

TEST(AddDownloadedBytes, BoundsEveryCount) {
    struct Case {
        std::uint64_t count, n;
        std::optional<std::uint64_t> limit;
        std::expected<std::uint64_t, std::string> result;
    };
    const auto too_large = std::unexpected(std::string("Размер обновления превышает допустимые 2 ГиБ"));
    const auto more = std::unexpected(std::string("updater origin returned more bytes than expected"));
    const Case cases[] = {
        {0, 10, std::nullopt, 10},
        {5, 5, 10, 10},
        {5, 6, 10, more},
        {max_update_size - 1, 1, std::nullopt, max_update_size},
        {max_update_size, 1, std::nullopt, too_large},
        {max_update_size, 1, 1, too_large}, // the 2 GiB bound comes before the limit
        {~0ULL, 1, std::nullopt, std::unexpected(std::string("Размер обновления слишком велик"))},
    };
    for (const auto& c : cases) EXPECT_EQ(add_downloaded_bytes(c.count, c.n, c.limit), c.result) << c.count << "+" << c.n;
}

TEST(Progress, ThrottlesAndStopsWithTheGeneration) {
    Events events;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto context = context_for(events, counter);
    ProgressThrottle throttle;
    throttle.started = std::chrono::steady_clock::now() - 1s;

    report_download_progress(throttle, context, 10, 100, false); // first report goes out
    report_download_progress(throttle, context, 10, 100, true);  // same position: nothing, even forced
    throttle.last_report = 10h;                                   // clock reads earlier than the last report
    report_download_progress(throttle, context, 20, 100, false);
    report_download_progress(throttle, context, 30, std::nullopt, true);
    throttle.last_report = 0s; // long ago
    report_download_progress(throttle, context, 40, 100, false);
    counter->fetch_add(1); // a cancel: nothing more reaches the pages
    report_download_progress(throttle, context, 50, 100, true);
    emit_update_progress(context, 60, 100);

    const auto got = events.all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], nlohmann::json::parse(R"({"channel":"stable","downloaded":10,"total":100})"));
    EXPECT_EQ(got[1], nlohmann::json::parse(R"({"channel":"stable","downloaded":30,"total":null})"));
    EXPECT_EQ(got[2]["downloaded"], 40);
}

// ---- Against the download double ---------------------------------------------------------

TEST_F(DownloadTest, RangedPathSplitsIntoFourMebibyteRanges) {
    start();
    struct Case {
        std::uint64_t size;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {1, {"bytes=0-0"}},
        {MiB4, {"bytes=0-4194303"}},
        {MiB4 + 1, {"bytes=0-4194303", "bytes=4194304-4194304"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        service->clear_requests();
        events.list.clear();
        const auto bytes = update_test::pattern_bytes(c.size, unsigned(c.size));
        service->put_file("installer.bin", bytes);
        auto out = download(service->http_url("/files/installer.bin"), c.size);
        ASSERT_TRUE(out.result) << out.result.error();
        EXPECT_TRUE(out.content == bytes);
        auto ranges = ranges_requested();
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, c.ranges);
        for (const auto& r : service->requests()) {
            EXPECT_EQ(r["accept"], "application/octet-stream");
            EXPECT_EQ(r["accept_encoding"], "identity");
            EXPECT_EQ(r["user_agent"], "velmorinth-launcher-updater/1");
        }
        // One event per finished range, each with the total.
        const auto got = events.all();
        ASSERT_EQ(got.size(), c.ranges.size());
        EXPECT_EQ(got.back()["downloaded"], c.size);
        EXPECT_EQ(got.back()["total"], c.size);
    }
}

TEST_F(DownloadTest, SingleStreamWithAndWithoutLength) {
    start();
    const auto bytes = update_test::pattern_bytes(3 * 1024 * 1024 + 17);
    service->put_file("installer.bin", bytes);
    for (const char* fault : {"no-range", "no-length"}) {
        SCOPED_TRACE(fault);
        events.list.clear();
        auto out = download(service->http_url(std::string("/files/installer.bin?fault=") + fault), bytes.size());
        ASSERT_TRUE(out.result) << out.result.error();
        EXPECT_TRUE(out.content == bytes);
        const auto got = events.all();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back()["downloaded"], bytes.size());
        EXPECT_EQ(got.back()["total"], fault == std::string("no-range") ? nlohmann::json(bytes.size()) : nlohmann::json());
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1]["downloaded"], got[i]["downloaded"]);
    }
}

TEST_F(DownloadTest, EveryFaultEndsWithItsText) {
    start();
    service->put_file("installer.bin", update_test::pattern_bytes(5000));
    service->put_file("empty.bin", "");
    struct Case {
        const char* query;
        const char* text;
    };
    const Case cases[] = {
        {"/files/installer.bin?fault=status-416", "updater download failed with HTTP 416 Range Not Satisfiable"},
        {"/files/missing.bin", "updater download failed with HTTP 404 Not Found"},
        {"/files/installer.bin?probe_cr=bytes%200-0/*", "updater origin returned an invalid content range"},
        {"/files/installer.bin?probe_cr=bytes%200-0/0", "updater origin returned an invalid content range"},
        {"/files/installer.bin?probe_cr=bytes%200-0/-5", "updater origin returned an invalid content range"},
        {"/files/installer.bin?probe_cr=Bytes%200-0/5000", "updater origin returned an invalid content range"},
        {"/files/installer.bin?fault=no-probe-cr", "updater origin returned an invalid content range"},
        {"/files/installer.bin?fault=huge", "Размер обновления превышает допустимые 2 ГиБ"},
        {"/files/installer.bin?fault=no-range,huge", "Размер обновления превышает допустимые 2 ГиБ"},
        {"/files/installer.bin?fault=probe-body-2", "updater origin returned an invalid probe body"},
        {"/files/installer.bin?fault=probe-body-0", "updater origin returned an empty probe body"},
        {"/files/installer.bin?fault=empty-200", "updater origin returned a truncated download"},
        {"/files/empty.bin?fault=no-range", "Размер установщика не совпадает с подписанным описанием"},
        // Range faults are retried four times before they end the download.
        {"/files/installer.bin?fault=extra", "updater origin returned more bytes than expected"},
        {"/files/installer.bin?fault=short", "updater origin returned a truncated download"},
        {"/files/installer.bin?fault=range-200", "updater origin returned an invalid byte range"},
        {"/files/installer.bin?fault=bad-range-cr", "updater origin returned an invalid byte range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        service->clear_requests();
        auto out = download(service->http_url(c.query), 5000);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), c.text);
    }
    // The last case: one probe and four attempts at the one range.
    EXPECT_EQ(ranges_requested().size(), 4u);
}

// The signed size is the download's length: a server that announces another one is refused
// before anything is asked for, preallocated or written, and no byte past it is written.
TEST_F(DownloadTest, SignedSizeBoundsTheDownload) {
    start();
    const auto bytes = update_test::pattern_bytes(MiB4 / 4 + 3);
    service->put_file("installer.bin", bytes);
    const std::uint64_t size = bytes.size();
    struct Case {
        const char* name;
        std::string query;
        std::uint64_t signed_size;
        std::string text;
        std::size_t requests;
        std::uint64_t file_at_most;
    };
    const std::string mismatch = "Размер установщика не совпадает с подписанным описанием";
    const Case cases[] = {
        {"probe total far above", "?pretend_size=67108864", size, mismatch, 1, 0},
        {"probe total one above", "", size - 1, mismatch, 1, 0},
        {"probe total one below", "", size + 1, mismatch, 1, 0},
        {"stream length above", "?fault=no-range", size - 1, mismatch, 1, 0},
        {"stream length below", "?fault=no-range", size + 1, mismatch, 1, 0},
        {"stream without length, longer", "?fault=no-length", size - 1000,
         "updater origin returned more bytes than expected", 1, size - 1000},
        {"stream without length, shorter", "?fault=no-length", size + 1, "updater origin returned a truncated download",
         1, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        auto out = download(service->http_url("/files/installer.bin" + c.query), c.signed_size);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), c.text);
        EXPECT_EQ(service->requests().size(), c.requests);
        EXPECT_LE(out.content.size(), c.file_at_most);
        EXPECT_TRUE(std::string_view(bytes).starts_with(out.content));
    }
}

// Only the installer's bytes hold a download open. Raw peers send a valid head and then pour out
// (6.4 KB/s, far above the crawl) what is no body: a header line, a chunk extension, trailers.
// Once the signed size has arrived, nothing after it (trailers, the last chunk, a connection
// left open) delays the download: the file is whole at once.
TEST_F(DownloadTest, OnlyTheInstallersBytesHoldTheDownloadOpen) {
    using Reply = test_support::TricklingPeer::Reply;
    const auto bytes = update_test::pattern_bytes(MiB4 + 1000);
    const auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
    const std::string trailer = "X-Trailer: " + std::string(51, 't') + "\r\n";
    const Reply trailers{"", trailer, trailer.size(), true};
    const std::string stream_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A 206 for the Range asked, chunked, its bytes in one chunk, then the last chunk and
    // endless trailers.
    const auto range_then_trailers = [&](std::string_view request) {
        std::uint64_t first = 0, last = 0;
        const auto at = request.find("Range: bytes=");
        std::sscanf(std::string(request.substr(at + 13)).c_str(), "%lu-%lu", &first, &last);
        Reply reply = trailers;
        reply.at_once = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n",
                                    first, last, bytes.size()) +
                        chunk(std::string_view(bytes).substr(first, last - first + 1)) + "0\r\n";
        return reply;
    };
    struct Case {
        const char* name;
        test_support::TricklingPeer::Answer answer;
        std::string error; // empty: the file arrives whole
    };
    const std::string silent = "Operation timed out: no data received for 2000 milliseconds";
    const std::vector<Case> cases = {
        {"endless header line",
         [](std::string_view) { return Reply{"HTTP/1.1 200 OK\r\nX-Slow: ", std::string(64, 'a'), 64, true}; }, silent},
        {"endless chunk extension",
         [&](std::string_view) { return Reply{stream_head + "1;x=", std::string(64, 'a'), 64, true}; }, silent},
        {"whole stream, then endless trailers",
         [&](std::string_view) {
             Reply reply = trailers;
             reply.at_once = stream_head + chunk(bytes) + "0\r\n";
             return reply;
         },
         ""},
        {"whole stream without a length, then silence",
         [&](std::string_view) {
             return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes, "", 0, true};
         },
         ""},
        {"probe and ranges, each then endless trailers", range_then_trailers, ""},
    };
    patience = DownloadPatience{2s, platform::MinimumRate{1024, 4s}};
    offer_timeout = 5s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.list.clear();
        // Pieces every 10 ms; after 15 s the peer gives up and closes.
        test_support::TricklingPeer peer(c.answer, 10ms, 15s);
        auto out = download(peer.url("/installer.bin"), bytes.size());
        if (c.error.empty()) {
            ASSERT_TRUE(out.result) << out.result.error();
            EXPECT_TRUE(out.content == bytes);
            ASSERT_FALSE(events.all().empty());
            EXPECT_EQ(events.all().back()["downloaded"], bytes.size());
            continue;
        }
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), c.error);
        EXPECT_TRUE(out.content.empty()); // not a byte of the installer came
    }
}

// A response ends once it has delivered what was asked, so a byte announced past that is refused
// from the head: it would come too late to be seen.
TEST_F(DownloadTest, BytesAnnouncedPastTheAskedOnesAreRefusedUpFront) {
    using Reply = test_support::TricklingPeer::Reply;
    const auto bytes = update_test::pattern_bytes(5000);
    // A 206 for the Range asked; `extra_on` also announces one byte more and sends it 10 ms late.
    const auto answer = [&](std::string extra_on) {
        return [&bytes, extra_on](std::string_view request) {
            const bool probe = request.find("Range: bytes=0-0\r\n") != std::string_view::npos;
            const std::string range = probe ? "0-0" : fmt::format("0-{}", bytes.size() - 1);
            const std::string body = probe ? bytes.substr(0, 1) : bytes;
            const bool extra = extra_on == (probe ? "probe" : "range");
            return Reply{fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}/{}\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     range, bytes.size(), body.size() + (extra ? 1 : 0), body),
                         extra ? "X" : "", 1, false};
        };
    };
    const std::pair<const char*, const char*> cases[] = {
        {"probe", "updater origin returned an invalid probe body"},
        {"range", "updater origin returned more bytes than expected"}, // after its four attempts
    };
    for (const auto& [extra_on, text] : cases) {
        SCOPED_TRACE(extra_on);
        test_support::TricklingPeer peer(answer(extra_on), 10ms, 15s);
        auto out = download(peer.url("/installer.bin"), bytes.size());
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error(), text);
    }
}

// The single stream has a total too, from the signed size: the offer's total plus the time the
// size takes at the floor rate. A steady stream below the floor is cut off when it runs out,
// however regular its pace.
TEST_F(DownloadTest, TheStreamIsBoundedByTheSignedSizeAtTheFloorRate) {
    start();
    const auto bytes = update_test::pattern_bytes(3 * stream_floor_rate / 2);
    service->put_file("installer.bin", bytes);
    offer_timeout = 1s; // the bound: 1 s + 1.5 s; the stream takes 6 s at a quarter of the floor
    auto out = download(
        service->http_url(fmt::format("/files/installer.bin?fault=no-range&rate={}", stream_floor_rate / 4)),
        bytes.size());
    ASSERT_FALSE(out.result);
    const std::string_view total = "Operation timed out after ";
    ASSERT_TRUE(out.result.error().starts_with(total)) << out.result.error();
    EXPECT_GE(std::stoul(out.result.error().substr(total.size())), 2500u) << out.result.error();
    EXPECT_LT(out.content.size(), bytes.size());
}

TEST_F(DownloadTest, FailedRangeIsWrittenAgainFromItsOffset) {
    start();
    // Three ranges; the middle one first answers half its bytes, inverted, twice.
    const auto bytes = update_test::pattern_bytes(2 * MiB4 + 1000);
    service->put_file("installer.bin", bytes);
    auto out = download(service->http_url("/files/installer.bin?fault=flaky&flaky_start=4194304"), bytes.size());
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_EQ(out.content.size(), bytes.size());
    EXPECT_TRUE(out.content == bytes);
    auto ranges = ranges_requested();
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=4194304-8388607"), 3);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-4194303"), 1);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=8388608-8389607"), 1);
}

TEST_F(DownloadTest, StopAbandonsTheTransferAndDropRemovesTheFiles) {
    start({.faults = {}, .tls = {}, .http = true, .delay_ms = 50});
    service->put_file("installer.bin", update_test::pattern_bytes(2 * MiB4));
    std::stop_source stop;
    std::optional<Outcome> out;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        out = download(service->http_url("/files/installer.bin?fault=slow"), 2 * MiB4, stop.get_token());
        finished = true;
    });
    // The file takes its full length once the probe is through and the ranges are under way.
    auto preallocated = [&] {
        std::error_code ec;
        for (const auto& d : std::filesystem::directory_iterator(dir.path() / "cache", ec))
            for (const auto& f : std::filesystem::directory_iterator(d.path(), ec))
                if (std::filesystem::file_size(f.path(), ec) == 2 * MiB4) return true;
        return false;
    };
    for (int i = 0; i < 1000 && !preallocated() && !finished; ++i) std::this_thread::sleep_for(10ms);
    const bool started = preallocated() && !finished;
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(started);
    ASSERT_FALSE(out->result);
    EXPECT_TRUE(events.all().empty()); // stopped before a 4 MiB range of the slow body could finish
    const auto temp_dir = out->download->temp_dir.path();
    EXPECT_TRUE(std::filesystem::exists(temp_dir));
    out->download.reset();
    EXPECT_FALSE(std::filesystem::exists(temp_dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "cache"));
}

// Over https the test CA must be trusted, which needs a private mount namespace: a helper
// program runs those cases.
TEST(SlowDownloadOverTls, AllCases) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/unit/unit_update_isolated",
                                          "SlowDownload.*"))
        GTEST_SKIP() << "needs root and a private mount namespace to trust the test CA";
}

// The cache on a 1 MiB tmpfs needs a private mount namespace: a helper program runs that case.
TEST(FullDisk, FullDiskEndsTheDownloadAtOnce) {
    if (!test_support::run_isolated_cases(std::filesystem::path(TEST_BINARY_DIR) / "tests/unit/unit_update_isolated",
                                          "FullDisk.*"))
        GTEST_SKIP() << "needs root and a private mount namespace for a small tmpfs";
}

} // namespace
} // namespace update

// Slow download servers over https, run by SlowDownloadOverTls.AllCases in a private mount
// namespace whose system bundle trusts the double's test CA.
#include <chrono>

#include <gtest/gtest.h>

#include "update_download_support.h"

namespace update {
namespace {

using namespace update_download_test;

// Every limit a thirtieth of the real one: a 1 s total per request stands for the offer's 30 s,
// a 1 s stall for 30 s, a 2 s crawl window for 60 s. Sizes are a thirtieth too, so rates (the
// crawl's, the stream's floor) stay as they are.
class SlowDownload : public DownloadTest {
protected:
    void SetUp() override {
        certs_ = update_test::make_test_certificates(dir.path());
        trust_.emplace(dir.path(), certs_);
        ASSERT_TRUE(trust_->mounted());
        start({.faults = {}, .tls = certs_, .http = false, .delay_ms = 0});
        offer_timeout = 1s;
        patience = DownloadPatience{1s, platform::MinimumRate{1024, 2s}};
    }
    void TearDown() override {
        service.reset();
        trust_.reset();
    }

    update_test::TestCertificates certs_;
    std::optional<update_test::TestCaTrust> trust_;
};

// A server without Range support sends the installer as one stream, which may take as long as its
// size needs at the floor rate: a steady link goes on past the offer's total, and silence or a
// crawl ends it. A range keeps the offer's total.
TEST_F(SlowDownload, TheStreamEndsOnAStallOrACrawlAndARangeOnItsTotal) {
    const auto bytes = update_test::pattern_bytes(768 * 1024);
    service->put_file("installer.bin", bytes);
    struct Case {
        const char* name;
        std::string query;
        std::string error_start; // empty: the whole file arrives; '|' between texts that each serve
    };
    const Case cases[] = {
        {"steady 256 KiB/s for three totals", "?fault=no-range&rate=262144", ""},
        {"stalls half-way", "?fault=no-range&stall_at=393216",
         "Operation timed out: no data received for 1000 milliseconds"},
        {"a byte every 333 ms", "?fault=no-range&rate=3",
         "Operation too slow: fewer than 2048 bytes received in 2000 milliseconds"},
        // The total, in curl's words for the phase it ends: on a busy machine the TLS handshake
        // alone may use it up.
        {"a range at 256 KiB/s", "?rate=262144", "Operation timed out after |Connection timed out after "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = download(service->https_url("/files/installer.bin" + c.query), bytes.size());
        if (c.error_start.empty()) {
            ASSERT_TRUE(out.result) << out.result.error();
            EXPECT_TRUE(out.content == bytes);
            continue;
        }
        ASSERT_FALSE(out.result);
        bool expected = false;
        for (std::string_view rest = c.error_start; !expected && !rest.empty();) {
            const auto bar = rest.find('|');
            expected = out.result.error().starts_with(rest.substr(0, bar));
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        EXPECT_TRUE(expected) << out.result.error();
    }
}

} // namespace
} // namespace update

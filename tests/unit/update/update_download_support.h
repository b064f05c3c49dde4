#pragma once
// The download tests' pieces: a recorder of progress events, and a fixture that downloads from
// the update service double into a scratch cache.

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../fakes/update_service/update_test_support.h"
#include "update/update_download.h"

namespace update_download_test {

using namespace std::chrono_literals;
using update::DownloadContext;
using update::DownloadedUpdate;
using update::GenerationCounter;
using update::UpdateRequest;
using update_test::FakeUpdateService;
using update_test::ScratchDir;

inline constexpr std::uint64_t MiB4 = 4194304;

struct Events {
    std::mutex mutex;
    std::vector<nlohmann::json> list;
    std::vector<nlohmann::json> all() {
        std::lock_guard lock(mutex);
        return list;
    }
};

inline DownloadContext context_for(Events& events, GenerationCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0)) {
    UpdateRequest request{"stable", "/nonexistent/settings.json", counter, counter->load()};
    return DownloadContext{request, [&events](const nlohmann::json& payload) {
                               std::lock_guard lock(events.mutex);
                               events.list.push_back(payload);
                           }};
}

class DownloadTest : public ::testing::Test {
protected:
    struct Outcome {
        std::expected<void, std::string> result;
        std::optional<DownloadedUpdate> download;
        std::string content;
    };

    void start(FakeUpdateService::Options options = {}) { service.emplace(dir.path() / "service", std::move(options)); }

    // Downloads what the URL serves, with `signed_size` as the size that the release vouches for.
    Outcome download(const std::string& url, std::uint64_t signed_size, std::stop_token stop = {}) {
        Outcome out;
        auto created = update::create_update_temp_file(dir.path() / "cache");
        EXPECT_TRUE(created) << created.error();
        platform::UpdateOffer offer{"1.0.0", *platform::Url::parse(url), "", {}, offer_timeout, {}, true, {}};
        auto client = update::build_download_client(offer, patience);
        EXPECT_TRUE(client) << client.error();
        out.result = update::download_update_file(*client, offer.download_url, created->file, signed_size,
                                                  context_for(events), stop);
        out.content = update_test::read_file(created->file.path());
        out.download.emplace(std::move(*created));
        return out;
    }

    // The Range headers the double saw after the probe.
    std::vector<std::string> ranges_requested() const {
        std::vector<std::string> out;
        const auto requests = service->requests();
        for (std::size_t i = 1; i < requests.size(); ++i)
            if (requests[i]["range"].is_string()) out.push_back(requests[i]["range"]);
        return out;
    }

    ScratchDir dir;
    std::optional<FakeUpdateService> service;
    Events events;
    // The offer's per-request total and the download's patience; tests may shorten them.
    std::chrono::milliseconds offer_timeout = 60s;
    update::DownloadPatience patience;
};

} // namespace update_download_test

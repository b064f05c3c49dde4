#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace platform {

// What the application updater's check yields when the service offers an update.
struct UpdateOffer {
    std::string version;        // the offered version text, as the service wrote it
    Url download_url;
    std::string signature;      // base64 of the installer's minisign signature text
    nlohmann::json raw_json;    // the whole reply; carries the signed release descriptor
    std::optional<std::chrono::milliseconds> timeout; // per request
    std::optional<Url> proxy;
    bool no_proxy = false;
    std::vector<std::pair<std::string, std::string>> headers; // name, value
};

} // namespace platform

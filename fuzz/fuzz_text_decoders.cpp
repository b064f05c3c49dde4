// Raw bytes through the small decoders that read outside input: base64, UTF-8, minisign key
// and signature texts, semantic versions and URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base64.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace {
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}
bool plain_host(const std::string& host) {
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            return false;
        }
    }
    return !host.empty();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Strict base64: whatever decodes must encode back to the very same text.
    if (const auto decoded = platform::base64_decode(input)) {
        check(platform::base64_encode(*decoded) == input);
    }
    const auto decoded_back = platform::base64_decode(platform::base64_encode(input));
    check(decoded_back && std::string(decoded_back->begin(), decoded_back->end()) == input);

    // Lossy decoding always yields valid UTF-8, and leaves valid input untouched.
    const std::string lossy = platform::decode_utf8_lossy(input);
    check(platform::validate_utf8(lossy).has_value());
    if (platform::validate_utf8(input)) {
        check(lossy == input);
    }

    (void)platform::minisign::decode_public_key(input);
    if (const auto signature = platform::minisign::decode_signature(input)) {
        check(signature->algorithm[0] == 'E');
    }

    if (const auto version = platform::parse_semver(input)) {
        check(version->to_string() == input);
        const auto again = platform::parse_semver(version->to_string());
        check(again && *again == *version);
    }

    if (auto url = platform::Url::parse(input)) {
        const auto again = platform::Url::parse(url->serialize());
        check(again.has_value());
        // libcurl re-escapes "%" in exotic hosts on every pass; ordinary hosts must be stable.
        if (plain_host(url->host())) {
            check(again->serialize() == url->serialize());
        }
        url->pop_empty_path_segment();
        url->push_path_segment(input.substr(0, 16));
        url->append_query_pair(input.substr(0, 8), input);
        check(platform::Url::parse(url->serialize()).has_value());
    }
    return 0;
}

// Raw bytes through the small decoders that read outside input: base64, UTF-8, minisign key
// and signature texts, semantic versions and URLs.
#include <cctype>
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
// libcurl writes the hexadecimal digits of escapes in lower case; a "%" without two of them is
// left as it is.
std::string lower_escapes(std::string text) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
        if (!hex(text[at + 1]) || !hex(text[at + 2])) continue;
        for (std::size_t k = at + 1; k <= at + 2; ++k) {
            text[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        }
    }
    return text;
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
        // What the update check makes of a base URL from the environment: whatever the segment and
        // the query pair hold, they stay a path segment and a query pair.
        const std::string host = url->host();
        const std::string segment = input.substr(0, 16);
        url->clear_query();
        url->clear_fragment();
        url->replace_empty_last_segment({segment, "updater"});
        url->append_query_pair(input.substr(0, 8), input);
        const auto built = platform::Url::parse(url->serialize());
        check(built.has_value());
        if (plain_host(host)) {
            check(built->host() == host);
            check(lower_escapes(built->path())
                      .ends_with(lower_escapes("/" + platform::percent_encode_path_segment(segment) + "/updater")));
            check(lower_escapes(built->query().value_or("")) ==
                  lower_escapes(platform::form_urlencode(input.substr(0, 8)) + "=" + platform::form_urlencode(input)));
            check(!built->fragment().has_value());
        }
    }
    return 0;
}

// Content-Range texts of a probe answer: a total is reported only for "bytes 0-0/N" with N a
// decimal 1 .. 2^64 - 1, and then equals N.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/update_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto total = update::parse_content_range_total(text);
    if (total) {
        const std::string prefix = "bytes 0-0/";
        if (text.rfind(prefix, 0) != 0 || *total == 0) {
            std::abort();
        }
        std::string digits = text.substr(prefix.size());
        if (!digits.empty() && digits[0] == '+') {
            digits.erase(0, 1);
        }
        std::uint64_t expected = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
        if (error != std::errc() || end != digits.data() + digits.size() || expected != *total) {
            std::abort();
        }
    }
    return 0;
}

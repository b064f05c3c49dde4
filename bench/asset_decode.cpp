// Decoding cost of the embedded page files: every request decodes its file anew, so this is
// the price of a page load. Prints per-file and total figures; run by hand.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "context/asset_table.h"

// Lists the embedded files through the provider, then times repeated decodes, first of each file
// alone and then of a fixed set fetched for the startup page. The listing supplies the stored
// sizes and the decodes the plain ones. Both timings run on this one thread, share the provider
// and average over the same number of rounds.
int main() {
    using clock = std::chrono::steady_clock;
    const auto provider = context::make_asset_provider(context::embedded_asset_table());
    struct Row {
        std::string path;
        std::size_t stored = 0;
    };
    std::vector<Row> rows;
    // The path is copied out of its view so that the rows own their names, and the table walk
    // stays outside the timed loops.
    provider->iter([&](std::string_view path, std::span<const std::uint8_t> stored) {
        rows.push_back({std::string(path), stored.size()});
    });

    constexpr int rounds = 200;
    std::size_t total_stored = 0;
    std::size_t total_plain = 0;
    double total_us = 0;
    std::printf("%-40s %10s %10s %12s %10s\n", "path", "stored", "plain", "decode us", "MB/s");
    for (const auto& row : rows) {
        std::size_t plain = 0;
        const auto start = clock::now();
        for (int i = 0; i < rounds; ++i) {
            plain = provider->get(row.path)->size();
        }
        const double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds;
        // Bytes per microsecond equal millions of bytes per second: 500,000 plain bytes in 250 us
        // print as 2000.0 MB/s.
        std::printf("%-40s %10zu %10zu %12.1f %10.1f\n", row.path.c_str(), row.stored, plain, us, plain / us);
        total_stored += row.stored;
        total_plain += plain;
        total_us += us;
    }
    // The total time is the sum of the per-file averages, so slow files weigh more in this rate.
    std::printf("%-40s %10zu %10zu %12.1f %10.1f\n", "all files", total_stored, total_plain, total_us,
                total_plain / total_us);
    const auto startup = {"/startup.html", "/startup.css", "/fonts.css", "/selection.css", "/window-controls.css",
                          "/startup-8203deadbf1ecdb7.js", "/velmorinth-logo.png", "/fonts/manrope-latin.woff2",
                          "/fonts/manrope-cyrillic.woff2"};
    const auto start = clock::now();
    for (int i = 0; i < rounds; ++i) {
        for (const char* path : startup) {
            (void)provider->get(path);
        }
    }
    std::printf("startup page with its files: %.1f us per load\n",
                std::chrono::duration<double, std::micro>(clock::now() - start).count() / rounds);
}

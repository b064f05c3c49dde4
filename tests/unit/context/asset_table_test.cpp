/*
 * Compares the packed interface files with their originals in the source tree. A directory walk
 * gives the expected map from path to bytes, and the tests hold the provider's iter, get and
 * csp_hashes against it, from one thread and from several. Damaged streams are tried on a small
 * handwritten table instead. The last test needs no provider: it searches the startup page and its
 * sheets as text and looks up their references in the same map. Script names that contain a hash
 * are written out here, so renaming such a file means changing these tests too.
 */
#include "context/asset_table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Points into the source tree, so an asset edited after the table was generated shows up as a
// mismatch.
const fs::path public_dir = fs::path(TEST_SOURCE_DIR) / "launcher-dist" / "public";

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Every file of the interface folder under its absolute path, as the table should hold it.
std::map<std::string, Bytes> files_on_disk() {
    // The map sorts its keys by byte value, which is the order the first test expects from the
    // table.
    std::map<std::string, Bytes> files;
    for (auto it = fs::recursive_directory_iterator(public_dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with('.')) {
            if (it->is_directory()) {
                // Skipping the entry alone would not do: the iterator would still descend into the
                // folder and list files whose own names have no leading dot.
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->is_regular_file()) {
            // The relative path fonts/OFL.txt becomes the key /fonts/OFL.txt; generic_string keeps
            // the separators as forward slashes.
            files.emplace("/" + fs::relative(it->path(), public_dir).generic_string(), read_file(it->path()));
        }
    }
    return files;
}

// Gives the hash in the form a content security policy lists it: the base64 of the SHA-256 digest
// behind a sha256- prefix, in single quotes.
std::string csp_sha256(const Bytes& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    // EVP_EncodeBlock writes a terminating zero after the text but leaves it out of its return
    // value. The 32 digest bytes need 44 + 1 = 45 bytes here; a 64-byte digest would need 89 and a
    // larger buffer.
    std::array<unsigned char, 64> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), written) + "'";
}

TEST(EmbeddedAssets, DecodeToExactlyTheFilesOfTheInterfaceFolder) {
    const auto files = files_on_disk();
    const auto provider = context::make_asset_provider(context::embedded_asset_table());

    std::vector<std::string> iterated;
    // The callback receives the stored bytes, so they are only checked for being there; the
    // comparison with the file is left to get below.
    provider->iter([&](std::string_view path, std::span<const std::uint8_t> stored) {
        iterated.emplace_back(path);
        EXPECT_FALSE(stored.empty()) << path;
    });
    std::vector<std::string> on_disk;
    for (const auto& [path, bytes] : files) {
        on_disk.push_back(path);
    }
    // Table order is byte order of the paths, the same as the sorted listing.
    EXPECT_EQ(iterated, on_disk);

    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const auto plain = provider->get(path);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, bytes);
        // Nothing is cached: every call decodes into a buffer of its own.
        const auto again = provider->get(path);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, bytes);
        // Both buffers are alive at this point, so equal addresses could only mean shared storage.
        // This presumes that no interface file is empty, as two empty vectors may both return
        // null.
        EXPECT_NE(again->data(), plain->data());
    }
    // The comparisons above only tie the table to the disk, so a file gone from both would pass
    // them. This list catches that.
    for (const char* required : {"/startup.html", "/startup.css", "/window-controls.css", "/fonts.css",
                                 "/selection.css", "/startup-8203deadbf1ecdb7.js", "/velmorinth-logo.png",
                                 "/fonts/manrope-latin.woff2", "/fonts/manrope-latin-ext.woff2",
                                 "/fonts/manrope-cyrillic.woff2", "/fonts/manrope-cyrillic-ext.woff2",
                                 "/fonts/OFL.txt"}) {
        EXPECT_TRUE(files.contains(required)) << required;
    }
}

TEST(EmbeddedAssets, DecodeConcurrently) {
    const auto files = files_on_disk();
    const auto provider = context::make_asset_provider(context::embedded_asset_table());
    // Workers only count and the one check runs after the joins; a fatal assertion inside a worker
    // would leave just that worker's lambda, not the test.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // All eight threads share one provider, which makes 8 * 3 = 24 decodes of each file.
        // Capturing by reference is sound because the threads are joined before the locals go
        // away.
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                for (const auto& [path, bytes] : files) {
                    const auto plain = provider->get(path);
                    if (!plain || *plain != bytes) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(EmbeddedAssets, FindOnlyExactPaths) {
    const auto provider = context::make_asset_provider(context::embedded_asset_table());
    ASSERT_TRUE(provider->get("/startup.html").has_value());
    // The lookup does no case folding, adds no leading slash, strips no query or fragment and
    // resolves no "..". A caller that needs any of this must do it before calling get.
    for (const char* miss : {"/Startup.html", "/STARTUP.HTML", "startup.html", "/startup", "/startup.html?x=1",
                             "/startup.html#top", "//startup.html", "/fonts/", "/", "", "/nothing.css",
                             "/fonts/../startup.html"}) {
        EXPECT_FALSE(provider->get(miss).has_value()) << miss;
    }
}

TEST(EmbeddedAssets, GiveTheScriptHashesForEveryPage) {
    // Sets on both sides, so neither the order of the hashes nor repeats count.
    std::set<std::string> expected;
    for (const auto& [path, bytes] : files_on_disk()) {
        if (path.ends_with(".js")) {
            expected.insert(csp_sha256(bytes));
        }
    }
    const auto provider = context::make_asset_provider(context::embedded_asset_table());
    // An unknown page and an empty path get the same hashes as the real ones: the answer does not
    // depend on the page.
    for (const char* page : {"/startup.html", "/index.html", "/nothing.html", ""}) {
        SCOPED_TRACE(page);
        std::set<std::string> sources;
        for (const auto& source : provider->csp_hashes(page)) {
            EXPECT_EQ(source.kind, shell::CspHashSource::Kind::Script);
            // 8 characters for the opening quote and sha256-, 44 of base64 and 1 closing quote.
            EXPECT_EQ(source.source.size(), 53u);
            sources.emplace(source.source);
        }
        EXPECT_EQ(sources, expected);
    }
    // Once the launcher page's script is there too, both scripts count for every page.
    if (files_on_disk().contains("/app-8ecb9ae4f0370cc2.js")) {
        EXPECT_EQ(expected.size(), 2u);
    }
}

TEST(EmbeddedAssets, RefuseDamagedStreams) {
    // Brotli of "hello" (packed with quality 11), then damaged copies of it.
    static constexpr std::uint8_t good[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
    // The first five of the nine good bytes, so the input runs out before the stream ends.
    static constexpr std::uint8_t truncated[] = {0x0f, 0x02, 0x80, 0x68, 0x65};
    // A complete stream with one byte left over. Decoding can finish here, so refusing it takes a
    // check that the whole input was used.
    static constexpr std::uint8_t trailing[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03, 0x00};
    static constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    // Kept in byte order of the paths, like the generated table.
    static constexpr context::EmbeddedAsset assets[] = {
        {"/garbage", garbage}, {"/good", good}, {"/trailing", trailing}, {"/truncated", truncated}};
    const auto provider = context::make_asset_provider({assets, {}, {}});

    const auto plain = provider->get("/good");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
    for (const char* damaged : {"/truncated", "/trailing", "/garbage"}) {
        EXPECT_FALSE(provider->get(damaged).has_value()) << damaged;
    }
    // With the other two parts of the table left empty, the result is an empty list.
    EXPECT_TRUE(provider->csp_hashes("/good").empty());
}

// The page runs under a policy that admits only the application's own files: no inline code,
// and every file it refers to must be in the table.
TEST(StartupPageFiles, LoadOnlyEmbeddedFilesAndNoInlineCode) {
    const auto files = files_on_disk();
    const std::string html = read_text(public_dir / "startup.html");

    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    // The whitespace in front of "on" matters: " onclick=" matches, while "content=" does not,
    // because its "on" follows a letter.
    EXPECT_EQ(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)")), false) << "inline event handler";
    const std::regex script(R"(<script\b([^>]*)>)");
    int scripts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
        ++scripts;
        EXPECT_NE((*it)[1].str().find("src=\"startup-8203deadbf1ecdb7.js\""), std::string::npos) << it->str();
        EXPECT_NE((*it)[1].str().find("type=\"module\""), std::string::npos) << it->str();
    }
    // The loop body does not run for a page without scripts, so the count is what makes sure that
    // the one expected tag was seen.
    EXPECT_EQ(scripts, 1);

    // Capture group 1 of ref must be the target. Targets are resolved against the top of the
    // folder, which fits because the page and the sheets lie there: startup.css is looked up as
    // /startup.css. A data: URL would be reported as missing.
    const auto check_refs = [&](const std::string& from, const std::string& text, const std::regex& ref) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1].str();
            EXPECT_FALSE(target.find("://") != std::string::npos || target.starts_with("//")) << from << ": " << target;
            EXPECT_TRUE(files.contains("/" + target)) << from << " refers to a missing file " << target;
        }
    };
    // The backslash before the last quote is there for C++: without it, the parenthesis and quote
    // together would end the raw string early. The regex reads it as a plain quote.
    check_refs("startup.html", html, std::regex(R"((?:href|src)="([^"]+)\")"));
    for (const char* sheet : {"startup.css", "fonts.css", "selection.css", "window-controls.css"}) {
        // Finds only url("...") with double quotes, so the sheets must keep to that form for their
        // references to be checked.
        check_refs(sheet, read_text(public_dir / sheet), std::regex(R"(url\(\"([^"]+)\"\))"));
    }
}

} // namespace

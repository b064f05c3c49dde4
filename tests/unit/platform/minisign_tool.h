#pragma once

// Makes real minisign keys and signatures with Debian's minisign tool, for tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/temp_files.h"

namespace test_minisign {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Paths here are our own temporary names, so quoting them in single quotes is enough.
inline void run(const std::string& command) {
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << command;
}

struct Key {
    std::filesystem::path secret;
    std::string public_text; // the two-line public key file
};

class Tool {
public:
    Tool() : dir_(*platform::TempDir::create_in(std::filesystem::temp_directory_path(), "minisign-test-")) {}

    Key generate(const std::string& name) {
        const auto pub = dir_.path() / (name + ".pub");
        const auto sec = dir_.path() / (name + ".key");
        run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
        return {sec, read_file(pub)};
    }

    // The signature file text over `data`: prehashed ("ED") unless `legacy`.
    std::string sign(const Key& key, std::string_view data, bool legacy = false,
                     const std::string& trusted_comment = "release") {
        const auto file = dir_.path() / ("data-" + std::to_string(++count_));
        write_file(file, data);
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" +
            file.string() + "' -t '" + trusted_comment + "'");
        return read_file(file.string() + ".minisig");
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    platform::TempDir dir_;
    int count_ = 0;
};

} // namespace test_minisign

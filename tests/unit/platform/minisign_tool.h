#pragma once

// Makes real minisign keys and signatures with Debian's minisign tool, for tests.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/command.h"
#include "support/files.h"
#include "support/minisign.h"

namespace test_minisign {

using test_support::read_file;
using test_support::write_file;

inline void run(const std::string& command) {
    const int status = test_support::run_quiet(command);
    ASSERT_EQ(status, 0) << command;
}

struct Key {
    std::filesystem::path secret;
    std::string public_text; // the two-line public key file
};

class Tool {
public:
    Tool() : dir_("minisign-test-") {}

    Key generate(const std::string& name) {
        const auto pub = dir_.path() / (name + ".pub");
        const auto sec = dir_.path() / (name + ".key");
        run(test_support::minisign_generate_command(pub, sec));
        return {sec, read_file(pub)};
    }

    // The signature file text over `data`: prehashed ("ED") unless `legacy`.
    std::string sign(const Key& key, std::string_view data, bool legacy = false,
                     const std::string& trusted_comment = "release") {
        const auto file = dir_.path() / ("data-" + std::to_string(++count_));
        write_file(file, data);
        run(test_support::minisign_sign_command(key.secret, file, legacy, trusted_comment));
        return read_file(file.string() + ".minisig");
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    test_support::ScratchDir dir_;
    int count_ = 0;
};

} // namespace test_minisign

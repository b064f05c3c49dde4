#pragma once
// Command lines of Debian's minisign tool, for tests that make real keys and signatures. Paths
// are the tests' own temporary names, so single quotes are enough to quote them.

#include <filesystem>
#include <string>

namespace test_support {

// A key pair without a password (-W), whose public key file has the build key's length. A shell
// command list: run it through a shell of its own.
std::string minisign_generate_command(const std::filesystem::path& public_file,
                                      const std::filesystem::path& secret_file);

// Signs `file`: prehashed ("ED") unless `legacy` ("Ed"). The signature goes to `signature_file`,
// or to the tool's default `file`.minisig when that is empty.
std::string minisign_sign_command(const std::filesystem::path& secret_file, const std::filesystem::path& file,
                                  bool legacy, const std::string& trusted_comment,
                                  const std::filesystem::path& signature_file = {});

} // namespace test_support

#include "support/minisign.h"

namespace test_support {

std::string minisign_generate_command(const std::filesystem::path& public_file,
                                      const std::filesystem::path& secret_file) {
    // The tool writes the key id in the comment line without leading zeros, so one key in
    // sixteen would come out shorter than the build's key setting (152 characters of base64):
    // such a key is made again.
    const std::string pub = "'" + public_file.string() + "'";
    return "for attempt in 1 2 3 4 5 6 7 8; do minisign -G -W -f -p " + pub + " -s '" + secret_file.string() +
           "' || exit 1; head -n 1 " + pub + " | grep -Eq ' [0-9A-F]{16}$' && exit 0; done; exit 1";
}

std::string minisign_sign_command(const std::filesystem::path& secret_file, const std::filesystem::path& file,
                                  bool legacy, const std::string& trusted_comment,
                                  const std::filesystem::path& signature_file) {
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file.string() +
                          "' -m '" + file.string() + "'";
    if (!signature_file.empty())
        command += " -x '" + signature_file.string() + "'";
    return command + " -t '" + trusted_comment + "'";
}

} // namespace test_support

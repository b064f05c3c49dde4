#include "support/minisign.h"

namespace test_support {

std::string minisign_generate_command(const std::filesystem::path& public_file,
                                      const std::filesystem::path& secret_file) {
    return "minisign -G -W -p '" + public_file.string() + "' -s '" + secret_file.string() + "'";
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

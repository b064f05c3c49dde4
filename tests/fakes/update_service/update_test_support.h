/*
 * Makes the inputs of an update test on disk and runs the double as a child process. Keys,
 * signatures and certificates come from shell commands that leave files in a directory, and the
 * structs mostly carry paths to them. Certificates have to exist before they are handed to
 * TestCaTrust or put in the double's options. After start-up the test and the double meet over the
 * loopback ports and the shared root: files are placed under it, and the request record is read
 * back from it. Most failures are recorded as non-fatal gtest failures, so a caller carries on
 * with whatever was made.
 */
#pragma once
// Test helpers around the update service double: start and stop it, read what it recorded,
// make minisign keys and signatures with Debian's minisign, and a test CA with openssl that a
// private mount namespace can trust.

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/files.h"
#include "support/minisign.h"
#include "support/scratch_dir.h"

// Handed to posix_spawn, so the double inherits the test's environment.
extern char** environ;

namespace update_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

using test_support::run_quiet;

using test_support::ScratchDir;

// Deterministic bytes that differ at every offset of interest.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
    // Sized up front; n of 0 gives an empty string and the loop does not run.
    std::string out(n, '\0');
    // The shifts below would keep a state of zero at zero for good, so 1 is added: seed 0 starts
    // from 1.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        // One xorshift step per byte, of which the low eight bits are kept. From state 1 the
        // shifts give 8193, 8193 and 270369 (0x42021), so the first byte for seed 0 is 0x21.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

struct MinisignKey {
    fs::path secret;
    fs::path public_file;
    std::string public_text; // the two-line file
};

inline MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".key"), dir / (name + ".pub"), {}};
    // A failed command does not stop the test here: the key is still returned, with an empty
    // public_text if no public file was written.
    EXPECT_EQ(run_quiet(test_support::minisign_generate_command(key.public_file, key.secret)), 0);
    key.public_text = read_file(key.public_file);
    return key;
}

// The signature file text of `file`: prehashed ("ED") unless legacy ("Ed").
inline std::string minisign_file(const MinisignKey& key, const fs::path& file, bool legacy,
                                 const fs::path& signature_path = {}) {
    // The suffix is added to the whole name, not put in place of the extension: "a.bin" is signed
    // into "a.bin.minisig".
    const fs::path out = signature_path.empty() ? fs::path(file.string() + ".minisig") : signature_path;
    EXPECT_EQ(run_quiet(test_support::minisign_sign_command(key.secret, file, legacy, "test release", out)), 0);
    return read_file(out);
}

// Standard base64 with padding: three bytes become four characters, and a remainder of one or two
// bytes is filled up with "=". Empty input gives an empty string.
inline std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Goes through unsigned char, because a negative char such as 0xFF would otherwise widen to
    // 0xFFFFFFFF and spill into the neighbouring bytes' bits.
    auto at = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(bytes[k])); };
    // Written as i + 2 < size since size() - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    // One byte left: "M" (0x4D) splits into 19 and 16, giving "TQ==". The top group needs no mask,
    // as n has at most 24 bits.
    if (i + 1 == bytes.size()) {
        const auto n = at(i) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left: "Ma" gives n = 0x4D6100, whose upper three groups are 19, 22 and 4, so
        // the result is "TWE=".
        const auto n = (at(i) << 16) | (at(i + 1) << 8);
        for (int s : {18, 12, 6}) out += alphabet[(n >> s) & 63];
        out += '=';
    }
    return out;
}

// A CA and a server certificate for 127.0.0.1 / localhost, made with the openssl tool.
struct TestCertificates {
    fs::path ca_cert;
    fs::path server_cert;
    fs::path server_key;
};

// The order matters: the server certificate is signed with the ca.key and ca.pem that the first
// command leaves in `dir`. The CA's key stays there but is not part of the result.
inline TestCertificates make_test_certificates(const fs::path& dir) {
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto d = dir.string();
    // Changing into the directory first lets both openssl calls use bare file names.
    EXPECT_EQ(run_quiet("cd '" + d +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                    "-subj '/CN=Velmorinth Test CA' -addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign"),
              0);
    // Has to be written before the signing step reads it. Clients that check the host look for the
    // address in subjectAltName, so both the IP and the name "localhost" are listed.
    write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n");
    // Two steps in one command: a key with its signing request, then the CA's signature over that
    // request. The && keeps the second from running on a missing request.
    EXPECT_EQ(run_quiet("cd '" + d +
                    "' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj '/CN=127.0.0.1' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                    "-CAcreateserial -out server.pem -days 2 -extfile server.ext"),
              0);
    return c;
}

// For the life of this handle the system CA bundle also trusts the test CA: a copy with the
// CA added, bound over the bundle. Only ever used in a private mount namespace.
class TestCaTrust {
public:
    static constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

    TestCaTrust(const fs::path& dir, const TestCertificates& certs) {
        // The bundle is read before the mount, while the path still shows what was there; the test
        // CA is appended to that, so certificates trusted until now stay trusted.
        write_file(dir / "bundle.pem", read_file(system_bundle) + read_file(certs.ca_cert));
        // Needs the right to mount, and the bundle must already exist as a file, since a bind
        // mount does not create its target.
        mounted_ = ::mount((dir / "bundle.pem").c_str(), system_bundle, nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_) ADD_FAILURE() << "cannot bind the test bundle over " << system_bundle;
    }
    ~TestCaTrust() {
        // Skipped when the constructor's mount failed; unmounting then could take away a mount
        // that this object did not make.
        if (mounted_) ::umount(system_bundle);
    }
    TestCaTrust(const TestCaTrust&) = delete;
    TestCaTrust& operator=(const TestCaTrust&) = delete;
    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

inline fs::path fake_service_binary() {
    return fs::path(TEST_BINARY_DIR) / "tests/fakes/update_service/fake_update_service";
}

// One running double. Its root holds updates/<channel>/ and files/<name>.
class FakeUpdateService {
public:
    // Plain HTTP and TLS can be on together, each on its own port. With both off the constructor
    // waits for no port line.
    struct Options {
        std::vector<std::string> faults;
        std::optional<TestCertificates> tls;
        bool http = true;
        int delay_ms = 0;
    };

    // Returns once each requested listener has reported its port, or after recording a failure.
    // The URL methods are only of use in the first case.
    FakeUpdateService(const fs::path& root, Options options) : root_(root), record_(root / "requests.jsonl") {
        fs::create_directories(root / "files");
        std::vector<std::string> args = {fake_service_binary().string(), "--root", root.string(), "--record",
                                         record_.string()};
        if (options.http) args.push_back("--http");
        if (options.tls) {
            args.insert(args.end(), {"--cert", options.tls->server_cert.string(), "--key",
                                     options.tls->server_key.string()});
        }
        for (const auto& f : options.faults) args.insert(args.end(), {"--fault", f});
        if (options.delay_ms > 0) args.insert(args.end(), {"--delay-ms", std::to_string(options.delay_ms)});

        int out[2];
        // Both ends close on exec in the child. The copy made onto descriptor 1 does not inherit
        // that flag, so the double keeps just its standard output.
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must not change or go away before
        // the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << argv[0];
            return;
        }
        // One line per listener; reading blocks until the double is listening (or has died).
        FILE* stream = ::fdopen(out[0], "r");
        // Must match the number of lines the double prints; waiting for one more would block as
        // long as it runs.
        const int wanted = (options.http ? 1 : 0) + (options.tls ? 1 : 0);
        char line[128];
        // If the double dies early, fgets sees the end of the pipe, which works because the parent
        // has closed its own write end.
        for (int got = 0; got < wanted && std::fgets(line, sizeof line, stream); ++got) {
            std::string text(line);
            // For "http 40123" the text after the prefix is "40123" and a newline, where stoi
            // stops. The space in each prefix keeps "https" lines from matching "http ".
            if (text.starts_with("https ")) https_port_ = std::stoi(text.substr(6));
            else if (text.starts_with("http ")) http_port_ = std::stoi(text.substr(5));
        }
        std::fclose(stream);
        // A port still at 0 means that its line never came.
        if ((options.http && http_port_ == 0) || (options.tls && https_port_ == 0))
            ADD_FAILURE() << "the update service double did not start";
    }

    ~FakeUpdateService() {
        // The guard matters: kill with a pid of -1 would signal every process the caller may
        // reach. The wait that follows reaps the child, so it is gone when the destructor ends.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeUpdateService(const FakeUpdateService&) = delete;
    FakeUpdateService& operator=(const FakeUpdateService&) = delete;

    std::string http_url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path); }
    std::string https_url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
    }
    const fs::path& root() const { return root_; }

    // The name may hold subdirectories, as write_file creates missing parents.
    void put_file(const std::string& name, std::string_view content) const { write_file(root_ / "files" / name, content); }

    // Every request so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        // Without a record file the stream yields no lines and the result is empty. A line that is
        // not valid JSON makes parse throw.
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Removing a record that does not exist is no error.
    void clear_requests() const { fs::remove(record_); }

private:
    fs::path root_;
    fs::path record_;
    pid_t pid_ = -1;
    int http_port_ = 0;
    int https_port_ = 0;
};

} // namespace update_test

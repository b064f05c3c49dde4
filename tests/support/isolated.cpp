/*
 * Runs another gtest program as a child process and repeats its failures as failures of the
 * calling test. The child's JSON report decides the outcome, and its captured output only supplies
 * the text shown with a failure. A false result is kept for the exit code isolation_unavailable;
 * all other trouble is recorded with ADD_FAILURE and gives true, so true does not mean that the
 * cases passed.
 */
#include "support/isolated.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace test_support {

namespace {

// What the helper printed between the start and the end of one case.
std::string case_output(std::string_view output, const std::string& name) {
    const auto begin = output.find("[ RUN      ] " + name + "\n");
    if (begin == std::string_view::npos) return {};
    // The start marker is 13 characters, plus the name and a newline, so the search begins on the
    // next line. Otherwise it would match the start line itself rather than a closing one such as
    // "[  FAILED  ] Suite.Case (3 ms)".
    auto end = output.find("] " + name, begin + 14 + name.size());
    end = end == std::string_view::npos ? output.size() : output.find('\n', end);
    // Keeps the closing line with its newline, or everything to the end when the output breaks
    // off.
    return std::string(output.substr(begin, end == std::string_view::npos ? end : end + 1 - begin));
}

} // namespace

bool run_isolated_cases(const std::filesystem::path& program, const std::string& filter) {
    const ScratchDir dir("isolated-run-");
    const auto report_file = dir / "report.json";
    const auto output_file = dir / "output.txt";
    std::vector<std::string> args = {program.string(), "--gtest_filter=" + filter,
                                     "--gtest_output=json:" + report_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file, so the child cannot block on a full pipe while the parent waits.
    // Standard error shares the descriptor, which keeps both streams in order.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return true;
    }
    int status = 0;
    // A signal may interrupt the wait, and the status is not valid until it succeeds.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string output = read_file(output_file);
    // Tested before the report, since this exit records no failure and leaves the decision to the
    // caller.
    if (WIFEXITED(status) && WEXITSTATUS(status) == isolation_unavailable) return false;

    // Exceptions are off: a missing or cut-off report, as after a crash, becomes a discarded value
    // that is not an object.
    const auto report = nlohmann::json::parse(read_file(report_file), nullptr, false);
    if (!report.is_object()) {
        ADD_FAILURE() << program.filename().string() << " ended without a report (status " << status << "):\n" << output;
        return true;
    }
    int cases = 0;
    bool reported = false;
    for (const auto& suite : report.value("testsuites", nlohmann::json::array())) {
        for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
            // Cases left out by the filter or disabled are listed as well, but not with status
            // "RUN".
            if (test.value("status", "") != "RUN") continue;
            ++cases;
            const std::string name = suite.value("name", "") + "." + test.value("name", "");
            if (test.contains("failures")) {
                ADD_FAILURE() << name << " failed:\n" << case_output(output, name);
                reported = true;
            } else if (test.value("result", "") == "SKIPPED") {
                ADD_FAILURE() << name << " skipped where it should run:\n" << case_output(output, name);
                reported = true;
            }
        }
    }
    // A filter that matches nothing would otherwise pass unnoticed. The second branch catches a
    // bad exit with no failed case, such as a crash during teardown; `reported` keeps it quiet
    // when a failed case already explains the exit code.
    if (cases == 0) ADD_FAILURE() << "no case of " << program.filename().string() << " matches " << filter;
    else if (!reported && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ADD_FAILURE() << program.filename().string() << " failed outside its cases (status " << status << "):\n" << output;
    return true;
}

} // namespace test_support

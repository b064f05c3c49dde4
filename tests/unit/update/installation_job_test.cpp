/*
 * Runs the installation of a prepared update against a double of the launcher service and checks
 * what each outcome leaves behind. A test calls start() to bring up the service and register its
 * session with the app, keep_package() to fill the pending slot, and install() to run the job. The
 * job claims the installation, verifies and installs the package, then releases the claim. The
 * generation, slot, gate and sequence counter live in one update state, so several attempts in a
 * test see each other's effects.
 */
#include "update/installation_job.h"

#include <future>
#include <stdexcept>
#include <thread>

#include "update/binary_update.h"
#include "update_flow_support.h"

namespace {

using namespace update_flow;

// Over 70,000 bytes long, so comparing the installed file with it also shows that a larger package
// arrives whole.
const std::string installer_bytes = "#!/bin/sh\necho new launcher\n" + std::string(70000, 'x');

// Installs by writing the bytes to a file, or fails with the given error.
struct RecordingInstaller {
    fs::path target;
    std::optional<platform::Error> failure;
    // Shared, because the callable made below holds a copy and its calls must still be counted
    // here.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    update::Installer installer() const {
        // Target and failure are copied when the callable is made. A change to either field takes
        // effect only in the next one, which is enough for install(), since it makes a new one
        // each time.
        return [t = target, f = failure, c = calls](const platform::UpdateOffer&, std::span<const std::uint8_t> bytes)
                   -> std::expected<void, platform::Error> {
            // Counted before the failure is returned, so failed attempts are included in the
            // number.
            ++*c;
            if (f) return std::unexpected(*f);
            write_file(t, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            return {};
        };
    }
};

// Holds one app, one update state and one service double for a test. start() has to run before
// install(), because it registers the context and session that the job works with.
class InstallationJob : public UpdateFixture {
public:
    void start(LauncherServiceDouble::Scenario scenario = {}, std::uint8_t platform_tag = 0) {
        // The service comes first, since the session registered below needs the port it listens
        // on.
        service_.emplace(std::move(scenario));
        app_.manage(std::make_shared<desktop::NativeContext>(native(platform_tag)));
        app_.manage(std::make_shared<desktop::LocalServiceSession>(
            desktop::LocalServiceSession{LauncherServiceDouble::token, service_->port()}));
        installer_.target = root_->path() / "installed";
    }

    std::expected<json, std::string> install() {
        return platform::block_on(update::install_launcher_update(app_, state_, installer_.installer()));
    }

    // The package takes the current generation, so it fits the next install unless the counter
    // moves in between.
    void keep_package(std::string_view bytes = installer_bytes) {
        state_.pending->package.emplace(make_package(bytes, state_.generation->load()));
    }
    bool slot_holds_package() {
        // The slot is shared with jobs and cancels that may run on other threads, so it is looked
        // at under its lock.
        auto guard = state_.pending->mutex.lock();
        return state_.pending->package.has_value();
    }

    shell::App app_ = windowless_app();
    std::shared_ptr<desktop::LifecycleState> lifecycle_ = std::make_shared<desktop::LifecycleState>([](std::string) {});
    // Built from lifecycle_, which therefore has to be declared above it: members are initialized
    // in the order of their declaration.
    update::UpdateState state_ = update::new_update_state(lifecycle_);
    std::optional<LauncherServiceDouble> service_;
    RecordingInstaller installer_;
};

TEST_F(InstallationJob, InstallsTheVerifiedPackageAndReleasesTheClaim) {
    start();
    keep_package();
    auto answer = install();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(true));
    EXPECT_EQ(read_file(installer_.target), installer_bytes);
    EXPECT_EQ(service_->kinds(), (std::vector<std::string>{"claim", "release"}));
    // The first attempt takes number 1 from a fresh counter, and the release repeats the number of
    // its claim.
    EXPECT_EQ(service_->bodies("claim").at(0), (json{{"sequence", 1}}));
    EXPECT_EQ(service_->bodies("release").at(0), (json{{"sequence", 1}}));
    EXPECT_FALSE(slot_holds_package());
    EXPECT_EQ(downloads_on_disk(), 0u);
    EXPECT_EQ(lifecycle_->snapshot().phase, desktop::LifecyclePhase::Active);
    // The gate has a single permit, and it must be back after the job, or no later install could
    // start.
    EXPECT_EQ(state_.install_gate->available(), 1u);
}

// Outcomes that stop before the installer runs: what was sent, what the slot keeps, the answer.
struct OutcomeCase {
    const char* name;
    bool keep;                                    // a package is pending
    std::function<void(InstallationJob&)> meddle; // after the preparation, before install
    bool allow_claim;
    std::expected<json, std::string> answer;
    std::vector<std::string> sent;
    bool package_left;
    // Replaces the reply of the service in the cases that are about how a reply is read; the
    // others leave it out.
    std::optional<json> claim_reply = std::nullopt;
};

// Adds the case parameter to the job fixture, so the meddling functions can reach the app state of
// the running test.
class InstallationOutcome : public InstallationJob, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(InstallationOutcome, BeforeTheInstaller) {
    const OutcomeCase& c = GetParam();
    LauncherServiceDouble::Scenario scenario;
    scenario.allow_claim = c.allow_claim;
    scenario.claim_reply = c.claim_reply;
    start(scenario);
    if (c.keep) keep_package();
    // Runs after the package is stored, since these changes have to hit one that was already
    // prepared. Raising the generation earlier would simply give the package the new number.
    if (c.meddle) c.meddle(*this);
    EXPECT_EQ(answer_text(install()), answer_text(c.answer));
    EXPECT_EQ(service_->kinds(), c.sent);
    EXPECT_EQ(slot_holds_package(), c.package_left);
    EXPECT_EQ(*installer_.calls, 0);
    EXPECT_EQ(state_.install_gate->available(), 1u);
    // This holds after a recorded start failure too: it blocks the install, yet the phase stays
    // Active.
    EXPECT_EQ(lifecycle_->snapshot().phase, desktop::LifecyclePhase::Active);
    if (!c.package_left) {
        EXPECT_EQ(downloads_on_disk(), 0u);
    }
}

// An empty list of requests means the job was decided before the claim. Once a claim is sent, a
// release follows it, whether the claim was refused, unreadable or followed by a bad signature.
// The package stays when it could still be installed later, and goes when it was cancelled or its
// content no longer verifies.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallationOutcome,
    ::testing::Values(
        OutcomeCase{"NothingPending", false, nullptr, true, json(false), {}, false},
        OutcomeCase{"CancelledSincePreparing", true, [](InstallationJob& job) { ++*job.state_.generation; }, true,
                    json(false), {}, false},
        OutcomeCase{"SettingUnreadable", true,
                    [](InstallationJob& job) {
                        // The channel is read before the claim, so an unknown name stops the job
                        // with nothing sent and the package kept.
                        write_file(job.data_dir_ / "settings.json", R"({"launcherUpdateChannel": "nightly"})");
                    },
                    true, rejected("Неизвестный канал обновлений лаунчера"), {}, true},
        OutcomeCase{"StartFailureRecorded", true,
                    [](InstallationJob& job) { desktop::record_startup_failure(*job.lifecycle_, "broken"); }, true,
                    json(false), {}, true},
        OutcomeCase{"ClaimRefused", true, nullptr, false, json(false), {"claim", "release"}, true},
        // A claim that fails is still followed by the release.
        OutcomeCase{"ClaimAllowedWithoutLease", true, nullptr, true,
                    rejected("Лаунчер вернул некорректный ответ. Повторите попытку."), {"claim", "release"}, true,
                    json{{"apiVersion", 1}, {"sequence", 1}, {"allowed", true}}},
        OutcomeCase{"ClaimOfAnotherInterfaceVersion", true, nullptr, true,
                    rejected("Версии лаунчера и интерфейса несовместимы. Перезапустите лаунчер."),
                    {"claim", "release"}, true, json{{"apiVersion", 2}, {"sequence", 1}, {"allowed", true}}},
        // A file changed after preparing no longer matches its signature, which is checked first.
        OutcomeCase{"InstallerChangedOnDisk", true,
                    [](InstallationJob& job) {
                        auto guard = job.state_.pending->mutex.lock();
                        std::string changed = installer_bytes;
                        // Flips the lowest bit of one byte: index 10 is the "e" of "echo", right
                        // after the first line break, and becomes "d". The length stays the same,
                        // so only the content gives the change away.
                        changed[10] ^= 1;
                        // Written over the existing file without removing it, so the kept handle
                        // reads the changed bytes. A file recreated at the path would not reach
                        // that handle, as the swap test below shows.
                        write_file(job.state_.pending->package->download.file.path(), changed);
                    },
                    true, rejected("The signature verification failed"),
                    std::vector<std::string>{"claim", "release"}, false}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param_info) { return std::string(param_info.param.name); });

// The installer is read through the handle the preparation kept, not through its path: a file
// swapped in at the same path is never installed.
TEST_F(InstallationJob, AFileSwappedInAtThePathIsNotInstalled) {
    start();
    keep_package();
    {
        auto guard = state_.pending->mutex.lock();
        const fs::path path = state_.pending->package->download.file.path();
        // Removing the file first makes the write create a new one. The open handle still refers
        // to the removed file, whose content lives on until the handle is closed.
        fs::remove(path);
        write_file(path, "#!/bin/sh\necho planted\n");
    }
    EXPECT_EQ(install(), json(true));
    EXPECT_EQ(read_file(installer_.target), installer_bytes);
    EXPECT_EQ(downloads_on_disk(), 0u);
}

TEST_F(InstallationJob, CancelDuringTheClaimDiscardsThePackageAndStillReleases) {
    // Kept outside the callback because the destructor of a future from std::async waits for its
    // task. Inside, it would wait for the cancel, the cancel for the job's lock, and the job for
    // the claim reply that this callback holds back.
    std::future<std::expected<json, std::string>> cancelled;
    LauncherServiceDouble::Scenario scenario;
    scenario.during_claim = [&] {
        // The cancel counts the generation up at once, then waits for the job's lock.
        cancelled = std::async(std::launch::async,
                               [&] { return platform::block_on(update::cancel_launcher_update(app_, state_)); });
        // The reply goes out only after the counter has reached 1, so the job is sure to find
        // itself out of date once the claim is allowed.
        ASSERT_TRUE(eventually([&] { return state_.generation->load() == 1; }));
    };
    start(scenario);
    keep_package();
    // The service allowed the claim, yet the answer is false and the installer is not called: the
    // generation is compared again after the claim.
    EXPECT_EQ(install(), json(false));
    EXPECT_EQ(cancelled.get(), json(nullptr));
    EXPECT_EQ(service_->kinds(), (std::vector<std::string>{"claim", "release"}));
    EXPECT_FALSE(slot_holds_package());
    EXPECT_EQ(downloads_on_disk(), 0u);
    EXPECT_EQ(*installer_.calls, 0);
}

TEST_F(InstallationJob, AFailedInstallerKeepsThePackageForARetry) {
    start();
    keep_package();
    // An error without a cause reaches the caller with its own text.
    installer_.failure = platform::Error{"dpkg failed", 0, nullptr};
    EXPECT_EQ(install(), rejected("dpkg failed"));
    EXPECT_TRUE(slot_holds_package());

    // Here the cause carries ENOSPC, and the answer becomes the advice to free disk space in place
    // of "write failed". The reason has to be found in the chain of causes, not in the outer
    // message.
    installer_.failure = platform::Error{"write failed", 0, std::make_shared<platform::Error>(platform::Error::from_errno("write", ENOSPC))};
    EXPECT_EQ(install(), rejected("Недостаточно места на диске. Освободите место и повторите обновление."));
    EXPECT_TRUE(slot_holds_package());

    // The package survived both failures, so the third attempt installs it without a new
    // preparation.
    installer_.failure.reset();
    EXPECT_EQ(install(), json(true));
    EXPECT_EQ(read_file(installer_.target), installer_bytes);
    EXPECT_EQ(*installer_.calls, 3);
    // Every attempt claimed and released under its own sequence number.
    std::vector<json> claims = service_->bodies("claim");
    ASSERT_EQ(claims.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(claims[i], (json{{"sequence", i + 1}}));
    EXPECT_EQ(service_->bodies("release").size(), 3u);
}

TEST_F(InstallationJob, AnInstallStepThatNeverReturnsIsReported) {
    start();
    keep_package();
    auto throwing = [](const platform::UpdateOffer&, std::span<const std::uint8_t>) -> std::expected<void, platform::Error> {
        // An exception is not one of the results an installer may return. The job has to turn it
        // into an error answer that keeps the exception's text after its own prefix.
        throw std::runtime_error("installer crashed");
    };
    auto answer = platform::block_on(update::install_launcher_update(app_, state_, throwing));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Не удалось завершить установку обновления: ")) << answer.error();
    EXPECT_NE(answer.error().find("installer crashed"), std::string::npos) << answer.error();
    // The package went with the lost step; the claim is still released and the gate is free.
    EXPECT_FALSE(slot_holds_package());
    EXPECT_EQ(downloads_on_disk(), 0u);
    EXPECT_EQ(service_->kinds(), (std::vector<std::string>{"claim", "release"}));
    EXPECT_EQ(state_.install_gate->available(), 1u);
    EXPECT_EQ(lifecycle_->snapshot().phase, desktop::LifecyclePhase::Active);
}

TEST_F(InstallationJob, AnswersOnlyOnceTheReleaseIsAcknowledged) {
    LauncherServiceDouble::Scenario scenario;
    // Two refusals and then one acknowledgement make three release requests after the single
    // claim, and only then does install() answer.
    scenario.release_refusals = 2;
    start(scenario);
    keep_package();
    EXPECT_EQ(install(), json(true));
    EXPECT_EQ(service_->kinds(), (std::vector<std::string>{"claim", "release", "release", "release"}));
}

// The same outcomes against the launcher-service program the shell starts.
TEST_F(InstallationJob, AgainstTheLauncherServiceProgram) {
    const std::string claim = "/api/launcher-update/claim";
    const std::string release = "/api/launcher-update/release";
    struct Case {
        const char* scenario;
        // Handed to the program along with the scenario name; with 2, the late release is
        // requested three times, as in the test above.
        int count;
        json answer;
        std::vector<std::string> paths;
        bool package_left;
    };
    const std::vector<Case> cases = {
        {"claim-refused", 0, json(false), {claim, release}, true},
        {"release-late", 2, json(true), {claim, release, release, release}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        LauncherServiceProgram program(root_->path() / c.scenario, c.scenario, c.count);
        // Each case has its own app, lifecycle, state and folder, so the counter starts afresh and
        // nothing carries over from the case before. The service double of the fixture is not
        // started here.
        shell::App app = windowless_app();
        app.manage(std::make_shared<desktop::NativeContext>(native()));
        app.manage(std::make_shared<desktop::LocalServiceSession>(
            desktop::LocalServiceSession{LauncherServiceDouble::token, program.port()}));
        auto lifecycle = std::make_shared<desktop::LifecycleState>([](std::string) {});
        auto state = update::new_update_state(lifecycle);
        state.pending->package.emplace(make_package(installer_bytes, 0));
        installer_.target = root_->path() / c.scenario / "installed";

        EXPECT_EQ(answer_text(platform::block_on(update::install_launcher_update(app, state, installer_.installer()))),
                  answer_text(c.answer));
        EXPECT_EQ(program.request_paths(), c.paths);
        EXPECT_EQ(state.pending->package.has_value(), c.package_left);
        EXPECT_EQ(state.install_gate->available(), 1u);
    }
}

TEST_F(InstallationJob, TheGateAdmitsOneJobAtATime) {
    // Holds back the claim reply until the test fulfils it, which keeps the first job inside the
    // gate for as long as the test needs.
    std::promise<void> let_claim_answer;
    auto claim_answers = let_claim_answer.get_future().share();
    std::atomic<bool> in_claim = false;
    LauncherServiceDouble::Scenario scenario;
    scenario.during_claim = [&] {
        in_claim = true;
        claim_answers.wait();
    };
    start(scenario);
    keep_package();
    auto first = std::async(std::launch::async, [&] { return install(); });
    // The first job must have passed the gate before the second starts, or the second could take
    // the permit and wait in the claim itself.
    ASSERT_TRUE(eventually([&] { return in_claim.load(); }));
    // A job that finds the gate taken answers false at once instead of queueing. It takes no
    // sequence number either, so the counter stays at 1.
    EXPECT_EQ(install(), json(false));
    EXPECT_EQ(*state_.install_sequence, 1u);
    let_claim_answer.set_value();
    EXPECT_EQ(first.get(), json(true));
    EXPECT_EQ(state_.install_gate->available(), 1u);
}

// The largest number can still be used, but not passed. At the maximum the job is refused before
// anything is sent, the counter does not wrap, and the gate is given back. One below it, the next
// attempt claims with the maximum itself.
TEST_F(InstallationJob, TheSequenceCounterRunsOut) {
    start();
    keep_package();
    *state_.install_sequence = update::max_install_sequence;
    EXPECT_EQ(install(), rejected("Исчерпан счётчик установки обновлений"));
    EXPECT_EQ(*state_.install_sequence, update::max_install_sequence);
    EXPECT_EQ(state_.install_gate->available(), 1u);
    EXPECT_TRUE(service_->kinds().empty());

    *state_.install_sequence = update::max_install_sequence - 1;
    EXPECT_EQ(install(), json(true));
    EXPECT_EQ(service_->bodies("claim").at(0), (json{{"sequence", update::max_install_sequence}}));
}

} // namespace

/*
 * Checks the rules for tearing the launcher down: which handles run, in what order, and that none
 * runs twice. Named handles for the two windows and the sidecar are registered on a
 * LifecycleState, and shutdowns, failures, update installs and run events then decide when they
 * fire. Most tests read the effects from a journal of the actions that ran. The last two race
 * several threads against one state and count runs instead.
 */
#include "desktop/desktop_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace desktop {
namespace {

// Records every action and callback in the order they ran.
struct Journal {
    // Guards `entries` in both add and take, so handles may write from whichever thread runs them.
    std::mutex mutex;
    std::vector<std::string> entries;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Empties the journal as it reads it, so each check sees only what ran since the one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

struct LifecycleFixture : ::testing::Test {
    Journal journal;
    // Declared after the journal its callback writes to, so the state is destroyed first and the
    // callback never outlives its target.
    std::shared_ptr<LifecycleState> state = std::make_shared<LifecycleState>(
        [this](std::string text) { journal.add("server-failure:" + text); });

    LifecycleHandlePtr handle(std::string name) {
        // The name is captured by copy because the action runs long after this call has returned.
        return make_lifecycle_handle([this, name] { journal.add(name); });
    }
    // The sidecar is registered last, so a sidecar-first teardown cannot come from plain
    // registration order.
    void register_all() {
        register_lifecycle_handle(*state, "startup", handle("startup"));
        register_lifecycle_handle(*state, "main", handle("main"));
        register_lifecycle_handle(*state, "sidecar", handle("sidecar"));
    }
};

TEST_F(LifecycleFixture, ShutdownRunsSidecarBeforeWindowsOnceAndReleasesTheCallback) {
    register_all();
    // True means that the shutdown is granted, not that this call did the work; the second call
    // below returns true as well.
    EXPECT_TRUE(try_begin_shutdown(*state));
    auto ran = journal.take();
    ASSERT_EQ(ran.size(), 3u);
    // Only the sidecar's place is fixed here; the order of the two windows is left open.
    EXPECT_EQ(ran[0], "sidecar");
    EXPECT_TRUE(is_lifecycle_stopped(*state));
    auto snap = state->snapshot();
    EXPECT_EQ(snap.handle_count, 0u);
    EXPECT_FALSE(snap.has_server_failure_callback);

    // A second shutdown grants again and runs nothing.
    EXPECT_TRUE(try_begin_shutdown(*state));
    EXPECT_TRUE(journal.take().empty());

    // Registering after the stop tears the new part down at once and stores nothing.
    register_lifecycle_handle(*state, "main", handle("late-main"));
    EXPECT_EQ(journal.take(), std::vector<std::string>{"late-main"});
    EXPECT_EQ(state->snapshot().handle_count, 0u);
    // After a stop, the startup check gives the cancellation text even though no failure was
    // recorded.
    EXPECT_EQ(check_startup_state(*state).error(), "Запуск лаунчера отменён");
}

TEST_F(LifecycleFixture, ReplacedAndFiredHandlesActOnce) {
    auto first = handle("first-main");
    // Registering a second handle under a name that is taken runs the first one at once, so a
    // replaced window is not left behind.
    register_lifecycle_handle(*state, "main", first);
    register_lifecycle_handle(*state, "main", handle("second-main"));
    EXPECT_EQ(journal.take(), std::vector<std::string>{"first-main"});

    // The replaced handle already ran: running it again does nothing.
    run_lifecycle_handle(*first);
    EXPECT_TRUE(journal.take().empty());

    auto sidecar = handle("sidecar");
    register_lifecycle_handle(*state, "sidecar", sidecar);
    // The sidecar is fired twice by name and then run directly, and the shutdown follows, yet the
    // journal holds it once. The main handle is still unused, so the shutdown runs it.
    fire_lifecycle_handle(*state, "sidecar");
    fire_lifecycle_handle(*state, "sidecar");
    run_lifecycle_handle(*sidecar);
    EXPECT_TRUE(try_begin_shutdown(*state));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"sidecar", "second-main"}));
}

TEST_F(LifecycleFixture, StartFailureStopsServiceAndMainButKeepsStartupWindow) {
    register_all();
    // No handover has happened yet, so the failure stops nothing, but the startup check reports it
    // from now on.
    record_server_failure(*state, "server died");
    EXPECT_TRUE(journal.take().empty()) << "before the handover a service failure is only recorded";
    EXPECT_EQ(check_startup_state(*state).error(), "server died");

    record_startup_failure(*state, "start failed");
    // The startup window stays because it has to show the failure; that is also why the phase is
    // still Active and not stopped.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"sidecar", "main"}));
    // A startup failure replaces the service failure text recorded earlier, but not the other way
    // round, as the next service failure shows.
    EXPECT_EQ(startup_failure_text(*state), "start failed");
    EXPECT_EQ(state->snapshot().phase, LifecyclePhase::Active);
    EXPECT_EQ(complete_startup(*state).error(), "start failed");
    EXPECT_FALSE(state->snapshot().handed_over);

    // A later service failure does not replace the text; the startup window still closes.
    record_server_failure(*state, "again");
    EXPECT_EQ(startup_failure_text(*state), "start failed");
    // The startup window is the only handle left, so the shutdown runs nothing else.
    EXPECT_TRUE(try_begin_shutdown(*state));
    EXPECT_EQ(journal.take(), std::vector<std::string>{"startup"});
    record_startup_failure(*state, "after stop");
    EXPECT_EQ(startup_failure_text(*state), "start failed");
}

TEST_F(LifecycleFixture, ServiceFailureAfterHandoverStopsEverythingThenCallsBack) {
    register_all();
    ASSERT_TRUE(complete_startup(*state).has_value());
    // Closes the startup window as after a normal start; the take() that follows drops its entry,
    // so the next check starts from an empty journal.
    fire_lifecycle_handle(*state, "startup");
    journal.take();
    record_server_failure(*state, "exit code 3");
    // The callback asks for the exit with status 1 before the last window's end can ask for 0.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"sidecar", "server-failure:exit code 3", "main"}));
    EXPECT_TRUE(is_lifecycle_stopped(*state));
}

TEST_F(LifecycleFixture, ServiceFailureIgnoredWhenExitingOrStopped) {
    // `before` puts the state into a condition in which a later service failure must be ignored.
    struct Case {
        const char* name;
        std::function<void(LifecycleState&)> before;
    };
    const std::vector<Case> cases{
        {"after begin_exit", [](LifecycleState& s) { begin_exit(s); }},
        {"after shutdown", [](LifecycleState& s) { try_begin_shutdown(s); }},
        {"text already recorded", [](LifecycleState& s) { record_startup_failure(s, "first"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the state so that it outlives the callback and handle that refer to it.
        Journal local;
        LifecycleState s([&](std::string text) { local.add("cb:" + text); });
        register_lifecycle_handle(s, "sidecar", make_lifecycle_handle([&] { local.add("sidecar"); }));
        // With the handover done, a service failure would normally stop everything, so an empty
        // journal below is due to the `before` step.
        ASSERT_TRUE(complete_startup(s).has_value());
        c.before(s);
        auto before = s.snapshot().failure_text;
        // Drops what the `before` step ran itself, such as the sidecar during the shutdown case.
        local.take();
        record_server_failure(s, "late failure");
        EXPECT_EQ(s.snapshot().failure_text, before);
        EXPECT_TRUE(local.take().empty());
    }
}

TEST_F(LifecycleFixture, InstallationHoldsTheLifecycleAndDefersFailures) {
    register_all();
    ASSERT_TRUE(complete_startup(*state).has_value());
    {
        // The guard holds the installing phase until it goes out of scope; a second install is
        // refused meanwhile.
        auto guard = begin_update_install(state);
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(state->snapshot().phase, LifecyclePhase::UpdateInstalling);
        EXPECT_FALSE(begin_update_install(state).has_value());

        // During the install, closing and exiting are refused and the service failure is only
        // stored. The three handles and the callback must still be there, since the handling put
        // off until the guard's end needs them.
        EXPECT_FALSE(try_begin_shutdown(*state));
        EXPECT_EQ(on_run_event(state.get(), RunEventKind::WindowCloseRequested, "main"), RunEventDecision::Prevent);
        EXPECT_EQ(on_run_event(state.get(), RunEventKind::ExitRequested, ""), RunEventDecision::Prevent);
        record_server_failure(*state, "crashed during install");
        EXPECT_TRUE(journal.take().empty());
        auto snap = state->snapshot();
        EXPECT_EQ(snap.phase, LifecyclePhase::UpdateInstalling);
        EXPECT_EQ(snap.handle_count, 3u);
        EXPECT_TRUE(snap.has_server_failure_callback);
    }
    // Ending without a restart performs the deferred handling.
    auto ran = journal.take();
    // Three handles and the failure callback. As without an install, the sidecar comes first and
    // the callback runs before the windows.
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], "sidecar");
    EXPECT_EQ(ran[1], "server-failure:crashed during install");
    EXPECT_TRUE(is_lifecycle_stopped(*state));
}

TEST_F(LifecycleFixture, InstallationEndingBeforeHandoverKeepsStartupWindow) {
    register_all();
    auto guard = begin_update_install(state);
    ASSERT_TRUE(guard.has_value());
    // Recorded during the install, so its teardown waits for the guard.
    record_startup_failure(*state, "during install");
    EXPECT_TRUE(journal.take().empty());
    drop_install_guard(std::move(*guard));
    // The same result as for a startup failure outside an install: the startup window stays and
    // the phase returns to Active.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"sidecar", "main"}));
    EXPECT_EQ(state->snapshot().phase, LifecyclePhase::Active);
    EXPECT_FALSE(begin_update_install(state).has_value()) << "a recorded failure forbids installing";
}

TEST_F(LifecycleFixture, GuardReleasedAfterStopLeavesStopped) {
    register_all();
    auto guard = begin_update_install(state);
    ASSERT_TRUE(guard.has_value());
    // Stops even while an update is being installed, where try_begin_shutdown would be refused.
    stop_lifecycle_now(*state);
    EXPECT_EQ(journal.take().front(), "sidecar");
    // Releasing the guard normally leads back to the Active phase; once stopped, it must not bring
    // the lifecycle back to life. The direct end_update_install call below is held to the same
    // rule.
    guard.reset();
    EXPECT_TRUE(is_lifecycle_stopped(*state));
    EXPECT_FALSE(begin_update_install(state).has_value());
    end_update_install(*state);
    EXPECT_TRUE(is_lifecycle_stopped(*state));
}

// After an installed update the lifecycle stops and the process restarts. The before-exit step
// destroyed the windows, and the end of the last one asks for an exit: granted once the lifecycle
// has stopped, it ended the process with status 0 before the restart could start the new version.
TEST_F(LifecycleFixture, OnceStoppedForTheRestartExitsAndClosesAreRefused) {
    register_all();
    ASSERT_TRUE(complete_startup(*state).has_value());
    auto guard = begin_update_install(state);
    ASSERT_TRUE(guard.has_value());
    // Stopping while the guard is held is what sets this case apart from an ordinary shutdown.
    stop_lifecycle_now(*state);
    guard.reset();
    // Exactly the three handles: with no service failure there is no callback entry.
    EXPECT_EQ(journal.take().size(), 3u);

    struct Case {
        const char* name;
        RunEventKind kind;
        std::string_view label;
        RunEventDecision decision;
    };
    // Requests that could end the process early are refused; only the final Exit, which can no
    // longer be held back, goes through.
    const Case cases[] = {
        {"exit request", RunEventKind::ExitRequested, "", RunEventDecision::Prevent},
        {"close main", RunEventKind::WindowCloseRequested, "main", RunEventDecision::Prevent},
        {"close startup", RunEventKind::WindowCloseRequested, "startup", RunEventDecision::Prevent},
        {"final exit", RunEventKind::Exit, "", RunEventDecision::Proceed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on_run_event(state.get(), c.kind, c.label), c.decision);
    }
    EXPECT_TRUE(is_lifecycle_stopped(*state));
    EXPECT_TRUE(journal.take().empty());
}

TEST(LifecycleRunEvents, DecisionTable) {
    struct Case {
        const char* name;
        // False passes a null state to on_run_event, which must then let the event through.
        bool managed;
        RunEventKind kind;
        std::string_view label;
        RunEventDecision decision;
        bool stops;
    };
    // Closing either known window stops the lifecycle and asks for exit code 0. An exit request or
    // final exit stops it too but simply proceeds. Labels are compared exactly, so "Main" is a
    // foreign window and stops nothing.
    const std::vector<Case> cases{
        {"unmanaged close", false, RunEventKind::WindowCloseRequested, "main", RunEventDecision::Proceed, false},
        {"close startup", true, RunEventKind::WindowCloseRequested, "startup", RunEventDecision::ExitWithZero, true},
        {"close main", true, RunEventKind::WindowCloseRequested, "main", RunEventDecision::ExitWithZero, true},
        {"close other label", true, RunEventKind::WindowCloseRequested, "Main", RunEventDecision::Proceed, false},
        {"exit request", true, RunEventKind::ExitRequested, "", RunEventDecision::Proceed, true},
        {"final exit", true, RunEventKind::Exit, "", RunEventDecision::Proceed, true},
        {"other event", true, RunEventKind::Other, "main", RunEventDecision::Proceed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sidecar_runs = 0;
        LifecycleState s([](std::string) {});
        register_lifecycle_handle(s, "sidecar", make_lifecycle_handle([&] { ++sidecar_runs; }));
        EXPECT_EQ(on_run_event(c.managed ? &s : nullptr, c.kind, c.label), c.decision);
        EXPECT_EQ(is_lifecycle_stopped(s), c.stops);
        // Counts rather than flags, so a sidecar run twice by one event would fail as well.
        EXPECT_EQ(sidecar_runs, c.stops ? 1 : 0);
    }
}

// Many threads register, fire, fail and shut down at once: each action runs exactly once.
TEST(LifecycleConcurrency, HandlesRunExactlyOnceUnderContention) {
    constexpr int rounds = 200;
    constexpr int threads = 8;
    for (int round = 0; round < rounds; ++round) {
        auto state = std::make_shared<LifecycleState>([](std::string) {});
        // Window actions share one counter because the check is on the total, not on which handle
        // ran.
        std::atomic<int> sidecar_runs{0}, window_runs{0};
        std::vector<LifecycleHandlePtr> made;
        std::mutex made_mutex;
        // Lets the threads go together so that their calls overlap.
        std::barrier start(threads);
        auto sidecar_action = [&] { sidecar_runs.fetch_add(1); };
        auto window_action = [&] { window_runs.fetch_add(1); };
        // The service is registered before any window can be torn down.
        auto sidecar = make_lifecycle_handle(sidecar_action);
        register_lifecycle_handle(*state, "sidecar", sidecar);
        made.push_back(sidecar);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < 4; ++i) {
                    auto h = make_lifecycle_handle(window_action);
                    {
                        // The vector is shared by the threads. The handle is noted before it is
                        // registered, so the final sweep knows of every one made.
                        std::lock_guard lock(made_mutex);
                        made.push_back(h);
                    }
                    // Odd threads use "main" and even ones "startup", so four threads compete for
                    // each name and keep replacing one another's handles.
                    register_lifecycle_handle(*state, t % 2 ? "main" : "startup", h);
                    // Over its four rounds each thread takes every branch once, starting at a
                    // different one: thread 0 runs, fires, fails and then does nothing, while
                    // thread 3 does nothing first and then runs, fires and fails.
                    switch ((t + i) % 4) {
                    case 0: run_lifecycle_handle(*h); break;
                    case 1: fire_lifecycle_handle(*state, "main"); break;
                    case 2: record_startup_failure(*state, "failure"); break;
                    default: break;
                    }
                }
                // One thread shuts down while others may still be registering; a handle that comes
                // after the stop is torn down on arrival.
                if (t == threads - 1) {
                    try_begin_shutdown(*state);
                }
            });
        }
        for (auto& thread : pool) {
            thread.join();
        }
        try_begin_shutdown(*state);
        // Everything that is left runs now; nothing may run a second time.
        for (auto& h : made) {
            run_lifecycle_handle(*h);
        }
        EXPECT_EQ(sidecar_runs.load(), 1);
        // 8 threads with 4 handles each make 32 window handles. `made` also holds the sidecar, 33
        // in all, hence the minus one.
        EXPECT_EQ(window_runs.load(), static_cast<int>(made.size()) - 1);
        EXPECT_EQ(state->snapshot().handle_count, 0u);
        // Ends the test at the first bad round instead of repeating the same failure up to 200
        // times.
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
}

TEST(LifecycleConcurrency, SidecarFirstWhenShutdownTakesEverything) {
    for (int round = 0; round < 500; ++round) {
        // Each action draws the next number, so the value it stores is its place in the teardown.
        std::atomic<int> order{0};
        std::atomic<int> sidecar_at{-1};
        std::vector<int> window_at(2, -1);
        LifecycleState s([](std::string) {});
        register_lifecycle_handle(s, "startup", make_lifecycle_handle([&] { window_at[0] = order++; }));
        register_lifecycle_handle(s, "main", make_lifecycle_handle([&] { window_at[1] = order++; }));
        register_lifecycle_handle(s, "sidecar", make_lifecycle_handle([&] { sidecar_at = order++; }));
        std::barrier start(3);
        // Three different ways of stopping compete for the same handles. Whichever wins must run
        // the sidecar before either window, and the others must find nothing left to run.
        std::thread a([&] { start.arrive_and_wait(); try_begin_shutdown(s); });
        std::thread b([&] { start.arrive_and_wait(); stop_lifecycle_now(s); });
        std::thread c([&] { start.arrive_and_wait(); on_run_event(&s, RunEventKind::Exit, ""); });
        a.join();
        b.join();
        c.join();
        // Number 0 means that the sidecar ran first; a final count of 3 matches one run for each
        // of the three handles.
        ASSERT_EQ(sidecar_at.load(), 0) << "round " << round;
        ASSERT_EQ(order.load(), 3);
    }
}

} // namespace
} // namespace desktop

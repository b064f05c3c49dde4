#include "platform/runtime.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::RecvStatus;

namespace {

// Waits, bounded, until the condition holds.
template <class P>
bool eventually(P condition, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// The threads of this process now.
int process_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

platform::Task<int> on_a_worker() { co_return platform::on_runtime_thread() ? 7 : 0; }

platform::Task<int> failing() {
    throw std::runtime_error("broken");
    co_return 0;
}

platform::Task<bool> sleeping(std::chrono::nanoseconds duration, std::stop_token stop) {
    const bool ran_out = co_await platform::sleep_async(duration, stop);
    co_return ran_out;
}

platform::Task<bool> sleeping_an_hour(std::stop_token stop) { return sleeping(1h, std::move(stop)); }

// Each waiting task counts itself in before it waits and out once the wait has ended.
struct Counts {
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};
};

platform::Task<void> wait_for_lock(platform::FifoMutex& mutex, Counts& counts) {
    ++counts.waiting;
    auto guard = co_await mutex.lock_async();
    ++counts.done;
}

platform::Task<void> wait_for_sleep(std::stop_token stop, Counts& counts) {
    ++counts.waiting;
    co_await platform::sleep_async(1h, stop);
    ++counts.done;
}

platform::Task<void> wait_for_value(platform::OneshotReceiver<int> value, Counts& counts) {
    ++counts.waiting;
    auto received = co_await value;
    if (received) ++counts.done;
}

} // namespace

TEST(Tasks, BlockOnGivesTheTasksValueOrItsException) {
    EXPECT_EQ(platform::block_on(on_a_worker()), 7);
    EXPECT_THROW(platform::block_on(failing()), std::runtime_error);
}

// A page may fire thousands of commands that all wait: each must cost a queue entry, not a
// thread, whatever it waits for, and all must go on once the wait ends.
TEST(Tasks, ThousandsOfWaitingTasksHoldNoThread) {
    constexpr int count = 10000;
    struct Case {
        const char* name;
        std::function<void(Counts&)> start; // spawns `count` waiting tasks
        std::function<void()> release;
    };
    platform::FifoMutex mutex;
    std::optional<platform::FifoMutex::Guard> held;
    std::stop_source sleeps;
    std::vector<platform::OneshotSender<int>> senders;
    const std::vector<Case> cases = {
        {"FIFO lock",
         [&](Counts& counts) {
             held = mutex.try_lock();
             for (int i = 0; i < count; ++i) platform::spawn(wait_for_lock(mutex, counts));
         },
         [&] {
             // A task hands the lock back: the workers are free to run it.
             platform::spawn([](platform::FifoMutex::Guard guard) -> platform::Task<void> {
                 guard.release();
                 co_return;
             }(std::move(*held)));
         }},
        {"sleep",
         [&](Counts& counts) {
             for (int i = 0; i < count; ++i) platform::spawn(wait_for_sleep(sleeps.get_token(), counts));
         },
         [&] { sleeps.request_stop(); }},
        {"one-shot value",
         [&](Counts& counts) {
             for (int i = 0; i < count; ++i) {
                 auto channel = platform::make_oneshot<int>();
                 senders.push_back(std::move(channel.first));
                 platform::spawn(wait_for_value(std::move(channel.second), counts));
             }
         },
         [&] {
             for (auto& sender : senders) sender.send(1);
         }},
    };
    // Workers and the timer thread exist from here on.
    ASSERT_TRUE(platform::block_on(sleeping(1ms, {})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = process_threads();
        Counts counts;
        c.start(counts);
        ASSERT_TRUE(eventually([&] { return counts.waiting.load() == count; }, 30s)) << counts.waiting.load();
        EXPECT_LE(process_threads(), before + 2) << "threads before: " << before;
        EXPECT_EQ(counts.done.load(), 0);
        c.release();
        ASSERT_TRUE(eventually([&] { return counts.done.load() == count; }, 30s)) << counts.done.load();
    }
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

namespace {
platform::Task<int> at_once(int n) { co_return n; }
platform::Task<void> nothing_at_once() { co_return; }
// Ends on another thread, often before the task that awaits it has finished suspending.
platform::Task<int> on_the_blocking_pool(int n) {
    auto job = platform::spawn_blocking([n] { return n; });
    auto value = co_await job;
    co_return value.value();
}

platform::Task<std::int64_t> await_in_a_loop(int count, platform::Task<int> (*child)(int)) {
    std::int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += co_await child(i % 7);
        co_await nothing_at_once();
    }
    co_return sum;
}
} // namespace

// Each await of a task that has already ended goes on in the same stack frame: a loop of them
// runs in every build type, unoptimised and under the sanitizers too, whatever the compiler
// makes of a symmetric transfer.
TEST(Tasks, AwaitsInALoopGrowNoStack) {
    struct Case {
        const char* name;
        int count;
        platform::Task<int> (*child)(int);
    };
    const std::vector<Case> cases = {
        {"tasks that end at once", 1'000'000, at_once},
        {"tasks that end on another thread", 20'000, on_the_blocking_pool},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t expected = 0;
        for (int i = 0; i < c.count; ++i) expected += i % 7;
        EXPECT_EQ(platform::block_on(await_in_a_loop(c.count, c.child)), expected);
    }
}

namespace {
// Taken by value by a task or a job. Its destructor takes a moment before it lets go, so that
// a waiter woken before it ran finds the lock still held and the token still alive.
struct Holding {
    platform::FifoMutex::Guard guard;
    std::shared_ptr<int> token;
    Holding(platform::FifoMutex::Guard g, std::shared_ptr<int> t) : guard(std::move(g)), token(std::move(t)) {}
    Holding(Holding&&) = default;
    ~Holding() {
        if (guard.owns_lock())
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
    }
};

platform::Task<int> keeps(Holding held) { co_return held.guard.owns_lock() ? 1 : 0; }

// Whether the job's Holding was gone when the awaiting task went on.
platform::Task<bool> awaits_a_job_that_keeps(Holding held, platform::FifoMutex& mutex, std::weak_ptr<int> token) {
    auto job = platform::spawn_blocking([held = std::move(held)] { return held.guard.owns_lock(); });
    auto owned = co_await job;
    const bool free = mutex.try_lock().has_value();
    co_return owned.value() && free && token.expired();
}
} // namespace

// Whoever waits for a task or a blocking job wakes only once the task's frame, or the job's
// function, is gone with all it took: a lock passed in is free again, a shared value released.
TEST(Tasks, WhatATaskOrJobTookIsGoneBeforeItsWaiterWakes) {
    struct Case {
        const char* name;
        // Hands `held` to a task or job and waits for it; false when what it saw was wrong.
        std::function<bool(Holding held, platform::FifoMutex&, std::weak_ptr<int>)> wait;
    };
    const std::vector<Case> cases = {
        {"block_on a task",
         [](Holding held, platform::FifoMutex&, std::weak_ptr<int>) {
             return platform::block_on(keeps(std::move(held))) == 1;
         }},
        {"join a blocking job",
         [](Holding held, platform::FifoMutex&, std::weak_ptr<int>) {
             auto job = platform::spawn_blocking([held = std::move(held)] { return held.guard.owns_lock(); });
             return job.join().value();
         }},
        {"a task awaits a blocking job",
         [](Holding held, platform::FifoMutex& mutex, std::weak_ptr<int> token) {
             return platform::block_on(awaits_a_job_that_keeps(std::move(held), mutex, std::move(token)));
         }},
    };
    constexpr int rounds = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int held_after = 0;
        // A lock let go late must still find its mutex.
        std::deque<platform::FifoMutex> mutexes;
        for (int round = 0; round < rounds; ++round) {
            auto& mutex = mutexes.emplace_back();
            auto token = std::make_shared<int>(round);
            std::weak_ptr<int> watch = token;
            const bool saw_it_gone = c.wait(Holding(*mutex.try_lock(), std::move(token)), mutex, watch);
            if (!saw_it_gone || !watch.expired() || !mutex.try_lock()) ++held_after;
        }
        EXPECT_EQ(held_after, 0) << "rounds: " << rounds;
    }
}

TEST(BlockingPool, RunsAtMostItsLimitAtOnceAndQueuesTheRest) {
    const int limit = static_cast<int>(platform::blocking_thread_limit());
    const int jobs = limit * 4;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> finished{0};
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    for (int i = 0; i < jobs; ++i) {
        (void)platform::spawn_blocking([&, gate] {
            const int now = ++running;
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            gate.wait();
            --running;
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return running.load() == limit; }));
    EXPECT_EQ(finished.load(), 0);
    open.set_value();
    ASSERT_TRUE(eventually([&] { return finished.load() == jobs; }, 30s));
    EXPECT_EQ(peak.load(), limit);
}

TEST(BlockingPool, JobsCarryValuesAndFailuresToTasksAndThreads) {
    auto value = platform::spawn_blocking([] { return std::string("done"); });
    auto failing_job = platform::spawn_blocking([]() -> int { throw std::runtime_error("broken"); });
    auto nothing = platform::spawn_blocking([] {});
    EXPECT_EQ(value.join().value(), "done");
    auto failed = failing_job.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task failed: broken");
    EXPECT_TRUE(nothing.join().has_value());

    // A task awaits the job without a thread of its own and goes on on a worker.
    auto awaiting = [](int n) -> platform::Task<int> {
        auto job = platform::spawn_blocking([n] { return n * 2; });
        auto doubled = co_await job;
        co_return platform::on_runtime_thread() ? doubled.value() : -1;
    };
    EXPECT_EQ(platform::block_on(awaiting(21)), 42);
}

namespace {
platform::Task<std::optional<std::expected<std::shared_ptr<int>, std::string>>> await_until(
    platform::BlockingJob<std::shared_ptr<int>>& job, std::stop_token stop) {
    auto result = co_await job.until(stop);
    co_return result;
}
} // namespace

// The waiter of a job that cannot be stopped gives up at once; the job runs to its end and
// what it made is dropped then.
TEST(BlockingPool, AWaiterThatStopsLeavesTheJobToEndAlone) {
    std::promise<void> open;
    auto sentinel = std::make_shared<int>(1);
    std::weak_ptr<int> made = sentinel;
    std::optional<platform::BlockingJob<std::shared_ptr<int>>> job =
        platform::spawn_blocking([gate = open.get_future().share(), owned = std::move(sentinel)] {
            gate.wait();
            return owned;
        });
    std::stop_source stop;
    auto waiting =
        std::async(std::launch::async, [&] { return platform::block_on(await_until(*job, stop.get_token())); });
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_FALSE(made.expired()) << "the job is still running with it";
    job.reset();
    open.set_value();
    EXPECT_TRUE(eventually([&] { return made.expired(); }));

    // A job that ended first is the answer even under a stopped token.
    auto quick = platform::spawn_blocking([] { return std::make_shared<int>(2); });
    ASSERT_TRUE(eventually([&] { return quick.await_ready(); }));
    std::stop_source stopped;
    stopped.request_stop();
    auto answer = platform::block_on(await_until(quick, stopped.get_token()));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(*answer->value(), 2);
}

// A stop ends the one wait it was given: a later wait on the same job, with a token nobody
// stops, still gets the job's value. The waits are driven by hand, so that the stop comes
// exactly where the case puts it and the second wait begins before the job ends.
TEST(BlockingPool, AStopEndsOnlyTheWaitItWasGiven) {
    enum class StopAt { BeforeTheWait, AsItBegins, WhileItWaits };
    const std::vector<std::pair<const char*, StopAt>> cases = {
        {"stopped before it waits", StopAt::BeforeTheWait},
        {"stopped as it begins to wait", StopAt::AsItBegins},
        {"stopped while it waits", StopAt::WhileItWaits},
    };
    for (const auto& [name, at] : cases) {
        SCOPED_TRACE(name);
        std::promise<void> open;
        auto job = platform::spawn_blocking([gate = open.get_future().share()] {
            gate.wait();
            return std::make_shared<int>(3);
        });
        {
            std::stop_source stop;
            if (at == StopAt::BeforeTheWait) stop.request_stop();
            auto waiting = job.until(stop.get_token());
            if (!waiting.await_ready()) {
                if (at == StopAt::AsItBegins) stop.request_stop();
                // The stand-in for the waiting task is resumed, if at all, on a worker.
                if (waiting.await_suspend(std::noop_coroutine())) stop.request_stop();
            }
            EXPECT_FALSE(waiting.await_resume().has_value());
        }
        std::stop_source never;
        auto patient = job.until(never.get_token());
        ASSERT_FALSE(patient.await_ready());
        EXPECT_TRUE(patient.await_suspend(std::noop_coroutine())) << "the second wait ended at once";
        open.set_value();
        ASSERT_TRUE(eventually([&] { return job.await_ready(); }, 30s));
        auto answer = patient.await_resume();
        ASSERT_TRUE(answer.has_value()) << "the second wait ended without the job's value";
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(*answer->value(), 3);
    }
}

namespace {
platform::Task<std::optional<int>> receive(platform::OneshotReceiver<int> receiver) {
    auto value = co_await receiver;
    co_return value;
}
} // namespace

TEST(Oneshot, TheValueOrNothingOnceTheSenderIsGone) {
    struct Case {
        const char* name;
        std::function<void(platform::OneshotSender<int>&)> before_wait;
        std::function<void(platform::OneshotSender<int>&)> while_waiting;
        std::optional<int> received;
    };
    const std::vector<Case> cases = {
        {"sent before", [](auto& tx) { tx.send(4); }, nullptr, 4},
        {"sent while waiting", nullptr, [](auto& tx) { tx.send(5); }, 5},
        {"sender gone before", [](auto& tx) { auto gone = std::move(tx); }, nullptr, std::nullopt},
        {"sender gone while waiting", nullptr, [](auto& tx) { auto gone = std::move(tx); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = platform::make_oneshot<int>();
        if (c.before_wait) c.before_wait(channel.first);
        auto waiting = std::async(std::launch::async, [rx = std::move(channel.second)]() mutable {
            return platform::block_on(receive(std::move(rx)));
        });
        if (c.while_waiting) c.while_waiting(channel.first);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.received);
    }
    // With the receiver gone the value is dropped.
    auto channel = platform::make_oneshot<int>();
    { auto gone = std::move(channel.second); }
    channel.first.send(6);
}

namespace {
platform::Task<int> block_on_inside() { co_return platform::block_on(on_a_worker()); }
platform::Task<void> blocking_lock_inside(platform::FifoMutex& mutex) {
    auto guard = mutex.lock();
    co_return;
}
} // namespace

// A wait that only the waiting thread could end would deadlock a bounded pool once every thread
// waits like that: the process ends instead, at the first such wait.
TEST(RuntimeDeathTest, WaitsThatCouldNeedTheWaitingThreadEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::function<void()> wait;
        const char* says;
    };
    const std::vector<Case> cases = {
        {[] { platform::block_on(block_on_inside()); }, "block_on on a worker thread"},
        {[] { (void)platform::spawn_blocking([] { return platform::block_on(on_a_worker()); }).join(); },
         "block_on on a blocking-pool thread"},
        {[] {
             platform::FifoMutex mutex;
             platform::block_on(blocking_lock_inside(mutex));
         },
         "a blocking FIFO lock on a worker thread"},
        {[] { (void)platform::spawn_blocking([] { return platform::spawn_blocking([] { return 1; }).join(); }).join(); },
         "joining a blocking job on a blocking-pool thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        EXPECT_DEATH(c.wait(), c.says);
    }
}

TEST(SleepFor, RunsOutOrEndsAtOnceOnStop) {
    std::stop_source none;
    EXPECT_TRUE(platform::sleep_for(5ms, none.get_token()));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(platform::sleep_for(1h, stopped.get_token()));

    std::stop_source later;
    auto result = std::async(std::launch::async,
                             [&] { return platform::sleep_for(std::chrono::nanoseconds::max(), later.get_token()); });
    std::this_thread::sleep_for(20ms);
    later.request_stop();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST(SleepAsync, RunsOutOrEndsAtOnceOnStop) {
    std::stop_source none;
    EXPECT_TRUE(platform::block_on(sleeping(5ms, none.get_token())));
    EXPECT_TRUE(platform::block_on(sleeping(0ms, none.get_token())));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(platform::block_on(sleeping(1h, stopped.get_token())));

    std::stop_source later;
    auto result = std::async(std::launch::async, [&] {
        return platform::block_on(sleeping(std::chrono::nanoseconds::max(), later.get_token()));
    });
    std::this_thread::sleep_for(20ms);
    later.request_stop();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

namespace {
platform::Task<void> take_in_turn(platform::FifoMutex& mutex, std::vector<int>& order, int i) {
    auto guard = co_await mutex.lock_async();
    order.push_back(i);
}
} // namespace

TEST(FifoMutex, AdmitsTasksAndThreadsInArrivalOrder) {
    platform::FifoMutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    {
        auto held = mutex.lock();
        for (int i = 0; i < 8; ++i) {
            // Start each waiter only once the previous one has queued; threads and tasks take turns.
            if (i % 2 == 0) {
                threads.emplace_back([&, i] {
                    auto guard = mutex.lock();
                    order.push_back(i);
                });
            } else {
                platform::spawn(take_in_turn(mutex, order, i));
            }
            ASSERT_TRUE(eventually([&] { return mutex.waiting() == std::size_t(i) + 1; }));
        }
    }
    for (auto& t : threads) t.join();
    auto last = mutex.lock(); // granted after every waiter before it
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

namespace {
platform::Task<bool> lock_unless_stopped(platform::FifoMutex& mutex, std::stop_token stop) {
    auto guard = co_await mutex.lock_async(std::move(stop));
    co_return guard.has_value();
}
} // namespace

TEST(FifoMutex, StoppedWaiterLeavesTheQueueAndTryLockRespectsWaiters) {
    // Each waits for the lock with the token and lets it go at once; true when it had it.
    using Wait = std::function<bool(platform::FifoMutex&, std::stop_token)>;
    const std::vector<std::pair<const char*, Wait>> waiters = {
        {"a thread", [](platform::FifoMutex& mutex, std::stop_token stop) { return mutex.lock(std::move(stop)).has_value(); }},
        {"a task",
         [](platform::FifoMutex& mutex, std::stop_token stop) {
             return platform::block_on(lock_unless_stopped(mutex, std::move(stop)));
         }},
    };
    for (const auto& [kind, wait] : waiters) {
        SCOPED_TRACE(kind);
        platform::FifoMutex mutex;
        auto held = mutex.lock();
        EXPECT_FALSE(mutex.try_lock().has_value());

        std::stop_source stop;
        auto quitter = std::async(std::launch::async, [&] { return wait(mutex, stop.get_token()); });
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
        std::stop_source never;
        auto patient = std::async(std::launch::async, [&] { return wait(mutex, never.get_token()); });
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
        // The first in line gives up; the one behind it must not be stuck behind its ticket.
        stop.request_stop();
        ASSERT_EQ(quitter.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(quitter.get());
        EXPECT_EQ(mutex.waiting(), 1u);
        held.release();
        ASSERT_EQ(patient.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(patient.get());
        auto again = mutex.try_lock();
        EXPECT_TRUE(again.has_value());

        // A stopped token still takes a free lock; behind a holder it gives up at once.
        std::stop_source stopped;
        stopped.request_stop();
        again.reset();
        EXPECT_TRUE(wait(mutex, stopped.get_token()));
        auto holder = mutex.lock();
        EXPECT_FALSE(wait(mutex, stopped.get_token()));
        EXPECT_EQ(mutex.waiting(), 0u);
    }
}

TEST(Semaphore, TryAcquireNeverWaitsAndPermitsComeBack) {
    platform::Semaphore gate(1);
    auto first = gate.try_acquire();
    ASSERT_TRUE(first.has_value());
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.try_acquire().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    {
        auto moved = std::move(*first);
        first.reset();
        EXPECT_EQ(gate.available(), 0u);
    }
    EXPECT_EQ(gate.available(), 1u);
    EXPECT_TRUE(gate.try_acquire().has_value());
}

TEST(Channel, DeliversInOrderThenReportsClosedOnceEverySenderIsGone) {
    auto [tx, rx] = platform::make_channel<int>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::Timeout);
    {
        auto copy = tx;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(copy.send(2));
        auto moved = std::move(tx);
        EXPECT_TRUE(moved.send(3));
    }
    // Values sent before the last sender left are still delivered.
    EXPECT_EQ(rx.try_recv().value, 1);
    EXPECT_EQ(rx.recv_for(1s).value, 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_TRUE(rx.try_recv().closed());
    EXPECT_TRUE(rx.recv_for(std::chrono::nanoseconds::max()).closed());
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndWaitersWakeOnClose) {
    auto [tx, rx] = platform::make_channel<std::string>();
    auto waiter = std::async(std::launch::async, [r = std::move(rx)]() mutable { return r.recv_for(1h).status; });
    std::this_thread::sleep_for(10ms);
    {
        auto sender = std::move(tx);
    }
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), RecvStatus::Closed);

    auto [tx2, rx2] = platform::make_channel<std::string>();
    {
        auto gone = std::move(rx2);
    }
    EXPECT_FALSE(tx2.send("late"));
    EXPECT_FALSE(tx2.receiver_alive());
}

TEST(Channel, ABoundedChannelHoldsItsSenderBackUntilThereIsRoom) {
    auto [tx, rx] = platform::make_bounded_channel<int>(2);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    std::atomic<int> sent{0};
    std::thread sender([&, tx = std::move(tx)]() mutable {
        for (int v : {3, 4}) {
            if (!tx.send(v)) return;
            ++sent;
        }
        // Waits on a full channel until the receiver goes away, then gives up.
        sent += tx.send(5) ? 100 : 10;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 0) << "a full channel took another value";
    EXPECT_EQ(rx.recv(), 1);
    ASSERT_TRUE(eventually([&] { return sent.load() == 1; }));
    EXPECT_EQ(rx.recv(), 2);
    ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2) << "the channel holds 3 and 4; 5 must wait";
    {
        auto gone = std::move(rx);
    }
    sender.join();
    EXPECT_EQ(sent.load(), 2 + 10);
}

namespace {
platform::Task<int> five(std::stop_token) { co_return 5; }
platform::Task<std::string> letter_b(std::stop_token) { co_return "b"; }
platform::Task<void> note_stop(bool& saw_stop, std::stop_token stop) {
    const bool ran_out = co_await platform::sleep_async(1h, stop);
    saw_stop = !ran_out;
}
platform::Task<int> throwing(std::stop_token) {
    throw std::runtime_error("a failed");
    co_return 0;
}
platform::Task<int> blocking_one(std::stop_token) {
    auto job = platform::spawn_blocking([] { return 1; });
    auto one = co_await job;
    co_return one.value();
}
platform::Task<void> race_once(std::atomic<int>& won_by_b) {
    auto result = co_await platform::race(sleeping_an_hour, blocking_one);
    if (result.index() == 1) ++won_by_b;
}
} // namespace

TEST(Race, FirstToFinishWinsAndTheLoserIsStoppedQuickly) {
    auto started = std::chrono::steady_clock::now();
    auto a_wins = platform::block_on(platform::race(five, sleeping_an_hour));
    ASSERT_EQ(a_wins.index(), 0u);
    EXPECT_EQ(std::get<0>(a_wins), 5);

    bool a_saw_stop = false;
    auto b_wins = platform::block_on(
        platform::race([&](std::stop_token stop) { return note_stop(a_saw_stop, std::move(stop)); }, letter_b));
    ASSERT_EQ(b_wins.index(), 1u);
    EXPECT_EQ(std::get<1>(b_wins), "b");
    EXPECT_TRUE(a_saw_stop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Race, AnExceptionOfTheWinnerIsPassedOn) {
    EXPECT_THROW(platform::block_on(platform::race(throwing, sleeping_an_hour)), std::runtime_error);
}

// Races wait for their sides without a thread: far more races than workers, each side waiting
// for a timer or the blocking pool, all end.
TEST(Race, MoreRacesThanWorkersAllEnd) {
    const int races = static_cast<int>(platform::worker_count()) * 8;
    std::atomic<int> won_by_b{0};
    for (int i = 0; i < races; ++i) platform::spawn(race_once(won_by_b));
    EXPECT_TRUE(eventually([&] { return won_by_b.load() == races; }, 30s)) << won_by_b.load();
}

namespace {
struct ProbeRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string output; // standard output and error together
};

ProbeRun run_exit_probe(const std::string& mode) {
    const std::string probe = std::string(TEST_BINARY_DIR) + "/tests/fakes/runtime_exit_probe/runtime_exit_probe";
    ProbeRun run;
    FILE* pipe = ::popen((probe + " " + mode + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return run;
}
} // namespace

// A program that ends while 2,000 tasks and their blocking jobs still run: static destructors
// never run under them, whether it shuts the run time down first, ends with nothing shut down,
// or meets a job that never ends; a shutdown ends the tasks, the jobs and the threads, and
// refuses new work.
TEST(Shutdown, AProgramEndsWhileTasksRunWithoutRunningDestructorsUnderThem) {
    struct Case {
        const char* mode;
        std::vector<std::string> says;
        std::vector<std::string> never_says;
    };
    const std::string guard_line = "the process is ending while the run time still works";
    const std::vector<Case> cases = {
        {"return", {guard_line}, {}},
        {"shutdown",
         {"shut down: yes\n", "job: the run time has shut down\n", "block_on: the run time has shut down\n",
          "spawn: dropped\n", "thread: the run time has shut down\n"},
         {guard_line}},
        {"stuck", {"shut down: no\n", guard_line}, {}},
        {"failure", {"shut down: yes\n", "task failed: broken\n"}, {"task failed: task failed", guard_line}},
    };
    constexpr int runs = 5;
    for (const auto& c : cases) {
        for (int i = 0; i < runs; ++i) {
            SCOPED_TRACE(std::string(c.mode) + ", run " + std::to_string(i + 1));
            const auto run = run_exit_probe(c.mode);
            EXPECT_EQ(run.status, 0) << run.output;
            for (const auto& text : c.says) EXPECT_NE(run.output.find(text), std::string::npos) << text;
            for (const auto& text : c.never_says) EXPECT_EQ(run.output.find(text), std::string::npos) << text;
        }
    }
}

#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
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

} // namespace

TEST(Tasks, SpawnedTasksRunConcurrentlyEvenWhenTheyBlock) {
    // Each task waits for all others: only a pool that grows can finish them.
    constexpr int count = 24;
    std::latch all_started(count);
    std::atomic<int> finished{0};
    for (int i = 0; i < count; ++i) {
        platform::spawn([&] {
            EXPECT_TRUE(platform::on_runtime_thread());
            all_started.arrive_and_wait();
            ++finished;
        });
    }
    EXPECT_TRUE(eventually([&] { return finished.load() == count; }));
}

TEST(Tasks, SpawnBlockingCarriesValuesAndFailures) {
    auto value = platform::spawn_blocking([] { return std::string("done"); });
    auto failing = platform::spawn_blocking([]() -> int { throw std::runtime_error("broken"); });
    auto nothing = platform::spawn_blocking([] {});
    EXPECT_EQ(platform::join_task(value).value(), "done");
    auto failed = platform::join_task(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task failed: broken");
    EXPECT_TRUE(platform::join_task(nothing).has_value());
    EXPECT_EQ(platform::block_on([] { return platform::on_runtime_thread() ? 7 : 0; }), 7);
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

TEST(FifoMutex, AdmitsWaitersInArrivalOrder) {
    platform::FifoMutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    {
        auto held = mutex.lock();
        for (int i = 0; i < 8; ++i) {
            // Start each waiter only once the previous one has taken its ticket.
            threads.emplace_back([&, i] {
                auto guard = mutex.lock();
                order.push_back(i);
            });
            ASSERT_TRUE(eventually([&] { return mutex.waiting() == std::size_t(i) + 1; }));
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FifoMutex, StoppedWaiterLeavesTheQueueAndTryLockRespectsWaiters) {
    platform::FifoMutex mutex;
    auto held = mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());

    std::stop_source stop;
    std::atomic<bool> gave_up{false};
    std::thread quitter([&] { gave_up = !mutex.lock(stop.get_token()).has_value(); });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::atomic<bool> got{false};
    std::thread patient([&] {
        auto g = mutex.lock();
        got = true;
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
    // The first in line gives up; the one behind it must not be stuck behind its ticket.
    stop.request_stop();
    quitter.join();
    EXPECT_TRUE(gave_up.load());
    held.release();
    patient.join();
    EXPECT_TRUE(got.load());
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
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

TEST(Race, FirstToFinishWinsAndTheLoserIsStoppedQuickly) {
    auto started = std::chrono::steady_clock::now();
    auto a_wins = platform::race([](std::stop_token) { return 5; },
                                 [](std::stop_token s) { return platform::sleep_for(1h, s); });
    ASSERT_EQ(a_wins.index(), 0u);
    EXPECT_EQ(std::get<0>(a_wins), 5);

    bool a_saw_stop = false;
    auto b_wins = platform::race(
        [&](std::stop_token s) { a_saw_stop = !platform::sleep_for(1h, s); },
        [](std::stop_token) { return std::string("b"); });
    ASSERT_EQ(b_wins.index(), 1u);
    EXPECT_EQ(std::get<1>(b_wins), "b");
    EXPECT_TRUE(a_saw_stop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Race, AnExceptionOfTheWinnerIsPassedOn) {
    EXPECT_THROW(platform::race([](std::stop_token) -> int { throw std::runtime_error("a failed"); },
                                [](std::stop_token s) { return platform::sleep_for(1h, s); }),
                 std::runtime_error);
}

// Figures of the coroutine run time: the cost of an await of a task that ends at once, of a
// spawned task from start to end, of a block_on round trip, of a contended FIFO lock between
// tasks, and how long a shutdown takes with 2,000 tasks and their blocking jobs under way.
// Run by hand: bench_runtime_bench [scale] (default 1; the counts are multiplied by it)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/runtime.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Measures the run time in separate blocks of main, from the cheapest operation to a full
// shutdown. Spawned tasks report through atomic counters on main's stack, and main spins on these
// in wait_for before it reads the clock or lets the counters go. The shutdown block comes last,
// since the blocks before it need a working run time.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

platform::Task<int> at_once(int n) { co_return n; }

// Awaits one after another, never two at once. The mask keeps the values in 0 to 7, so 10,000,000
// awaits sum to 1,250,000 x 28 = 35,000,000.
platform::Task<std::int64_t> awaits(int count) {
    std::int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += co_await at_once(i & 7);
    co_return sum;
}

// Relaxed order is enough because the counter publishes no other data.
platform::Task<void> counted(std::atomic<int>& done) {
    done.fetch_add(1, std::memory_order_relaxed);
    co_return;
}

platform::Task<void> lock_rounds(platform::FifoMutex& mutex, std::int64_t& shared, int rounds, std::atomic<int>& done) {
    for (int i = 0; i < rounds; ++i) {
        // The guard lives to the end of the round, so the plain `shared` is changed only under the
        // lock, and the lock is given up before the next request.
        auto guard = co_await mutex.lock_async();
        ++shared;
    }
    // Counted after the last guard is gone, so main may destroy the mutex once all tasks have
    // reported.
    done.fetch_add(1);
}

platform::Task<void> busy(int i, std::atomic<int>& running) {
    ++running;
    for (int round = 0; round < 1000; ++round) {
        // One round in ten also occupies a blocking thread, so a shutdown meets both sleeping
        // tasks and jobs in progress.
        if (round % 10 == 0) {
            auto job = platform::spawn_blocking([i] {
                std::this_thread::sleep_for(100us);
                return i;
            });
            (void)co_await job;
        }
        // Sleeps range from 100 to 199 us by task number, which spreads the wake-ups: task 250
        // sleeps 150 us. A false result ends the loop early, and the task still takes itself off
        // `running`.
        if (!co_await platform::sleep_async(std::chrono::microseconds(100 + i % 100), {})) break;
    }
    --running;
}

void wait_for(const std::atomic<int>& done, int count) {
    while (done.load() < count) std::this_thread::yield();
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1.
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::printf("workers: %zu, blocking threads at most: %zu\n", platform::worker_count(),
                platform::blocking_thread_limit());

    {
        const int count = 10'000'000 * scale;
        const auto start = Clock::now();
        const auto sum = platform::block_on(awaits(count));
        const double s = seconds_since(start);
        std::printf("await of a task that ends at once: %8.1f ns  (%d awaits, sum %lld)\n", s * 1e9 / count, count,
                    static_cast<long long>(sum));
    }
    {
        const int count = 1'000'000 * scale;
        std::atomic<int> done{0};
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) platform::spawn(counted(done));
        // Tasks hold a reference to `done`, so this wait also keeps it alive until the last one
        // has counted.
        wait_for(done, count);
        const double s = seconds_since(start);
        std::printf("spawned task, start to end:        %8.1f ns  (%d tasks, %.0f tasks/s)\n", s * 1e9 / count, count,
                    count / s);
    }
    {
        const int count = 100'000 * scale;
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) (void)platform::block_on(at_once(i));
        const double s = seconds_since(start);
        std::printf("block_on round trip:               %8.2f us  (%d calls)\n", s * 1e6 / count, count);
    }
    {
        const int tasks = 1000;
        const int rounds = 1000 * scale;
        platform::FifoMutex mutex;
        std::int64_t shared = 0;
        std::atomic<int> done{0};
        const auto start = Clock::now();
        for (int i = 0; i < tasks; ++i) platform::spawn(lock_rounds(mutex, shared, rounds, done));
        wait_for(done, tasks);
        const double s = seconds_since(start);
        // The total should equal tasks x rounds, 1,000,000 at scale 1; a lower figure would mean
        // lost increments and a broken lock.
        std::printf("contended lock_async, per grant:   %8.1f ns  (%d tasks x %d, total %lld)\n",
                    s * 1e9 / (double(tasks) * rounds), tasks, rounds, static_cast<long long>(shared));
    }
    {
        constexpr int tasks = 2000;
        std::atomic<int> running{0};
        for (int i = 0; i < tasks; ++i) platform::spawn(busy(i, running));
        // The clock starts only once all 2,000 tasks are counted as running, which keeps the
        // spawning out of the figure.
        wait_for(running, tasks);
        const auto start = Clock::now();
        const bool ended = platform::shutdown(60s);
        std::printf("shutdown under %d running tasks:  %8.2f ms  (%s; %d still running)\n", tasks,
                    seconds_since(start) * 1e3, ended ? "all ended" : "not all ended", running.load());
    }
    return 0;
}

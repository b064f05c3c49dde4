// A program that ends while tasks and blocking jobs of the run time still run. Its argument
// picks how it ends:
//   return    returns from main at once
//   shutdown  shuts the run time down, prints "shut down: yes|no" and what the run time then
//             answers to new work, and returns
//   stuck     beside them a blocking job that never ends; a shutdown bounded at 200 ms, then
//             it prints "shut down: yes|no" and returns
//   failure   only a task that throws "broken"; shuts down and returns
// Its last global, made before the run time starts and so destroyed before the others, ends the
// process with status 99 when its destructor finds work of this program still running: static
// destructors then run under tasks that use the globals before it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime.h"

using namespace std::chrono_literals;

namespace {

constexpr int task_count = 2000;

std::atomic<int> running{0};
platform::FifoMutex counts_lock;
std::map<int, long> counts;

struct Witness {
    ~Witness() {
        if (const int still = running.load(); still > 0) {
            std::fprintf(stderr, "static destructors ran under %d running tasks and jobs\n", still);
            std::fflush(nullptr);
            ::_exit(99);
        }
    }
} witness;

platform::Task<void> busy(int i) {
    ++running;
    for (int round = 0; round < 1000; ++round) {
        {
            auto guard = co_await counts_lock.lock_async();
            ++counts[i % 16];
        }
        if (round % 10 == 0) {
            auto job = platform::spawn_blocking([i] {
                ++running;
                std::this_thread::sleep_for(100us);
                --running;
                return i;
            });
            (void)co_await job;
        }
        if (!co_await platform::sleep_async(std::chrono::microseconds(100 + i % 100), {})) break;
    }
    --running;
}

platform::Task<void> throwing() {
    throw std::runtime_error("broken");
    co_return;
}

platform::Task<int> one() { co_return 1; }

platform::Task<void> holding(std::shared_ptr<int>) { co_return; }

void start_busy_tasks() {
    for (int i = 0; i < task_count; ++i) platform::spawn(busy(i));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running.load() < task_count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// What the run time answers to new work once it has shut down.
void report_refusals() {
    auto job = platform::spawn_blocking([] { return 1; }).join();
    std::printf("job: %s\n", job ? "ran" : job.error().c_str());
    try {
        std::printf("block_on: %d\n", platform::block_on(one()));
    } catch (const std::runtime_error& e) {
        std::printf("block_on: %s\n", e.what());
    }
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    platform::spawn(holding(std::move(token)));
    std::printf("spawn: %s\n", watch.expired() ? "dropped" : "kept");
    auto thread = platform::spawn_thread("vl-late", [] {});
    std::printf("thread: %s\n", thread ? "started" : thread.error().c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "failure") {
        platform::spawn(throwing());
        std::printf("shut down: %s\n", platform::shutdown(30s) ? "yes" : "no");
        return 0;
    }
    start_busy_tasks();
    if (mode == "shutdown") {
        std::printf("shut down: %s\n", platform::shutdown(60s) ? "yes" : "no");
        report_refusals();
    } else if (mode == "stuck") {
        std::atomic<bool> begun{false};
        (void)platform::spawn_blocking([&begun] {
            ++running;
            begun = true;
            for (;;) ::pause();
        });
        while (!begun.load()) std::this_thread::yield();
        std::printf("shut down: %s\n", platform::shutdown(200ms) ? "yes" : "no");
    }
    std::fflush(stdout);
    return 0;
}

#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

thread_local bool t_worker = false;
thread_local bool t_blocking = false;

unsigned machine_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

void log_failure(std::exception_ptr error) {
    std::fprintf(stderr, "task failed: %s\n", detail::failure_text(error).c_str());
}

// A fixed set of threads that resume queued coroutines. Tasks only run here between their
// waits, so as many threads as the machine has cores keep every core busy. Never destroyed:
// a detached coroutine may still be queued when the process ends.
class Workers {
public:
    Workers() {
        const unsigned count = std::clamp(machine_threads(), 2u, 64u);
        for (unsigned i = 0; i < count; ++i) {
            try {
                std::thread([this] { work(); }).detach();
                ++count_;
            } catch (const std::system_error&) {
            }
        }
        if (count_ == 0) {
            std::fprintf(stderr, "cannot start a worker thread\n");
            std::abort();
        }
    }

    std::size_t count() const { return count_; }

    void schedule(std::coroutine_handle<> handle) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(handle);
        }
        cv_.notify_one();
    }

private:
    void work() {
        t_worker = true;
        pthread_setname_np(pthread_self(), "vl-worker");
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            auto handle = queue_.front();
            queue_.pop_front();
            lock.unlock();
            handle.resume(); // a task's exceptions stay in its promise
            lock.lock();
        }
    }

    std::size_t count_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::coroutine_handle<>> queue_;
};

Workers& workers() {
    static auto* pool = new Workers();
    return *pool;
}

// Threads for blocking work, started when a job finds none idle, up to a bound; beyond it jobs
// wait in the queue. A thread leaves after it has been idle for a while. Never destroyed.
class BlockingPool {
public:
    BlockingPool() : max_threads_(std::clamp(machine_threads(), 8u, 64u)) {}

    std::size_t limit() const { return max_threads_; }

    void submit(std::move_only_function<void()> job) {
        bool start_thread = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            if (idle_ >= queue_.size()) {
                cv_.notify_one();
            } else if (threads_ < max_threads_) {
                start_thread = true;
                ++threads_;
            }
        }
        if (!start_thread) return;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            std::lock_guard lock(mutex_);
            --threads_;
            if (threads_ == 0) {
                // Nothing could ever run the job: that is the end of the process.
                std::fprintf(stderr, "cannot start a blocking-pool thread: %s\n", e.what());
                std::abort();
            }
        }
    }

private:
    void work() {
        t_blocking = true;
        pthread_setname_np(pthread_self(), "vl-blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lock, keep_alive, [&] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                log_failure(std::current_exception());
            }
            job = nullptr; // captured state dies outside the lock
            lock.lock();
        }
    }

    static constexpr std::chrono::seconds keep_alive{10};
    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

detail::Root run_detached(Task<void> task) {
    try {
        co_await task;
    } catch (...) {
        log_failure(std::current_exception());
    }
}

} // namespace

namespace detail {

void schedule(std::coroutine_handle<> handle) { workers().schedule(handle); }

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

void require_off_pools(const char* what) {
    const char* where = t_worker ? "a worker thread" : t_blocking ? "a blocking-pool thread" : nullptr;
    if (!where) return;
    std::fprintf(stderr, "%s on %s: it could wait for that very thread\n", what, where);
    std::abort();
}

std::string failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("task failed: ") + e.what();
    } catch (...) {
        return "task failed";
    }
}

Task<std::monostate> as_value(Task<void> task) {
    co_await task;
    co_return std::monostate{};
}

} // namespace detail

void spawn(Task<void> task) { detail::schedule(run_detached(std::move(task)).handle); }

std::expected<void, std::string> spawn_thread(const char* name, std::move_only_function<void()> body) {
    try {
        std::thread([name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (...) {
                log_failure(std::current_exception());
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start a thread: {}", e.what()));
    }
    return {};
}

bool on_runtime_thread() { return t_worker || t_blocking; }

std::size_t worker_count() { return workers().count(); }

std::size_t blocking_thread_limit() { return blocking_pool().limit(); }

// ---- Sleeps ------------------------------------------------------------------------------

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    auto deadline = detail::deadline_after(duration);
    // wait_until with a token returns the predicate; the predicate is only "stopped".
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

namespace detail {

struct SleepState {
    enum class Outcome { Pending, RanOut, Stopped };
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    std::mutex mutex;
    Outcome outcome = Outcome::Pending;
    std::coroutine_handle<> waiter;
    std::optional<Key> key; // the timer's entry; guarded by the timer's lock

    // The first outcome counts; it resumes the sleeping task if it waits already.
    void end(Outcome how) {
        std::coroutine_handle<> next;
        {
            std::lock_guard lock(mutex);
            if (outcome != Outcome::Pending) return;
            outcome = how;
            next = std::exchange(waiter, {});
        }
        if (next) schedule(next);
    }
    bool pending() {
        std::lock_guard lock(mutex);
        return outcome == Outcome::Pending;
    }
};

} // namespace detail

namespace {

// The one thread that ends sleeps when their time runs out. A stopped sleep leaves its entry at
// once, so cancelled long sleeps hold nothing.
class Timer {
public:
    void add(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<detail::SleepState>& sleep) {
        {
            std::lock_guard lock(mutex_);
            start_locked();
            if (!sleep->pending()) return; // stopped while it was being registered
            detail::SleepState::Key key{deadline, next_id_++};
            sleep->key = key;
            entries_.emplace(key, sleep);
        }
        cv_.notify_one();
    }
    void remove(const std::shared_ptr<detail::SleepState>& sleep) {
        std::lock_guard lock(mutex_);
        if (sleep->key) entries_.erase(*std::exchange(sleep->key, std::nullopt));
    }

private:
    void start_locked() {
        if (started_) return;
        std::thread([this] { run(); }).detach();
        started_ = true;
    }
    void run() {
        pthread_setname_np(pthread_self(), "vl-timer");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = entries_.begin()->first.first;
            const auto now = std::chrono::steady_clock::now();
            if (now < first) {
                // A day at most: a deadline at the clock's end must not overflow the wait.
                cv_.wait_until(lock, first - now > std::chrono::hours(24) ? now + std::chrono::hours(24) : first);
                continue;
            }
            std::vector<std::shared_ptr<detail::SleepState>> due;
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                auto node = entries_.extract(entries_.begin());
                node.mapped()->key.reset();
                due.push_back(std::move(node.mapped()));
            }
            lock.unlock();
            for (auto& sleep : due) sleep->end(detail::SleepState::Outcome::RanOut);
            due.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<detail::SleepState::Key, std::shared_ptr<detail::SleepState>> entries_;
    std::uint64_t next_id_ = 0;
    bool started_ = false;
};

Timer& timer() {
    static auto* instance = new Timer();
    return *instance;
}

} // namespace

void SleepAwaiter::Wake::operator()() const {
    state->end(detail::SleepState::Outcome::Stopped);
    timer().remove(state);
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    state_ = std::make_shared<detail::SleepState>();
    // Registered before the waiter is published, so a stop that comes at once cannot resume
    // the task while this still runs.
    on_stop_.emplace(stop_, Wake{state_});
    timer().add(detail::deadline_after(duration_), state_);
    std::lock_guard lock(state_->mutex);
    if (state_->outcome != detail::SleepState::Outcome::Pending) return false;
    state_->waiter = awaiting;
    return true;
}

bool SleepAwaiter::await_resume() {
    on_stop_.reset();
    if (!state_) return !stop_.stop_requested();
    std::lock_guard lock(state_->mutex);
    return state_->outcome == detail::SleepState::Outcome::RanOut;
}

// ---- FifoMutex ---------------------------------------------------------------------------

void FifoMutex::Guard::release() {
    if (owner_) std::exchange(owner_, nullptr)->unlock();
}

bool FifoMutex::LockAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    std::lock_guard lock(mutex_.mutex_);
    if (!mutex_.locked_) {
        mutex_.locked_ = true;
        return false;
    }
    waiter_.task = awaiting;
    mutex_.queue_.push_back(&waiter_);
    return true;
}

FifoMutex::Guard FifoMutex::lock() { return *lock(std::stop_token()); } // a token that never stops

std::optional<FifoMutex::Guard> FifoMutex::lock(std::stop_token stop) {
    detail::require_off_pools("a blocking FIFO lock");
    std::unique_lock lock(mutex_);
    if (!locked_) {
        locked_ = true;
        return Guard(this);
    }
    std::condition_variable_any wake;
    Waiter waiter{{}, &wake};
    queue_.push_back(&waiter);
    if (!wake.wait(lock, stop, [&] { return waiter.granted; })) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &waiter));
        return std::nullopt;
    }
    return Guard(this);
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void FifoMutex::unlock() {
    std::coroutine_handle<> next;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        Waiter* first = queue_.front();
        queue_.pop_front();
        first->granted = true; // the lock passes on without ever being free
        if (first->thread) {
            // Under the lock: the wake-up lives on the waiter's stack and goes when it returns.
            first->thread->notify_one();
            return;
        }
        next = first->task;
    }
    detail::schedule(next);
}

// ---- Semaphore ---------------------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available == 0) return std::nullopt;
    --state_->available;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

void Semaphore::Permit::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->available;
    }
    state_.reset();
}

} // namespace platform

#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace platform {

namespace {

thread_local bool t_runtime_thread = false;

// A pool that starts a thread whenever no worker is idle, and lets a worker go after it has
// been idle for a while. Pools live for the whole process (never destroyed), so detached
// workers never see a dead pool at exit.
class GrowingPool {
public:
    GrowingPool(const char* thread_name, std::chrono::seconds keep_alive)
        : thread_name_(thread_name), keep_alive_(keep_alive) {}

    void submit(std::move_only_function<void()> job) {
        bool start_thread = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            if (idle_ >= queue_.size()) {
                cv_.notify_one();
            } else {
                start_thread = true;
                ++threads_;
            }
        }
        if (start_thread) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error& e) {
                std::lock_guard lock(mutex_);
                --threads_;
                if (threads_ == 0) {
                    // Nothing could ever run the job: that is the end of the process.
                    std::fprintf(stderr, "cannot start a worker thread: %s\n", e.what());
                    std::abort();
                }
            }
        }
    }

private:
    void work() {
        t_runtime_thread = true;
        pthread_setname_np(pthread_self(), thread_name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty(); });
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
            } catch (const std::exception& e) {
                std::fprintf(stderr, "task failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "task failed\n");
            }
            job = nullptr; // captured state dies outside the lock
            lock.lock();
        }
    }

    const char* thread_name_;
    std::chrono::seconds keep_alive_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

GrowingPool& async_pool() {
    static auto* pool = new GrowingPool("vl-worker", std::chrono::seconds(10));
    return *pool;
}

GrowingPool& blocking_pool() {
    static auto* pool = new GrowingPool("vl-blocking", std::chrono::seconds(10));
    return *pool;
}

} // namespace

namespace detail {
void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }
void submit_async(std::move_only_function<void()> job) { async_pool().submit(std::move(job)); }
} // namespace detail

void spawn(std::move_only_function<void()> task) { async_pool().submit(std::move(task)); }

bool on_runtime_thread() { return t_runtime_thread; }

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

// ---- FifoMutex ---------------------------------------------------------------------------

void FifoMutex::Guard::release() {
    if (owner_) std::exchange(owner_, nullptr)->unlock();
}

FifoMutex::Guard FifoMutex::lock() {
    std::unique_lock lock(mutex_);
    auto ticket = next_ticket_++;
    queue_.push_back(ticket);
    cv_.wait(lock, [&] { return !locked_ && queue_.front() == ticket; });
    queue_.pop_front();
    locked_ = true;
    return Guard(this);
}

std::optional<FifoMutex::Guard> FifoMutex::lock(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    auto ticket = next_ticket_++;
    queue_.push_back(ticket);
    bool granted = cv_.wait(lock, stop, [&] { return !locked_ && queue_.front() == ticket; });
    if (!granted) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        lock.unlock();
        cv_.notify_all(); // the next waiter may now be at the front
        return std::nullopt;
    }
    queue_.pop_front();
    locked_ = true;
    return Guard(this);
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void FifoMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        locked_ = false;
    }
    cv_.notify_all();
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

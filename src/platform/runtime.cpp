#include "platform/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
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

void log_failure(std::exception_ptr error) { std::fprintf(stderr, "%s\n", detail::failure_text(error).c_str()); }

// The objects below are made once and never destroyed: a thread of theirs, or a late wake-up
// from a thread of the program's own, may still reach them while the process ends.

// How much of the run time's work is queued or under way: a queued resume, a blocking job, a
// thread of its own. Work that hands over to other work (a task that wakes another, a job that
// wakes its waiter) counts the new piece before its own ends, so the count is zero only when
// nothing of the run time runs or is queued, and then stays zero unless a thread of the
// program's own wakes a task.
class Work {
public:
    void begin() { busy_.fetch_add(1); }
    void end() {
        if (busy_.fetch_sub(1) == 1 && closing_.load()) {
            std::lock_guard lock(mutex_);
            idle_.notify_all();
        }
    }
    // New work (a spawn, a blocking job, a thread): counted, or refused once closing.
    bool begin_new() {
        begin();
        if (!closing_.load()) return true;
        end();
        return false;
    }
    bool idle() const { return busy_.load() == 0; }
    bool closing() const { return closing_.load(); }
    void close() { closing_.store(true); }
    bool wait_idle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return idle_.wait_until(lock, deadline, [&] { return idle(); });
    }
    void mark_shut_down() { shut_down_.store(true); }
    bool shut_down() const { return shut_down_.load(); }

private:
    std::atomic<std::size_t> busy_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> shut_down_{false}; // everything ended and joined
    std::mutex mutex_;
    std::condition_variable idle_;
};

Work& work() {
    static auto* instance = new Work();
    return *instance;
}

void arm_exit_guard();

// The threads of one part of the run time. A thread that has left is joined by the next start or
// by join_until; one that has not left by join_until's deadline (stuck in a blocking call) is
// detached and left alone.
class Crew {
public:
    // Starts body on a thread named `name`; throws std::system_error when none can start.
    void start(const char* name, std::move_only_function<void()> body) {
        arm_exit_guard();
        std::list<Member> left;
        {
            std::lock_guard lock(mutex_);
            take_left_locked(left);
            auto member = members_.emplace(members_.end());
            try {
                // The new thread marks its end under the lock, so only after this assignment.
                member->thread = std::thread([this, member, name, body = std::move(body)]() mutable {
                    pthread_setname_np(pthread_self(), name);
                    body();
                    body = nullptr;
                    {
                        std::lock_guard end_lock(mutex_);
                        member->left = true;
                    }
                    changed_.notify_all();
                });
            } catch (...) {
                members_.erase(member);
                throw;
            }
        }
        for (auto& m : left)
            if (m.thread.joinable()) m.thread.join();
    }

    // Waits until every thread has left, at most until the deadline, and joins those that did.
    bool join_until(std::chrono::steady_clock::time_point deadline) {
        std::list<Member> left;
        bool all;
        {
            std::unique_lock lock(mutex_);
            all = changed_.wait_until(lock, deadline, [&] {
                return std::ranges::all_of(members_, [](const Member& m) { return m.left; });
            });
            take_left_locked(left);
            for (auto& m : members_)
                if (m.thread.joinable()) m.thread.detach();
        }
        for (auto& m : left)
            if (m.thread.joinable()) m.thread.join();
        return all;
    }

private:
    struct Member {
        std::thread thread;
        bool left = false;
    };
    void take_left_locked(std::list<Member>& into) {
        for (auto it = members_.begin(); it != members_.end();) {
            auto next = std::next(it);
            if (it->left) into.splice(into.end(), members_, it);
            it = next;
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Member> members_;
};

// A fixed set of threads that resume queued coroutines. Tasks only run here between their
// waits, so as many threads as the machine has cores keep every core busy.
class Workers {
public:
    Workers() {
        const unsigned count = std::clamp(machine_threads(), 2u, 64u);
        for (unsigned i = 0; i < count && !work().closing(); ++i) {
            try {
                crew_.start("vl-worker", [this] { run(); });
                ++count_;
            } catch (const std::system_error&) {
            }
        }
        if (count_ == 0 && !work().closing()) {
            std::fprintf(stderr, "cannot start a worker thread\n");
            std::abort();
        }
    }

    std::size_t count() const { return count_; }

    // The handle is already counted as work.
    void push(std::coroutine_handle<> handle) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(handle);
        }
        cv_.notify_one();
    }

    // Each worker leaves once its current resume returns; what is still queued stays unrun.
    bool stop(std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        return crew_.join_until(deadline);
    }

private:
    void run() {
        t_worker = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            auto handle = queue_.front();
            queue_.pop_front();
            lock.unlock();
            handle.resume(); // a task's exceptions stay in its promise
            work().end();
            lock.lock();
        }
    }

    std::size_t count_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::coroutine_handle<>> queue_;
    bool stopping_ = false;
    Crew crew_;
};

std::atomic<Workers*> g_workers{nullptr};

Workers& workers() {
    static auto* pool = [] {
        auto* made = new Workers();
        g_workers.store(made);
        return made;
    }();
    return *pool;
}

// Threads for blocking work, started when a job finds none idle, up to a bound; beyond it jobs
// wait in the queue. A thread leaves after it has been idle for a while.
class BlockingPool {
public:
    BlockingPool() : max_threads_(std::clamp(machine_threads(), 8u, 64u)) {}

    std::size_t limit() const { return max_threads_; }

    void submit(std::move_only_function<void(bool)> job) {
        if (!work().begin_new()) {
            job(false);
            return;
        }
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
            crew_.start("vl-blocking", [this] { run(); });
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

    // Ends the jobs that have not begun, unrun.
    void drop_queued() {
        std::deque<std::move_only_function<void(bool)>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(queue_);
        }
        for (auto& job : dropped) {
            job(false);
            job = nullptr;
            work().end();
        }
    }

    bool stop(std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        return crew_.join_until(deadline);
    }

private:
    void run() {
        t_blocking = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lock, keep_alive, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_ || !got) {
                --threads_;
                return;
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job(true);
            } catch (...) {
                log_failure(std::current_exception());
            }
            job = nullptr; // captured state dies outside the lock
            work().end();
            lock.lock();
        }
    }

    static constexpr std::chrono::seconds keep_alive{10};
    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void(bool)>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
    bool stopping_ = false;
    Crew crew_;
};

BlockingPool& blocking_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

Crew& own_threads() {
    static auto* crew = new Crew();
    return *crew;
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

void schedule(std::coroutine_handle<> handle) {
    work().begin();
    workers().push(handle);
}

bool start(std::coroutine_handle<> root) {
    if (!work().begin_new()) {
        root.destroy();
        return false;
    }
    workers().push(root);
    return true;
}

void submit_blocking(std::move_only_function<void(bool)> job) { blocking_pool().submit(std::move(job)); }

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

void spawn(Task<void> task) { (void)detail::start(run_detached(std::move(task)).handle); }

std::expected<void, std::string> spawn_thread(const char* name, std::move_only_function<void()> body) {
    if (!work().begin_new()) return std::unexpected(detail::shut_down_text);
    try {
        own_threads().start(name, [body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                log_failure(std::current_exception());
            }
            body = nullptr;
            work().end();
        });
    } catch (const std::system_error& e) {
        work().end();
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
        bool closed;
        {
            std::lock_guard lock(mutex_);
            closed = closed_;
            if (!closed) {
                start_locked();
                if (!sleep->pending()) return; // stopped while it was being registered
                detail::SleepState::Key key{deadline, next_id_++};
                sleep->key = key;
                entries_.emplace(key, sleep);
            }
        }
        if (closed) {
            sleep->end(detail::SleepState::Outcome::Stopped);
            return;
        }
        cv_.notify_one();
    }
    void remove(const std::shared_ptr<detail::SleepState>& sleep) {
        std::lock_guard lock(mutex_);
        if (sleep->key) entries_.erase(*std::exchange(sleep->key, std::nullopt));
    }
    bool idle() {
        std::lock_guard lock(mutex_);
        return entries_.empty();
    }
    // Ends every sleep as stopped, and each later one at once.
    void close() {
        std::vector<std::shared_ptr<detail::SleepState>> ended;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [key, sleep] : entries_) {
                sleep->key.reset();
                ended.push_back(std::move(sleep));
            }
            entries_.clear();
        }
        for (auto& sleep : ended) sleep->end(detail::SleepState::Outcome::Stopped);
    }
    bool stop(std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        return crew_.join_until(deadline);
    }

private:
    void start_locked() {
        if (started_) return;
        crew_.start("vl-timer", [this] { run(); });
        started_ = true;
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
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
            // Counted before they leave the map, so that a shutdown sees them under way.
            work().begin();
            lock.unlock();
            for (auto& sleep : due) sleep->end(detail::SleepState::Outcome::RanOut);
            due.clear();
            work().end();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<detail::SleepState::Key, std::shared_ptr<detail::SleepState>> entries_;
    std::uint64_t next_id_ = 0;
    bool started_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    Crew crew_;
};

Timer& timer() {
    static auto* instance = new Timer();
    return *instance;
}

// At exit, with work of the run time under way or a sleep pending, static destructors would run
// under tasks: the process ends here instead, with its exit status.
void exit_guard(int status, void*) {
    if (work().shut_down() || (work().idle() && timer().idle())) return;
    std::fprintf(stderr, "the process is ending while the run time still works: ending it without static destructors\n");
    std::fflush(nullptr);
    ::_exit(status);
}

void arm_exit_guard() {
    static std::once_flag once;
    std::call_once(once, [] { ::on_exit(exit_guard, nullptr); });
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

bool FifoMutex::StoppableLockAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    // Registered before the waiter is queued, so a stop that comes at once cannot resume the
    // task while this still runs.
    on_stop_.emplace(stop_, Wake{this});
    std::lock_guard lock(mutex_.mutex_);
    if (!mutex_.locked_) {
        mutex_.locked_ = true;
        waiter_.granted = true;
        return false;
    }
    if (gave_up_) return false;
    waiter_.task = awaiting;
    mutex_.queue_.push_back(&waiter_);
    return true;
}

std::optional<FifoMutex::Guard> FifoMutex::StoppableLockAwaiter::await_resume() {
    // Once no stop is being handled any more, `granted` is settled: it was written before
    // whatever resumed this task, or by await_suspend on this thread.
    on_stop_.reset();
    if (!waiter_.granted) return std::nullopt;
    return Guard(&mutex_);
}

void FifoMutex::StoppableLockAwaiter::stopped() {
    std::coroutine_handle<> next;
    {
        std::lock_guard lock(mutex_.mutex_);
        if (waiter_.granted) return;
        gave_up_ = true;
        auto queued = std::find(mutex_.queue_.begin(), mutex_.queue_.end(), &waiter_);
        if (queued == mutex_.queue_.end()) return; // not queued yet: await_suspend sees gave_up_
        mutex_.queue_.erase(queued);
        next = waiter_.task;
    }
    detail::schedule(next);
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

// ---- Shutdown ----------------------------------------------------------------------------

bool shutdown(std::chrono::nanoseconds bound) {
    detail::require_off_pools("shutting the run time down");
    const auto deadline = detail::deadline_after(bound);
    work().close();
    blocking_pool().drop_queued();
    timer().close();
    const bool ended = work().wait_idle(deadline);
    bool joined = true;
    if (auto* made = g_workers.load()) joined = made->stop(deadline) && joined;
    joined = blocking_pool().stop(deadline) && joined;
    joined = timer().stop(deadline) && joined;
    joined = own_threads().join_until(deadline) && joined;
    if (ended && joined) work().mark_shut_down();
    return ended && joined;
}

} // namespace platform


#pragma once
// The asynchronous run time. Tasks are coroutines (`Task<T>`) run by a fixed set of worker
// threads sized to the machine; a task that waits (for the FIFO lock, a sleep, a blocking job, a
// one-shot value, another task) gives its worker back while it waits, so a waiting task costs a
// queue entry, not a thread. Blocking work (HTTP calls, downloads, hashing, the installer) runs
// on a separate bounded blocking pool, and a long-lived loop gets a thread of its own. Waiting
// and cancelling go through std::stop_token.
//
// A program that returns from main (or calls exit) while the run time still works would run
// static destructors under its tasks: it calls `shutdown` first, or ends with _exit. Should
// exit come while work still runs, the run time ends the process there with _exit, keeping the
// exit status and skipping the destructors still to come (those of statics made after the run
// time started have run by then).
//
// A coroutine keeps its reference parameters as references: a Task that takes references is
// awaited at once by the frame that owns what they refer to; a Task that is stored or spawned
// takes its arguments by value. Coroutine lambdas that capture are avoided for the same reason.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

template <class T = void>
class Task;

namespace detail {

// now + d, saturating instead of overflowing for very long waits.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
    auto now = std::chrono::steady_clock::now();
    if (d <= std::chrono::nanoseconds::zero()) return now;
    if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + d;
}

// What a refused start, a dropped blocking job and block_on after a shutdown answer.
inline constexpr const char* shut_down_text = "the run time has shut down";

// Queues a suspended coroutine for the workers: a task that goes on after a wait.
void schedule(std::coroutine_handle<> handle);
// Queues a new coroutine nobody awaits; false, with the coroutine destroyed unstarted, once the
// run time has begun to shut down.
bool start(std::coroutine_handle<> root);
// Queues a blocking job: job(true) runs it, job(false) ends it unrun (the run time shuts down).
void submit_blocking(std::move_only_function<void(bool run)> job);
// Ends the process with a line on standard error on a worker or a blocking-pool thread: a wait
// there could need the very thread that waits, and once every thread of a pool waits like that
// nothing ends the waits.
void require_off_pools(const char* what);

// A task and the one that awaits it meet at the task's end without a symmetric transfer, which
// only a tail call keeps from growing the stack: the awaiter starts the task by a plain call,
// and whichever of the two comes second to `met` goes on. The awaiter, when the task has
// already ended: it does not suspend at all. The task's end, when the awaiter has suspended: it
// resumes the awaiter. Either way the stack is as deep as the chain of awaits, however many
// awaits a loop makes.
struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::atomic<bool> met{false};

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> done) noexcept {
            auto& promise = done.promise();
            // First: the awaiter is still in its await_suspend and goes on by itself.
            if (!promise.met.exchange(true, std::memory_order_acq_rel)) return;
            // The awaiter may destroy this frame: nothing here touches it after this.
            promise.continuation.resume();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    void return_value(T v) { value.emplace(std::move(v)); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// A coroutine that nobody awaits: it starts when scheduled and frees itself at its end. Its
// body catches everything.
struct Root {
    struct promise_type {
        Root get_return_object() noexcept { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

} // namespace detail

// ---- Tasks -------------------------------------------------------------------------------

// A coroutine that starts when it is awaited (or spawned) and hands its value, or its
// exception, to the one that awaits it.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    bool await_ready() const noexcept { return false; }
    // Runs the task up to its end or its first wait; false (go on at once) when it has ended.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        auto& promise = handle_.promise();
        promise.continuation = awaiting;
        handle_.resume();
        return !promise.met.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() { return handle_.promise().take(); }

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    void destroy() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }
    std::coroutine_handle<promise_type> handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Runs the task on the workers; nothing waits for it. An exception that leaves it is written
// to standard error and dropped. Once the run time shuts down the task is dropped unstarted.
void spawn(Task<void> task);

namespace detail {
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Where block_on's task leaves its end for the blocked thread.
template <class T>
struct Outcome {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::optional<ValueOf<T>> value;
    std::exception_ptr error;
};

template <class T>
Root fulfil(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value.emplace();
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // The task's frame, with the arguments it took, goes before the waiter wakes.
    { Task<T> ended = std::move(task); }
    {
        std::lock_guard lock(outcome->mutex);
        outcome->ended = true;
    }
    outcome->ended_cv.notify_all();
}
} // namespace detail

// Runs the task on the workers and blocks the calling thread until it has ended and its frame
// is gone: its value, or its exception. For threads outside the pools (the main thread, a
// thread of its own); on a worker or a blocking-pool thread it ends the process, since the task
// might need that very thread. Once the run time shuts down it throws std::runtime_error.
template <class T>
T block_on(Task<T> task) {
    detail::require_off_pools("block_on");
    auto outcome = std::make_shared<detail::Outcome<T>>();
    if (!detail::start(detail::fulfil(std::move(task), outcome).handle))
        throw std::runtime_error(detail::shut_down_text);
    std::unique_lock lock(outcome->mutex);
    outcome->ended_cv.wait(lock, [&] { return outcome->ended; });
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Runs `body` on a thread of its own, named `name` (at most 15 characters), for a long-lived
// loop that must neither wait behind queued tasks nor hold a worker. An exception that leaves
// it is written to standard error. The error is the reason no thread could be started (none
// starts once the run time shuts down); `body` is then dropped unrun.
std::expected<void, std::string> spawn_thread(const char* name, std::move_only_function<void()> body);

// Ends the run time in order, within `bound`: takes no new work from here on (spawn drops the
// task, spawn_blocking answers shut_down_text, spawn_thread refuses, block_on throws), ends
// queued blocking jobs unrun with that answer and every sleep as stopped, lets the tasks and
// jobs under way run to their end, drops the tasks that still wait then (nothing is left to
// wake them), and joins the workers, the blocking pool, the timer and the threads of their
// own. True when all of that ended within the bound: nothing of the run time runs any more
// and static destructors may run. False when something still runs (a blocking call that does
// not end); the process must then end with _exit. Not on a worker or the blocking pool.
bool shutdown(std::chrono::nanoseconds bound);

// True on a worker or on a thread of the blocking pool.
bool on_runtime_thread();

// The number of workers, and the most threads the blocking pool runs at once.
std::size_t worker_count();
std::size_t blocking_thread_limit();

// ---- Blocking pool -----------------------------------------------------------------------

namespace detail {
template <class R>
struct JobState {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::expected<R, std::string>> result;
    std::coroutine_handle<> waiter;

    void complete(std::expected<R, std::string> value) {
        std::coroutine_handle<> next;
        {
            std::lock_guard lock(mutex);
            result.emplace(std::move(value));
            next = std::exchange(waiter, {});
        }
        finished.notify_all();
        if (next) schedule(next);
    }
};

std::string failure_text(std::exception_ptr error);

template <class R, class F>
std::expected<R, std::string> run_caught(F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (...) {
        return std::unexpected(failure_text(std::current_exception()));
    }
}
} // namespace detail

// A job on the blocking pool, already running. Awaiting it gives its value, or the text of the
// failure that ended it without one; dropping it leaves the job to run to its end and drops the
// result. A job's function may refer to the awaiting frame only while that frame awaits it to
// the end (plain co_await or join, not until).
template <class R>
class [[nodiscard]] BlockingJob {
    using State = detail::JobState<R>;

public:
    explicit BlockingJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) noexcept = default;
    BlockingJob(const BlockingJob&) = delete; // one waiter
    BlockingJob& operator=(const BlockingJob&) = delete;

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
        std::lock_guard lock(state_->mutex);
        if (state_->result) return false;
        state_->waiter = awaiting;
        return true;
    }
    std::expected<R, std::string> await_resume() { return take(); }

    // Blocks the calling thread until the job has ended. Not on a worker or the blocking pool:
    // the job may be queued behind the very thread that waits.
    std::expected<R, std::string> join() {
        detail::require_off_pools("joining a blocking job");
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->result.has_value(); });
        return std::move(*state_->result);
    }

    // Awaits the job unless the token is stopped first: nothing then, and the job runs on; a
    // later wait may still take its value. The job's function must own what it uses.
    class UntilStopped {
        struct Wake {
            UntilStopped* wait;
            void operator()() const { wait->stopped(); }
        };

    public:
        UntilStopped(std::shared_ptr<State> state, std::stop_token stop)
            : state_(std::move(state)), stop_(std::move(stop)) {}
        bool await_ready() const {
            std::lock_guard lock(state_->mutex);
            return state_->result.has_value() || stop_.stop_requested();
        }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            // Registered before the waiter is published, so a stop that comes at once cannot
            // resume the task while this still runs.
            on_stop_.emplace(stop_, Wake{this});
            std::lock_guard lock(state_->mutex);
            if (state_->result || stopped_) return false;
            state_->waiter = awaiting;
            return true;
        }
        std::optional<std::expected<R, std::string>> await_resume() {
            on_stop_.reset(); // waits for a stop being handled on another thread
            std::lock_guard lock(state_->mutex);
            if (!state_->result) return std::nullopt;
            return std::move(*state_->result);
        }

    private:
        // Ends this wait alone: the mark stays with this awaiter, not with the job.
        void stopped() {
            std::coroutine_handle<> next;
            {
                std::lock_guard lock(state_->mutex);
                stopped_ = true;
                next = std::exchange(state_->waiter, {});
            }
            if (next) detail::schedule(next);
        }
        std::shared_ptr<State> state_;
        std::stop_token stop_;
        bool stopped_ = false; // under the job's mutex
        std::optional<std::stop_callback<Wake>> on_stop_;
    };
    UntilStopped until(std::stop_token stop) { return UntilStopped(state_, std::move(stop)); }

private:
    std::expected<R, std::string> take() {
        std::lock_guard lock(state_->mutex);
        return std::move(*state_->result);
    }
    std::shared_ptr<State> state_;
};

// Runs f on the blocking pool, whose threads are bounded: a job waits in its queue while they
// are all busy. f, with all it took, is gone before the job's waiter wakes. Once the run time
// shuts down, f is dropped unrun and the job answers shut_down_text.
template <class F>
auto spawn_blocking(F f) -> BlockingJob<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JobState<R>>();
    detail::submit_blocking([state, f = std::optional<F>(std::move(f))](bool run) mutable {
        auto result = [&]() -> std::expected<R, std::string> {
            if (run) return detail::run_caught<R>(*f);
            return std::unexpected(detail::shut_down_text);
        }();
        f.reset();
        state->complete(std::move(result));
    });
    return BlockingJob<R>(std::move(state));
}

// ---- Sleeps ------------------------------------------------------------------------------

// Sleeps the calling thread for the duration; false when the token was (or becomes) stopped,
// which ends the wait at once. For blocking code; a task awaits sleep_async instead.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);

namespace detail {
struct SleepState;
}

// co_await sleep_async(d, stop): true when the time ran out, false when the token was (or
// becomes) stopped, which ends the wait at once. One timer thread serves every sleep.
class SleepAwaiter {
    struct Wake {
        std::shared_ptr<detail::SleepState> state;
        void operator()() const;
    };

public:
    SleepAwaiter(std::chrono::nanoseconds duration, std::stop_token stop)
        : duration_(duration), stop_(std::move(stop)) {}
    bool await_ready() const { return stop_.stop_requested() || duration_ <= std::chrono::nanoseconds::zero(); }
    bool await_suspend(std::coroutine_handle<> awaiting);
    bool await_resume();

private:
    std::chrono::nanoseconds duration_;
    std::stop_token stop_;
    std::shared_ptr<detail::SleepState> state_;
    std::optional<std::stop_callback<Wake>> on_stop_;
};

inline SleepAwaiter sleep_async(std::chrono::nanoseconds duration, std::stop_token stop) {
    return SleepAwaiter(duration, std::move(stop));
}

// ---- FIFO mutex --------------------------------------------------------------------------

// A mutex that admits waiters strictly in the order in which they asked, tasks and threads
// alike: the one that unlocks hands the lock straight to the first waiter and wakes only it.
// Not recursive. A guard may move to another thread and be released there.
class FifoMutex {
    struct Waiter {
        std::coroutine_handle<> task;                  // a waiting task, or
        std::condition_variable_any* thread = nullptr; // a blocked thread's own wake-up
        bool granted = false;
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        bool owns_lock() const { return owner_ != nullptr; }
        // Unlocks early; the guard then owns nothing.
        void release();

    private:
        friend class FifoMutex;
        explicit Guard(FifoMutex* owner) : owner_(owner) {}
        FifoMutex* owner_ = nullptr;
    };

    // co_await mutex.lock_async(stop): the guard once every earlier waiter has had the lock, or
    // nothing when the token is stopped first; the task then leaves the queue at once. A free
    // lock is taken whatever the token, as lock(stop) does.
    class StoppableLockAwaiter {
        struct Wake {
            StoppableLockAwaiter* wait;
            void operator()() const { wait->stopped(); }
        };

    public:
        StoppableLockAwaiter(FifoMutex& mutex, std::stop_token stop) : mutex_(mutex), stop_(std::move(stop)) {}
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting);
        std::optional<Guard> await_resume();

    private:
        void stopped();
        FifoMutex& mutex_;
        std::stop_token stop_;
        Waiter waiter_;
        bool gave_up_ = false; // under the mutex's own lock
        std::optional<std::stop_callback<Wake>> on_stop_;
    };

    // co_await mutex.lock_async(): the guard, once every earlier waiter has had the lock.
    class LockAwaiter : StoppableLockAwaiter {
    public:
        explicit LockAwaiter(FifoMutex& mutex) : StoppableLockAwaiter(mutex, {}) {}
        using StoppableLockAwaiter::await_ready;
        using StoppableLockAwaiter::await_suspend;
        Guard await_resume() { return *StoppableLockAwaiter::await_resume(); }
    };

    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    // Blocks the calling thread; not on a worker or the blocking pool, which the holder may need.
    Guard lock();
    // Gives up (leaving the queue) when the token is stopped before the lock is granted.
    std::optional<Guard> lock(std::stop_token stop);
    std::optional<Guard> try_lock();
    LockAwaiter lock_async() { return LockAwaiter(*this); }
    StoppableLockAwaiter lock_async(std::stop_token stop) { return StoppableLockAwaiter(*this, std::move(stop)); }
    // The number of tasks and threads waiting for the lock now.
    std::size_t waiting() const;

private:
    void unlock();
    mutable std::mutex mutex_;
    std::deque<Waiter*> queue_; // arrival order; not empty only while locked
    bool locked_ = false;
};

// ---- Semaphore ---------------------------------------------------------------------------

// A counting semaphore that never waits: a permit is there or it is not.
class Semaphore {
    struct State {
        std::mutex mutex;
        std::size_t available = 0;
    };

public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release();
        std::shared_ptr<State> state_; // keeps the count alive while a permit is out
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    std::optional<Permit> try_acquire();
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

// ---- Channel -----------------------------------------------------------------------------

// Between threads (a reader thread and its consumer): the receiving calls block the thread.

enum class RecvStatus { Value, Empty, Timeout, Closed };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value; // present exactly when status is Value
    bool closed() const { return status == RecvStatus::Closed; }
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;    // the receiver waits for a value
    std::condition_variable space; // senders of a bounded channel wait for room
    std::deque<T> queue;
    std::size_t capacity = 0;      // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
};
} // namespace detail

template <class T>
class Receiver;

// The sending side; copies share the channel. The channel reads closed (after its queued values)
// once every sender is gone.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone; the value is then dropped. On a bounded channel that is
    // full, waits until the receiver takes a value or goes away.
    bool send(T value) {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            state_->space.wait(lock, [&] {
                return !state_->receiver_alive || state_->capacity == 0 || state_->queue.size() < state_->capacity;
            });
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side; move-only. Dropping it makes every later send fail.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // A queued value, else Empty, or Closed once every sender is gone.
    Received<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return take(lock, RecvStatus::Empty);
    }
    // Waits at most timeout for a value; Timeout or Closed otherwise.
    Received<T> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_until(lock, detail::deadline_after(timeout),
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock, RecvStatus::Timeout);
    }
    // Waits for a value; nothing once the channel is closed.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock, RecvStatus::Closed).value;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Received<T> take(std::unique_lock<std::mutex>&, RecvStatus when_none) {
        if (!state_->queue.empty()) {
            Received<T> r{RecvStatus::Value, std::move(state_->queue.front())};
            state_->queue.pop_front();
            if (state_->capacity != 0) state_->space.notify_one();
            return r;
        }
        if (state_->senders == 0) return {RecvStatus::Closed, std::nullopt};
        return {when_none, std::nullopt};
    }
    void close() {
        if (!state_) return;
        std::deque<T> dropped; // values die outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->space.notify_all(); // blocked senders give up
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with any number of senders and one receiver that holds at most `capacity` values
// (0: no limit); a sender that finds it full waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

// An unbounded channel with any number of senders and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    return make_bounded_channel<T>(0);
}

// ---- One-shot channel --------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false; // a value was sent, or the sender is gone
    std::coroutine_handle<> waiter;

    void close(std::optional<T> sent) {
        std::coroutine_handle<> next;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            value = std::move(sent);
            closed = true;
            next = std::exchange(waiter, {});
        }
        if (next) schedule(next);
    }
};
} // namespace detail

template <class T>
class OneshotReceiver;

// Sends at most one value; dropping it unsent closes the channel without one.
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close_unsent();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close_unsent(); }
    // A receiver that is gone drops the value.
    void send(T value) {
        if (auto state = std::exchange(state_, nullptr)) state->close(std::move(value));
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    void close_unsent() {
        if (auto state = std::exchange(state_, nullptr)) state->close(std::nullopt);
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// co_await receiver: the value, or nothing when the sender went away without one.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->waiter = awaiting;
        return true;
    }
    std::optional<T> await_resume() {
        std::lock_guard lock(state_->mutex);
        return std::move(state_->value);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- Race --------------------------------------------------------------------------------

namespace detail {
template <class F>
using SideValue = ValueOf<decltype(std::declval<std::invoke_result_t<F&, std::stop_token>>().await_resume())>;

template <class T>
Task<T> as_value(Task<T> task) {
    T value = co_await task;
    co_return value;
}
Task<std::monostate> as_value(Task<void> task);

template <class RA, class RB>
struct RaceState {
    std::stop_source stops[2];
    std::atomic<int> winner{-1};
    std::atomic<int> running{2};
    std::tuple<std::optional<RA>, std::optional<RB>> results;
    std::exception_ptr errors[2];
    std::coroutine_handle<> continuation;

    // The first side to end stops the other; the last one resumes the race.
    void side_ended(std::size_t index) {
        int none = -1;
        if (winner.compare_exchange_strong(none, static_cast<int>(index))) stops[1 - index].request_stop();
        auto next = continuation;
        if (running.fetch_sub(1) == 1) schedule(next);
    }
};

template <std::size_t I, class State, class F>
Root race_side(State& state, F& side) {
    try {
        auto value = co_await as_value(side(state.stops[I].get_token()));
        std::get<I>(state.results).emplace(std::move(value));
    } catch (...) {
        state.errors[I] = std::current_exception();
    }
    state.side_ended(I);
}

template <class State, class A, class B>
struct RaceStart {
    State& state;
    A& a;
    B& b;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        state.continuation = awaiting;
        schedule(race_side<0>(state, a).handle);
        schedule(race_side<1>(state, b).handle);
    }
    void await_resume() const noexcept {}
};
} // namespace detail

// Starts a(token) and b(token), two tasks, together, each with its own stop token; the first to
// finish requests stop on the other, and its result is the race's (index 0 for a, 1 for b; void
// results are monostate). The race ends only once the loser has ended too, so both sides may
// refer to the awaiting frame; each must therefore watch its token (the HTTP client, sleeps and
// BlockingJob::until do). Neither side holds a thread while it waits. An exception of the winner
// is passed on.
template <class A, class B>
Task<std::variant<detail::SideValue<A>, detail::SideValue<B>>> race(A a, B b) {
    using RA = detail::SideValue<A>;
    using RB = detail::SideValue<B>;
    using Result = std::variant<RA, RB>;
    using State = detail::RaceState<RA, RB>;

    State state;
    co_await detail::RaceStart<State, A, B>{state, a, b};
    if (state.winner.load() == 0) {
        if (state.errors[0]) std::rethrow_exception(state.errors[0]);
        co_return Result(std::in_place_index<0>, std::move(*std::get<0>(state.results)));
    }
    if (state.errors[1]) std::rethrow_exception(state.errors[1]);
    co_return Result(std::in_place_index<1>, std::move(*std::get<1>(state.results)));
}

} // namespace platform

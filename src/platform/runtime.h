#pragma once
// The asynchronous run time: worker threads for detached tasks, a blocking pool, interruptible
// sleeps, a FIFO mutex, a waiting-free semaphore, channels (unbounded, or bounded so that a fast
// sender waits for its receiver) and a two-sided race.
// "Asynchronous" work here is ordinary blocking code on a worker thread; waiting and cancelling
// go through std::stop_token.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// ---- Tasks -------------------------------------------------------------------------------

// Runs the task on a worker of the asynchronous pool; nothing waits for it. The pool grows when
// every worker is busy, so a task that blocks never starves another. An exception that leaves
// the task is written to standard error and dropped.
void spawn(std::move_only_function<void()> task);

namespace detail {
// now + d, saturating instead of overflowing for very long waits.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
    auto now = std::chrono::steady_clock::now();
    if (d <= std::chrono::nanoseconds::zero()) return now;
    if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + d;
}
void submit_blocking(std::move_only_function<void()> job);
void submit_async(std::move_only_function<void()> job);
} // namespace detail

// Runs f on the blocking pool; the future carries its result or its exception.
template <class F>
auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    detail::submit_blocking([t = std::move(task)]() mutable { t(); });
    return result;
}

// Runs f on a worker of the asynchronous pool and blocks the calling thread until it has
// finished. Meant for threads outside the pools (the blocking pool, the main thread).
template <class F>
auto block_on(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    detail::submit_async([t = std::move(task)]() mutable { t(); });
    return result.get();
}

// Waits for a task's future: its value, or the text of the failure that ended it without one.
template <class R>
std::expected<R, std::string> join_task(std::future<R>& future) {
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error& e) {
        return std::unexpected(std::string("task lost: ") + e.what());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("task failed"));
    }
}

// True on a thread of the asynchronous pool or of the blocking pool.
bool on_runtime_thread();

// Sleeps for the duration; false when the token was (or becomes) stopped, which ends the wait
// at once.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);

// ---- FIFO mutex --------------------------------------------------------------------------

// A mutex that admits waiters strictly in the order in which they asked. Not recursive. A guard
// may move to another thread and be released there.
class FifoMutex {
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

    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    Guard lock();
    // Gives up (leaving the queue) when the token is stopped before the lock is granted.
    std::optional<Guard> lock(std::stop_token stop);
    std::optional<Guard> try_lock();
    // The number of threads waiting for the lock now.
    std::size_t waiting() const;

private:
    void unlock();
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::uint64_t> queue_; // tickets of the waiters, arrival order
    std::uint64_t next_ticket_ = 0;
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

// ---- Race --------------------------------------------------------------------------------

namespace detail {
template <class R>
using RaceValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
RaceValue<std::invoke_result_t<F&, std::stop_token>> run_race_side(F& f, std::stop_token stop) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::stop_token>>) {
        f(std::move(stop));
        return std::monostate{};
    } else {
        return f(std::move(stop));
    }
}
} // namespace detail

// Runs a and b together, each with its own stop token; the first to finish requests stop on
// the other, and its result is returned (index 0 for a, 1 for b; void results are monostate).
// a runs on the calling thread, b on a thread of its own. The loser is always joined before
// race returns, so both sides may refer to the caller's locals; in exchange each side must
// watch its token (the HTTP client and sleep_for do) or race waits for it to end on its own.
// An exception of either side is passed on after both have ended.
template <class A, class B>
auto race(A a, B b) -> std::variant<detail::RaceValue<std::invoke_result_t<A&, std::stop_token>>,
                                    detail::RaceValue<std::invoke_result_t<B&, std::stop_token>>> {
    using RA = detail::RaceValue<std::invoke_result_t<A&, std::stop_token>>;
    using RB = detail::RaceValue<std::invoke_result_t<B&, std::stop_token>>;
    using Result = std::variant<RA, RB>;

    std::stop_source stop_a;
    std::stop_source stop_b;
    std::atomic<int> winner{-1};
    std::optional<RB> result_b;
    std::exception_ptr error_b;

    std::thread side_b([&] {
        try {
            result_b.emplace(detail::run_race_side(b, stop_b.get_token()));
        } catch (...) {
            error_b = std::current_exception();
        }
        int none = -1;
        if (winner.compare_exchange_strong(none, 1)) stop_a.request_stop();
    });

    std::optional<RA> result_a;
    std::exception_ptr error_a;
    try {
        result_a.emplace(detail::run_race_side(a, stop_a.get_token()));
    } catch (...) {
        error_a = std::current_exception();
    }
    int none = -1;
    if (winner.compare_exchange_strong(none, 0)) stop_b.request_stop();
    side_b.join();

    if (winner.load() == 0) {
        if (error_a) std::rethrow_exception(error_a);
        return Result(std::in_place_index<0>, std::move(*result_a));
    }
    if (error_b) std::rethrow_exception(error_b);
    return Result(std::in_place_index<1>, std::move(*result_b));
}

} // namespace platform

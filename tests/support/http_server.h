#pragma once
// Real peers on 127.0.0.1 for tests: a cpp-httplib server on an ephemeral port served from its
// own thread, and plain listening sockets for the cases no HTTP server can play.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class LocalHttpServer {
public:
    // Plain HTTP.
    LocalHttpServer();
    // HTTPS with this certificate and key (PEM files).
    LocalHttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;
    ~LocalHttpServer() { stop(); }

    // Routes and settings go here before start().
    httplib::Server& server() { return *server_; }

    // Binds an ephemeral port and serves until stop(); returns once the loop runs, since a
    // stop() before that would be lost. False when it could not listen.
    bool start();
    // Stops serving and joins the thread; safe to call more than once.
    void stop();

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https for a TLS server); `host` may name the same
    // address differently, as "localhost" does.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1 that never accepts: the kernel completes connections, and
// nothing ever answers on them.
class SilentListener {
public:
    SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { close(); }

    std::uint16_t port() const { return port_; }
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A peer on 127.0.0.1 that answers each connection, once the request's header block has arrived,
// with raw bytes: `at_once` in one piece, then `drip` a piece at a time with `pause` before each
// piece. It closes the connection when the reply runs out (an endless drip starts over; an endless
// empty one keeps the connection open and silent), when the client sends more or goes away, or
// when `limit` has passed since the connection came; it stops at once when destroyed.
// Connections are served side by side.
class TricklingPeer {
public:
    struct Reply {
        std::string at_once;
        std::string drip;
        std::size_t piece = 1;
        bool endless = false;
    };
    // What to send for a request, given its header block.
    using Answer = std::function<Reply(std::string_view request_head)>;

    // `reply` one byte at a time to every request.
    TricklingPeer(std::string reply, std::chrono::milliseconds pause);
    TricklingPeer(Answer answer, std::chrono::milliseconds pause, std::chrono::milliseconds limit);
    TricklingPeer(const TricklingPeer&) = delete;
    TricklingPeer& operator=(const TricklingPeer&) = delete;
    ~TricklingPeer();

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;

private:
    void serve();
    void answer(int fd);
    // Waits up to `wait` for `fd` to become readable; false on a timeout or once the peer is
    // being stopped.
    bool wait_readable(int fd, std::chrono::milliseconds wait) const;

    Answer answer_;
    std::chrono::milliseconds pause_;
    std::chrono::milliseconds limit_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on: bound once, then closed again.
std::uint16_t closed_port();

} // namespace test_support

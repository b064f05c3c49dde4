/*
 * Runs loopback peers on background threads or as bare sockets, on ports the kernel picks.
 * LocalHttpServer binds in the caller's thread and hands the loop to another, while SilentListener
 * and closed_port need no thread at all. TricklingPeer has one thread accepting and one per
 * connection; they share an eventfd that tells them all to finish, and the destructor joins them
 * before closing what they poll.
 */
#include "support/http_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1, listening when asked; its port.
std::uint16_t bind_loopback(int fd, bool listen) {
    // The port is left at 0, which asks the kernel for a free one; getsockname then overwrites the
    // structure with the port chosen, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listen && ::listen(fd, 512) != 0))
        throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}

LocalHttpServer::LocalHttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())), scheme_("https") {}

bool LocalHttpServer::start() {
    // Binding before the thread starts means the port is known, and a failure can be reported, by
    // the time start() returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls in steps of 1 ms, so a loop that never runs is given up after about five seconds or
    // somewhat more.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server_->is_running();
}

void LocalHttpServer::stop() {
    // False before start() and again after a join, which makes repeated calls do nothing.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LocalHttpServer::url(std::string_view path, std::string_view host) const {
    return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("cannot make a socket");
    port_ = bind_loopback(fd_, true);
}

void SilentListener::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor's call after an explicit close() does not
    // close a reused number.
    fd_ = -1;
}

TricklingPeer::TricklingPeer(std::string reply, std::chrono::milliseconds pause)
    : TricklingPeer([reply = std::move(reply)](std::string_view) { return Reply{"", reply, 1, false}; }, pause,
                    std::chrono::hours(1)) {}

TricklingPeer::TricklingPeer(Answer answer, std::chrono::milliseconds pause, std::chrono::milliseconds limit)
    : answer_(std::move(answer)), pause_(pause), limit_(limit), listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("cannot make a socket");
    port_ = bind_loopback(listen_fd_, true);
    // Started last, once the port and both descriptors are set, because serve() uses them at once.
    thread_ = std::thread([this] { serve(); });
}

// The eventfd is written once and never read, so it stays readable and wakes every thread that
// polls it. The accepting thread is joined first; after that connections_ can no longer grow and
// is walked without the lock. The descriptors are closed only when no thread polls them.
TricklingPeer::~TricklingPeer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string TricklingPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool TricklingPeer::wait_readable(int fd, std::chrono::milliseconds wait) const {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    // A stop wins even if `fd` is ready too. Hang-ups and errors also count as readable, so the
    // caller's next recv or accept finds them.
    return fds[0].revents == 0 && fds[1].revents != 0;
}

void TricklingPeer::serve() {
    // A test lasts minutes at most; an hour without a connection ends the peer as well.
    while (wait_readable(listen_fd_, std::chrono::hours(1))) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Finished threads stay in the vector until the destructor joins them.
        connections_.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

void TricklingPeer::answer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::string head;
    char buffer[4096];
    // The whole head is searched on each pass, so a blank line split between two reads is still
    // found. The size is tested before reading, so the head can reach 65535 + 4096 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           wait_readable(fd, std::chrono::seconds(10))) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const Reply reply = answer_(head);
    // A short send counts as failure. MSG_NOSIGNAL turns a write to a client that has gone into an
    // error instead of a SIGPIPE that would end the test program.
    const auto send_all = [fd](std::string_view bytes) {
        return bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    if (!send_all(reply.at_once)) return;
    std::size_t offset = 0;
    for (;;) {
        // Also true at once for an empty drip: without `endless` the reply ends here, with it the
        // loop goes on to wait.
        if (offset == reply.drip.size()) {
            if (!reply.endless) return;
            offset = 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return;
        // The client's bytes are not read here: anything from it, its going away included,
        // ends the reply, and so does the peer's stop.
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN | POLLRDHUP, 0}};
        // With a pause of 200 ms and 50 ms left it waits 50 ms, sends one more piece and stops on
        // the next pass. An empty drip has nothing to pace, so it waits out all the time left.
        const auto wait = reply.drip.empty() ? left : std::min(pause_, left);
        if (::poll(fds, 2, static_cast<int>(wait.count())) != 0) return;
        if (reply.drip.empty()) continue;
        // A piece of 0 is raised to 1, or the offset would never move. Ten bytes in pieces of 4 go
        // out as 4, 4 and 2.
        const std::size_t n = std::min(std::max<std::size_t>(reply.piece, 1), reply.drip.size() - offset);
        if (!send_all(std::string_view(reply.drip).substr(offset, n))) return;
        offset += n;
    }
}

std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket");
    // Not listening, so connection attempts are refused even while the socket is bound.
    const auto port = bind_loopback(fd, false);
    ::close(fd);
    return port;
}

} // namespace test_support

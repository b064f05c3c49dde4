// Test double of a user's HTTP proxy. It listens on 127.0.0.1, writes "LISTENING <port>" on
// standard output, appends one JSON line per request to the file named by its argument
// ({"requestLine": "GET http://host/path HTTP/1.1", "host": "host"}) and answers each with
// 502 Bad Gateway: nothing is forwarded, so a page fetched through it does not load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

constexpr std::size_t max_head = 64 * 1024;

std::mutex record_mutex;
std::string record_path;

void record(const std::string& head) {
    const std::string_view text = head;
    const std::string request_line(text.substr(0, text.find("\r\n")));
    std::string host;
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t next = text.find("\r\n", at + 2);
        std::string_view line = text.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
        if (line.size() > 5 && (line.substr(0, 5) == "Host:" || line.substr(0, 5) == "host:")) {
            line.remove_prefix(5);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            host = line;
        }
        at = next;
    }
    nlohmann::json entry{{"requestLine", request_line}, {"host", host}};
    std::lock_guard lock(record_mutex);
    std::ofstream(record_path, std::ios::app) << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                              << '\n';
}

void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_head) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break; // an idle connection is given up
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    if (!head.empty()) {
        record(head);
        constexpr std::string_view reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: recording_proxy <record file>\n");
        return 2;
    }
    record_path = argv[1];
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("recording_proxy");
        return 1;
    }
    std::printf("LISTENING %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serve, fd).detach();
    }
}

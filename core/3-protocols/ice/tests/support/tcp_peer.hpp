#pragma once
// The far end of an in-process TCP connection on 127.0.0.1 (or ::1), driven with plain blocking
// calls from the test, and a listener whose accept queue is full, so that a connection attempt to
// it is never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ice_test {

inline std::uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listening socket on the loopback address of one family, port chosen by the system.
inline int listen_loopback(bool v6, int backlog = 8) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    listen(fd, backlog);
    return fd;
}

// One accepted connection.
class TcpPeer {
public:
    explicit TcpPeer(int fd = -1) : fd_(fd) {}
    TcpPeer(TcpPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TcpPeer& operator=(TcpPeer&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~TcpPeer() { close(); }

    static TcpPeer accept_from(int listener) { return TcpPeer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write(const std::vector<std::uint8_t>& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Everything that arrives within the wait; stops early once `want` bytes are in.
    std::vector<std::uint8_t> read(std::size_t want, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        std::vector<std::uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // True when the other side has shut down its sending direction.
    bool at_eof(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        std::uint8_t b;
        return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A listener with backlog 0 and connections queued up to it that nobody accepts: the system
// drops every further SYN, so a new connection attempt waits without an answer.
class FullListener {
public:
    FullListener() : fd_(listen_loopback(false, 0)), port_(bound_port(fd_)) {
        for (int i = 0; i < 3; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(port_);
            ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers_.push_back(s);
        }
        // Let the handshakes that can complete do so before the test connects.
        for (int s : fillers_) {
            pollfd p{s, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
    ~FullListener() {
        for (int s : fillers_) ::close(s);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
    std::vector<int> fillers_;
};

}  // namespace ice_test

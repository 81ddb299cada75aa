/*
 * Runs a turnserver child process from a generated configuration and observes it from outside. The
 * constructor picks ports, writes the configuration, forks and then probes over UDP until the
 * server answers; if an early step fails, it returns and the object reports that it is not
 * running. Credentials are derived from the same constants and options that went into the
 * configuration, so the two must change together. Session counts come from a new admin connection
 * for each query, and log queries read the file again each time. The destructor stops the process
 * before it deletes the folder holding its files.
 */
#include "support/coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ice_test {

namespace {

// Goes into the configuration and also keys the HMAC in turn_url. The server accepts the generated
// passwords only while both use the same value.
constexpr const char* kSecret = "shared-secret-for-tests";
constexpr const char* kCliPassword = "cli-pass-for-tests";

sockaddr_in addr_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    sa.sin_port = htons(port);
    return sa;
}

// A port free for both UDP and TCP on the address.
std::uint16_t free_port(const std::string& ip) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = addr_of(ip, 0);
        socklen_t len = sizeof sa;
        // Binding to port 0 lets the kernel choose a free TCP port, and getsockname then reads
        // which one it was.
        bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
        const std::uint16_t port = ntohs(sa.sin_port);
        const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The TCP socket is still open here, so its port stays taken while the same number is
        // tried for UDP. Both are closed before returning, because the server has to bind the port
        // itself.
        const bool udp_free = bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(u);
        close(t);
        if (udp_free && port != 3478) return port;
    }
    // Zero means that 50 attempts found no port free for both.
    return 0;
}

std::string base64(const unsigned char* data, std::size_t n) {
    // Every 3 input bytes, rounded up, become 4 characters: a 20-byte MAC gives 4 * 7 = 28. The
    // NUL that EVP_EncodeBlock appends falls on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Reads what the CLI sends until the text appears or the wait is over.
bool read_until(int fd, std::string& seen, const std::string& want, int wait_ms, std::size_t from = 0) {
    // One deadline covers the whole call, so output that trickles in can't extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (seen.find(want, from) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        // NUL bytes are dropped, so they can't split the text being searched for.
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\0') seen += buf[i];
    }
    return true;
}

// MSG_NOSIGNAL keeps a connection closed by the server from killing the test process with SIGPIPE.
void say(int fd, const std::string& line) {
    const std::string l = line + "\r\n";
    (void)send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

}  // namespace

Coturn::Coturn(CoturnOptions options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/ice-coturn-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = free_port(options_.listen_ip);
    cli_port_ = free_port("127.0.0.1");
    // Relay ports of their own for each server of the process.
    static int instances = 0;
    // The first server gets relay ports 49200 to 49399, the second 49400 to 49599. After 40
    // servers the ranges start over, which keeps the highest port at 57199.
    const int base = 49200 + 200 * (instances++ % 40);

    std::ostringstream conf;
    conf << "listening-ip=" << options_.listen_ip << "\n"
         << "listening-port=" << port_ << "\n"
         << "realm=" << kRealm << "\n"
         << "no-tls\nno-dtls\nno-multicast-peers\n"
         << "cli-ip=127.0.0.1\ncli-port=" << cli_port_ << "\ncli-password=" << kCliPassword << "\n"
         << "pidfile=" << dir_ << "/turnserver.pid\n"
         << "log-file=" << dir_ << "/turnserver.log\nsimple-log\nno-stdout-log\nverbose\n"
         << "db=" << dir_ << "/turndb\n";
    // A STUN-only server gets no relay range and no credentials, and the remaining options are
    // ignored.
    if (options_.stun_only) {
        conf << "stun-only\nno-tcp\n";
    } else {
        conf << "relay-ip=" << (options_.relay_ip.empty() ? options_.listen_ip : options_.relay_ip) << "\n"
             << "min-port=" << base << "\nmax-port=" << base + 199 << "\n";
        if (options_.shared_secret)
            conf << "use-auth-secret\nstatic-auth-secret=" << kSecret << "\n";
        else
            conf << "lt-cred-mech\nuser=" << kUser << ":" << kPassword << "\n";
        if (options_.max_allocate_lifetime) conf << "max-allocate-lifetime=" << options_.max_allocate_lifetime << "\n";
        if (options_.stale_nonce) conf << "stale-nonce=" << options_.stale_nonce << "\n";
        if (options_.loopback_peers) conf << "allow-loopback-peers\n";
    }
    const std::string conf_path = dir_ + "/turnserver.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child can read it.
    std::ofstream(conf_path) << conf.str();

    pid_ = fork();
    if (pid_ == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execlp("turnserver", "turnserver", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
        // Reached only if turnserver could not be started. _exit skips the exit handlers and
        // stream buffers copied from the parent. The parent still holds a valid pid then, so only
        // the missing answer shows the failure.
        _exit(127);
    }
    if (pid_ < 0) return;

    // Ready once it answers a Binding request.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Each receive waits at most 100 ms, so 100 attempts give the server about 10 seconds to come
    // up.
    timeval tv{0, 100'000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto sa = addr_of(options_.listen_ip, port_);
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 100 && !ready_; ++i) {
        sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        unsigned char buf[512];
        if (recv(s, buf, sizeof buf, 0) >= 20) ready_ = true;
    }
    close(s);
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child and makes sure that it no longer writes into the folder removed
        // below.
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

quoralin::ice::url::Url Coturn::turn_url(quoralin::ice::url::ProtoType transport) const {
    using quoralin::ice::url::ProtoType;
    const std::string text = "turn:" + options_.listen_ip + ":" + std::to_string(port_) +
                             (transport == ProtoType::Tcp ? "?transport=tcp" : "?transport=udp");
    auto u = *quoralin::ice::url::Url::parse_url(text);
    if (!options_.shared_secret) {
        u.username = kUser;
        u.password = kPassword;
        return u;
    }
    // The user name carries its own expiry time. It must be final before the HMAC below, since the
    // password is the base64 of the HMAC-SHA1 over exactly this text.
    u.username = std::to_string(std::time(nullptr) + 3600) + ":" + kUser;
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), kSecret, static_cast<int>(std::strlen(kSecret)),
         reinterpret_cast<const unsigned char*>(u.username.data()), u.username.size(), mac, &len);
    u.password = base64(mac, len);
    return u;
}

// Logs in, sends "ps" and reads the total. The result stays empty if connecting fails or any
// expected reply is late.
std::optional<int> Coturn::sessions() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto sa = addr_of("127.0.0.1", cli_port_);
    std::optional<int> out;
    std::string seen;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && read_until(fd, seen, "password:", 2000)) {
        say(fd, kCliPassword);
        if (read_until(fd, seen, "> ", 2000)) {
            // Marks where the output so far ends, so the total is looked for only in what follows
            // the command.
            const std::size_t from = seen.size();
            say(fd, "ps");
            const std::string marker = "Total sessions: ";
            if (read_until(fd, seen, marker, 2000, from)) {
                const std::size_t at = seen.find(marker, from);
                // Waits for the end of the line, because a count such as 12 could arrive split
                // after the 1.
                if (read_until(fd, seen, "\n", 1000, at)) out = std::atoi(seen.c_str() + at + marker.size());
            }
            say(fd, "quit");
        }
    }
    close(fd);
    return out;
}

bool Coturn::sessions_become(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // An unanswered query compares unequal to every n and is tried again. The check precedes
        // the deadline test, so even a limit of zero gets one query.
        if (sessions() == n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::size_t Coturn::log_count(const std::string& text) const {
    const std::string log = log_text();
    std::size_t n = 0;
    // The search goes on behind each match, so overlapping occurrences count once: "aa" is found
    // twice in "aaaa".
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// Gives an empty string while the server has not yet created its log.
std::string Coturn::log_text() const {
    std::ifstream f(dir_ + "/turnserver.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace ice_test

/*
 * Builds two network namespaces joined by a veth pair and runs threads with their own runtime
 * inside them. enter_private_namespaces moves the process into the first, keeps both as open
 * descriptors and configures them by running ip through run_in; its outcome stays in file-level
 * variables that the accessors read. A PeerThread then joins one of the namespaces and serves
 * functions posted from other threads until it is destroyed.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ice_test::netns {

namespace {

int g_ns_a = -1;
int g_ns_b = -1;
bool g_available = false;
std::string g_reason = "namespaces were not set up";

bool write_file(const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// Names this process by its pid, because /proc/self would mean the ip process that reads the path.
std::string fd_path(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace

// Blocks until the command ends. Yields 126 if the namespace switch fails, 127 if the program
// cannot be started, and -1 if fork fails or a signal kills the child. A negative ns_fd keeps the
// current namespace.
int run_in(int ns_fd, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool enter_private_namespaces() {
    // Read before unshare: inside a new user namespace the ids are unmapped and would no longer
    // show the real values.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            g_reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return false;
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            g_reason = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
            return false;
        }
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this
        // comes first.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    g_ns_a = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // unshare moves only the calling thread, so a short-lived thread creates B while the caller
    // stays in A. The open descriptor keeps B alive after that thread ends.
    std::thread([] {
        if (unshare(CLONE_NEWNET) == 0) g_ns_b = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (g_ns_a < 0 || g_ns_b < 0) {
        g_reason = "could not open the namespaces";
        return false;
    }
    // These commands run before those for B, since q1 must have been moved there before B can
    // configure it.
    const std::vector<std::vector<std::string>> in_a = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "q0", "type", "veth", "peer", "name", "q1"},
        {"ip", "link", "set", "q1", "netns", fd_path(g_ns_b)},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "q0"},
        {"ip", "link", "set", "q0", "up"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "q0"},
    };
    const std::vector<std::vector<std::string>> in_b = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "q1"},
        {"ip", "link", "set", "q1", "up"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "q1"},
    };
    for (const auto& cmd : in_a)
        if (run_in(g_ns_a, cmd) != 0) {
            g_reason = "failed in namespace A: " + cmd[1] + " " + cmd[2] + " " + cmd[3];
            return false;
        }
    for (const auto& cmd : in_b)
        if (run_in(g_ns_b, cmd) != 0) {
            g_reason = "failed in namespace B: " + cmd[1] + " " + cmd[2] + " " + cmd[3];
            return false;
        }
    g_available = true;
    return true;
}

bool available() { return g_available; }
const std::string& unavailable_reason() { return g_reason; }
int ns_a() { return g_ns_a; }
int ns_b() { return g_ns_b; }

PeerThread::PeerThread(int ns_fd) {
    thread_ = std::thread([this, ns_fd] { main(ns_fd); });
    std::unique_lock lock(m_);
    // Waiting until the runtime is published lets post read rt_ without the lock; it is not
    // changed afterwards.
    cv_.wait(lock, [&] { return rt_ != nullptr; });
}

PeerThread::~PeerThread() {
    // The loop looks at this flag between slices of 20 ms, so the join normally waits about that
    // long.
    stop_ = true;
    thread_.join();
}

void PeerThread::main(int ns_fd) {
    setns(ns_fd, CLONE_NEWNET);
    // The runtime lives on this thread's stack, so nothing may be posted once the destructor has
    // joined the thread.
    quoralin::ice::rt::Runtime rt;
    {
        std::lock_guard lock(m_);
        rt_ = &rt;
        cv_.notify_all();
    }
    while (!stop_) rt.run_for(std::chrono::milliseconds(20));
    rt.poll();
}

void PeerThread::post(std::function<void(quoralin::ice::rt::Runtime&)> fn) {
    auto* rt = rt_;
    rt->post([rt, fn = std::move(fn)] { fn(*rt); });
}

// run stores its result in an optional, which cannot hold void, hence the dummy true. Calling this
// from the peer thread itself would wait forever.
void PeerThread::sync(std::function<void(quoralin::ice::rt::Runtime&)> fn) {
    run([&](quoralin::ice::rt::Runtime& rt) {
        fn(rt);
        return true;
    });
}

// With descriptors 0, 1 and 2 open, the directory adds a fourth entry and the result is 3. Yields
// 0 if the directory cannot be opened.
std::size_t open_fds() {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

}  // namespace ice_test::netns

/*
 * Runs a throwaway system bus and polkitd as child processes and answers polkitd's authentication
 * requests from a thread. A test calls PolkitSession::missing first, then start_bus, then
 * start_polkitd, and after that creates a TestAgent for the pid that will ask. Both start calls
 * poll until the daemon can be reached, and the TestAgent constructor returns once registration
 * has succeeded or failed. spawn and Child carry the processes and their pipes, and the
 * destructors take everything down again.
 */
#pragma once
// polkit for tests: a private system bus with the real polkitd on it, and an authentication
// agent that answers for one process as the desktop's agent would once the user said yes or
// cancelled. Starting polkitd and answering as its agent needs root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

// The parent's environment, which spawn copies for the child; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace quoralin::testing {

inline constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
inline constexpr const char* kPolkitPolicy = "/usr/share/polkit-1/actions/org.quoralin.Quoralin.policy";

// Owns one process and the parent's ends of its pipes: `to` leads to its stdin and `from` comes
// from its stdout. -1 stands for none. Keep it behind the pointer that spawn returns, since a copy
// would close the same descriptors and signal the same pid.
struct Child {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
    // Bytes read beyond the last line handed out, kept for the next call of line.
    std::string buffer;

    ~Child() { stop(); }
    // Closes the pipes, asks the process to end and waits for it, so that no zombie stays behind.
    // The wait has no time limit. The fields are reset, so a second call does nothing.
    void stop() {
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        to = from = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    // Returns the next line without its newline. If one read brings "ready\nok\n", this call gives
    // "ready" and the next gives "ok" from the buffer. Failures come back as bracketed texts,
    // which a test comparing answers reports as a mismatch.
    std::string line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string out = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return out;
            }
            // The 60 seconds cover the whole call, so the time left is worked out afresh before
            // each wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{from, POLLIN, 0};
            // The count is tested first because poll takes a negative timeout as no limit. A
            // result of 0 or below is a timeout or an error.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "<no answer>";
            char chunk[512];
            const ssize_t n = read(from, chunk, sizeof chunk);
            // Zero bytes mean that the write end is closed, normally because the process has
            // ended.
            if (n <= 0) return "<closed>";
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Adds the newline that the reader on the other side waits for. Works just for a child spawned
    // with pipes.
    void say(const std::string& text) {
        const std::string data = text + "\n";
        ASSERT_EQ(write(to, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
};

// Spawns argv with `extra_env` added; stdin and stdout are pipes when `piped`.
inline std::unique_ptr<Child> spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool piped) {
    auto child = std::make_unique<Child>();
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        // Close-on-exec keeps these descriptors out of the children. The copies that dup2 makes on
        // 0 and 1 do not carry the flag, so they stay open in the new process.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        // Without pipes, stdout and stderr are discarded and stdin is inherited; with pipes,
        // stderr is the inherited one.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    // posix_spawn wants writable char pointers, so the arguments are copied. The pointers lead
    // into copy and env_text, which must not change from here until the spawn.
    auto copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv[0] has to be a path, because posix_spawn does not search PATH.
    const int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
        // The child has its own copies of these ends. If the parent kept out[1] open, reading from
        // the child would not see the end of its output.
        close(in[0]);
        close(out[1]);
        child->to = in[1];
        child->from = out[0];
    }
    // After a failed spawn the pid holds nothing usable; -1 keeps stop from signalling it and
    // tells the caller.
    if (rc != 0) child->pid = -1;
    return child;
}

// polkit identifies a process by pid and start time together, so this must give the same field 22
// as the process reads for itself. A process that is already gone yields no text, no ')' and so no
// value.
inline std::optional<guint64> start_time_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    // The text after ") " starts at field 3, and the last of the twenty reads leaves field 22.
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

// The authentication agent: answers BeginAuthentication on its own thread and main context.
class TestAgent {
public:
    enum class Answer { allow, cancel };

    TestAgent(const std::string& bus_address, pid_t subject, Answer answer) : answer_(answer) {
        // A context of its own lets the agent's calls run on its thread, with no need for the test
        // to run a main loop.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::thread([&, bus_address, subject] {
            // Has to come before attach: GDBus delivers calls on a registered object in the
            // context that was the thread's default at registration.
            g_main_context_push_thread_default(context_);
            // Stored before ready is set under the lock, so the constructor's caller sees the
            // final value through registered.
            registered_ = attach(bus_address, subject);
            {
                std::lock_guard lock(m);
                ready = true;
            }
            cv.notify_one();
            g_main_loop_run(loop_);
            // Taken down on the thread that set it up. Closing the connection makes polkitd drop
            // the agent, as it watches for its agents leaving the bus.
            if (connection_) {
                if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready; });
    }
    ~TestAgent() {
        g_main_loop_quit(loop_);
        // The thread uses both the loop and the context until it ends, so they are released after
        // the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool registered() const { return registered_; }
    // Returns a copy made under the lock, because on_call appends from the agent's thread.
    std::vector<std::string> actions() {
        std::lock_guard lock(mutex_);
        return actions_;
    }

private:
    // Connects, exports the agent object and then registers it with polkitd, in that order, so the
    // object is there before polkitd can call it. False means that no agent is in place.
    bool attach(const std::string& address, pid_t subject) {
        GError* error = nullptr;
        // The message bus flag makes GDBus say Hello and obtain a unique name, which polkitd needs
        // in order to call back.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) return report(error);
        // GDBus checks the argument types of incoming calls against this description, so on_call
        // can unpack them without a check of its own.
        static const char* xml =
            "<node><interface name='org.freedesktop.PolicyKit1.AuthenticationAgent'>"
            "<method name='BeginAuthentication'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='a{ss}' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a(sa{sv})' direction='in'/></method>"
            "<method name='CancelAuthentication'><arg type='s' direction='in'/></method></interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
        if (!node) return report(error);
        static const GDBusInterfaceVTable vtable = {&TestAgent::on_call, nullptr, nullptr, {}};
        object_id_ = g_dbus_connection_register_object(connection_, "/org/quoralin/TestAgent", node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!object_id_) return report(error);
        // The subject must still be running here, or there is no start time to register it with.
        const auto start = start_time_of(subject);
        if (!start) return false;
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(subject)));
        g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(*start));
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
            g_variant_new("((sa{sv})ss)", "unix-process", &details, "ru_RU.UTF-8", "/org/quoralin/TestAgent"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (!reply) return report(error);
        g_variant_unref(reply);
        return true;
    }
    // Turns a set-up error into a test failure and frees it, so callers must not use the error
    // afterwards. Returning false lets attach end with it directly.
    static bool report(GError* error) {
        ADD_FAILURE() << (error ? error->message : "agent set-up failed");
        g_clear_error(&error);
        return false;
    }

    static void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
        auto* self = static_cast<TestAgent*>(user_data);
        // CancelAuthentication gets an empty reply; there is nothing to stop, as each request is
        // finished within its own callback.
        if (std::string_view(method) != "BeginAuthentication") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const gchar *action = nullptr, *message = nullptr, *icon = nullptr, *cookie = nullptr;
        GVariant *details = nullptr, *identities = nullptr;
        // The "&" strings point into parameters and are not freed, while the "@" values are
        // references released at the end.
        g_variant_get(parameters, "(&s&s&s@a{ss}&s@a(sa{sv}))", &action, &message, &icon, &details, &cookie, &identities);
        {
            // Recorded before any answer goes out, so the action is in the list by the time the
            // asking process hears the result.
            std::lock_guard lock(self->mutex_);
            self->actions_.emplace_back(action);
        }
        // With no identity offered there is nobody to vouch for, so even `allow` falls through to
        // the cancelled reply.
        if (self->answer_ == Answer::allow && g_variant_n_children(identities) > 0) {
            // As the agent's helper does once the password checks out: vouch for the identity.
            GVariant* identity = g_variant_get_child_value(identities, 0);
            GError* error = nullptr;
            // Has to be sent before BeginAuthentication returns, because polkitd takes that return
            // as the end of the attempt and then looks whether the cookie has been vouched for.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                "org.freedesktop.PolicyKit1.Authority", "AuthenticationAgentResponse2",
                g_variant_new("(us@(sa{sv}))", 0u, cookie, identity), nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                &error);
            if (reply) g_variant_unref(reply);
            g_clear_error(&error);
            g_variant_unref(identity);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // polkitd reads this error name as the user dismissing the dialog, which the consent
            // gate reports as a refusal.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                       "cancelled by the user");
        }
        g_variant_unref(details);
        g_variant_unref(identities);
    }

    Answer answer_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    // 0 means that no object was exported; GDBus hands out ids above zero.
    guint object_id_ = 0;
    bool registered_ = false;
    std::thread thread_;
    // Guards actions_, which the agent's thread fills and the test's thread reads.
    std::mutex mutex_;
    std::vector<std::string> actions_;
};

// The private system bus and polkitd on it; both end with the object.
class PolkitSession {
public:
    // polkitd is a client of the bus, so it is stopped first. The directory holds the bus socket
    // and configuration and goes last.
    ~PolkitSession() {
        if (watcher_) g_object_unref(watcher_);
        polkitd_.reset();
        bus_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Empty when this machine can run it, else why not.
    static std::string missing() {
        namespace fs = std::filesystem;
        // These reasons make a test skip, so they cover what a machine may rightly lack.
        if (geteuid() != 0) return "starting polkitd and answering as its agent needs root";
        if (!fs::exists(kPolkitd)) return std::string("polkitd is not installed (") + kPolkitd + ")";
        if (!fs::exists("/usr/bin/dbus-daemon")) return "dbus-daemon is not installed";
        return {};
    }

    // For DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    bool start_bus() {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/quoralin-polkit-XXXXXX";
        // mkdtemp replaces the X characters in place and creates the directory for its owner
        // alone, hence the wider permissions set below.
        if (mkdtemp(pattern) == nullptr) return false;
        dir_ = pattern;
        // polkitd drops to its own user and must reach the bus socket inside.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        address_ = "unix:path=" + (dir_ / "bus").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it. The policy lets any user own names and send messages, since
        // a system bus refuses much of that by default.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        // With --nofork the spawned pid is the daemon itself, so Child can stop it.
        bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, {}, false);
        if (!bus_ || bus_->pid <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        // The socket appears some time after the spawn, so connecting is retried every 20 ms until
        // the limit of 30 seconds.
        while (!connect_bus()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Needs a successful start_bus first, for the address and for watcher_, which asks the bus
    // about the name.
    bool start_polkitd() {
        polkitd_ = spawn({kPolkitd, "--no-debug"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, false);
        if (!polkitd_ || polkitd_->pid <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (true) {
            GVariant* reply = g_dbus_connection_call_sync(
                watcher_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.PolicyKit1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            // A failed call leaves this FALSE and counts as not yet, so the loop tries again.
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static constexpr auto kStartLimit = std::chrono::seconds(30);

    // Errors are dropped because failing is normal until the daemon listens. A failed attempt
    // leaves watcher_ null, so a retry overwrites nothing.
    bool connect_bus() {
        watcher_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return watcher_ != nullptr;
    }

    // Empty until start_bus has made the directory, which tells the destructor whether there is
    // anything to remove.
    std::filesystem::path dir_;
    std::string address_;
    GDBusConnection* watcher_ = nullptr;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> polkitd_;
};

}  // namespace quoralin::testing

/*
 * Drives real agents in network namespaces, each on its own thread with its own runtime, from the
 * test's thread. ThreadPeer sends agent calls to the peer thread through run, sync, post or await,
 * and the handlers there store what they see under its mutex m for the test to read. The order is
 * create, gather, exchange of candidate texts and credentials, then start; connect does all but
 * the creation. Waiting uses the real clock, by polling or with a time limit.
 */
#pragma once
// What the namespace tests share: an agent on its own thread and runtime inside one namespace,
// the diagnostics it writes, reads and writes on its connection, and connecting two of them.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/log.hpp>

#include "support/netns.hpp"

// GTEST_SKIP returns from the enclosing function, so this belongs directly in the test body; in a
// helper it would leave only the helper.
#define REQUIRE_NAMESPACES() \
    if (!ice_test::netns::available()) GTEST_SKIP() << "no private network namespaces: " << ice_test::netns::unavailable_reason()

namespace ice_test {

using namespace quoralin::ice;
using namespace std::chrono_literals;
using agent::ConnectionState;
using agent::ErrorKind;

// Checks about every 5 ms and once more after the deadline, so a limit of 0 still tests the
// condition once. pred runs on the calling thread and must take any lock it needs itself.
template <typename F>
inline bool eventually(F pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Diagnostics of every agent in the process, collected while a test wants them.
struct Diagnostics {
    // The sink is shared by the whole process and can be called from several peer threads, hence
    // the lock. Since setting a sink replaces the one before, keep only one of these objects at a
    // time.
    Diagnostics() {
        log::set_sink([this](log::Level, const std::string& t) {
            std::lock_guard lock(m);
            lines.push_back(t);
        }, log::Level::Warn);
    }
    // The sink points to this object, so it is removed before the lines go. Logging is switched
    // off, not put back to an earlier setting.
    ~Diagnostics() { log::set_sink(nullptr, log::Level::Off); }
    std::size_t count(const std::string& part) {
        std::lock_guard lock(m);
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Does one receive of at most 1500 bytes. A failure comes back as text, so a test comparing
// strings shows the cause.
inline rt::Task<std::string> read_text(std::shared_ptr<agent::AgentConn> conn) {
    std::vector<std::uint8_t> buf(1500);
    auto r = co_await conn->recv(buf);
    if (!r) co_return "error: " + r.error().text;
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

// Yields the number of bytes the connection reports as sent, or 0 on an error.
inline rt::Task<std::size_t> write_text(std::shared_ptr<agent::AgentConn> conn, std::string text) {
    const std::vector<std::uint8_t> b(text.begin(), text.end());
    auto r = co_await conn->send(b);
    co_return r ? *r : 0;
}

inline rt::Task<bool> close_agent(std::shared_ptr<agent::Agent> a) {
    auto r = co_await a->close();
    co_return static_cast<bool>(r);
}

// One agent on its own thread and runtime, inside one namespace.
class ThreadPeer {
public:
    explicit ThreadPeer(int ns) : thread(ns) {}
    ~ThreadPeer() { close(); }

    bool create(agent::AgentConfig cfg) {
        // The configuration is captured by value, because the peer thread may run the function
        // after await has given up.
        auto created = thread.await<agent::Result<std::shared_ptr<agent::Agent>>>(
            [cfg](rt::Runtime& rt) { return agent::Agent::create(rt, cfg); });
        if (!created || !*created) {
            ADD_FAILURE() << (created ? created->error().text() : "no answer");
            return false;
        }
        agent = **created;
        // Handlers are installed on the agent's own thread, and sync returns only when all three
        // are in place, so gathering cannot start without them.
        thread.sync([this](rt::Runtime&) {
            agent->on_connection_state_change([this](ConnectionState s) {
                std::lock_guard lock(m);
                states.push_back(s);
            });
            agent->on_candidate([this](std::shared_ptr<Candidate> c) {
                std::lock_guard lock(m);
                if (!c) {
                    ++end_markers;
                    return;
                }
                if (end_markers) candidate_after_end = true;
                // Stored as text, so the test thread never touches a Candidate that belongs to the
                // agent's thread.
                candidates.push_back(candidate::marshal_candidate(*c));
            });
            agent->on_selected_candidate_pair_change([this](std::shared_ptr<Candidate> l, std::shared_ptr<Candidate> r) {
                std::lock_guard lock(m);
                selected.emplace_back(l->to_string(), r->to_string());
            });
        });
        return true;
    }

    bool gather() {
        bool ok = false;
        // m is not held here: a handler that fires during the call needs it. The end marker may
        // come later, so it is awaited separately.
        thread.sync([&](rt::Runtime&) { ok = static_cast<bool>(agent->gather_candidates()); });
        return ok && eventually([&] {
            std::lock_guard lock(m);
            return end_markers > 0;
        }, 10s);
    }

    // Returns a copy made under the lock, so the caller can use it while more candidates arrive.
    std::vector<std::string> candidate_texts() {
        std::lock_guard lock(m);
        return candidates;
    }

    void add_remote(const std::vector<std::string>& texts) {
        thread.sync([&](rt::Runtime&) {
            for (const auto& t : texts) {
                auto c = candidate::unmarshal_candidate(t);
                // A failed assertion leaves only this lambda: the remaining texts are skipped, but
                // the caller goes on.
                ASSERT_TRUE(c) << t;
                ASSERT_TRUE(agent->add_remote_candidate(std::make_shared<Candidate>(std::move(*c))));
            }
        });
    }

    std::pair<std::string, std::string> creds() {
        return thread.run([&](rt::Runtime&) { return agent->get_local_user_credentials(); });
    }

    // The frame owns the agent and the strings, so they last through the handshake. self is a raw
    // pointer and must still be there when the task resumes.
    static rt::Task<void> run_start(ThreadPeer* self, std::shared_ptr<agent::Agent> a, bool controlling, std::string u,
                                    std::string p) {
        agent::Result<std::shared_ptr<agent::AgentConn>> r = agent::fail(ErrorKind::ErrUnknownType);
        if (controlling)
            r = co_await a->dial(std::nullopt, u, p);
        else
            r = co_await a->accept(std::nullopt, u, p);
        // Taken only after the co_await, so the mutex is never held while the coroutine is
        // suspended.
        std::lock_guard lock(self->m);
        if (r)
            self->conn = *r;
        else
            self->start_error = r.error().text();
    }

    // Returns at once; the outcome appears later in conn or start_error.
    void start(bool controlling, std::pair<std::string, std::string> remote) {
        auto a = agent;
        thread.post([this, a, controlling, remote](rt::Runtime& rt) {
            rt.spawn(run_start(this, a, controlling, remote.first, remote.second));
        });
    }

    // Gives null when the limit passes without a connection. Only conn is watched, so a start that
    // failed also waits out the limit.
    std::shared_ptr<agent::AgentConn> connection(std::chrono::milliseconds limit = 10s) {
        eventually([&] {
            std::lock_guard lock(m);
            return conn != nullptr;
        }, limit);
        std::lock_guard lock(m);
        return conn;
    }

    // Waits for the connection first, then up to 5 seconds for data. "nothing arrived" means the
    // time ran out, while a receive error comes back with the "error: " prefix.
    std::string read() {
        auto c = connection();
        return thread.await<std::string>([c](rt::Runtime&) { return read_text(c); }, 5s).value_or("nothing arrived");
    }
    std::size_t write(const std::string& text) {
        auto c = connection();
        return thread.await<std::size_t>([c, text](rt::Runtime&) { return write_text(c, text); }).value_or(0);
    }

    void close() {
        // After the first close the agent is null, so a test may close early and the destructor's
        // call then does nothing.
        if (!agent) return;
        auto a = agent;
        thread.await<bool>([a](rt::Runtime&) { return close_agent(a); });
        // The pointers are cleared on the peer thread, after the close task has ended or its wait
        // has run out.
        thread.sync([this](rt::Runtime&) {
            agent.reset();
            conn.reset();
        });
    }

    netns::PeerThread thread;
    std::shared_ptr<agent::Agent> agent;
    std::mutex m;
    std::vector<ConnectionState> states;
    std::vector<std::string> candidates;
    int end_markers = 0;
    bool candidate_after_end = false;
    std::vector<std::pair<std::string, std::string>> selected;
    std::shared_ptr<agent::AgentConn> conn;
    std::optional<std::string> start_error;
};

inline agent::AgentConfig host_config(const std::string& interface_name) {
    agent::AgentConfig c;
    c.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Host};
    // Loopback is left out unless "lo" is the wanted interface, since the name filter would then
    // have nothing else to accept.
    c.include_loopback = interface_name == "lo";
    *c.interface_filter = [interface_name](const std::string& name) { return name == interface_name; };
    return c;
}

// Both sides finish gathering before any exchange, so each candidate list is complete. a takes the
// controlling role with b's credentials, and b the controlled role with a's.
inline void connect(ThreadPeer& a, ThreadPeer& b) {
    ASSERT_TRUE(a.gather());
    ASSERT_TRUE(b.gather());
    a.add_remote(b.candidate_texts());
    b.add_remote(a.candidate_texts());
    const auto ca = a.creds(), cb = b.creds();
    a.start(true, cb);
    b.start(false, ca);
    ASSERT_TRUE(a.connection() && b.connection()) << (a.start_error ? *a.start_error : "") << (b.start_error ? *b.start_error : "");
}

}  // namespace ice_test

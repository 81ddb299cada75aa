/*
 * Puts the ICE agent behind the media stack's IceTransport interface. The factory checks that the
 * peer connection shares the runtime's io_context, parses the servers and hands out a transport.
 * That transport creates its agent at the first call that needs one, forwards candidates and state
 * changes to the stored sinks, and on start returns a datagram transport over the connection the
 * agent set up. Agent tasks are awaited from Asio coroutines through a small bridge. Neither the
 * bridge nor the transport's own flags and lists take a lock, so all of it relies on running on
 * that one io_context.
 */
#include "quoralin/media_ice/agent_ice.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/candidate/candidate.hpp>
#include <quoralin/ice/log.hpp>
#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::media::inline media_ice {
namespace {

namespace asio = boost::asio;
namespace agent = ice::agent;
namespace rt = ice::rt;

// Runs an agent task on the ICE runtime and waits for it from an Asio coroutine. Both run on
// the one io_context, so the task's completion can touch the waiting side's timer directly.
template <typename T>
struct Bridge {
    // The timer is set to the far end of the clock, so it serves as an event: a wait on it is
    // ended by cancel, not by time.
    explicit Bridge(asio::any_io_executor ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    std::optional<T> value;
    asio::steady_timer wake;
};

template <typename T>
rt::Task<void> run_into(rt::Task<T> task, std::shared_ptr<Bridge<T>> bridge) {
    // The value goes in before the cancel, because the woken side looks for it and would go back
    // to waiting if it were still empty.
    bridge->value.emplace(co_await task);
    bridge->wake.cancel();
}

template <typename T>
asio::awaitable<T> await_task(rt::Runtime& runtime, rt::Task<T> task) {
    // Shared by the spawned task and the waiting coroutine, so whichever ends first does not take
    // the bridge from the other.
    auto bridge = std::make_shared<Bridge<T>>(co_await asio::this_coro::executor);
    // A task that completes before the wait begins cancels a timer nobody waits on yet. The loop
    // therefore tests the value before each wait, and as_tuple makes the cancel come back as an
    // error code instead of an exception.
    runtime.spawn(run_into(std::move(task), bridge));
    while (!bridge->value) co_await bridge->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*bridge->value);
}

IceConnectionState to_ice_state(agent::ConnectionState s) {
    switch (s) {
        case agent::ConnectionState::Checking: return IceConnectionState::checking;
        case agent::ConnectionState::Connected: return IceConnectionState::connected;
        case agent::ConnectionState::Completed: return IceConnectionState::completed;
        case agent::ConnectionState::Failed: return IceConnectionState::failed;
        case agent::ConnectionState::Disconnected: return IceConnectionState::disconnected;
        case agent::ConnectionState::Closed: return IceConnectionState::closed;
        // States without a case of their own are reported as new.
        default: return IceConnectionState::new_;
    }
}

// DTLS, SRTP and SRTCP over the agent's connection on the selected pair.
class AgentDatagrams final : public DatagramTransport {
public:
    // The runtime is held by reference and must outlive this object; the connection is shared.
    AgentDatagrams(rt::Runtime& runtime, std::shared_ptr<agent::AgentConn> conn) : runtime_(runtime), conn_(std::move(conn)) {}

    asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
        // A copy in the coroutine frame keeps the connection alive if this object is destroyed
        // while the read is pending. The caller's buffer has to stay valid for that time too.
        auto conn = conn_;
        auto reading = conn->recv(buffer);
        auto got = co_await await_task(runtime_, std::move(reading));
        if (!got) co_return fail(got.error().text);
        co_return *got;
    }

    asio::awaitable<Status> send(std::span<const std::uint8_t> datagram) override {
        auto conn = conn_;
        auto sending = conn->send(datagram);
        auto sent = co_await await_task(runtime_, std::move(sending));
        if (!sent) co_return fail(sent.error().text);
        co_return Status{};
    }

    // The agent's own close ends the connection.
    void close() override {}

private:
    rt::Runtime& runtime_;
    std::shared_ptr<agent::AgentConn> conn_;
};

// One peer connection's ICE side. It must be owned by a shared_ptr: coroutines take
// shared_from_this to survive their suspensions, and the agent's callbacks hold a weak_ptr to it.
class AgentIceTransport final : public IceTransport, public std::enable_shared_from_this<AgentIceTransport> {
public:
    AgentIceTransport(rt::Runtime& runtime, asio::any_io_executor executor, AgentSettings settings,
                      std::vector<ice::url::Url> urls)
        : runtime_(runtime), executor_(std::move(executor)), settings_(std::move(settings)), urls_(std::move(urls)) {}

    asio::awaitable<Result<IceCredentials>> local_credentials() override {
        // Makes the agent if there is none yet, so the credentials read here belong to the same
        // agent that later gathers and runs the checks.
        auto made = co_await ensure_agent();
        if (!made) co_return fail(made.error());
        auto [ufrag, pwd] = (*made)->get_local_user_credentials();
        co_return IceCredentials{std::move(ufrag), std::move(pwd)};
    }

    asio::awaitable<Status> gather(CandidateSink sink) override {
        auto made = co_await ensure_agent();
        if (!made) co_return fail(made.error());
        // Stored before gathering starts; a candidate reported while the sink is still empty would
        // be kept in gathered_ but not trickled.
        candidate_sink_ = std::move(sink);
        if (auto started = (*made)->gather_candidates(); !started) co_return fail(started.error().text());
        co_return Status{};
    }

    std::vector<std::string> local_candidates() const override {
        // Each candidate is written for the RTP component and again for RTCP, as a description
        // that does not multiplex would want; it stays a component-1 candidate for the agent.
        std::vector<std::string> lines;
        auto add = [&](std::string line) {
            // A line already present is skipped, and the rest keep the order in which they were
            // gathered.
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
        };
        for (const auto& c : gathered_) {
            // The candidate object is shared with the agent, so its component is changed in place
            // only for the two lines and then put back. Nothing suspends in between. Two distinct
            // candidates give four lines: first/1, first/2, second/1, second/2.
            const std::uint16_t component = c->component();
            c->set_component(1);
            add(ice::candidate::marshal_candidate(*c));
            c->set_component(2);
            add(ice::candidate::marshal_candidate(*c));
            c->set_component(component);
        }
        return lines;
    }

    asio::awaitable<Status> add_remote_candidate(std::string text) override {
        // Rebuilt by the constructor of its kind, as any remote candidate is.
        auto parsed = ice::candidate::unmarshal_candidate(text);
        // Text that does not parse is refused before ensure_agent, so it does not cause an agent
        // to be made.
        if (!parsed) co_return fail(parsed.error().text());
        auto made = co_await ensure_agent();
        if (!made) co_return fail(made.error());
        if (auto added = (*made)->add_remote_candidate(std::make_shared<ice::Candidate>(std::move(*parsed))); !added)
            co_return fail(added.error().text());
        co_return Status{};
    }

    // The sink is looked up at each change, so it can be set before the agent exists. Changes that
    // come while none is set are dropped.
    void on_state_change(StateSink sink) override { state_sink_ = std::move(sink); }

    asio::awaitable<Result<std::shared_ptr<DatagramTransport>>> start(IceRole role, IceCredentials remote) override {
        auto made = co_await ensure_agent();
        if (!made) co_return fail(made.error());
        auto self = shared_from_this();
        // The sending end stays here and the receiving end goes to the agent with the checks;
        // close drops the sending end to release them.
        cancel_.emplace();
        std::optional<rt::SignalReceiver> cancel = cancel_->subscribe();
        // Tasks are named before they are awaited: GCC 12 mishandles some temporaries there.
        auto checks = role == IceRole::controlling ? (*made)->dial(std::move(cancel), remote.ufrag, remote.pwd)
                                                   : (*made)->accept(std::move(cancel), remote.ufrag, remote.pwd);
        // Suspends until the agent has a connection or gives up. The loop is not blocked, so
        // remote candidates can still be added meanwhile.
        auto started = co_await await_task(runtime_, std::move(checks));
        if (!started) co_return fail(started.error().text());
        co_return std::shared_ptr<DatagramTransport>(std::make_shared<AgentDatagrams>(runtime_, std::move(*started)));
    }

    asio::awaitable<void> close() override {
        // A second close returns at once, even while the first is still waiting for the agent to
        // finish.
        if (closed_) co_return;
        // Set before the first suspension, so an ensure_agent that is in the middle of creating
        // sees it when it resumes.
        closed_ = true;
        auto self = shared_from_this();
        // A dial still waiting for a pair ends now.
        cancel_.reset();
        // Without an agent there is nothing to wait for. One that is still being created is closed
        // by ensure_agent itself.
        if (agent_) {
            auto closing = agent_->close();
            log_close_failure(co_await await_task(runtime_, std::move(closing)));
        }
    }

private:
    // Close has no result to return, so a failure is only logged.
    static void log_close_failure(const agent::Result<void>& closed) {
        if (!closed) ice::log::line(ice::log::Level::Warn, "closing the ICE agent failed: ", closed.error().text());
    }

    agent::AgentConfig config() const {
        agent::AgentConfig c;
        c.urls = urls_;
        c.local_ufrag = settings_.local_ufrag;
        c.local_pwd = settings_.local_pwd;
        c.multicast_dns_host_name = settings_.mdns_host_name;
        c.multicast_dns_mode = settings_.mdns_mode;
        c.lite = settings_.lite;
        // Lite takes precedence: with lite and relay_only both set, only host candidates are
        // allowed. With neither set, the config's own default types stay.
        if (settings_.lite) c.candidate_types = {ice::CandidateType::Host};
        else if (settings_.relay_only) c.candidate_types = {ice::CandidateType::Relay};
        c.nat_1to1_ips = settings_.nat_1to1_ips;
        // Only Host and ServerReflexive pass through; any other type, Relay for instance, becomes
        // Unspecified.
        c.nat_1to1_ip_candidate_type = settings_.nat_1to1_candidate_type == ice::CandidateType::Host ||
                                               settings_.nat_1to1_candidate_type == ice::CandidateType::ServerReflexive
                                           ? settings_.nat_1to1_candidate_type
                                           : ice::CandidateType::Unspecified;
        c.network_types = settings_.network_types.empty() ? agent::supported_network_types() : settings_.network_types;
        c.disconnected_timeout = settings_.disconnected_timeout;
        c.failed_timeout = settings_.failed_timeout;
        c.keepalive_interval = settings_.keepalive_interval;
        // A null filter leaves the config's own value in place.
        if (settings_.interface_filter) c.interface_filter = settings_.interface_filter;
        if (settings_.ip_filter) c.ip_filter = settings_.ip_filter;
        c.udp_network = settings_.udp_network;
        c.net = settings_.net;
        c.include_loopback = settings_.include_loopback;
        return c;
    }

    // The agent, made by the first caller while the others wait their turn.
    asio::awaitable<Result<std::shared_ptr<agent::Agent>>> ensure_agent() {
        auto self = shared_from_this();
        // A loop, since a failed creation leaves agent_ empty: of two woken callers the first
        // tries again and sets creating_, and the second has to wait once more.
        while (creating_) {
            auto turn = std::make_shared<asio::steady_timer>(executor_, std::chrono::steady_clock::time_point::max());
            waiting_.push_back(turn);
            co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (agent_) co_return agent_;
        // A transport closed before its first use makes no agent at all.
        if (closed_) co_return fail("ICE transport is closed");
        // Nothing suspends between the tests above and this line, so on one thread two callers
        // cannot both start creating.
        creating_ = true;
        auto creating = agent::Agent::create(runtime_, config());
        auto made = co_await await_task(runtime_, std::move(creating));
        // Cleared on failure as well, or the waiting callers would wait again with nobody left to
        // wake them.
        creating_ = false;
        // The cancels only queue the waiters' completions. On success this coroutine runs on and
        // sets agent_ before they resume on the same thread.
        for (auto& w : std::exchange(waiting_, {})) w->cancel();
        if (!made) co_return fail(made.error().text());
        // Close ran while the agent was being created and found none to close, so the new agent is
        // closed here and not published.
        if (closed_) {
            auto closing = (*made)->close();
            log_close_failure(co_await await_task(runtime_, std::move(closing)));
            co_return fail("ICE transport is closed");
        }
        agent_ = *made;
        // The transport owns the agent and the agent holds these callbacks; a shared_ptr in them
        // would form a cycle that keeps both alive.
        std::weak_ptr<AgentIceTransport> weak = self;
        agent_->on_connection_state_change([weak](agent::ConnectionState s) {
            if (auto t = weak.lock(); t && t->state_sink_) t->state_sink_(to_ice_state(s));
        });
        agent_->on_candidate([weak](std::shared_ptr<ice::Candidate> c) {
            auto t = weak.lock();
            if (!t) return;
            // A null candidate marks the end of gathering. It goes on as nullopt and is not kept
            // in gathered_.
            if (!c) {
                if (t->candidate_sink_) t->candidate_sink_(std::nullopt);
                return;
            }
            // Kept before the sink is called, so a description written from within the sink
            // already includes this candidate.
            t->gathered_.push_back(c);
            if (t->candidate_sink_) t->candidate_sink_(ice::candidate::marshal_candidate(*c));
        });
        co_return agent_;
    }

    rt::Runtime& runtime_;
    asio::any_io_executor executor_;
    AgentSettings settings_;
    std::vector<ice::url::Url> urls_;
    std::shared_ptr<agent::Agent> agent_;
    bool creating_ = false;
    bool closed_ = false;
    // One timer for each caller held back while another creates the agent.
    std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
    std::vector<std::shared_ptr<ice::Candidate>> gathered_;
    CandidateSink candidate_sink_;
    StateSink state_sink_;
    // Engaged by start. Resetting it is the cancel signal, so it must live as long as the checks
    // may run.
    std::optional<rt::SignalSender> cancel_;
};

}  // namespace

Result<std::vector<ice::url::Url>> parse_ice_servers(const std::vector<IceServer>& servers) {
    std::vector<ice::url::Url> urls;
    for (const auto& server : servers) {
        auto parsed = ice::url::parse_ice_server(server.urls, server.username, server.credential);
        // One bad entry refuses the whole list, with no partial result.
        if (!parsed) return fail(parsed.error().text());
        urls.insert(urls.end(), parsed->begin(), parsed->end());
    }
    return urls;
}

IceTransportFactory make_agent_ice_factory(rt::Runtime& runtime, AgentSettings settings) {
    // The settings are copied into the factory and again into each transport, so one factory can
    // serve many peer connections. The runtime is captured by reference and must outlive them.
    return [&runtime, settings](asio::any_io_executor executor,
                                const std::vector<IceServer>& servers) -> Result<std::shared_ptr<IceTransport>> {
        auto* io = static_cast<asio::io_context*>(runtime.native_io());
        // target gives null when the executor is of another type, such as a strand, and that is
        // refused like a foreign io_context. The bridge's unlocked hand-over depends on this
        // check.
        const auto* target = executor.target<asio::io_context::executor_type>();
        if (!target || &target->context() != io) return fail("the peer connection runs off the ICE runtime");
        auto urls = parse_ice_servers(servers);
        if (!urls) return fail(urls.error());
        return std::shared_ptr<IceTransport>(std::make_shared<AgentIceTransport>(runtime, std::move(executor), settings,
                                                                                 std::move(*urls)));
    };
}

}  // namespace quoralin::media::inline media_ice

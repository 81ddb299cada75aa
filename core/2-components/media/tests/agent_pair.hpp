#pragma once
// Two peer connections on our own ICE agent, on one ICE runtime in one process, each trickling
// its candidates to the other; a candidate that arrives before the other side has its remote
// description waits for it. Host candidates on loopback by default.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "peer_support.hpp"
#include "quoralin/media_ice/agent_ice.hpp"

namespace quoralin::media::test {

// Host candidates on loopback only, no mDNS: everything stays on this machine.
inline AgentSettings loopback_settings() {
    AgentSettings s;
    s.mdns_mode = ice::agent::MulticastDnsMode::Disabled;
    s.network_types = {ice::NetworkType::Udp4};
    s.include_loopback = true;
    s.interface_filter = std::make_shared<ice::agent::InterfaceFilter>([](const std::string& name) { return name == "lo"; });
    return s;
}

struct AgentSide {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<TrackLocalStaticSample> track = opus_track();
    std::shared_ptr<RtpSender> sender;
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();
    std::vector<std::string> trickled;
};

struct AgentPair {
    ice::rt::Runtime rt;
    asio::io_context& io = *static_cast<asio::io_context*>(rt.native_io());
    AgentSide a, b;
    std::vector<IceCandidateInit> early_for_a, early_for_b;

    explicit AgentPair(AgentSettings settings = loopback_settings(), std::vector<IceServer> servers = {}) {
        InterceptorRegistry interceptors;
        if (auto registered = interceptors.register_default_interceptors(default_engine()); !registered)
            throw std::runtime_error("register the default interceptors: " + registered.error().full());
        Api api(default_engine(), interceptors, make_agent_ice_factory(rt, settings));
        Configuration configuration;
        configuration.ice_servers = std::move(servers);
        for (AgentSide* side : {&a, &b}) {
            side->pc = *api.new_peer_connection(io.get_executor(), configuration);
            side->sender = *side->pc->add_track(side->track);
            observe(*side->pc, side->seen);
        }
        trickle(a, b, early_for_b);
        trickle(b, a, early_for_a);
    }

    void trickle(AgentSide& from, AgentSide& to, std::vector<IceCandidateInit>& early) {
        auto seen = from.seen;
        from.pc->on_ice_candidate([seen, &from, &to, &early](std::optional<IceCandidate> c) -> asio::awaitable<void> {
            seen->candidates.push_back(c);
            if (!c) co_return;
            from.trickled.push_back(c->to_init().candidate);
            IceCandidateInit init = c->to_init();
            if (!to.pc->remote_description()) {
                early.push_back(std::move(init));
                co_return;
            }
            // One arriving after the other side closed is refused, and that is no failure here.
            (void)co_await to.pc->add_ice_candidate(std::move(init));
        });
    }

    asio::awaitable<Status> deliver(AgentSide& to, std::vector<IceCandidateInit>& early) {
        for (auto& init : std::exchange(early, {}))
            if (auto ok = co_await to.pc->add_ice_candidate(std::move(init)); !ok) co_return ok;
        co_return Status{};
    }

    Status negotiate() {
        return run_task(io, [&]() -> asio::awaitable<Status> {
            auto offer = co_await a.pc->create_offer();
            if (!offer) co_return fail(offer.error());
            if (auto ok = co_await a.pc->set_local_description(*offer); !ok) co_return ok;
            if (auto ok = co_await b.pc->set_remote_description(*offer); !ok) co_return ok;
            if (auto ok = co_await deliver(b, early_for_b); !ok) co_return ok;
            auto answer = co_await b.pc->create_answer();
            if (!answer) co_return fail(answer.error());
            if (auto ok = co_await b.pc->set_local_description(*answer); !ok) co_return ok;
            if (auto ok = co_await a.pc->set_remote_description(*answer); !ok) co_return ok;
            co_return co_await deliver(a, early_for_a);
        }());
    }

    bool connected() const {
        return a.pc->connection_state() == PeerConnectionState::connected &&
               b.pc->connection_state() == PeerConnectionState::connected;
    }

    // Closes both sides, B even when A failed; the first failure is returned.
    Status close() {
        auto closed_a = run_task(io, a.pc->close());
        auto closed_b = run_task(io, b.pc->close());
        if (!closed_a) return fail(std::move(closed_a.error()).context("close A"));
        if (!closed_b) return fail(std::move(closed_b.error()).context("close B"));
        return Status{};
    }
};

}  // namespace quoralin::media::test

/*
 * Gathers the local candidates with one task per requested candidate type, which in turn starts
 * workers for its network types or server URLs where it needs them. The path is the same
 * throughout: open a socket, find out the address to publish, build the candidate and pass it to
 * the agent's add_candidate together with the socket. A step that fails closes what was opened for
 * that candidate, and the others go on. Each task keeps a wait group token until it ends, so
 * gathering is declared complete only after the last worker has finished.
 */
#include "agent/agent_gather.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/ice/turn/client.hpp>
#include <quoralin/ice/turn_tcp.hpp>
#include <quoralin/ice/util.hpp>

namespace quoralin::ice {

using log::Level;

namespace agent {

// The end marker goes out only on the change to Complete, so setting Complete again does not
// repeat it. The state is written after the send, so it reads Complete only once the marker has
// been dealt with.
rt::Task<void> set_gathering_state(std::shared_ptr<CandidateTxCell> candidate_tx,
                                   std::shared_ptr<GatheringState> gathering_state, GatheringState s) {
    if (*gathering_state != GatheringState::Complete && s == GatheringState::Complete) {
        auto guard = co_await candidate_tx->lock.lock();
        if (candidate_tx->tx) {
            auto tx = *candidate_tx->tx;
            (void)co_await tx.send(nullptr);  // the end-of-candidates marker
        }
    }
    *gathering_state = s;
}

// Starts everything first and waits once, so a slow server does not hold up the other types. The
// tokens are taken at the spawn, before wait is reached, so a task that has not run yet is already
// counted.
rt::Task<void> gather_candidates_internal(GatheringParams params) {
    rt::Runtime& rt = params.agent->rt;
    co_await set_gathering_state(params.candidate_tx, params.gathering_state, GatheringState::Gathering);
    rt::WaitGroup wg(rt);
    const bool ephemeral = params.udp_network.kind == UdpNetwork::Kind::Ephemeral;
    for (const CandidateType t : params.candidate_types) {
        switch (t) {
            case CandidateType::Host: rt.spawn(agent_gather::gather_local_task(params, wg.token())); break;
            case CandidateType::ServerReflexive:
                // With a muxed UDP network both kinds of server-reflexive gathering are skipped,
                // since their workers open sockets of their own from the port range.
                if (!ephemeral) break;
                rt.spawn(agent_gather::gather_srflx_task(params.urls, params.network_types, params.udp_network.port_min,
                                                         params.udp_network.port_max, params.net, params.agent, wg.token()));
                // ext_ip_mapper points to an optional: the pointer itself has to be set, while the
                // mapper in it may be missing. The mapped task runs in addition to the STUN one,
                // not instead of it.
                if (*params.ext_ip_mapper && (*params.ext_ip_mapper)->candidate_type == CandidateType::ServerReflexive)
                    rt.spawn(agent_gather::gather_srflx_mapped_task(params.network_types, params.udp_network.port_min,
                                                                    params.udp_network.port_max, params.ext_ip_mapper,
                                                                    params.net, params.agent, wg.token()));
                break;
            case CandidateType::Relay:
                rt.spawn(agent_gather::gather_relay_task(params.urls, params.net, params.agent, wg.token()));
                break;
            // Peer-reflexive candidates are not gathered; they turn up while inbound checks are
            // handled.
            case CandidateType::PeerReflexive:
            case CandidateType::Unspecified: break;
        }
    }
    co_await wg.wait();
    co_await set_gathering_state(params.candidate_tx, params.gathering_state, GatheringState::Complete);
}

}  // namespace agent

namespace agent_gather {

std::vector<net::IpAddr> collect_local_ips(const std::set<net::IpAddr>& ips) { return {ips.begin(), ips.end()}; }

// What a missing mapping means is up to the caller: gather_local_task keeps the local IP, while
// collect_mapped_ips leaves the entry out.
std::optional<net::IpAddr> map_host_ip(const ExternalIpMapper& mapper, const net::IpAddr& local) {
    auto e = mapper.find_external_ip(local);
    if (!e) {
        log::line(Level::Warn, "1:1 NAT mapping is enabled but no external IP is found for ", local.to_string());
        return std::nullopt;
    }
    return *e;
}

// The result can be shorter than ips, and it holds an external IP twice if two local ones map to
// it.
std::vector<net::IpAddr> collect_mapped_ips(const std::set<net::IpAddr>& ips, const ExternalIpMapper& mapper) {
    std::vector<net::IpAddr> out;
    for (const auto& ip : ips)
        if (auto e = map_host_ip(mapper, ip)) out.push_back(*e);
    return out;
}

namespace {
// Accepts null and only logs a failure, so the error paths can call it without further tests.
rt::Task<void> release(std::shared_ptr<net::PacketConn> conn) {
    if (!conn) co_return;
    if (auto r = co_await conn->close(); !r) log::line(Level::Warn, "closing a gathering socket failed: ", r.error().text);
}

// The server-reflexive candidate at `address`:`port` of `conn`, whose own address is `local`.
rt::Task<void> add_srflx_candidate(std::shared_ptr<AgentInternal> agent, std::shared_ptr<net::PacketConn> conn,
                                   NetworkType network_type, std::string address, std::uint16_t port,
                                   net::SocketAddr local) {
    ServerReflexiveCandidateConfig cfg;
    cfg.base.network = to_string(network_type);
    cfg.base.address = std::move(address);
    cfg.base.port = port;
    cfg.base.component = 1;
    // Copied, not moved, so that conn is still there to be closed if the candidate is refused.
    cfg.base.conn = conn;
    cfg.rel_addr = local.ip.to_string();
    cfg.rel_port = local.port;
    auto c = candidate::new_candidate_server_reflexive(std::move(cfg));
    if (!c) {
        co_await release(conn);
        co_return;
    }
    co_await agent->add_candidate(std::make_shared<Candidate>(std::move(*c)));
}
}  // namespace

// Makes one host candidate per usable local IP. A failure moves on to the next IP, after closing
// the socket if there already is one.
rt::Task<void> gather_local_task(agent::GatheringParams p, [[maybe_unused]] rt::WaitGroup::Token token) {
    auto agent = p.agent;
    const auto ips = util::local_interfaces(*p.net, p.interface_filter.get(), p.ip_filter.get(), p.network_types,
                                            p.include_loopback);
    const auto& mapper = *p.ext_ip_mapper;
    for (const net::IpAddr& ip : ips) {
        std::string address;
        // The mDNS name takes the place of the IP in the candidate's address, so the 1:1 mapping
        // is not consulted in this mode.
        if (p.mdns_mode == agent::MulticastDnsMode::QueryAndGather) {
            address = p.mdns_name;
        } else {
            net::IpAddr mapped = ip;
            // The mapping applies only when the mapper is meant for host candidates. If it has no
            // entry for this IP, the local address is used as it is.
            if (mapper && mapper->candidate_type == CandidateType::Host)
                if (auto e = map_host_ip(*mapper, ip)) mapped = *e;
            address = mapped.to_string();
        }
        std::shared_ptr<net::PacketConn> conn;
        // A muxed socket is looked up by the local fragment and the IP. Without a mux no IP gives
        // a host candidate.
        if (p.udp_network.kind == agent::UdpNetwork::Kind::Muxed) {
            if (!p.udp_network.mux) continue;
            auto c = p.udp_network.mux->get_conn(agent->creds.local_ufrag, net::SocketAddr(ip, 0));
            if (!c) {
                log::line(Level::Warn, "[", agent->get_name(), "]: could not get a muxed socket for ", ip.to_string());
                continue;
            }
            conn = *c;
        } else {
            // The upper end of the port range comes before the lower one in this call.
            auto c = util::listen_udp_in_port_range(*p.net, p.udp_network.port_max, p.udp_network.port_min,
                                                    net::SocketAddr(ip, 0));
            if (!c) {
                log::line(Level::Warn, "[", agent->get_name(), "]: could not listen udp ", ip.to_string(), ": ",
                          c.error().text());
                continue;
            }
            conn = *c;
        }
        // The bind asked for port 0, so the real port is known only from the socket. It is
        // published unchanged even if the IP was mapped.
        auto local = conn->local_addr();
        if (!local) {
            co_await release(conn);
            continue;
        }
        HostCandidateConfig cfg;
        cfg.base.network = "udp";
        cfg.base.address = address;
        cfg.base.port = local->port;
        cfg.base.component = 1;
        cfg.base.conn = conn;
        auto c = candidate::new_candidate_host(std::move(cfg));
        if (!c) {
            co_await release(conn);
            continue;
        }
        // Here the candidate was built from a name, so its IP has to be set separately.
        if (p.mdns_mode == agent::MulticastDnsMode::QueryAndGather && !c->set_ip(ip)) {
            co_await release(conn);
            continue;
        }
        co_await agent->add_candidate(std::make_shared<Candidate>(std::move(*c)));
    }
}

rt::Task<void> gather_srflx_task(std::vector<url::Url> urls, std::vector<NetworkType> network_types, std::uint16_t port_min,
                                 std::uint16_t port_max, std::shared_ptr<net::Net> net,
                                 std::shared_ptr<AgentInternal> agent, [[maybe_unused]] rt::WaitGroup::Token token) {
    rt::Runtime& rt = agent->rt;
    // A group of its own: this task, and with it the caller's token, ends only after its workers
    // have. Two UDP network types and three URLs give six workers.
    rt::WaitGroup wg(rt);
    for (const NetworkType t : network_types) {
        if (is_tcp(t)) continue;
        for (const auto& u : urls) rt.spawn(gather_srflx_worker(t, u, port_min, port_max, net, agent, wg.token()));
    }
    co_await wg.wait();
}

rt::Task<void> gather_srflx_worker(NetworkType network_type, url::Url url, std::uint16_t port_min, std::uint16_t port_max,
                                   std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                   [[maybe_unused]] rt::WaitGroup::Token token) {
    rt::Runtime& rt = agent->rt;
    // The task above has filtered out the TCP types, so whatever is not Udp4 is treated as IPv6,
    // for the name resolution and for the socket alike.
    const bool v6 = network_type != NetworkType::Udp4;
    auto server = co_await net->resolve(url.host, url.port, v6);
    if (!server) {
        log::line(Level::Warn, "[", agent->get_name(), "]: failed to resolve stun host: ", url.host, ": ", server.error().text);
        co_return;
    }
    auto opened = util::listen_udp_in_port_range(*net, port_max, port_min, net::SocketAddr(net::IpAddr::unspecified(v6), 0));
    if (!opened) {
        log::line(Level::Warn, "[", agent->get_name(), "]: failed to listen for ", server->to_string(), ": ",
                  opened.error().text());
        co_return;
    }
    auto conn = *opened;
    // A bare Binding request without credentials, as the server only has to report the address it
    // sees.
    stun::Message request;
    request.set_type(stun::kBindingRequest);
    request.new_transaction_id();
    const std::vector<std::uint8_t> bytes = request.bytes();
    if (auto sent = co_await conn->send_to(bytes, *server); !sent) {
        co_await release(conn);
        co_return;
    }
    // Shared with the read, which may still be running when this coroutine stops waiting.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(1280, 0);
    rt::Pending<net::Result<net::RecvFrom>> read(rt, agent::agent_internal::read_into(conn, buf));
    // The five seconds cover the wait for the answer, not the name resolution above. The request
    // is sent once, so a lost datagram ends in this timeout too.
    rt::Sleep timeout(rt, rt.now() + std::chrono::seconds(5));
    const std::size_t which = co_await rt::select(rt, read.source(), timeout);
    if (which == 1) {
        log::line(Level::Warn, "[", agent->get_name(), "]: no answer from ", server->to_string());
        co_await release(conn);  // ends the read
        co_return;
    }
    auto got = read.take();
    if (!got) {
        co_await release(conn);
        co_return;
    }
    auto answer = stun::Message::decode(std::span<const std::uint8_t>(buf->data(), got->n));
    // Only the first datagram is looked at. If it does not carry the id of the request it is not
    // the answer to it, and the attempt ends.
    if (!answer || answer->transaction_id() != request.transaction_id()) {
        co_await release(conn);
        co_return;
    }
    auto mapped = stun::get_xor_mapped_address(*answer);
    auto local = conn->local_addr();
    if (!mapped || !local) {
        co_await release(conn);
        co_return;
    }
    // The same socket goes into the candidate, because the address the server reported belongs to
    // the NAT binding of this socket; another one could be given a different address.
    co_await add_srflx_candidate(agent, conn, network_type, mapped->ip.to_string(), mapped->port, *local);
}

rt::Task<void> gather_srflx_mapped_task(std::vector<NetworkType> network_types, std::uint16_t port_min,
                                        std::uint16_t port_max, std::shared_ptr<std::optional<ExternalIpMapper>> mapper,
                                        std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                        [[maybe_unused]] rt::WaitGroup::Token token) {
    rt::Runtime& rt = agent->rt;
    rt::WaitGroup wg(rt);
    // No server URL is involved, so there is one worker per UDP network type.
    for (const NetworkType t : network_types) {
        if (is_tcp(t)) continue;
        rt.spawn(gather_srflx_mapped_worker(t, port_min, port_max, mapper, net, agent, wg.token()));
    }
    co_await wg.wait();
}

// Publishes the external IP from the mapper with the port of a local socket, without asking a
// server. The address can be reached only if the NAT keeps the port number.
rt::Task<void> gather_srflx_mapped_worker(NetworkType network_type, std::uint16_t port_min, std::uint16_t port_max,
                                          std::shared_ptr<std::optional<ExternalIpMapper>> mapper,
                                          std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                          [[maybe_unused]] rt::WaitGroup::Token token) {
    const bool v6 = network_type != NetworkType::Udp4;
    auto opened = util::listen_udp_in_port_range(*net, port_max, port_min, net::SocketAddr(net::IpAddr::unspecified(v6), 0));
    if (!opened) co_return;
    auto conn = *opened;
    auto local = conn->local_addr();
    if (!local || !mapper || !*mapper) {
        co_await release(conn);
        co_return;
    }
    auto external = (*mapper)->find_external_ip(local->ip);
    if (!external) {
        co_await release(conn);
        co_return;
    }
    co_await add_srflx_candidate(agent, conn, network_type, external->to_string(), local->port, *local);
}

rt::Task<void> gather_relay_task(std::vector<url::Url> urls, std::shared_ptr<net::Net> net,
                                 std::shared_ptr<AgentInternal> agent, [[maybe_unused]] rt::WaitGroup::Token token) {
    rt::Runtime& rt = agent->rt;
    rt::WaitGroup wg(rt);
    for (const auto& u : urls) {
        if (!u.is_turn()) continue;
        // Passed over like any URL that gives no candidate; the workers already started are
        // still waited for, so the end of gathering never comes before their candidates.
        if (u.username.empty() || u.password.empty()) {
            log::line(Level::Error, "[", agent->get_name(), "]: Failed to gather relay candidates: ",
                      u.username.empty() ? error_text(agent::ErrorKind::ErrUsernameEmpty)
                                         : error_text(agent::ErrorKind::ErrPasswordEmpty));
            continue;
        }
        // The udp4 describes the relayed candidate, not the way to the server, which may be TCP.
        rt.spawn(gather_relay_worker(u, "udp4", net, agent, wg.token()));
    }
    co_await wg.wait();
}

namespace {
// The attempt to reach a TURN server over TCP, name resolution included.
constexpr rt::Duration kTurnTcpConnectLimit = std::chrono::seconds(5);

rt::Task<void> close_client(std::shared_ptr<turn::TurnClient> client) {
    if (auto r = co_await client->close(); !r) log::line(Level::Warn, "closing a TURN client failed: ", r.error().text());
}
}  // namespace

// Connects to the server, creates a client on that socket, allocates a relay and publishes it. The
// cleanup changes on the way: until the client exists the socket is released directly, afterwards
// the client is closed instead.
rt::Task<void> gather_relay_worker(url::Url url, std::string network, std::shared_ptr<net::Net> net,
                                   std::shared_ptr<AgentInternal> agent, [[maybe_unused]] rt::WaitGroup::Token token) {
    rt::Runtime& rt = agent->rt;
    // An IPv6 literal goes without its brackets, as the TURN client splits at the last colon.
    const std::string server = url.host + ":" + std::to_string(url.port);
    if (url.scheme != url::SchemeType::Turn) {
        log::line(Level::Warn, "[", agent->get_name(), "]: TURN over TLS is not supported: ", server);
        co_return;
    }

    // Both transports end up as a PacketConn, so the steps after this choice are the same for UDP
    // and TCP.
    std::shared_ptr<net::PacketConn> local;
    if (url.proto == url::ProtoType::Udp) {
        auto bound = net->bind_udp(net::SocketAddr(net::IpAddr::v4(0, 0, 0, 0), 0));
        if (!bound) {
            log::line(Level::Warn, "[", agent->get_name(), "]: failed to listen for relay: ", bound.error().text);
            co_return;
        }
        local = *bound;
    } else if (url.proto == url::ProtoType::Tcp && !net->is_simulated()) {
        auto connected = co_await turn_tcp::connect(rt, server, rt.now() + kTurnTcpConnectLimit);
        if (!connected) {
            log::line(Level::Warn, "[", agent->get_name(), "]: failed to connect to ", server, " over TCP: ",
                      connected.error().text);
            co_return;
        }
        local = *connected;
    } else {
        co_return;  // a simulated network has no TCP
    }
    auto local_addr = local->local_addr();
    if (!local_addr) {
        co_await release(local);
        co_return;
    }

    turn::ClientConfig cfg;
    cfg.server = server;
    cfg.username = url.username;
    cfg.password = url.password;
    cfg.conn = local;
    cfg.net = net;
    auto created = co_await turn::TurnClient::create(rt, std::move(cfg));
    if (!created) {
        log::line(Level::Warn, "[", agent->get_name(), "]: failed to create the TURN client for ", server, ": ",
                  turn::describe(created.error()));
        co_await release(local);
        co_return;
    }
    auto client = *created;
    // Started before allocate, which has to receive an answer from the server.
    client->listen();
    auto relay = co_await client->allocate();
    if (!relay) {
        log::line(Level::Warn, "[", agent->get_name(), "]: failed to allocate on ", server, ": ",
                  turn::describe(relay.error()));
        co_await close_client(client);
        co_return;
    }
    const auto relayed = (*relay)->local_addr();

    RelayCandidateConfig rc;
    rc.base.network = network;
    // If the relay cannot tell its address, an empty one with port 0 is passed on, and
    // new_candidate_relay decides what becomes of it.
    rc.base.address = relayed ? relayed->ip.to_string() : std::string();
    rc.base.port = relayed ? relayed->port : 0;
    rc.base.component = 1;
    rc.base.conn = *relay;
    rc.rel_addr = local_addr->ip.to_string();
    rc.rel_port = local_addr->port;
    // The candidate gets a share in the client, as the local pointer goes away when this coroutine
    // ends.
    rc.relay_client = client;
    auto c = candidate::new_candidate_relay(std::move(rc));
    if (!c) {
        log::line(Level::Warn, "[", agent->get_name(), "]: failed to create the relay candidate: ", c.error().text());
        // The relay is closed while its client is still open, hence this order.
        co_await release(*relay);
        co_await close_client(client);
        co_return;
    }
    co_await agent->add_candidate(std::make_shared<Candidate>(std::move(*c)));
}

}  // namespace agent_gather

}  // namespace quoralin::ice

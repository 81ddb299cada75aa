// Agents on real sockets inside private network namespaces: host candidates over a veth pair,
// mDNS names, server-reflexive candidates from coturn, a STUN server that never answers, and
// what close gives back. Nothing is sent outside the namespaces this binary makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/log.hpp>
#include <quoralin/ice/mdns/mdns.hpp>
#include <quoralin/ice/net/net.hpp>

#include "agent/agent_internal.hpp"
#include "support/coturn.hpp"
#include "support/netns.hpp"
#include "support/thread_peer.hpp"

namespace {

using namespace ice_test;

// One agent per end of the veth pair, each limited to its own interface, so the single candidate
// and the selected pair are predictable.
TEST(Namespaces, HostCandidatesConnectOverAVethPair) {
    REQUIRE_NAMESPACES();
    ThreadPeer a(netns::ns_a()), b(netns::ns_b());
    ASSERT_TRUE(a.create(host_config("q0")));
    ASSERT_TRUE(b.create(host_config("q1")));
    connect(a, b);
    EXPECT_EQ(a.candidate_texts().size(), 1u);
    EXPECT_NE(a.candidate_texts()[0].find(" 10.77.0.1 "), std::string::npos) << a.candidate_texts()[0];

    EXPECT_EQ(a.write("over the veth"), 13u);
    EXPECT_EQ(b.read(), "over the veth");
    EXPECT_EQ(b.write("and back"), 8u);
    EXPECT_EQ(a.read(), "and back");

    // Gives late callbacks time to arrive, so that the exact counts below would catch an extra
    // state change, a second selected pair or a repeated end marker.
    std::this_thread::sleep_for(50ms);
    for (auto* p : {&a, &b}) {
        // The callbacks fill these records from the peer's own thread, so they are read under its
        // mutex.
        std::lock_guard lock(p->m);
        EXPECT_EQ(p->states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected}));
        EXPECT_EQ(p->selected.size(), 1u);
        EXPECT_EQ(p->end_markers, 1);
        EXPECT_FALSE(p->candidate_after_end);
    }
}

TEST(Namespaces, MdnsNamedHostCandidatesResolveAndConnect) {
    REQUIRE_NAMESPACES();
    ThreadPeer a(netns::ns_a()), b(netns::ns_b());
    auto ca = host_config("q0");
    // A only resolves names, while B also puts its name in place of its address. That makes A the
    // side whose lookup is tested.
    ca.multicast_dns_mode = agent::MulticastDnsMode::QueryOnly;
    auto cb = host_config("q1");
    cb.multicast_dns_mode = agent::MulticastDnsMode::QueryAndGather;
    ASSERT_TRUE(a.create(ca));
    ASSERT_TRUE(b.create(cb));
    ASSERT_TRUE(a.agent->has_mdns_conn());
    const std::string name = b.agent->mdns_name();
    connect(a, b);
    ASSERT_EQ(b.candidate_texts().size(), 1u);
    const std::string text = b.candidate_texts()[0];
    EXPECT_NE(text.find(" " + name + " "), std::string::npos) << text;
    // Cuts out the port between the name and " typ". With a 42-character name at offset 20 and "
    // typ" at 68, the cut starts at 20 + 42 + 1 = 63 and is 68 - 20 - 42 - 1 = 5 characters long.
    const std::string port = text.substr(text.find(name) + name.size() + 1, text.find(" typ") - text.find(name) - name.size() - 1);

    // The name resolves to B's address; the candidate keeps the name as its text.
    auto resolved = [&] {
        // The agent's internals are used by its own thread, so the lookup runs there instead of
        // reading the map from the test thread. An empty string means that no remote candidate
        // carries the name yet.
        return a.thread.run([&](rt::Runtime&) {
            for (const auto& [type, list] : a.agent->internal().remote_candidates)
                for (const auto& c : list)
                    if (c->address() == name) return c->addr().to_string();
            return std::string();
        });
    };
    EXPECT_TRUE(eventually([&] { return !resolved().empty(); }, 5s));
    EXPECT_EQ(resolved(), "10.77.0.2:" + port);
    {
        // Inbound traffic matches remote candidates by address text, so the checks from B's
        // named candidate come from a peer-reflexive one at the same address.
        std::lock_guard lock(a.m);
        ASSERT_EQ(a.selected.size(), 1u);
        // rfind with position 0 is a prefix test. The space after the port in the second form
        // keeps port 5000 from matching 50001.
        EXPECT_TRUE(a.selected[0].second == "udp4 host " + name + ":" + port ||
                    a.selected[0].second.rfind("udp4 prflx 10.77.0.2:" + port + " ", 0) == 0)
            << a.selected[0].second;
    }
    EXPECT_EQ(a.write("named"), 5u);
    EXPECT_EQ(b.read(), "named");
}

// Ten unanswerable names are added at once; eight lookups start and the other two are turned down
// with a log message. Both sides are checked: the agent's own counter and the questions seen on
// the wire.
TEST(Namespaces, AtMostEightMdnsNamesAreQueriedAtOnce) {
    REQUIRE_NAMESPACES();
    Diagnostics diag;
    ThreadPeer a(netns::ns_a());
    auto ca = host_config("q0");
    ca.multicast_dns_mode = agent::MulticastDnsMode::QueryOnly;
    ASSERT_TRUE(a.create(ca));

    // A listener in the other namespace notes every name asked for.
    netns::PeerThread listener(netns::ns_b());
    // The receive task holds raw pointers to the mutex and the map, and both are destroyed before
    // the listener declared above them. The socket is therefore closed at the end of the test,
    // which makes the task return first.
    std::mutex qm;
    std::map<std::string, int> asked;
    std::shared_ptr<net::PacketConn> sock;
    listener.sync([&](rt::Runtime& rt) {
        auto s = net::open_multicast_udp(rt, *net::SocketAddr::parse("0.0.0.0:5353"), mdns::kGroupV4);
        ASSERT_TRUE(s) << s.error().text;
        sock = *s;
        // The lambda captures nothing and takes its data as parameters, since a coroutine copies
        // parameters into its frame, whereas captures would die with the temporary lambda at the
        // end of this statement.
        rt.spawn([](std::shared_ptr<net::PacketConn> c, std::mutex* mx, std::map<std::string, int>* out) -> rt::Task<void> {
            std::vector<std::uint8_t> buf(1500);
            for (;;) {
                auto r = co_await c->recv_from(buf);
                // A failed receive is the way out of the loop, and closing the socket brings it
                // about.
                if (!r) co_return;
                auto p = mdns::decode(std::span<const std::uint8_t>(buf.data(), r->n));
                // Responses and undecodable packets are skipped, so the map counts questions
                // alone.
                if (!p || p->response) continue;
                std::lock_guard lock(*mx);
                for (const auto& q : p->questions) ++(*out)[q.name];
            }
        }(sock, &qm, &asked));
    });

    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back("1 1 udp 1 nobody-" + std::to_string(i) + ".local 9 typ host");
    a.add_remote(texts);
    std::this_thread::sleep_for(3500ms);  // the questions repeat every second
    // The unanswered lookups are still running after 3.5 s, so the counter stands at the limit: 10
    // names minus 8 running leaves the 2 messages checked next.
    EXPECT_EQ(a.thread.run([&](rt::Runtime&) { return a.agent->internal().mdns_resolutions; }), 8u);
    EXPECT_EQ(diag.count("resolutions are already running"), 2u);
    {
        std::lock_guard lock(qm);
        EXPECT_EQ(asked.size(), 8u);
        for (const auto& [n, times] : asked) EXPECT_GE(times, 2) << n;
        // Names are handled in the order they were added, so the last two are the ones refused.
        // Their absence after several seconds also shows that they were not sent later.
        EXPECT_EQ(asked.count("nobody-8.local") + asked.count("nobody-9.local"), 0u);
    }
    // Closing the agent ends every query; the bound counts only what runs.
    a.close();
    // The socket was opened on the listener's runtime, so it is closed and released on that
    // thread. The pause between the two steps lets the close and the receive task finish before
    // the test's reference goes.
    listener.sync([&](rt::Runtime& rt) { rt.spawn([](std::shared_ptr<net::PacketConn> c) -> rt::Task<void> {
        (void)co_await c->close();
    }(sock)); });
    std::this_thread::sleep_for(50ms);
    listener.sync([&](rt::Runtime&) { sock.reset(); });
}

// Both agents share one namespace because coturn is reached over its loopback address. With
// server-reflexive as the sole type, no host candidate can make the connection instead.
TEST(Namespaces, ServerReflexiveCandidatesFromCoturnConnect) {
    REQUIRE_NAMESPACES();
    Coturn coturn(CoturnOptions{.stun_only = true});
    ASSERT_TRUE(coturn.running()) << "turnserver did not answer on 127.0.0.1:" << coturn.port();
    ThreadPeer a(netns::ns_a()), b(netns::ns_a());
    auto cfg = host_config("lo");
    cfg.candidate_types = {CandidateType::ServerReflexive};
    cfg.urls = {*url::Url::parse_url("stun:127.0.0.1:" + std::to_string(coturn.port()))};
    ASSERT_TRUE(a.create(cfg));
    ASSERT_TRUE(b.create(cfg));
    connect(a, b);
    for (auto* p : {&a, &b}) {
        ASSERT_EQ(p->candidate_texts().size(), 1u);
        EXPECT_NE(p->candidate_texts()[0].find(" typ srflx raddr 0.0.0.0 rport "), std::string::npos) << p->candidate_texts()[0];
    }
    {
        std::lock_guard lock(a.m);
        ASSERT_EQ(a.selected.size(), 1u);
        EXPECT_EQ(a.selected[0].first.rfind("udp4 srflx 127.0.0.1:", 0), 0u) << a.selected[0].first;
        EXPECT_EQ(a.selected[0].second.rfind("udp4 srflx 127.0.0.1:", 0), 0u) << a.selected[0].second;
    }
    EXPECT_EQ(a.write("reflexive"), 9u);
    EXPECT_EQ(b.read(), "reflexive");
}

// A UDP port on 127.0.0.1 that takes requests and answers none.
struct SilentPort {
    // sin_port stays zero from the initialiser, so the kernel picks a free port, and getsockname
    // reads back which one it was.
    SilentPort() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~SilentPort() { ::close(fd); }
    // Counts by draining the queue, so a second call would see just what came in between. The loop
    // relies on the non-blocking socket: recv returns -1 once nothing is queued, where a blocking
    // one would hang.
    int requests() {
        int n = 0;
        unsigned char buf[1500];
        while (recv(fd, buf, sizeof buf, 0) > 0) ++n;
        return n;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST(Namespaces, WithASilentStunServerGatheringEndsOnceAfterFiveSeconds) {
    REQUIRE_NAMESPACES();
    SilentPort silent;
    // The clock is declared before the runtime that uses it, so it is destroyed after it.
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    auto cfg = host_config("lo");
    cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
    cfg.urls = {*url::Url::parse_url("stun:127.0.0.1:" + std::to_string(silent.port))};
    auto created = rt.block_on(agent::Agent::create(rt, cfg));
    ASSERT_TRUE(created && *created);
    auto agent = **created;
    std::vector<std::string> events;
    // A null candidate marks the end of gathering and is recorded as "end", which keeps the order
    // of both kinds of event visible.
    agent->on_candidate([&](std::shared_ptr<Candidate> c) { events.push_back(c ? to_string(c->candidate_type()) : "end"); });
    ASSERT_TRUE(agent->gather_candidates());
    rt.run_for(100ms);  // real sockets; the manual clock stands still
    EXPECT_EQ(events, (std::vector<std::string>{"host"}));
    // Stops at 4.9 s, just short of the limit, to show that gathering is still open; the next 100
    // ms step reaches exactly 5 s. The short real-time runs let sockets and tasks catch up with
    // the moved clock.
    rt.advance(4900ms);
    rt.run_for(20ms);
    EXPECT_EQ(events, (std::vector<std::string>{"host"}));
    EXPECT_EQ(agent->gathering_state(), agent::GatheringState::Gathering);
    rt.advance(100ms);
    rt.run_for(20ms);
    EXPECT_EQ(events, (std::vector<std::string>{"host", "end"}));
    EXPECT_EQ(agent->gathering_state(), agent::GatheringState::Complete);
    // Ten more seconds would bring out a second end marker or a late retry.
    rt.advance(10s);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(silent.requests(), 1);  // one request, no retransmission
    rt.block_on(agent->close());
}

// Descriptors are counted before and after an agent that is closed while busy: a dial, a read, a
// name lookup and a STUN wait are all pending. Each must end with its own result, and the count
// must return to the baseline.
TEST(Namespaces, CloseEndsEverythingAndGivesBackEveryDescriptor) {
    REQUIRE_NAMESPACES();
    SilentPort silent;
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    {
        // The reactor's own descriptors come with the first socket; they belong to the baseline.
        auto probe = net::make_os_net(rt)->bind_udp(*net::SocketAddr::parse("127.0.0.1:0"));
        rt.block_on((*probe)->close());
    }
    rt.poll();
    // The silent port's socket is already open here, so it is in the baseline and does not disturb
    // the comparisons.
    const std::size_t baseline = netns::open_fds();
    {
        agent::AgentConfig cfg;  // mDNS on 0.0.0.0:5353 of this namespace, host and srflx on every interface
        cfg.network_types = {NetworkType::Udp4};
        cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
        cfg.include_loopback = true;
        cfg.urls = {*url::Url::parse_url("stun:127.0.0.1:" + std::to_string(silent.port))};
        auto created = rt.block_on(agent::Agent::create(rt, cfg));
        ASSERT_TRUE(created && *created);
        auto agent = **created;
        ASSERT_TRUE(agent->has_mdns_conn());
        std::vector<ConnectionState> states;
        std::size_t candidates = 0;
        agent->on_connection_state_change([&](ConnectionState s) { states.push_back(s); });
        agent->on_candidate([&](std::shared_ptr<Candidate> c) { candidates += c ? 1 : 0; });
        ASSERT_TRUE(agent->gather_candidates());
        rt.run_for(50ms);
        // Both are host candidates; the silent server yields no server-reflexive one.
        EXPECT_EQ(candidates, 2u);  // 127.0.0.1 and 10.77.0.1
        // Nobody answers for this name, so its lookup is still running when the agent closes.
        ASSERT_TRUE(agent->add_remote_candidate(std::make_shared<Candidate>(
            *candidate::unmarshal_candidate("1 1 udp 1 nobody.local 9 typ host"))));
        std::optional<agent::Result<std::shared_ptr<agent::AgentConn>>> dialed;
        // The task writes through a raw pointer into dialed, so it has to finish before this scope
        // ends; the has_value() check after the close confirms that it did.
        rt.spawn([](std::shared_ptr<agent::Agent> a,
                    std::optional<agent::Result<std::shared_ptr<agent::AgentConn>>>* out) -> rt::Task<void> {
            out->emplace(co_await a->dial(std::nullopt, "remoteufrag", "remote-password-1234"));
        }(agent, &dialed));
        rt.advance(1s);
        rt.run_for(20ms);
        EXPECT_EQ(agent->internal().mdns_resolutions, 1u);
        auto conn = agent->internal().agent_conn;
        // This read is started before the close and the later one after it, because they fail
        // differently: the waiting read is woken by the closed buffer, while a new one is refused
        // by the connection.
        auto waiting_read = rt::Pending<std::string>(rt, read_text(conn));
        rt.poll();
        // Proves that the agent really holds descriptors now; otherwise the final equality would
        // mean nothing.
        EXPECT_GT(netns::open_fds(), baseline);

        ASSERT_TRUE(*rt.block_on(agent->close()));
        rt.run_for(20ms);
        EXPECT_EQ(states.back(), ConnectionState::Closed);
        ASSERT_TRUE(waiting_read.ready());
        EXPECT_EQ(waiting_read.take(), "error: buffer: closed");
        EXPECT_EQ(rt.block_on(read_text(conn)), std::optional<std::string>("error: Conn is closed"));
        auto again = rt.block_on(agent->accept(std::nullopt, "u", "p"));
        // The earlier dial already used up the agent's single start, and that is reported even
        // though the agent is closed by now.
        EXPECT_EQ(again->error().kind(), ErrorKind::ErrMultipleStart);
        EXPECT_EQ(agent->internal().mdns_resolutions, 0u);
        ASSERT_TRUE(dialed.has_value());  // a dial still waiting for a pair ends with the close
        EXPECT_EQ(dialed->error().kind(), ErrorKind::ErrClosed);

        // The server-reflexive worker keeps its socket until its answer wait is over.
        rt.advance(5s);
        rt.run_for(20ms);
        // The agent is still alive here, so the descriptors came back through close and not
        // through a destructor. The clock is 6 s past the start of gathering, beyond the 5 s wait.
        EXPECT_EQ(netns::open_fds(), baseline);
    }
    rt.poll();
    EXPECT_EQ(netns::open_fds(), baseline);
}

// A destination that cannot be used costs the agent its mDNS connection but not its creation. The
// second row is a unicast address, not a multicast group, and the third lacks its closing bracket.
TEST(Namespaces, MdnsConnectionDefaultsAndFailures) {
    REQUIRE_NAMESPACES();
    Diagnostics diag;
    rt::Runtime rt;
    struct Case {
        const char* dest;
        bool conn;
    } cases[] = {{"", true}, {"10.99.0.1:5353", false}, {"[::1:5353", false}};
    for (const auto& c : cases) {
        agent::AgentConfig cfg;
        cfg.multicast_dns_dest_addr = c.dest;
        auto created = rt.block_on(agent::Agent::create(rt, cfg));
        ASSERT_TRUE(created && *created) << c.dest;
        auto agent = **created;
        EXPECT_EQ(agent->has_mdns_conn(), c.conn) << c.dest;
        // The name is there in every row, with or without a connection.
        EXPECT_EQ(agent->mdns_name().size(), 42u);
        rt.block_on(agent->close());
    }
    // One message for each of the two rows without a connection, and none for the default address.
    EXPECT_EQ(diag.count("Failed to initialize mDNS"), 2u);
}

}  // namespace

// Linux refuses to move a process with several threads into a new user namespace, and threads
// started later inherit the namespaces of their creator, so the order of the calls matters.
int main(int argc, char** argv) {
    // Before gtest or anything else starts a thread.
    netns::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

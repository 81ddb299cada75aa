// The inbound path of a local candidate, driven by a hand-made peer socket: what is verified,
// what is dropped, what is learned and what is answered.
#include "support/sim_fixture.hpp"

#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/ice/util.hpp>

namespace {

using namespace ice_test;
using agent::ErrorKind;

constexpr const char* kPeerUfrag = "peerufrag";
constexpr const char* kPeerPwd = "peer-password-0123";

// Plays the remote side by hand: start_agent() sets up the agent and a raw peer socket,
// know_peer() announces that socket as a candidate, request() and send() produce traffic, and
// collect() stores what comes back until drain() takes it. The simulated clock moves when a test
// advances it.
class Inbound : public SimFixture {
protected:
    // The agent under test on 10.0.0.1, started in the given role with the peer's credentials.
    void start_agent(bool controlling) {
        // The hosts are created once and reused, because one test calls this function several
        // times. An ASSERT in here leaves just this function; the calling test goes on.
        if (!a_net) a_net = host("a", "10.0.0.1");
        if (!peer_net) peer_net = host("peer", "10.0.0.2");
        a = make(config(a_net));
        gather(*a);
        ASSERT_EQ(a->candidates.size(), 1u);
        local = a->candidates[0];
        peer = *peer_net->bind_udp(*net::SocketAddr::parse("10.0.0.2:9000"));
        received.clear();
        // The reader is started before the checks, so the first packets from the agent are
        // collected too; the drain at the end then discards them.
        rt.spawn(collect(peer, &received));
        ASSERT_TRUE(*rt.block_on(a->internal().start_connectivity_checks(controlling, kPeerUfrag, kPeerPwd)));
        rt.advance(1ms);
        drain();
    }

    void know_peer() {
        ASSERT_TRUE(a->agent->add_remote_candidate(
            std::make_shared<Candidate>(*candidate::unmarshal_candidate("1 1 udp 1 10.0.0.2 9000 typ host"))));
        // The new pair makes the agent send checks. They are discarded here so that a test sees
        // what follows its own packets.
        rt.advance(1ms);
        drain();
    }

    net::SocketAddr agent_addr() const { return local->addr(); }

    // A request from the peer as a conforming agent writes it.
    stun::Message request(std::uint16_t role_attr, bool use_candidate, std::string username = "",
                          std::string key = "") {
        // The username is the receiver's ufrag first, then the sender's, and the key is the
        // receiver's password. An empty argument selects these correct values; a test passes
        // another to break one of them. The checks are EXPECTs because ASSERT cannot be used in a
        // function that returns a value.
        const auto [lu, lp] = a->agent->get_local_user_credentials();
        stun::Message m;
        m.set_type(stun::kBindingRequest);
        m.new_transaction_id();
        EXPECT_TRUE(stun::add_username(m, username.empty() ? lu + ":" + kPeerUfrag : username));
        if (use_candidate) {
            EXPECT_TRUE(stun::add_use_candidate(m));
        }
        // A role of 0 leaves the attribute out; 42 is the tie-breaker value.
        if (role_attr) {
            EXPECT_TRUE(stun::add_u64(m, role_attr, 42));
        }
        // The value for a peer reflexive candidate: 110 * 16777216 + 65535 * 256 + 255.
        EXPECT_TRUE(stun::add_priority(m, 1862270975));
        // The order matters: the integrity covers the attributes written before it, and the
        // fingerprint has to be the last one.
        EXPECT_TRUE(m.add_message_integrity(stun::short_term_key(key.empty() ? lp : key)));
        EXPECT_TRUE(m.add_fingerprint());
        return m;
    }

    void send(const std::vector<std::uint8_t>& bytes, std::shared_ptr<net::PacketConn> from = nullptr) {
        auto sock = from ? from : peer;
        ASSERT_TRUE(*rt.block_on(sock->send_to(bytes, agent_addr())));
        // Gives the agent time to receive and handle the packet before the caller looks at its
        // state.
        rt.advance(1ms);
    }

    // A static coroutine with its own reference to the socket, so it does not depend on the
    // fixture object except through the out pointer, which must stay valid while it runs. It ends
    // when recv_from fails; packets that do not decode as STUN are skipped.
    static rt::Task<void> collect(std::shared_ptr<net::PacketConn> sock, std::vector<stun::Message>* out) {
        std::vector<std::uint8_t> buf(1500);
        for (;;) {
            auto r = co_await sock->recv_from(buf);
            if (!r) co_return;
            auto m = stun::Message::decode(std::span<const std::uint8_t>(buf.data(), r->n));
            if (m) out->push_back(*m);
        }
    }

    // Everything the agent sent to the peer socket since the last drain.
    std::vector<stun::Message> drain() {
        rt.advance(1ms);
        // Hands over the collected messages and leaves the vector empty, while collect() keeps
        // writing to the same vector.
        return std::exchange(received, {});
    }

    std::vector<stun::Message> received;
    std::shared_ptr<Candidate> local;
    std::shared_ptr<net::Net> a_net;
    std::shared_ptr<net::Net> peer_net;
    std::shared_ptr<net::PacketConn> peer;

    ~Inbound() override {
        // Closes the socket that collect() reads from while the runtime and the received vector
        // still exist.
        if (peer) rt.block_on(peer->close());
    }
};

TEST_F(Inbound, RoleConflictsAndBadCredentialsAreDroppedUnanswered) {
    // Each row breaks one rule and is correct otherwise, so a reply can be traced to that rule.
    // The peer is announced beforehand, which excludes an unknown source address as the reason for
    // the silence.
    struct Case {
        const char* what;
        bool controlling;
        std::uint16_t role;
        bool use_candidate;
        bool good_username;
        bool good_key;
    } cases[] = {
        {"ICE-CONTROLLING to a controlling agent", true, stun::attr::IceControlling, false, true, true},
        {"USE-CANDIDATE to a controlling agent", true, stun::attr::IceControlled, true, true, true},
        {"ICE-CONTROLLED to a controlled agent", false, stun::attr::IceControlled, false, true, true},
        {"username in the sender's order", false, stun::attr::IceControlling, false, false, true},
        {"wrong password", false, stun::attr::IceControlling, false, true, false},
    };
    for (const auto& c : cases) {
        start_agent(c.controlling);
        know_peer();
        const auto [lu, lp] = a->agent->get_local_user_credentials();
        // The swapped form puts the peer's ufrag first, the order in which the agent itself writes
        // its requests to the peer.
        auto m = request(c.role, c.use_candidate, c.good_username ? "" : std::string(kPeerUfrag) + ":" + lu,
                         c.good_key ? "" : "not-the-password!!");
        send(m.bytes());
        const auto replies = drain();
        bool answered = false;
        for (const auto& r : replies)
            if (r.type() == stun::kBindingSuccess && r.transaction_id() == m.transaction_id()) answered = true;
        EXPECT_FALSE(answered) << c.what;
        rt.block_on(a->agent->close());
        a.reset();
        // Frees port 9000 so that the next round can bind it again.
        rt.block_on(peer->close());
    }
}

TEST_F(Inbound, AnAuthenticatedStrangerBecomesAPeerReflexiveCandidate) {
    // know_peer() is left out on purpose: the agent has the peer's credentials but knows no remote
    // candidate.
    start_agent(false);
    auto m = request(stun::attr::IceControlling, false);
    send(m.bytes());
    auto& ai = a->internal();
    ASSERT_EQ(ai.remote_candidate_count(), 1u);
    const auto learned = ai.remote_candidates.at(NetworkType::Udp4).at(0);
    EXPECT_EQ(learned->candidate_type(), CandidateType::PeerReflexive);
    EXPECT_EQ(learned->address(), "10.0.0.2");
    EXPECT_EQ(learned->port(), 9000);
    EXPECT_EQ(learned->component(), local->component());
    // Equal to the 1862270975 that request() puts into the PRIORITY attribute.
    EXPECT_EQ(learned->priority(), (110u << 24) + (65535u << 8) + 255);
    EXPECT_NE(learned->last_received(), 0u);
    ASSERT_EQ(ai.agent_conn->checklist.size(), 1u);

    // The answer: the request's transaction, our view of the peer's address, our password.
    const auto replies = drain();
    const stun::Message* success = nullptr;
    bool triggered = false;
    for (const auto& r : replies) {
        if (r.type() == stun::kBindingSuccess) success = &r;
        if (r.type() == stun::kBindingRequest) triggered = true;
    }
    ASSERT_NE(success, nullptr);
    EXPECT_TRUE(triggered);
    EXPECT_EQ(success->transaction_id(), m.transaction_id());
    EXPECT_EQ(stun::get_xor_mapped_address(*success)->to_string(), "10.0.0.2:9000");
    // A response is signed with the password of the side that answers, here the agent's own, and
    // carries no username.
    EXPECT_TRUE(success->check_integrity(stun::short_term_key(a->agent->get_local_user_credentials().second)));
    EXPECT_TRUE(success->check_fingerprint());
    EXPECT_FALSE(success->contains(stun::attr::Username));

    // A second request with a new transaction from the same address finds the learned candidate
    // and adds no other.
    send(request(stun::attr::IceControlling, false).bytes());
    EXPECT_EQ(ai.remote_candidate_count(), 1u);
}

TEST_F(Inbound, DataAndIndicationsFromKnownPeersOnly) {
    start_agent(false);
    auto& ai = a->internal();
    // Nineteen bytes with the magic cookie are data, not STUN; from a stranger they are dropped.
    std::vector<std::uint8_t> data(19, 7);
    data[4] = 0x21, data[5] = 0x12, data[6] = 0xA4, data[7] = 0x42;
    send(data);
    EXPECT_EQ(ai.agent_conn->buffer.packets(), 0u);
    know_peer();
    send(data);
    EXPECT_EQ(ai.agent_conn->buffer.packets(), 1u);

    const auto remote = ai.remote_candidates.at(NetworkType::Udp4).at(0);
    const auto before = remote->last_received();
    rt.advance(1s);
    // The indication has no username or integrity. From a known address it still refreshes
    // last_received; the clock was advanced by 1s so that the difference shows.
    stun::Message ind;
    ind.set_type(stun::kBindingIndication);
    ind.new_transaction_id();
    ASSERT_TRUE(ind.add_fingerprint());
    send(ind.bytes());
    EXPECT_GT(remote->last_received(), before);

    // An error response from the peer changes nothing.
    rt.advance(1s);
    const auto pair_state = ai.agent_conn->checklist.at(0)->state;
    const auto heard = remote->last_received();
    stun::Message err;
    err.set_type(stun::kBindingError);
    // A fresh transaction id, which belongs to none of the agent's checks.
    err.new_transaction_id();
    ASSERT_TRUE(stun::add_error_code(err, {487, "Role Conflict"}));
    send(err.bytes());
    EXPECT_EQ(remote->last_received(), heard);
    EXPECT_EQ(ai.agent_conn->checklist.at(0)->state, pair_state);

    // A success response from a stranger creates nothing.
    auto stranger = *peer_net->bind_udp(*net::SocketAddr::parse("10.0.0.2:9100"));
    stun::Message ok;
    ok.set_type(stun::kBindingSuccess);
    ok.new_transaction_id();
    ASSERT_TRUE(stun::add_xor_mapped_address(ok, agent_addr()));
    // The signature uses the peer's real password, so the unknown port 9100 and the unmatched
    // transaction are what set this packet apart.
    ASSERT_TRUE(ok.add_message_integrity(stun::short_term_key(kPeerPwd)));
    send(ok.bytes(), stranger);
    EXPECT_EQ(ai.remote_candidate_count(), 1u);
    rt.block_on(stranger->close());
}

TEST_F(Inbound, ControlledSelectsWhatThePeerNominates) {
    start_agent(false);
    know_peer();
    auto& ai = a->internal();
    auto pair = ai.agent_conn->checklist.at(0);

    // USE-CANDIDATE on a pair still waiting is remembered; the success of our own check selects it.
    send(request(stun::attr::IceControlling, true).bytes());
    EXPECT_TRUE(pair->nominate_on_success);
    EXPECT_EQ(ai.agent_conn->get_selected_pair(), nullptr);
    const auto replies = drain();
    // Points into replies, which therefore has to stay in scope. The loop keeps the last request
    // found.
    const stun::Message* ours = nullptr;
    for (const auto& r : replies)
        if (r.type() == stun::kBindingRequest) ours = &r;
    ASSERT_NE(ours, nullptr);
    EXPECT_TRUE(ours->contains(stun::attr::IceControlled));
    stun::Message ok;
    ok.set_type(stun::kBindingSuccess);
    // Taking over the id turns this message into the answer to the agent's own check. It is signed
    // with the peer's password, since the peer is the one answering.
    ok.set_transaction_id(ours->transaction_id());
    ASSERT_TRUE(stun::add_xor_mapped_address(ok, agent_addr()));
    ASSERT_TRUE(ok.add_message_integrity(stun::short_term_key(kPeerPwd)));
    ASSERT_TRUE(ok.add_fingerprint());
    send(ok.bytes());
    EXPECT_EQ(pair->state, CandidatePairState::Succeeded);
    // The remembered nomination takes effect now: the pair succeeds, becomes the selected one and
    // moves the agent to Connected, with no second USE-CANDIDATE needed.
    EXPECT_EQ(ai.agent_conn->get_selected_pair(), pair);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected);

    // A nomination of the selected pair again is answered and followed by a triggered check.
    send(request(stun::attr::IceControlling, true).bytes());
    const auto again = drain();
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& r) { return r.type() == stun::kBindingSuccess; }), 1);
    // At least one and not exactly one, because the agent's regular checks can fall into the same
    // interval.
    EXPECT_GE(std::count_if(again.begin(), again.end(), [](const auto& r) { return r.type() == stun::kBindingRequest; }), 1);
}

TEST_F(Inbound, SuccessFromAnotherAddressThanTheRequestWentToIsDropped) {
    start_agent(true);
    know_peer();
    auto& ai = a->internal();
    // Time for the agent to send a new check, as know_peer() discarded the earlier ones and an
    // open transaction id is needed.
    rt.advance(200ms);
    const auto sent = drain();
    ASSERT_FALSE(sent.empty());
    const auto id = sent.back().transaction_id();
    // Known as a second remote candidate, but not where the check went.
    ASSERT_TRUE(a->agent->add_remote_candidate(
        std::make_shared<Candidate>(*candidate::unmarshal_candidate("1 1 udp 1 10.0.0.2 9200 typ host"))));
    rt.advance(1ms);
    auto other = *peer_net->bind_udp(*net::SocketAddr::parse("10.0.0.2:9200"));
    stun::Message ok;
    ok.set_type(stun::kBindingSuccess);
    ok.set_transaction_id(id);
    ASSERT_TRUE(stun::add_xor_mapped_address(ok, agent_addr()));
    ASSERT_TRUE(ok.add_message_integrity(stun::short_term_key(kPeerPwd)));
    // Id and signature are valid; the source port 9200 instead of 9000 is what must cause the
    // rejection.
    send(ok.bytes(), other);
    for (const auto& p : ai.agent_conn->checklist) EXPECT_NE(p->state, CandidatePairState::Succeeded);
    // The transaction was consumed: the right answer afterwards is dropped too.
    send(ok.bytes());
    for (const auto& p : ai.agent_conn->checklist) EXPECT_NE(p->state, CandidatePairState::Succeeded);
    rt.block_on(other->close());
}

TEST(InboundChecks, UsernameMustMatchByteForByte) {
    stun::Message m;
    ASSERT_TRUE(stun::add_username(m, "Local:remote"));
    // The comparison is case-sensitive, and the error text shows both names. A message without a
    // username fails earlier, with the Stun kind from reading the attribute.
    auto r = util::assert_inbound_username(m, "local:remote");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().text(), "ErrMismatchUsername expected(local:remote) actual(Local:remote)");
    EXPECT_EQ(util::assert_inbound_username(stun::Message{}, "x").error().kind(), ErrorKind::Stun);
    EXPECT_TRUE(util::assert_inbound_username(m, "Local:remote"));
}

}  // namespace

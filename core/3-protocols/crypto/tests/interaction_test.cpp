/*
 * Stress tests for sessions that live through disorder and concurrency. The first test drives
 * in-memory devices through a seeded random mix of sends, deliveries, drops, replays and restarts,
 * then checks that each pair can still talk. The second runs two threads against one device's
 * store file, each trading messages with its own peer, and afterwards opens the outbox rows with
 * the peers' states. In both, damage to a ratchet shows up as a message that no longer decrypts.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>

#include "fake_service.hpp"
#include "quoralin/crypto/envelope.hpp"
#include "quoralin/crypto/incoming.hpp"
#include "quoralin/crypto/snapshot.hpp"

namespace quoralin::crypto {
namespace {

using namespace client_core;

// One message on the wire. from and to are indexes into Network's states_. The event id travels
// along because decryption must be given the same one, and the plaintext is kept to compare with
// what comes out.
struct Packet {
    std::size_t from = 0, to = 0;
    Uuid event;
    std::string envelope;
    std::string plaintext;
    int passed = 0;  // later packets delivered before this one
};

// A lossy network between in-memory devices: sends, deliveries out of order, drops, duplicates
// and restarts from an encoded snapshot. Reordering is bounded so that no message outlives the
// ratchet's own window for late messages.
class Network {
public:
    // The seed fixes the sequence of steps, but ids and keys are random on each run, so a failing
    // seed repeats the pattern of events and not the exact bytes.
    Network(std::size_t devices, std::uint32_t seed) : rng_(seed) {
        for (std::size_t i = 0; i < devices; ++i) states_.push_back(test::new_identity());
    }

    void run(int steps) {
        for (int i = 0; i < steps; ++i) step();
        // Nothing wedged: after the storm every pair still talks both ways.
        in_flight_.clear();
        for (std::size_t a = 0; a < states_.size(); ++a)
            for (std::size_t b = 0; b < states_.size(); ++b)
                if (a != b) {
                    // The queue was emptied above, so the packet just sent is the only one in it
                    // and is delivered before the next pair sends. The packets lost by clearing
                    // leave gaps that the receiving ratchets must skip over.
                    send(a, b);
                    deliver(in_flight_.size() - 1);
                }
        EXPECT_EQ(first_delivery_failures_, 0);
        // With 3000 steps this asks for more than 600 deliveries, so a run that mostly sent or
        // dropped messages can't pass as a success.
        EXPECT_GT(delivered_, steps / 5);
        EXPECT_GT(replays_refused_, 0);
    }

private:
    void step() {
        const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
        // Out of 100 rolls, 40 send, 40 deliver, 8 drop, 7 replay and 5 restart a device. An empty
        // queue turns any roll into a send, which also keeps pick from being called with nothing
        // to pick.
        if (roll < 40 || in_flight_.empty()) {
            auto [a, b] = pair();
            send(a, b);
        } else if (roll < 80) {
            deliver(pick());
        } else if (roll < 88) {
            in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(pick()));
        } else if (roll < 95) {
            replay();
        } else {
            restart(std::uniform_int_distribution<std::size_t>(0, states_.size() - 1)(rng_));
        }
        if (in_flight_.size() > 24) in_flight_.pop_front();  // a full queue loses its oldest message
    }

    std::pair<std::size_t, std::size_t> pair() {
        std::uniform_int_distribution<std::size_t> d(0, states_.size() - 1);
        std::size_t a = d(rng_), b = d(rng_);
        while (b == a) b = d(rng_);
        return {a, b};
    }

    // Chooses among the four oldest packets, unless one has already been overtaken three times,
    // which then goes first. For example, delivering index 3 three times in a row raises packets
    // 0, 1 and 2 to passed = 3, and the next pick returns 0. This is the bound on reordering.
    std::size_t pick() {
        for (std::size_t i = 0; i < in_flight_.size(); ++i)
            if (in_flight_[i].passed >= 3) return i;
        return std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(in_flight_.size(), 4) - 1)(rng_);
    }

    void send(std::size_t a, std::size_t b) {
        // The counter makes each plaintext different ("m0", "m1" and so on), so opening the wrong
        // message is seen as wrong text.
        Packet p{a, b, Uuid::random_v4(), {}, "m" + std::to_string(counter_++), 0};
        auto env = encrypt_for_trusted_device(states_[a], test::delivery_of(states_[b]), conversation_, p.event, "text",
                                              test::to_bytes(p.plaintext));
        ASSERT_TRUE(env) << env.error().full();
        p.envelope = *env;
        in_flight_.push_back(std::move(p));
    }

    void deliver(std::size_t i) {
        // Taken as a copy, because the erase below invalidates references into the queue.
        Packet p = in_flight_[i];
        // Packets ahead of index i were sent earlier, so this delivery overtakes them.
        for (std::size_t k = 0; k < i; ++k) ++in_flight_[k].passed;
        in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
        auto r = decrypt_trusted_envelope(states_[p.to], test::delivery_of(states_[p.from]), p.envelope, conversation_,
                                          p.event);
        if (!r || test::to_string(r->body) != p.plaintext) {
            // A failure is counted and the storm goes on, so one run can report several broken
            // messages.
            ++first_delivery_failures_;
            ADD_FAILURE() << "message " << p.plaintext << " did not decrypt: " << (r ? "wrong text" : r.error().full());
        } else {
            ++delivered_;
            delivered_log_.push_back(std::move(p));
            if (delivered_log_.size() > 64) delivered_log_.erase(delivered_log_.begin());
        }
    }

    // Offers an already opened envelope again with the same arguments as deliver, so its use is
    // the one thing that can make it fail. Since later deliveries use the same state, this also
    // shows that a refused message doesn't harm the session.
    void replay() {
        if (delivered_log_.empty()) return;
        const auto& p =
            delivered_log_[std::uniform_int_distribution<std::size_t>(0, delivered_log_.size() - 1)(rng_)];
        auto r = decrypt_trusted_envelope(states_[p.to], test::delivery_of(states_[p.from]), p.envelope, conversation_,
                                          p.event);
        EXPECT_FALSE(r) << "replay of " << p.plaintext << " was accepted";
        ++replays_refused_;
    }

    // Replaces a device's state with its own encoded and decoded copy. Messages still in flight
    // must then open with the restored ratchets.
    void restart(std::size_t i) {
        auto text = encode_crypto_snapshot(states_[i], key_);
        ASSERT_TRUE(text) << text.error().full();
        auto back = decode_crypto_snapshot(*text, key_);
        ASSERT_TRUE(back) << back.error().full();
        states_[i] = std::move(*back);
    }

    std::mt19937 rng_;
    PickleKey key_ = PickleKey::random();
    Uuid conversation_ = Uuid::random_v4();
    std::vector<DeviceCryptoState> states_;
    std::deque<Packet> in_flight_;
    std::vector<Packet> delivered_log_;
    int counter_ = 0, delivered_ = 0, first_delivery_failures_ = 0, replays_refused_ = 0;
};

TEST(Interaction, TwoAndThreeDevicesOverALossyNetwork) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("two devices, seed " + std::to_string(seed));
        Network(2, seed).run(3000);
    }
    for (std::uint32_t seed : {11u, 12u}) {
        SCOPED_TRACE("three devices, seed " + std::to_string(seed));
        Network(3, seed).run(3000);
    }
}

// Device A's stored state is used by two threads at once, each talking to its own peer through
// the store-backed incoming and outgoing paths. A lost update would show as a peer that can no
// longer open A's messages (or A that can no longer open the peer's).
TEST(Interaction, TwoConcurrentRunsAgainstOneStoreLoseNoSession) {
    test::TempDir dir;
    test::FakeEndpoint endpoint;
    const Uuid my_account = Uuid::random_v4();
    test::Device a(dir.path(), endpoint, my_account);
    // Taken once for both peers. The rounds below change A's sessions, not the identity and
    // fallback keys that this bundle carries.
    const auto a_bundle = test::delivery_of(a.state());
    constexpr int kRounds = 15;
    constexpr std::int64_t kBase = 1'700'000'000'000;

    struct Peer {
        DeviceCryptoState state = test::new_identity();
        Uuid conversation = Uuid::random_v4();
        std::vector<Uuid> sent_by_a;
    };
    Peer peers[2];
    // The rosters are in place before the threads start. Each handler captures the finished text
    // by value, because self is gone after its pass of the loop.
    for (auto& p : peers) {
        auto self = a.state();
        auto body = test::roster_json(p.conversation, {{my_account, {&self}}, {Uuid::random_v4(), {&p.state}}}).dump();
        endpoint.on("GET /v2/conversations/" + p.conversation.to_string() + "/delivery-roster",
                    [body](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{200, body, std::nullopt}; });
    }

    // One lane of traffic: in each round the peer writes to A, then A answers through the outbox,
    // so both steps change A's stored state. Each Peer belongs to one thread, which leaves A's
    // store and the endpoint as the shared parts. A failed ASSERT ends just this lane.
    auto talk = [&](Peer& p, int lane) {
        SenderBundleMap senders{{p.state.device_id, test::delivery_of(p.state)}};
        for (int i = 0; i < kRounds; ++i) {
            auto in_event = Uuid::random_v4();
            auto env = encrypt_for_trusted_device(p.state, a_bundle, p.conversation, in_event, "text",
                                                  test::to_bytes("to A " + std::to_string(i)));
            ASSERT_TRUE(env);
            store::UndecryptedEvent event{in_event, p.conversation, p.state.device_id, "message.olm.v1",
                                          test::to_bytes(*env)};
            auto got = decrypt_and_store_events(*a.client, senders, {event});
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_TRUE((*got)[0].content) << (*got)[0].content.error().full();

            auto out_event = Uuid::random_v4();
            // The times never collide between lanes: lane 0 uses kBase + 0, 10, 20 and so on, lane
            // 1 uses kBase + 1, 11, 21.
            auto sent = encrypt_to_outbox(*fetch_delivery_roster(*a.client, p.conversation), *a.client, "text",
                                          test::to_bytes("from A " + std::to_string(i)), p.conversation, out_event,
                                          kBase + i * 10 + lane);
            ASSERT_TRUE(sent) << sent.error().full();
            p.sent_by_a.push_back(out_event);
        }
    };
    std::thread t0(talk, std::ref(peers[0]), 0);
    std::thread t1(talk, std::ref(peers[1]), 1);
    t0.join();
    t1.join();

    auto state = a.state();
    EXPECT_EQ(state.sessions.size(), 2u);
    // The claim time is far past the last queued one and the limit of 64 is above the 30 expected
    // rows, so one claim returns them all.
    auto rows = store::claim_outbox_batch(a.client->store, kBase + 1'000'000, 64);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u * kRounds);
    std::map<Uuid, int> opened;
    for (const auto& row : *rows) {
        auto payload = records::parse<client_core::V2OutboxPayload>(test::to_string(row.ciphertext));
        ASSERT_TRUE(payload);
        ASSERT_EQ(payload->envelopes.size(), 1u);
        // The row doesn't name its peer directly, so the conversation id decides whose state opens
        // it. The peers have opened nothing from A until now.
        Peer& p = peers[0].conversation == row.conversation_id ? peers[0] : peers[1];
        auto bytes = records::base64url_decode(payload->envelopes[0].ciphertext);
        auto content = decrypt_trusted_envelope(p.state, a_bundle, test::to_string(*bytes), p.conversation,
                                                row.client_event_id);
        ASSERT_TRUE(content) << content.error().full();
        ++opened[p.conversation];
    }
    EXPECT_EQ(opened[peers[0].conversation], kRounds);
    EXPECT_EQ(opened[peers[1].conversation], kRounds);
}

}  // namespace
}  // namespace quoralin::crypto

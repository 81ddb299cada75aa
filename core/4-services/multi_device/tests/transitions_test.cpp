/*
 * Tests the functions that build and sign trust transitions, and the one that writes a genesis
 * into a request body. Devices with real keys sign on a small TestChain, and each refusal is
 * identified by its error message, which also shows the order in which the checks run. Where a
 * state could not be reached by growing a chain, such as a counter at its maximum, the test copies
 * the verified roster and changes the copy.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "support.hpp"

namespace quoralin::multi_device::test {
namespace {

TEST(Transitions, GenesisFoundsTheChainWithThisDevice) {
    const TestDevice me = TestDevice::make();
    const Uuid account = random_id();
    auto g = build_local_genesis(account, me.bundle(), 1234, me.signer());
    ASSERT_TRUE(g) << g.error().full();
    EXPECT_EQ(g->record.kind, device_trust::TransitionKind::Genesis);
    EXPECT_EQ(g->record.sequence, 1u);
    EXPECT_EQ(g->record.subject_olm_key, me.olm_key);
    EXPECT_EQ(g->record.created_at_ms, 1234u);
    // Identical inputs still give a different record, because each build draws its own nonce.
    auto other = build_local_genesis(account, me.bundle(), 1234, me.signer());
    EXPECT_NE(g->record.nonce, other->record.nonce);

    const TestDevice stranger = TestDevice::make();
    // The bundle names one key and the signer holds another. The builder checks the signature
    // against the bundle's key before it returns, so the mismatch shows at once.
    auto wrong_key = build_local_genesis(account, me.bundle(), 1, stranger.signer());
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().message(), "local genesis signature does not verify");
}

TEST(Transitions, AdmitRespectsRosterAndDeviceLimit) {
    const TestDevice a = TestDevice::make(), b = TestDevice::make(), c = TestDevice::make();
    TestChain chain;
    chain.genesis(a);
    chain.admit(a, b);
    const Hash32 transcript{7, 7, 7};
    constexpr const char* kFull = "device limit reached or target identity already exists";

    // Both a and b are active, which fills the limit of two.
    auto two_active = build_admit_transition(chain.roster, a.id, c.bundle(), transcript, 1, a.signer());
    ASSERT_FALSE(two_active);
    EXPECT_EQ(two_active.error().message(), kFull);
    // The roster is still full here, yet the error names the actor, so the actor is looked up
    // before the limit is checked.
    auto stranger = build_admit_transition(chain.roster, c.id, c.bundle(), transcript, 1, c.signer());
    EXPECT_EQ(stranger.error().message(), "admission actor is not in the verified roster");

    chain.revoke(a, b);
    auto revoked_actor = build_admit_transition(chain.roster, b.id, c.bundle(), transcript, 1, b.signer());
    EXPECT_EQ(revoked_actor.error().message(), "admission actor is not active");
    // The revocation freed a place, but b remains in the roster as a revoked device, and a known
    // identity cannot be admitted again. The message is the same as for a full roster.
    auto readmit = build_admit_transition(chain.roster, a.id, b.bundle(), transcript, 1, a.signer());
    EXPECT_EQ(readmit.error().message(), kFull);
    auto ok = build_admit_transition(chain.roster, a.id, c.bundle(), transcript, 1, a.signer());
    ASSERT_TRUE(ok) << ok.error().full();
    // Genesis, admit and revoke took 1 to 3, so this step is 4 and hangs on the current head.
    EXPECT_EQ(ok->record.sequence, 4u);
    EXPECT_EQ(ok->record.parent_hash, chain.roster.checkpoint.head_hash);

    auto top = chain.roster;
    // One more than the largest 64-bit value wraps to 0. The admit builder reports this as an
    // invalid ADMIT, while the revocation builder has a message of its own.
    top.checkpoint.sequence = std::numeric_limits<std::uint64_t>::max();
    auto wrapped = build_admit_transition(top, a.id, c.bundle(), transcript, 1, a.signer());
    EXPECT_EQ(wrapped.error().message(), "locally signed ADMIT is invalid");
}

TEST(Transitions, RevocationChecksInOrder) {
    const TestDevice a = TestDevice::make(), b = TestDevice::make(), c = TestDevice::make();
    TestChain chain;
    chain.genesis(a);
    chain.admit(a, b);
    auto max_epoch = chain.roster;
    max_epoch.checkpoint.revocation_epoch = std::numeric_limits<std::uint64_t>::max();
    auto max_sequence = chain.roster;
    max_sequence.checkpoint.sequence = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        // A reference, so the chain and the two changed copies have to outlive the table.
        const VerifiedRoster& roster;
        Uuid actor, target;
        std::uint8_t reason;
        const char* error;
    };
    // The first row has a missing reason, an unknown actor and an unknown target all at once, and
    // the reason must win. The other rows have a valid reason and reach one later check each.
    const Case cases[] = {
        {"reason before lookup", chain.roster, c.id, c.id, 0, "revocation reason is required"},
        {"unknown actor", chain.roster, c.id, b.id, 1, "revocation actor is not in the verified roster"},
        {"unknown target", chain.roster, a.id, c.id, 1, "revocation target is not in the verified roster"},
        {"self", chain.roster, a.id, a.id, 1, "sibling revocation cannot target the current device"},
        {"sequence exhausted", max_sequence, a.id, b.id, 1, "trust sequence exhausted"},
        {"epoch exhausted", max_epoch, a.id, b.id, 1, "revocation epoch exhausted"},
    };
    // Named c_ because c is already a device in this test.
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        auto t = build_revocation_transition(c_.roster, c_.actor, c_.target, c_.reason, 1, a.signer());
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), c_.error);
    }
    auto ok = build_revocation_transition(chain.roster, a.id, b.id, 1, 9, a.signer());
    ASSERT_TRUE(ok) << ok.error().full();
    // The first revocation in a chain carries epoch 1.
    EXPECT_EQ(ok->record.revocation_epoch, 1u);
    EXPECT_EQ(ok->record.subject_signing_key, b.signing_key);
    // The actor is a but b signs, so the check against a's key fails.
    auto wrong_key = build_revocation_transition(chain.roster, a.id, b.id, 1, 9, b.signer());
    EXPECT_EQ(wrong_key.error().message(), "local revocation signature does not verify");

    chain.revoke(a, b);
    auto again = build_revocation_transition(chain.roster, a.id, b.id, 1, 9, a.signer());
    EXPECT_EQ(again.error().message(), "revocation requires active devices");
}

TEST(Transitions, GenesisRequestBody) {
    const TestDevice me = TestDevice::make();
    auto g = build_local_genesis(random_id(), me.bundle(), 1, me.signer());
    ASSERT_TRUE(g);
    // The name holds quotes that need escaping and a trailing newline that is to be trimmed. The
    // platform is 40 characters long and is cut to 32.
    auto body = write_trust_genesis_request(*g, "My \"PC\"\n", std::string(40, 'w'));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find('\n'), std::string::npos);
    // ordered_json keeps the keys as they were written, so the comparison below covers their order
    // as well as their names.
    auto json = nlohmann::ordered_json::parse(*body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"idempotency_key", "transition_body", "transition_signature", "name", "platform"}));
    // Derived from the record's nonce, so sending the same genesis again repeats the same key.
    EXPECT_EQ(json["idempotency_key"], records::Uuid(g->record.nonce).to_string());
    const std::string tb = json["transition_body"];
    // Unpadded base64url: 372 characters are 93 groups of four, which is 279 bytes.
    EXPECT_EQ(tb.size(), 372u);
    auto decoded = records::base64url_decode(tb);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, device_trust::encode_transition(g->record));
    // A 64-byte signature is 21 groups of three plus one byte, so 21 * 4 + 2 = 86 characters.
    EXPECT_EQ(json["transition_signature"].get<std::string>().size(), 86u);
    EXPECT_EQ(json["platform"], std::string(32, 'w'));
    EXPECT_EQ(json["name"], "My \"PC\"");
}

}  // namespace
}  // namespace quoralin::multi_device::test

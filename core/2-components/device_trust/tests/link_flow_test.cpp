// The pure steps of linking a device, end to end: both sides assemble the transcript, show the
// same words, exchange framed link messages, prove possession and approve, and the admission the
// issuer signs extends the verified roster.
#include <gtest/gtest.h>

#include "quoralin/device_trust/chain.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/link_frames.hpp"
#include "quoralin/device_trust/origin.hpp"
#include "quoralin/device_trust/sas.hpp"
#include "test_support.hpp"
#include "trust_fixtures.hpp"

namespace quoralin::device_trust {
namespace {

using testing::ChainBuilder;
using testing::filled;
using testing::filled_id;
using testing::TestDevice;

// Both roles run in one process and each step feeds the next: the transcript hash `th` goes into
// the key set-up proof, the possession signature, the approval and the admission record. ASSERT
// guards the results that later lines dereference, because going on after a failure would read a
// value that is not there.
TEST(LinkFlow, TranscriptWordsProofsAndAdmissionFitTogether) {
    const TestDevice issuer = TestDevice::make(0x11), target = TestDevice::make(0x22);
    ChainBuilder cb;
    cb.genesis(issuer);
    auto roster = device_trust::verify_trust_chain(cb.chain, std::nullopt);
    ASSERT_TRUE(roster);
    // `head` refers into `roster`, so the roster must stay alive and unchanged to the end, where
    // it is also the base the suffix is checked against.
    const auto& head = roster->checkpoint;

    const Uuid link = filled_id(0x4c);
    const Key32 capability = filled<32>(0xca);
    auto origin = origin_hash("https://localhost:8443");
    ASSERT_TRUE(origin);
    const Hash32 cap_hash = capability_hash(head.account_id, link, capability);
    const Hash32 handshake = filled<32>(0x99);  // from the Noise handshake on both sides

    const IssuerHello hello{head.account_id, link, issuer.id, bundle_hash(issuer.bundle()), head.sequence,
                            head.head_hash, head.revocation_epoch, *origin, 1'700'000'120'000};
    // The target reads the hello from the handshake payload.
    auto seen = decode_issuer_hello(encode_issuer_hello(hello));
    ASSERT_TRUE(seen);
    const TargetHello reply{link, target.id, bundle_hash(target.bundle()), *origin};
    auto seen_reply = decode_target_hello(encode_target_hello(reply));
    ASSERT_TRUE(seen_reply);

    // The target takes the issuer's values from the decoded hello and the issuer takes the
    // target's from the decoded reply, so a field altered in encoding breaks the comparison. The
    // lists are positional, and neighbours such as the target bundle hash and the handshake hash
    // share a type: swapping them on one side still compiles, and only the equality check notices.
    const LinkTranscript on_target{seen->account_id, seen->link_id, cap_hash, seen->issuer_device_id,
                                   seen->issuer_bundle_hash, target.id, reply.target_bundle_hash, handshake,
                                   seen->trust_sequence, seen->trust_head_hash, seen->revocation_epoch,
                                   seen->origin_hash, seen->expires_at_ms};
    const LinkTranscript on_issuer{head.account_id, link, cap_hash, issuer.id, hello.issuer_bundle_hash,
                                   seen_reply->target_device_id, seen_reply->target_bundle_hash, handshake,
                                   head.sequence, head.head_hash, head.revocation_epoch, *origin,
                                   hello.expires_at_ms};
    ASSERT_EQ(on_target, on_issuer);
    auto words_t = derive_link_sas(on_target);
    auto words_i = derive_link_sas(on_issuer);
    ASSERT_TRUE(words_t && words_i);
    EXPECT_EQ(format_link_sas(*words_t), format_link_sas(*words_i));

    const Hash32 th = link_transcript_hash(on_issuer);

    // Key set-up messages travel as frames 3 and 4.
    const Key32 nonce = filled<32>(0x6e);
    const Hash32 issuer_proof = key_setup_proof(th, nonce, head.head_hash, kIssuerRole, kTargetRole);
    // The first 3 is the frame type, which has to equal the kind byte inside the message. The
    // second is the sequence number, which the opener must be told to expect.
    auto frame3 = encode_transport_frame(3, 3, encode_link_message(IssuerKeySetupMessage{nonce, issuer_proof}, link, th));
    ASSERT_TRUE(frame3);
    auto opened = open_link_frame(3, 3, link, th, *frame3);
    ASSERT_TRUE(opened);
    // Opening checks the envelope and hands back the message bytes; the body is parsed only in
    // this second step.
    auto msg = decode_link_message(*opened);
    ASSERT_TRUE(msg);
    const auto& setup = std::get<IssuerKeySetupMessage>(msg->body);
    // The proof is recomputed from the nonce as received but with the target's own view of the
    // trust head, so a match shows that both sides hold the same head.
    EXPECT_EQ(setup.proof, key_setup_proof(th, setup.nonce, on_target.trust_head_hash, kIssuerRole, kTargetRole));

    // Proof of possession and approval.
    const Signature64 pop = testing::sign_bytes(target, target_pop_hash(th, reply.target_bundle_hash));
    ASSERT_TRUE(verify_target_pop(th, reply.target_bundle_hash, pop, target.bundle()));
    // The approval hash takes the possession signature as an input, so the issuer can sign only
    // after the target has.
    const Signature64 approval = testing::sign_bytes(issuer, issuer_approval_hash(th, pop, head.head_hash));
    EXPECT_TRUE(verify_signature(issuer.signing_key, issuer_approval_hash(th, pop, head.head_hash), approval));

    // The admission carries the transcript hash and extends the roster as a suffix.
    auto admit = cb.next_record(TransitionKind::Admit, issuer, target);
    // This has to be set before signing: a change made to `admit` afterwards would not reach
    // `signed_admit`.
    admit.transcript_hash = th;
    const SignedTransition signed_admit = testing::sign(admit, issuer);
    auto extended = device_trust::verify_trust_suffix(*roster, std::span(&signed_admit, 1));
    ASSERT_TRUE(extended) << extended.error().full();
    EXPECT_EQ(extended->checkpoint.sequence, on_issuer.trust_sequence + 1);
    EXPECT_EQ(extended->devices.at(target.id).state, device_trust::AccountDeviceState::active);

    // What the target signs when it consumes the link.
    const Key32 credential = filled<32>(0xcc);
    const Hash32 ack = primitives::sha256(credential);
    // The target signs over the link, a hash of the credential instead of the credential itself,
    // and the hash of the signed admission, which ties all three together.
    const Hash32 consume = target_consume_hash(link, ack, transition_hash(signed_admit));
    EXPECT_TRUE(verify_signature(target.signing_key, consume, testing::sign_bytes(target, consume)));
}

}  // namespace
}  // namespace quoralin::device_trust

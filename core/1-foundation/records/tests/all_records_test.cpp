// Every record: written, then read back in object form, in array form (the written values in
// field order) and with an unknown key of every kind, all to the same record.
#include <quoralin/records/calls.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/e2ee.hpp>
#include <quoralin/records/outbox.hpp>
#include <quoralin/records/session.hpp>
#include <quoralin/records/sync.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/update.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// Sends one sample through the text reader and the parsed-value reader and expects an equal record
// each time. The array step assumes that a field the writer leaves out comes last in the sample's
// type, since values after a gap would move into the wrong places.
template <typename T>
void check_forms(const T& sample, const char* name) {
    // Adds the sample's source text to a failure, which would otherwise point at the same helper
    // line for whichever record broke.
    SCOPED_TRACE(name);
    const std::string object_text = write_ok(sample);
    auto object = rec::parse<T>(object_text);
    // ASSERT returns from this helper only, so the remaining records are still checked; it also
    // stops the dereference below from reading a failed result.
    ASSERT_TRUE(object) << object_text << "\n -> " << object.error().message();
    EXPECT_EQ(*object, sample);

    // ordered_json keeps the written field order.
    auto ordered = nlohmann::ordered_json::parse(object_text);
    // The keys are dropped and just the values kept, so the reader has to place them by position.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto& [key, value] : ordered.items()) array.push_back(value);
    auto from_array = rec::parse<T>(array.dump());
    ASSERT_TRUE(from_array) << array.dump() << "\n -> " << from_array.error().message();
    EXPECT_EQ(*from_array, sample);

    // The added value nests arrays and objects, so the reader must step over a whole subtree
    // rather than a single token.
    ordered["zz_unknown"] = nlohmann::ordered_json::parse(R"({"a":[1,-2.5,"x",null,true,{"b":{}}]})");
    auto with_unknown = rec::parse<T>(ordered.dump());
    ASSERT_TRUE(with_unknown) << ordered.dump();
    EXPECT_EQ(*with_unknown, sample);

    // Goes through the generic value tree, whose reader is separate from the text one and can fail
    // on its own.
    auto value = rec::parse_value(object_text);
    ASSERT_TRUE(value);
    auto converted = rec::from_value<T>(*value);
    ASSERT_TRUE(converted) << converted.error().message();
    EXPECT_EQ(*converted, sample);

    auto not_a_record = rec::parse<T>("true");
    ASSERT_FALSE(not_a_record);
    // rfind with position 0 is a starts-with test. The rest of the message depends on the record,
    // so only the common beginning is compared.
    EXPECT_EQ(not_a_record.error().message().rfind("invalid type: boolean `true`, expected ", 0), 0u) << not_a_record.error().message();
}

// Variadic because the preprocessor splits a braced initializer at its commas; __VA_ARGS__ puts
// the pieces back together, and the stringized copy serves as the name.
#define CHECK_FORMS(...) check_forms(__VA_ARGS__, #__VA_ARGS__)

TEST(AllRecords, ObjectArrayAndUnknownKeyForms) {
    // Three different ids, so a reader that mixes up two id fields gives an unequal record
    // wherever the sample uses different ones.
    const auto a = uuid(kA), b = uuid(kB), c = uuid(kC);
    // 2025-01-31 12:00:00 UTC plus 5 ms, so a lost fraction shows up as a difference.
    const rec::UtcDateTime t{1738324800, 5000000};
    const rec::TrustSummary trust{3, "hh", 1};
    const rec::RevocationBoundary boundary{4, "hb", 2, "2025-01-01T00:00:00Z"};

    CHECK_FORMS(rec::StoredSession{1, "a", "r", "x", std::nullopt});
    CHECK_FORMS(rec::RefreshedSession{"a", "r", "x", "y"});
    CHECK_FORMS(rec::LinkedDeviceCredentials{a, "a", "r", "x", "y", boundary});
    CHECK_FORMS(rec::SyncV2Response{{{1, 2, a, b, c, "message.olm.v1", t, "AbC"}}, "cur", true});
    CHECK_FORMS(rec::SyncErrorResponse{"cursor_stale", "m", true});
    CHECK_FORMS(rec::RecoverCursorResponse{"c", 9});
    // One conversation has a title and two members, the other no title and an empty list, so both
    // states of those fields are covered in one array.
    CHECK_FORMS(rec::V2ConversationsResponse{{{a, "group", "T", {b, c}, t}, {b, "direct", std::nullopt, {}, t}}});
    CHECK_FORMS(rec::CreateConversationResponse{{a, rec::ConversationKind::group, {b}, t}});
    CHECK_FORMS(rec::CreateConversationRequest{rec::ConversationKind::group, {b, c}, "T"});
    CHECK_FORMS(rec::ActivateRequest{"inv", "name", {1, 2, 255}});
    CHECK_FORMS(rec::ActivateResponse{a, b, "tok"});
    CHECK_FORMS(rec::V2OutboxPayload{{{a, 1, "h", 2}}, {{b, "ct"}}});
    CHECK_FORMS(rec::SendV2EventResponse{5, 6, true, {{a, 1, "h", 2}}});
    CHECK_FORMS(rec::DeliveryRoster{a, {{b, {1, "h", 0}, {{c, "bundle"}}}}});
    // The bytes 0 and 255 are the two ends of what a byte can hold.
    CHECK_FORMS(rec::GroupOlmEnvelope{1, a, b, {{c, {0, 1, 255}}}});
    CHECK_FORMS(rec::UploadBlobRequest{a, "AAEC"});
    CHECK_FORMS(rec::UploadBlobResponse{a, 17});
    CHECK_FORMS(rec::PublishKeyBundleRequest{{123, 125}});
    // Thumbnail and chunks are both filled because the writer leaves them out when empty. The nil
    // id and the empty strings before them are still written and must come back unchanged.
    CHECK_FORMS(rec::AttachmentContent{1, rec::Uuid{}, a, b, "f", "image/png", 10, 26, "", "", "", rec::AttachmentThumbnail{"image/png", "iV"},
                                       {{0, 1, c, 10, 26, "ab", "k", "n"}}});
    CHECK_FORMS(rec::AttachmentThumbnail{"image/jpeg", "/9j/"});
    CHECK_FORMS(rec::AttachmentChunkContent{1, 2, c, 10, 26, "ab", "k", "n"});
    CHECK_FORMS(rec::VoiceNoteContent{1, a, b, c, "audio/wav;codec=pcm_s16le", 1500, {2, 31}, 44, 60, "ab", "k", "n"});
    CHECK_FORMS(rec::PendingAttachmentPreview{"image/jpeg", "/9j/"});
    // A negative time shows that the field is signed.
    CHECK_FORMS(rec::CallOfferContent{1, a, b, "key", -5, 60000});
    CHECK_FORMS(rec::CallControlContent{1, a, b, rec::CallControlAction::hangup});
    CHECK_FORMS(rec::RtcSignalPayload{"AAEC"});
    CHECK_FORMS(rec::IceConfigResponse{{{{"stun:a", "turn:b"}, "u", std::nullopt}}, 600});
    CHECK_FORMS(rec::DevicesResponse{a, b, trust, {{c, "n", "p", rec::AccountDeviceState::security_blocked, 1, 2, true}}});
    // Takes the cases the device in the previous sample does not: a negative number, an absent
    // optional and false.
    CHECK_FORMS(rec::AccountDevice{c, "n", "p", rec::AccountDeviceState::incomplete, -1, std::nullopt, false});
    CHECK_FORMS(rec::TrustResponse{a, 2, "h", 0, {{"s", "g"}}});
    CHECK_FORMS(rec::TrustGenesisResponse{a, trust});
    CHECK_FORMS(boundary);
    CHECK_FORMS(rec::CreateDeviceLinkResponse{a, rec::DeviceLinkStatus::claimed, "2025-01-01T00:00:00Z", trust});
    CHECK_FORMS(rec::DeviceLinkSummary{a, rec::DeviceLinkStatus::approved, 1700000000000, "n", "p", "sas", b, "bundle", "th", std::nullopt});
    CHECK_FORMS(rec::NoiseRelayResponse{1, "cap", "org", "exp", {{"issuer", 1, "f"}}});
    CHECK_FORMS(rec::NoiseRelayFrame{"target", 65535, "f"});
    CHECK_FORMS(rec::PresenceChallengeResponse{a, "m", "i", "e"});
    CHECK_FORMS(rec::BootstrapCredential{"c", "e"});
    CHECK_FORMS(rec::PendingAdmit{"b", "s"});
    CHECK_FORMS(rec::WindowsUpdateManifest{"1.0.0", "https://h/x.exe", "ab"});
    // Named because it is checked by itself and also used twice inside the snapshot below.
    const rec::DeviceKeyBundle bundle{1, a, "cu", "ed", "fb", "sig"};
    CHECK_FORMS(rec::UnsignedDeviceKeyBundle{1, a, "cu", "ed", "fb"});
    CHECK_FORMS(bundle);
    CHECK_FORMS(rec::OlmEnvelope{1, a, "sk", b, "rk", {0, "AwAB"}});
    CHECK_FORMS(rec::BoundContent{1, a, b, c, a, "text", {0, 7, 255}});
    // Two entries share the id b but differ in text, so a reader that keyed them by id would lose
    // one and fail the comparison.
    CHECK_FORMS(rec::EncryptedSnapshot{1, a, bundle, "acct", {{b, "p1"}, {b, "p2"}}, {bundle}});
}
#undef CHECK_FORMS

// Kept apart from the list above because the ordinary writer leaves out the sender, and the reader
// demands it. The relayed writer includes it, so its output can be read back.
TEST(AllRecords, SignalEnvelopeRelayedFormRoundTrips) {
    rec::RtcSignalEnvelope e{"webrtc", 1, uuid(kA), uuid(kB), uuid(kC), uuid(kA), {"AAEC"}};
    auto text = rec::write_relayed_signal(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(read_ok<rec::RtcSignalEnvelope>(*text), e);
    auto ordered = nlohmann::ordered_json::parse(*text);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // Rebuilds the array from the relayed text, so the sender takes its own place among the
    // values.
    for (auto& [key, value] : ordered.items()) array.push_back(value);
    EXPECT_EQ(read_ok<rec::RtcSignalEnvelope>(array.dump()), e);
}

}  // namespace

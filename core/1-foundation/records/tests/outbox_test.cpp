/*
 * Checks how the outbox, send response, roster, group envelope and blob records move between JSON
 * text and structs. Reads are tried with objects in changed key order and with arrays whose
 * elements stand for the fields in declared order, and the two forms may be mixed at different
 * levels. Faulty texts are mostly matched with their exact error. Writes are compared byte for
 * byte, since field order and the encoding of binary data differ from record to record.
 */
#include <quoralin/records/outbox.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// The sequence is the largest u64, which would be lost if it were read through a signed integer or
// a double.
const char* kRoster = R"({"account_id":"$A","sequence":18446744073709551615,"head_hash":"","revocation_epoch":2})";
const char* kEnvelope = R"({"recipient_device_id":"$B","ciphertext":"{\"type\":0}"})";

TEST(OutboxPayloadRecord, ReadsInAnyKeyOrderAndBothForms) {
    // Envelopes come before rosters here, and the unknown `event_kind` is skipped together with
    // its nested object.
    auto p = read_ok<rec::V2OutboxPayload>(j(std::string(R"({"envelopes":[)") + kEnvelope + R"(],"event_kind":{"x":1},"rosters":[)" +
                                             kRoster + "]}"));
    ASSERT_EQ(p.rosters.size(), 1u);
    EXPECT_EQ(p.rosters[0].sequence, 18446744073709551615ull);
    EXPECT_EQ(p.rosters[0].head_hash, "");
    ASSERT_EQ(p.envelopes.size(), 1u);
    EXPECT_EQ(p.envelopes[0].ciphertext, "{\"type\":0}");

    EXPECT_EQ(read_ok<rec::V2OutboxPayload>(R"({"rosters":[],"envelopes":[]})"), rec::V2OutboxPayload{});
    EXPECT_EQ(read_ok<rec::V2OutboxPayload>("[[],[]]"), rec::V2OutboxPayload{});
    // Position decides in the array form: the first slot is the rosters, so an envelope placed
    // there fails as a roster lacking its account id.
    EXPECT_EQ(read_error<rec::V2OutboxPayload>(j(std::string("[[") + kEnvelope + "],[]]")), "missing field `account_id`");
    EXPECT_EQ(read_error<rec::V2OutboxPayload>("{}"), "missing field `rosters`");
    EXPECT_EQ(read_error<rec::V2OutboxPayload>(R"({"rosters":null,"envelopes":[]})"), "invalid type: null, expected a sequence");
    for (const char* seq : {"-1", "1.0"}) {
        EXPECT_FALSE(rec::parse<rec::V2OutboxPayload>(
            j(std::string(R"({"rosters":[{"account_id":"$A","sequence":)") + seq + R"(,"head_hash":"","revocation_epoch":0}],"envelopes":[]})")))
            << seq;
    }
}

TEST(OutboxPayloadRecord, WritesGoldenBytesAndRoundTrips) {
    // The first id is given in upper case without hyphens and must be written in the spelling of
    // `$A`.
    rec::V2OutboxPayload p{{{uuid("5B1F0C3A9D7E4F2A8C6B1D0E3F4A5B6C"), 7, "hh", 0}}, {{uuid(kB), "c\"t"}, {uuid(kC), ""}}};
    EXPECT_EQ(write_ok(p), j(R"({"rosters":[{"account_id":"$A","sequence":7,"head_hash":"hh","revocation_epoch":0}],"envelopes":[{"recipient_device_id":"$B","ciphertext":"c\"t"},{"recipient_device_id":"$C","ciphertext":""}]})"));
    expect_round_trip(p);
    EXPECT_EQ(write_ok(rec::V2OutboxPayload{}), R"({"rosters":[],"envelopes":[]})");
}

TEST(OutboxPayloadRecord, SendBodyIsSortedGenericObject) {
    rec::V2OutboxPayload p{{{uuid(kA), 7, "hh", 1}}, {{uuid(kB), "ct"}}};
    // The client event id comes first and the conversation id second. Both have the same type, so
    // swapped arguments would compile; the distinct values of `$C` and `$A` would show it.
    auto body = rec::write_value(rec::send_v2_event_body(uuid(kC), uuid(kA), p));
    ASSERT_TRUE(body);
    // The event kind is added by the body builder, as the payload is given none, and the keys are
    // sorted inside the nested objects as well.
    EXPECT_EQ(*body, j(R"({"client_event_id":"$C","conversation_id":"$A","envelopes":[{"ciphertext":"ct","recipient_device_id":"$B"}],"event_kind":"message.olm.v1","rosters":[{"account_id":"$A","head_hash":"hh","revocation_epoch":1,"sequence":7}]})"));
}

TEST(SendResponseRecord, RostersRequiredButMayBeEmpty) {
    auto r = read_ok<rec::SendV2EventResponse>(R"({"server_sequence":5,"event_order":6,"duplicate":true,"rosters":[]})");
    EXPECT_TRUE(r.duplicate);
    EXPECT_EQ(read_error<rec::SendV2EventResponse>(R"({"server_sequence":5,"event_order":6,"duplicate":true})"), "missing field `rosters`");
    EXPECT_EQ(read_ok<rec::SendV2EventResponse>(j(std::string("[5,6,false,[") + kRoster + "]]")).rosters.size(), 1u);
    EXPECT_EQ(read_error<rec::SendV2EventResponse>("[5,6,false]"), "invalid length 3, expected struct SendV2EventResponse with 4 elements");
}

TEST(DeliveryRosterRecord, NestedAccountsAndDevices) {
    // The key bundle is opaque text at this level: 152 characters and `any text` both read and
    // come back unchanged.
    const std::string bundle(152, 'A');
    auto r = read_ok<rec::DeliveryRoster>(j(R"({"conversation_id":"$A","accounts":[{"account_id":"$B","boundary":{"sequence":1,"head_hash":"h","revocation_epoch":0},"devices":[{"device_id":"$C","key_bundle":")" +
                                            bundle + R"("},["$A","any text"]]}]})"));
    ASSERT_EQ(r.accounts.size(), 1u);
    EXPECT_EQ(r.accounts[0].boundary.head_hash, "h");
    ASSERT_EQ(r.accounts[0].devices.size(), 2u);
    EXPECT_EQ(r.accounts[0].devices[0].key_bundle, bundle);
    EXPECT_EQ(r.accounts[0].devices[1].key_bundle, "any text");
    EXPECT_TRUE(read_ok<rec::DeliveryRoster>(j(R"({"conversation_id":"$A","accounts":[]})")).accounts.empty());
    EXPECT_EQ(read_error<rec::DeliveryRoster>(j(R"({"conversation_id":"$A","accounts":[{"account_id":"$B","boundary":{"sequence":1,"head_hash":"h","revocation_epoch":0},"devices":[{"device_id":"$C","key_bundle":[1,2]}]}]})")),
              "invalid type: sequence, expected a string");
    EXPECT_EQ(read_error<rec::DeliveryRoster>(j(R"({"conversation_id":"$A","accounts":[{"account_id":"$B","boundary":{"sequence":-1,"head_hash":"h","revocation_epoch":0},"devices":[]}]})")),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_error<rec::DeliveryRoster>(j(R"({"conversation_id":"$A","accounts":[{"account_id":"$B","boundary":[1,"h"],"devices":[]}]})")),
              "invalid length 2, expected struct DeliveryBoundary with 3 elements");
}

TEST(GroupEnvelopeRecord, CiphertextIsAByteArray) {
    // `ct` and `version` are raw JSON, which lets the cases below put a wrong type or range in
    // either place.
    auto env = [](const std::string& ct, const std::string& version = "1") {
        return j(R"({"version":)" + version + R"(,"conversation_id":"$A","client_event_id":"$B","entries":[{"recipient_device_id":"$C","ciphertext":)" + ct +
                 "}]}");
    };
    EXPECT_TRUE(read_ok<rec::GroupOlmEnvelope>(env("[]")).entries[0].ciphertext.empty());
    EXPECT_EQ(read_ok<rec::GroupOlmEnvelope>(env("[0,255]")).entries[0].ciphertext, (rec::Bytes{0, 255}));
    // The reader only checks that the version fits a u8; it does not insist on 1.
    EXPECT_EQ(read_ok<rec::GroupOlmEnvelope>(env("[]", "2")).version, 2);
    struct Case {
        std::string ct, version, error;
    };
    const Case cases[] = {
        {"[256]", "1", "invalid value: integer `256`, expected u8"},
        {"[-1]", "1", "invalid value: integer `-1`, expected u8"},
        {"[1.5]", "1", "invalid type: floating point `1.5`, expected u8"},
        {"[\"1\"]", "1", "invalid type: string \"1\", expected u8"},
        {"\"AAE=\"", "1", "invalid type: string \"AAE=\", expected a sequence"},
        {"[]", "256", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<rec::GroupOlmEnvelope>(env(c.ct, c.version)), c.error) << c.ct;

    // Both entries name the same recipient; they stay separate and in order.
    auto two = read_ok<rec::GroupOlmEnvelope>(j(R"([1,"$A","$B",[["$C",[1]],["$C",[2]]]])"));
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.entries[1].ciphertext, rec::Bytes{2});
    EXPECT_EQ(read_error<rec::GroupOlmEnvelope>(j(R"([1,"$A","$B"])")), "invalid length 3, expected struct GroupOlmEnvelope with 4 elements");
    // An element beyond the declared fields is reported as trailing text rather than as a wrong
    // length.
    EXPECT_EQ(read_error<rec::GroupOlmEnvelope>(j(R"([1,"$A","$B",[],5])")), "trailing characters");
    // A string that contains JSON is not unwrapped.
    EXPECT_EQ(read_error<rec::GroupOlmEnvelope>(R"("{}")"), "invalid type: string \"{}\", expected struct GroupOlmEnvelope");
}

TEST(BlobRecords, UploadRequestAndResponse) {
    auto response = read_ok<rec::UploadBlobResponse>(j(R"({"blob_id":"$A","ciphertext_size":17,"status":"stored"})"));
    EXPECT_EQ(response.ciphertext_size, 17u);
    EXPECT_EQ(read_error<rec::UploadBlobResponse>(j(R"({"blob_id":"$A"})")), "missing field `ciphertext_size`");
    EXPECT_EQ(read_error<rec::UploadBlobResponse>(R"({"blob_id":5,"ciphertext_size":1})"),
              "invalid type: integer `5`, expected a formatted UUID string");

    // 0xfb is binary 11111011, split into 62 (`+`) and, filled up with zeros, 110000, which is 48
    // (`w`); padding makes it `+w==`.
    const std::uint8_t one[] = {0xfb};
    EXPECT_EQ(write_ok(rec::UploadBlobRequest::of(uuid(kA), one)), j(R"({"conversation_id":"$A","ciphertext":"+w=="})"));
    const std::string bundle = R"({"k":"v"})";
    // Unlike the upload's base64 ciphertext, a published key bundle is written as decimal byte
    // values: 123 is `{` and 34 the quote.
    EXPECT_EQ(write_ok(rec::PublishKeyBundleRequest{rec::Bytes(bundle.begin(), bundle.end())}),
              R"({"key_bundle":[123,34,107,34,58,34,118,34,125]})");
    expect_round_trip(rec::PublishKeyBundleRequest{});
}

}  // namespace

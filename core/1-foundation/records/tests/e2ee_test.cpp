// The end-to-end records: exact written text (signatures cover it) and the reader's refusals.
#include <quoralin/records/e2ee.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

TEST(E2eeRecords, WrittenTextIsCompactInDeclaredOrder) {
    // The unsigned bundle stops at the fallback key, with no signature field. The slash in `c+/`
    // must stay unescaped, since another spelling of the same string would change the signed
    // bytes.
    EXPECT_EQ(write_ok(rec::UnsignedDeviceKeyBundle{1, uuid(kA), "c+/", "e", "f"}),
              j(R"({"version":1,"device_id":"$A","curve25519":"c+/","ed25519":"e","fallback_key":"f"})"));
    EXPECT_EQ(write_ok(rec::OlmEnvelope{1, uuid(kA), "s", uuid(kB), "r", {1, "AwE"}}),
              j(R"({"version":1,"sender_device_id":"$A","sender_curve25519":"s","recipient_device_id":"$B",)"
                R"("recipient_curve25519":"r","olm_message":{"type":1,"body":"AwE"}})"));
    // The body comes out as an array of byte values, not as base64 text.
    EXPECT_EQ(write_ok(rec::BoundContent{1, uuid(kA), uuid(kB), uuid(kC), uuid(kA), "text", {0, 255}}),
              j(R"({"version":1,"conversation_id":"$A","sender_device_id":"$B","recipient_device_id":"$C",)"
                R"("client_event_id":"$A","content_kind":"text","body":[0,255]})"));
}

TEST(E2eeRecords, ReaderRefusals) {
    // Ends right after `"body":`, so each object case supplies the value and the closing brace.
    const std::string bound = R"({"version":1,"conversation_id":"$A","sender_device_id":"$B","recipient_device_id":"$C","client_event_id":"$A","content_kind":"k","body":)";
    struct Case {
        std::string text, error;
    } cases[] = {
        {j(bound + "[256]}"), "invalid value: integer `256`, expected u8"},
        {j(bound + R"("AAE"})"), "invalid type: string \"AAE\", expected a sequence"},
        {j(bound + "[1]} x"), "trailing characters"},
        {j(R"([1,"$A","$B","$C","$A","k"])"), "invalid length 6, expected struct BoundContent with 7 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<rec::BoundContent>(c.text), c.error) << c.text;
    // The bad version is reported although the other fields are missing, because absence is only
    // judged once the object ends.
    EXPECT_EQ(read_error<rec::EncryptedSnapshot>(R"({"version":256})"), "invalid value: integer `256`, expected u8");
    // Later fields are absent too; the first one in declared order is named.
    EXPECT_EQ(read_error<rec::OlmEnvelope>(j(R"({"version":1,"sender_device_id":"$A"})")), "missing field `sender_curve25519`");
    EXPECT_EQ(read_error<rec::DeviceKeyBundle>("[]"), "invalid length 0, expected struct DeviceKeyBundle with 6 elements");
}

TEST(E2eeRecords, SnapshotKeepsSessionOrder) {
    // The version comes last here, and nested records mix the object and array forms. `$B` has two
    // sessions, which must be neither merged nor reordered.
    auto s = read_ok<rec::EncryptedSnapshot>(
        j(R"({"peer_pins":[],"sessions":[{"peer_device_id":"$B","pickle":"2"},["$C","x"],{"pickle":"3","peer_device_id":"$B"}],)"
          R"("account_pickle":"a","public_bundle":[1,"$A","c","e","f","s"],"device_id":"$A","version":1})"));
    ASSERT_EQ(s.sessions.size(), 3u);
    EXPECT_EQ(s.sessions[0].pickle, "2");
    EXPECT_EQ(s.sessions[1].peer_device_id, uuid(kC));
    EXPECT_EQ(s.sessions[2].pickle, "3");
    // The bundle was given as an array, so its sixth element became the signature.
    EXPECT_EQ(s.public_bundle.signature, "s");
}

}  // namespace

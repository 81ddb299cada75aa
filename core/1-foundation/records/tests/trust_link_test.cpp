/*
 * Checks how the JSON records for account devices, trust and device links are read and written.
 * Literal text goes through the support helpers or straight to parse, and the outcome is compared
 * with field values or with the exact error message, so a change of wording breaks these tests
 * too. Many records are given both as an object and as an array in field order, since the reader
 * takes either. The tests share only the trust literal and the device() builder and can run in any
 * order.
 */
#include <quoralin/records/device_link.hpp>
#include <quoralin/records/trust.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// Holds no "$" key, so it can be appended after j() has run. The sequence 3 is what later tests
// look for.
const char* kTrust = R"({"sequence":3,"head_hash":"h","revocation_epoch":1})";

// Leaves out the time field, which a caller must supply for a complete record. `rest` is either
// empty or starts with a comma, and it is not passed through j(), so "$A" in it would stay as it
// is.
std::string device(const std::string& rest) {
    return j(R"({"device_id":"$A","name":"","platform":"linux","state":"active")") + rest + "}";
}

TEST(DevicesRecord, ObjectAndArrayForms) {
    const std::string dev = device(R"(,"added_at_ms":1000,"current":true)");
    auto obj = read_ok<rec::DevicesResponse>(j(R"({"account_id":"$A","current_device_id":"$B","trust":)") + kTrust + R"(,"devices":[)" + dev + "]}");
    auto arr = read_ok<rec::DevicesResponse>(j(R"(["$A","$B",)") + kTrust + ",[" + dev + "]]");
    // Both forms must give equal records, so the array order is account, current device, trust,
    // devices.
    EXPECT_EQ(obj, arr);
    ASSERT_EQ(obj.devices.size(), 1u);
    EXPECT_TRUE(obj.devices[0].current);
    // devices before trust: the empty list is read as the trust summary.
    EXPECT_EQ(read_error<rec::DevicesResponse>(j(R"(["$A","$B",[],)") + kTrust + "]"),
              "invalid length 0, expected struct TrustSummary with 3 elements");
    EXPECT_EQ(read_error<rec::DevicesResponse>(j(R"({"account_id":"$A","current_device_id":"$B","trust":)") + kTrust + "}"),
              "missing field `devices`");
    // `trust` is missing as well; the error names `account_id`.
    EXPECT_EQ(read_error<rec::DevicesResponse>(j(R"({"current_device_id":"$B","devices":[]})")), "missing field `account_id`");
}

TEST(AccountDeviceRecord, AliasesAndDefaults) {
    // `created_at` is another key for `added_at_ms`, and a plain integer is already milliseconds:
    // 1000 stays 1000.
    auto d = read_ok<rec::AccountDevice>(device(R"(,"created_at":1000)"));
    EXPECT_EQ(d.added_at_ms, 1000);
    EXPECT_FALSE(d.last_seen_at_ms);
    EXPECT_FALSE(d.current);
    // A field given under both of its keys is a duplicate, even with equal values, and the error
    // uses the main name.
    EXPECT_EQ(read_error<rec::AccountDevice>(device(R"(,"added_at_ms":1,"created_at":1)")), "duplicate field `added_at_ms`");
    // An explicit null counts as giving the field, so the second key is still a duplicate.
    EXPECT_EQ(read_error<rec::AccountDevice>(device(R"(,"added_at_ms":1,"last_seen_at_ms":null,"last_seen_at":2)")),
              "duplicate field `last_seen_at_ms`");
    EXPECT_FALSE(read_ok<rec::AccountDevice>(device(R"(,"added_at_ms":1,"last_seen_at_ms":null)")).last_seen_at_ms);
    EXPECT_EQ(read_ok<rec::AccountDevice>(device(R"(,"added_at_ms":1,"last_seen_at": 5)")).last_seen_at_ms, 5);
    EXPECT_EQ(read_error<rec::AccountDevice>(device("")), "missing field `added_at_ms`");

    // The last two elements may be left out of the array form and take their defaults, so five is
    // the shortest valid length. With four the message still speaks of all 7 elements.
    auto five = read_ok<rec::AccountDevice>(j(R"(["$A","n","p","revoked",7])"));
    EXPECT_EQ(five.state, rec::AccountDeviceState::revoked);
    EXPECT_FALSE(five.last_seen_at_ms);
    EXPECT_EQ(read_ok<rec::AccountDevice>(j(R"(["$A","n","p","revoked",7,null,true])")).current, true);
    EXPECT_EQ(read_error<rec::AccountDevice>(j(R"(["$A","n","p","revoked"])")), "invalid length 4, expected struct AccountDevice with 7 elements");
    // An eighth element is not skipped, unlike an unknown key in an object.
    EXPECT_EQ(read_error<rec::AccountDevice>(j(R"(["$A","n","p","revoked",7,null,true,1])")), "trailing characters");
}

TEST(AccountDeviceRecord, TimestampValues) {
    struct Case {
        const char* value;
        std::int64_t ms;
    };
    // An offset is subtracted, so 03:00:01+03:00 is one second after the epoch. Digits beyond
    // milliseconds are cut, not rounded: 1.9999 s gives 1999. Times before 1970 are negative, a
    // space may replace the "T", a small "z" is accepted, and second 60 counts on, so 60.5 s gives
    // 60500.
    const Case ok[] = {
        {R"("1970-01-01T00:00:01Z")", 1000},      {R"("1970-01-01T03:00:01+03:00")", 1000},
        {R"("1970-01-01T00:00:01.9999Z")", 1999}, {R"("1969-12-31T23:59:59Z")", -1000},
        {R"("1970-01-01 00:00:01z")", 1000},      {R"("1970-01-01T00:00:60.5Z")", 60500},
        {"-1", -1},                               {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : ok)
        EXPECT_EQ(read_ok<rec::AccountDevice>(device(std::string(",\"added_at_ms\":") + c.value)).added_at_ms, c.ms) << c.value;
    // The first value is one above INT64_MAX. 1e3 is refused although it equals 1000, because only
    // integer notation counts as milliseconds.
    for (const char* v : {"9223372036854775808", "1.5", "1e3", "true", "null", "[1]", "{\"a\":1}"}) {
        EXPECT_EQ(read_error<rec::AccountDevice>(device(std::string(",\"added_at_ms\":") + v)),
                  "data did not match any variant of untagged enum TimestampValue")
            << v;
    }
    // A string that is no full timestamp gives the time parser's own message instead of the
    // variant one. Which of the three appears depends on where the text goes wrong, so any of them
    // passes.
    for (const char* v : {R"("1000")", R"("1970-01-01T00:00:01")", R"("1970-01-01T00:00:01+0300")", R"("1970-01-01T00:00:01Z ")"}) {
        std::string e = read_error<rec::AccountDevice>(device(std::string(",\"added_at_ms\":") + v));
        EXPECT_TRUE(e == "premature end of input" || e == "input contains invalid characters" || e == "trailing input") << v << ": " << e;
    }
    // Broken JSON inside the value is reported as a syntax error, not as a variant mismatch.
    EXPECT_EQ(read_error<rec::AccountDevice>(device(R"(,"added_at_ms":[1,)")), "expected value");
}

TEST(AccountDeviceRecord, StateReadsFiveStringsWritesFour) {
    // Two input strings lead to `incomplete`, which is written back as "incomplete", so
    // `pending_key_setup` does not survive a read and a write.
    EXPECT_EQ(read_ok<rec::AccountDevice>(j(R"(["$A","n","p","pending_key_setup",1])")).state, rec::AccountDeviceState::incomplete);
    // A variant may also be written as an object with the variant name as its one key and null as
    // the value.
    EXPECT_EQ(read_ok<rec::AccountDevice>(j(R"(["$A","n","p",{"revoked":null},1])")).state, rec::AccountDeviceState::revoked);
    EXPECT_EQ(read_error<rec::AccountDevice>(j(R"(["$A","n","p","Active",1])")),
              "unknown variant `Active`, expected one of `active`, `incomplete`, `pending_key_setup`, `security_blocked`, `revoked`");
    for (const char* bad : {R"("")", "1", "null"})
        EXPECT_FALSE(rec::parse<rec::AccountDevice>(j(R"(["$A","n","p",)") + bad + ",1]")) << bad;

    rec::AccountDevice d{uuid(kA), "Рабочий", "windows", rec::AccountDeviceState::incomplete, 5, std::nullopt, true};
    EXPECT_EQ(write_ok(d), j(R"({"device_id":"$A","name":"Рабочий","platform":"windows","state":"incomplete","added_at_ms":5,"last_seen_at_ms":null,"current":true})"));
    expect_round_trip(d);
    EXPECT_EQ(rec::to_string(rec::AccountDeviceState::security_blocked), "security_blocked");
}

TEST(TrustRecords, SummaryChainGenesisAndBoundary) {
    // The largest 64-bit unsigned value must come through exactly; reading it through a double or
    // a signed integer would change it.
    EXPECT_EQ(read_ok<rec::TrustSummary>(R"({"sequence":18446744073709551615,"head_hash":"h","revocation_epoch":0})").sequence,
              18446744073709551615ull);
    EXPECT_FALSE(rec::parse<rec::TrustSummary>(R"({"sequence":-1,"head_hash":"h","revocation_epoch":0})"));
    EXPECT_FALSE(rec::parse<rec::TrustSummary>(R"({"sequence":"1","head_hash":"h","revocation_epoch":0})"));

    // The unknown key "x" is ignored, and the two forms may be mixed within one list.
    auto chain = read_ok<rec::TrustResponse>(j(R"({"account_id":"$A","sequence":2,"head_hash":"h","revocation_epoch":0,"transitions":[{"signed_bytes":"s","signature":"g","x":1},["s2","g2"]]})"));
    ASSERT_EQ(chain.transitions.size(), 2u);
    EXPECT_EQ(chain.transitions[1].signature, "g2");
    EXPECT_EQ(read_error<rec::TrustResponse>(j(R"({"account_id":"$A","sequence":2,"head_hash":"h","revocation_epoch":0,"transitions":[{"signed_bytes":"s"}]})")),
              "missing field `signature`");

    EXPECT_EQ(read_ok<rec::TrustGenesisResponse>(j(R"(["$A",)") + kTrust + "]").trust.sequence, 3u);
    // The message calls the record "struct Response", not by its C++ type name. Code that matches
    // on messages must use that text.
    EXPECT_EQ(read_error<rec::TrustGenesisResponse>(R"("x")"), "invalid type: string \"x\", expected struct Response");

    EXPECT_FALSE(read_ok<rec::RevocationBoundary>(R"({"sequence":1,"head_hash":"h","revocation_epoch":0,"committed_at":null})").committed_at);
    // `committed_at` is kept as text and not checked to be a time, unlike the millisecond fields
    // above.
    EXPECT_EQ(read_ok<rec::RevocationBoundary>(R"([1,"h",0,"not a date"])").committed_at, "not a date");
    EXPECT_EQ(read_error<rec::RevocationBoundary>(R"({"sequence":1,"head_hash":"h","revocation_epoch":0,"committed_at":null,"committed_at":null})"),
              "duplicate field `committed_at`");
}

TEST(TrustRecords, RevocationAnswerBoundary) {
    // Takes an already parsed value rather than text, so the messages below carry no position and
    // need no bare(). The parse result is dereferenced unchecked, so `text` must be valid JSON.
    auto boundary = [](const char* text) { return rec::revocation_boundary_of(*rec::parse_value(text)); };
    auto ok = boundary(R"({"boundary": {"sequence": 7, "head_hash": "x", "revocation_epoch": 2}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sequence, 7u);
    // An object without the key and a value that is no object give the same message.
    EXPECT_EQ(boundary(R"({"other":1})").error().message(), "device revocation response omitted boundary");
    EXPECT_EQ(boundary("[1]").error().message(), "device revocation response omitted boundary");
    // A null boundary counts as present, so it fails in decoding and not as omitted. full() puts
    // the context before the cause, while root() is the cause alone.
    auto null_boundary = boundary(R"({"boundary":null})");
    EXPECT_EQ(null_boundary.error().full(), "decode device revocation boundary: invalid type: null, expected struct RevocationBoundary");
    EXPECT_EQ(boundary(R"({"boundary":[7,"x"]})").error().root(), "invalid length 2, expected struct RevocationBoundary with 4 elements");
    EXPECT_FALSE(boundary(R"({"boundary":[7,"x",2]})")->committed_at);
    // Reading from a parsed value has its own message for too many elements; the text reader says
    // "trailing characters".
    EXPECT_EQ(boundary(R"({"boundary":[7,"x",2,null,0]})").error().root(), "invalid length 5, expected fewer elements in array");
}

TEST(DeviceLinkRecords, SummaryTimestampAndDefaults) {
    auto s = read_ok<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at":1700000000000})"));
    EXPECT_EQ(s.expires_at_ms, 1700000000000);
    EXPECT_EQ(s.target_name, "");
    EXPECT_FALSE(s.target_device_id || s.target_bundle || s.transcript_hash || s.target_pop);
    // Three elements are enough: the other fields take the same defaults as in the object form.
    EXPECT_EQ(read_ok<rec::DeviceLinkSummary>(j(R"(["$A","pending",1700000000000])")), s);

    // 22:13:20 UTC on that day is 1700000000 s after the epoch; .123456 is cut to 123 ms. The next
    // case names the same second as 01:13:20 on the following day at +03:00.
    EXPECT_EQ(read_ok<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at_ms":"2023-11-14T22:13:20.123456Z"})")).expires_at_ms,
              1700000000123);
    EXPECT_EQ(read_ok<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at_ms":"2023-11-15T01:13:20+03:00"})")).expires_at_ms,
              1700000000000);
    EXPECT_FALSE(rec::parse<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at":"2023-11-15"})")));
    EXPECT_EQ(read_error<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at":1.5})")),
              "data did not match any variant of untagged enum TimestampValue");
    EXPECT_EQ(read_error<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at":1,"expires_at_ms":1})")),
              "duplicate field `expires_at_ms`");
    EXPECT_EQ(read_error<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending"})")), "missing field `expires_at_ms`");
    // The empty default stands only for an absent key; an explicit null is refused because the
    // field is a plain string.
    EXPECT_EQ(read_error<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","state":"pending","expires_at":1,"target_name":null})")),
              "invalid type: null, expected a string");
    // The null in ninth place is `transcript_hash`; "pop" after it shows that a null still takes
    // up its position.
    auto full = read_ok<rec::DeviceLinkSummary>(j(R"(["$A","approved",1,"n","p","sas","$B","bundle",null,"pop"])"));
    EXPECT_EQ(full.target_device_id, uuid(kB));
    EXPECT_FALSE(full.transcript_hash);
    EXPECT_EQ(full.target_pop, "pop");
}

TEST(DeviceLinkRecords, StatusForms) {
    // `v` is raw JSON, so a string must bring its own quotes.
    auto state = [](const std::string& v) {
        return rec::parse<rec::DeviceLinkSummary>(j(R"({"link_id":"$A","expires_at":1,"state":)") + v + "}");
    };
    EXPECT_EQ(state(R"("key_setup")")->state, rec::DeviceLinkStatus::key_setup);
    EXPECT_EQ(state(R"({"cancelled":null})")->state, rec::DeviceLinkStatus::cancelled);
    EXPECT_EQ(bare(state(R"("key-setup")").error().message()),
              "unknown variant `key-setup`, expected one of `pending`, `claimed`, `approved`, `key_setup`, `consumed`, `cancelled`, `expired`");
    // Names must match exactly, including case and the double "l" in "cancelled". The object form
    // needs one key, and its value must be null.
    for (const char* bad : {R"("Pending")", R"("canceled")", R"("")", R"({"expired":true})", R"({"pending":null,"expired":null})", "null", "0"})
        EXPECT_FALSE(state(bad)) << bad;
    EXPECT_EQ(rec::to_string(rec::DeviceLinkStatus::key_setup), "key_setup");
}

TEST(DeviceLinkRecords, CreateResponse) {
    // Keys may come in any order. Here `expires_at` is kept as text, so unlike in
    // DeviceLinkSummary the number 5 is refused and `expires_at_ms` is no second name for it.
    auto r = read_ok<rec::CreateDeviceLinkResponse>(j(std::string(R"({"trust":)") + kTrust + R"(,"expires_at":"2025-01-01T00:00:00Z","state":"pending","link_id":"$A"})"));
    EXPECT_EQ(r.link_id, uuid(kA));
    EXPECT_EQ(r.trust.sequence, 3u);
    EXPECT_EQ(read_ok<rec::CreateDeviceLinkResponse>(j(R"(["$A","pending","2025-01-01T00:00:00Z",)") + kTrust + "]"), r);
    EXPECT_EQ(read_error<rec::CreateDeviceLinkResponse>(j(R"({"link_id":"$A","expires_at":"x"})")), "missing field `state`");
    EXPECT_EQ(read_error<rec::CreateDeviceLinkResponse>(j(std::string(R"({"link_id":"$A","state":"pending","expires_at":5,"trust":)") + kTrust + "}")),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_error<rec::CreateDeviceLinkResponse>(j(std::string(R"({"link_id":"$A","state":"pending","expires_at_ms":5,"trust":)") + kTrust + "}")),
              "missing field `expires_at`");
    EXPECT_EQ(read_error<rec::CreateDeviceLinkResponse>(j(R"(["$A","pending","x"])")), "invalid length 3, expected struct Response with 4 elements");
    EXPECT_EQ(read_error<rec::CreateDeviceLinkResponse>("5"), "invalid type: integer `5`, expected struct Response");
}

TEST(DeviceLinkRecords, RelayAndPresence) {
    // Both arguments are raw JSON put into an otherwise valid response, so a failure comes from
    // the argument under test.
    auto relay = [](const std::string& version, const std::string& frames) {
        return rec::parse<rec::NoiseRelayResponse>(R"({"protocol_version":)" + version +
                                                   R"(,"capability_hash":"","origin_hash":"o","expires_at":"e","peer_frames":)" + frames + "}");
    };
    EXPECT_EQ(relay("2", "[]")->protocol_version, 2);
    // One above the u16 maximum of 65535 is refused, not wrapped to 0.
    EXPECT_EQ(bare(relay("65536", "[]").error().message()), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(bare(relay("1", "null").error().message()), "invalid type: null, expected a sequence");
    auto frames = relay("1", R"([{"sender_role":"target","frame_sequence":65535,"frame":"AA"},["issuer",0,""]])");
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->peer_frames[0].frame_sequence, 65535);
    // One bad frame makes the whole response fail.
    EXPECT_FALSE(relay("1", R"([{"sender_role":"target","frame_sequence":65536,"frame":"AA"}])"));

    rec::NoiseRelayFrame f{"issuer", 3, "AbC-_"};
    EXPECT_EQ(write_ok(f), R"({"sender_role":"issuer","frame_sequence":3,"frame":"AbC-_"})");
    expect_round_trip(f);

    // Different letters show which array position goes to which field.
    auto p = read_ok<rec::PresenceChallengeResponse>(j(R"(["$A","m","i","e"])"));
    EXPECT_EQ(p.message, "m");
    EXPECT_EQ(p.issued_at, "i");
    EXPECT_EQ(p.expires_at, "e");
    EXPECT_EQ(read_ok<rec::BootstrapCredential>(R"({"bootstrap_credential":"c","expires_at":"e"})").bootstrap_credential, "c");
    EXPECT_EQ(read_ok<rec::PendingAdmit>(R"(["b","s"])").transition_signature, "s");
    EXPECT_EQ(read_error<rec::PendingAdmit>(R"(["b"])"), "invalid length 1, expected struct PendingAdmit with 2 elements");
}

}  // namespace

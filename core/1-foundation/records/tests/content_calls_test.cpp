/*
 * Pins the JSON of call, signalling, ICE, update, attachment, voice note and preview records down
 * to field order and error wording. Most tests build text with the marks $A, $B and $C, pass it
 * through j to put in the ids, and compare the record read or the error message. Written records
 * are compared with a literal string and then read back. The readers check types and number ranges
 * but not whether values make sense, so odd yet well-typed input is expected to pass. Where the
 * text reader and the parsed-value reader differ, both outcomes are stated.
 */
#include <quoralin/records/calls.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/records/update.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace rec = quoralin::records;
using namespace records_test;

namespace {

// Arguments are pasted in as raw JSON, so the caller supplies the quotes around key. Passing
// numbers as text lets a test use values that would not fit the field.
std::string offer(const std::string& version, const std::string& key, const std::string& issued, const std::string& expires) {
    return j(R"({"version":)" + version + R"(,"call_id":"$A","conversation_id":"$B","key":)" + key + R"(,"issued_at_ms":)" + issued +
             R"(,"expires_at_ms":)" + expires + "}");
}

TEST(CallOfferRecord, ReadsWithoutJudgingValues) {
    // An unfamiliar version, an empty key and a negative time all pass, because reading looks at
    // types alone. The expiry is the largest value an i64 holds.
    auto o = read_ok<rec::CallOfferContent>(offer("2", R"("")", "-1", "9223372036854775807"));
    EXPECT_EQ(o.version, 2);
    EXPECT_EQ(o.issued_at_ms, -1);
    EXPECT_EQ(o.expires_at_ms, INT64_MAX);
    // 44 is the length of the text with its '=' sign, which shows that the key is kept as written
    // and not decoded.
    EXPECT_EQ(read_ok<rec::CallOfferContent>(offer("1", R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")", "0", "0")).key.size(), 44u);
    // 256 and -1 lie just outside the u8 range on either side.
    EXPECT_EQ(read_error<rec::CallOfferContent>(offer("256", R"("k")", "0", "0")), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_error<rec::CallOfferContent>(offer("-1", R"("k")", "0", "0")), "invalid value: integer `-1`, expected u8");
    // One more than INT64_MAX; the message must quote the number in full rather than a wrapped
    // value.
    EXPECT_EQ(read_error<rec::CallOfferContent>(offer("1", R"("k")", "0", "9223372036854775808")),
              "invalid value: integer `9223372036854775808`, expected i64");

    rec::CallOfferContent golden{1, uuid(kA), uuid(kB), "k+/", 1700000000000, 1700000060000};
    // Compares whole text, so a changed field order or an escaped slash in the key fails here.
    EXPECT_EQ(write_ok(golden), j(R"({"version":1,"call_id":"$A","conversation_id":"$B","key":"k+/","issued_at_ms":1700000000000,"expires_at_ms":1700000060000})"));
    expect_round_trip(golden);
}

TEST(CallControlRecord, ActionForms) {
    auto ctl = [](const std::string& action) {
        return j(R"({"version":1,"call_id":"$A","conversation_id":"$B","action":)" + action + "}");
    };
    // A variant without content may be written as a plain string or as an object with the
    // variant's name as its one key and null as the value.
    EXPECT_EQ(read_ok<rec::CallControlContent>(ctl(R"("hangup")")).action, rec::CallControlAction::hangup);
    EXPECT_EQ(read_ok<rec::CallControlContent>(ctl(R"({"hangup":null})")).action, rec::CallControlAction::hangup);
    EXPECT_EQ(read_error<rec::CallControlContent>(ctl(R"("Hangup")")), "unknown variant `Hangup`, expected one of `answer`, `reject`, `hangup`");
    // Refused in turn for having no name, a value other than null, two variants at once and the
    // wrong case. The wording of these errors is left open.
    for (const char* bad : {"null", R"({"hangup":0})", R"({"answer":null,"reject":null})", R"("ANSWER")"})
        EXPECT_FALSE(rec::parse<rec::CallControlContent>(ctl(bad))) << bad;
    EXPECT_EQ(read_ok<rec::CallControlContent>(j(R"([1,"$A","$B","answer"])")).action, rec::CallControlAction::answer);
    // The message gives the number of values found, then the number the array form needs.
    EXPECT_EQ(read_error<rec::CallControlContent>(j(R"([1,"$A","$B"])")), "invalid length 3, expected struct CallControlContent with 4 elements");

    rec::CallControlContent c{1, uuid(kA), uuid(kB), rec::CallControlAction::reject};
    EXPECT_EQ(write_ok(c), j(R"({"version":1,"call_id":"$A","conversation_id":"$B","action":"reject"})"));
    // The event kind is the action's name with a call_ prefix, separate from the bare name used in
    // the JSON.
    EXPECT_EQ(rec::content_kind_of(c.action), "call_reject");
    expect_round_trip(c);
}

TEST(SignalEnvelopeRecord, ClientFormLeavesOutTheSender) {
    rec::RtcSignalEnvelope e{"webrtc", 1, uuid(kA), uuid(kB), uuid(kC), uuid(kB), {"AAEC"}};
    const std::string text = write_ok(e);
    EXPECT_EQ(text, j(R"({"type":"webrtc","version":1,"call_id":"$A","conversation_id":"$B","target_device_id":"$B","payload":{"kind":"opaque","ciphertext":"AAEC"}})"));
    // Text from the ordinary writer cannot be read back as an envelope, since the reader insists
    // on the sender. write_relayed_signal adds it, and the result then equals the record.
    EXPECT_EQ(read_error<rec::RtcSignalEnvelope>(text), "missing field `sender_device_id`");
    auto relayed = rec::write_relayed_signal(e);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(read_ok<rec::RtcSignalEnvelope>(*relayed), e);

    // Neither type nor version is checked against known values. The payload is in array form, with
    // the tag first and the ciphertext after it.
    auto other = read_ok<rec::RtcSignalEnvelope>(
        j(R"({"type":"other","version":2,"call_id":"$A","conversation_id":"$B","sender_device_id":"$C","target_device_id":"$B","payload":["opaque","x"]})"));
    EXPECT_EQ(other.type, "other");
    EXPECT_EQ(other.payload.ciphertext, "x");
}

TEST(SignalEnvelopeRecord, TaggedPayload) {
    auto env = [](const std::string& payload) {
        return j(R"({"type":"webrtc","version":1,"call_id":"$A","conversation_id":"$B","sender_device_id":"$C","target_device_id":"$B","payload":)" +
                 payload + "}");
    };
    // The tag comes last, after the ciphertext and an unknown key, so the reader must cope with
    // fields it meets before it knows the variant.
    EXPECT_EQ(read_ok<rec::RtcSignalEnvelope>(env(R"({"ciphertext":"c","x":[1],"kind":"opaque"})")).payload.ciphertext, "c");
    struct Case {
        const char* payload;
        const char* error;
    };
    // In array form the tag is taken off before counting: ["opaque"] has length 0 and
    // ["opaque","c","d"] has length 2. An empty array has no tag at all and is therefore reported
    // as a missing kind.
    const Case cases[] = {
        {R"({"ciphertext":"c"})", "missing field `kind`"},
        {R"({"kind":"opaque"})", "missing field `ciphertext`"},
        {R"({"kind":"Opaque","ciphertext":"c"})", "unknown variant `Opaque`, expected `opaque`"},
        {R"({"kind":"opaque","kind":"opaque","ciphertext":"c"})", "duplicate field `kind`"},
        {R"({"kind":1,"ciphertext":"c"})", "invalid type: integer `1`, expected variant identifier"},
        {R"([])", "missing field `kind`"},
        {R"(["opaque"])", "invalid length 0, expected struct variant RtcSignalPayload::Opaque with 1 element"},
        {R"(["opaque","c","d"])", "invalid length 2, expected 1 element in sequence"},
        {R"("opaque")", "invalid type: string \"opaque\", expected internally tagged enum RtcSignalPayload"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<rec::RtcSignalEnvelope>(env(c.payload)), c.error) << c.payload;
}

TEST(IceConfigRecord, ServersAndLifetime) {
    auto cfg = read_ok<rec::IceConfigResponse>(R"({"ttl_seconds":600,"ice_servers":[]})");
    EXPECT_EQ(cfg.ttl_seconds, 600u);
    // Three ways to give a server: an object without the optional fields, an array with explicit
    // nulls, and an object with an empty url list and both credentials.
    auto full = read_ok<rec::IceConfigResponse>(R"([[{"urls":["stun:a"]},[["turn:b"],null,null],{"urls":[],"username":"u","credential":"p"}],60])");
    ASSERT_EQ(full.ice_servers.size(), 3u);
    EXPECT_FALSE(full.ice_servers[0].username);
    EXPECT_EQ(full.ice_servers[2].credential, "p");
    // Array values are matched by position, so a lifetime put first is read as the server list and
    // fails on its type.
    EXPECT_EQ(read_error<rec::IceConfigResponse>(R"([60,[]])"), "invalid type: integer `60`, expected a sequence");
    // Here the inner array is itself a server in array form, so its first value should be the list
    // of urls and not a single url.
    EXPECT_EQ(read_error<rec::IceConfigResponse>(R"({"ice_servers":[["turn:b"]],"ttl_seconds":1})"), "invalid type: string \"turn:b\", expected a sequence");
    // Username and credential may be missing from an object, but an array must hold a null in
    // their place.
    EXPECT_EQ(read_error<rec::IceConfigResponse>(R"({"ice_servers":[[["turn:b"],null]],"ttl_seconds":1})"),
              "invalid length 2, expected struct IceServer with 3 elements");
    for (const char* ttl : {"-1", "1.5", "\"60\""})
        EXPECT_FALSE(rec::parse<rec::IceConfigResponse>(std::string(R"({"ice_servers":[],"ttl_seconds":)") + ttl + "}")) << ttl;
    EXPECT_EQ(read_error<rec::IceConfigResponse>(R"({"ice_servers":[]})"), "missing field `ttl_seconds`");
    // With several fields missing, the one named is the first in field order, which makes the
    // message predictable.
    EXPECT_EQ(read_error<rec::IceConfigResponse>("{}"), "missing field `ice_servers`");
    EXPECT_EQ(read_error<rec::IceConfigResponse>(R"({"ice_servers":[{"username":"u"}],"ttl_seconds":1})"), "missing field `urls`");
}

TEST(UpdateManifestRecord, CamelCaseInstallerKey) {
    auto m = read_ok<rec::WindowsUpdateManifest>(R"({"version":"0.2.35","installerUrl":"https://x/downloads/Quoralin-0.2.35-windows-x86_64-setup.exe","sha256":""})");
    EXPECT_EQ(m.version, "0.2.35");
    EXPECT_EQ(m.sha256, "");
    // The snake_case name counts as an unknown key and is skipped, so the error is about the
    // missing camelCase one.
    EXPECT_EQ(read_error<rec::WindowsUpdateManifest>(R"({"version":"1","installer_url":"u","sha256":"s"})"), "missing field `installerUrl`");
    EXPECT_EQ(read_error<rec::WindowsUpdateManifest>("{}"), "missing field `version`");
    EXPECT_EQ(read_ok<rec::WindowsUpdateManifest>(R"(["1","u","s"])").installer_url, "u");
}

// Still holds the $ marks, so it has to pass through j before use. It must describe the same
// record as whole(), since tests compare the two.
const char* kWhole = R"({"version":1,"blob_id":"$A","conversation_id":"$B","client_event_id":"$C","file_name":"a.txt","mime":"text/plain","plaintext_size":3,"ciphertext_size":19,"ciphertext_sha256":"ab","key":"k","nonce":"n"})";

rec::AttachmentContent whole() {
    return {1, uuid(kA), uuid(kB), uuid(kC), "a.txt", "text/plain", 3, 19, "ab", "k", "n", std::nullopt, {}};
}

TEST(AttachmentRecord, WriterLeavesOutEmptyThumbnailAndChunks) {
    EXPECT_EQ(write_ok(whole()), j(kWhole));
    expect_round_trip(whole());

    rec::AttachmentContent chunked = whole();
    // A nil id and empty strings are still written out, as zeros and "". Leaving a field out when
    // empty applies to thumbnail and chunks alone.
    chunked.blob_id = rec::Uuid{};
    chunked.ciphertext_sha256 = chunked.key = chunked.nonce = "";
    chunked.thumbnail = rec::AttachmentThumbnail{"image/png", "iVBO"};
    chunked.chunks.push_back({0, 1, uuid(kA), 3, 19, "ab", "k", "n"});
    EXPECT_EQ(write_ok(chunked), j(R"({"version":1,"blob_id":"00000000-0000-0000-0000-000000000000","conversation_id":"$B","client_event_id":"$C","file_name":"a.txt","mime":"text/plain","plaintext_size":3,"ciphertext_size":19,"ciphertext_sha256":"","key":"","nonce":"","thumbnail":{"mime":"image/png","data":"iVBO"},"chunks":[{"index":0,"count":1,"blob_id":"$A","plaintext_size":3,"ciphertext_size":19,"ciphertext_sha256":"ab","key":"k","nonce":"n"}]})"));
    expect_round_trip(chunked);
}

TEST(AttachmentRecord, FromTextAndFromParsedValue) {
    std::string base = j(kWhole);
    // Drops the closing brace so that each case can append fields and close the object itself.
    base.pop_back();
    auto from_value = [](const std::string& text) {
        auto v = rec::parse_value(text);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this
        // lambda returns a result.
        EXPECT_TRUE(v) << text;
        return rec::from_value<rec::AttachmentContent>(*v);
    };
    EXPECT_EQ(*from_value(base + "}"), whole());
    // For the thumbnail null means absent, while chunks accepts a list or no key at all and
    // refuses null.
    EXPECT_EQ(*from_value(base + R"(,"thumbnail":null})"), whole());
    EXPECT_EQ(from_value(base + R"(,"chunks":null})").error().message(), "invalid type: null, expected a sequence");
    EXPECT_EQ(from_value(base + R"(,"thumbnail":"x"})").error().message(), "invalid type: string \"x\", expected struct AttachmentThumbnail");
    EXPECT_EQ(from_value(base + R"(,"thumbnail":["image/png","d"]})")->thumbnail, (rec::AttachmentThumbnail{"image/png", "d"}));
    EXPECT_EQ(from_value(base + R"(,"thumbnail":["a","b","c"]})").error().message(), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(from_value(base + R"(,"chunks":[null]})").error().message(), "invalid type: null, expected struct AttachmentChunkContent");
    // Mixes an array chunk with an object chunk. 4294967295 is the largest u32, and a count of 0
    // or an upper-case hash passes because neither is judged here.
    auto chunk = from_value(j(base + R"(,"chunks":[[4294967295,0,"$A",1,17,"AB","k","n"],{"index":1,"count":0,"blob_id":"$A","plaintext_size":1,"ciphertext_size":17,"ciphertext_sha256":"AB","key":"k","nonce":"n"}]})"));
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(chunk->chunks[0].index, 4294967295u);
    EXPECT_EQ(chunk->chunks[1].ciphertext_sha256, "AB");
    // One above the u32 limit, which must be refused rather than wrapped to 0.
    EXPECT_EQ(from_value(j(base + R"(,"chunks":[[4294967296,0,"$A",1,17,"AB","k","n"]]})")).error().message(),
              "invalid value: integer `4294967296`, expected u32");
    // The key is already in base with the value 3; the parsed value keeps the later one, so -1 is
    // what gets converted.
    EXPECT_EQ(from_value(base + R"(,"plaintext_size":-1})").error().message(), "invalid value: integer `-1`, expected u64");

    // A repeated key: the text reader refuses it, the parsed value kept the last one.
    const std::string twice = base + R"(,"file_name":"b.txt"})";
    EXPECT_EQ(read_error<rec::AttachmentContent>(twice), "duplicate field `file_name`");
    EXPECT_EQ(from_value(twice)->file_name, "b.txt");

    // Eleven values cover the fields without a default. Thumbnail and chunks come last, so arrays
    // of 11 and 13 values both give the same record.
    const std::string eleven = j(R"([1,"$A","$B","$C","a.txt","text/plain",3,19,"ab","k","n")");
    EXPECT_EQ(*from_value(eleven + "]"), whole());
    EXPECT_EQ(read_ok<rec::AttachmentContent>(eleven + "]"), whole());
    EXPECT_EQ(read_ok<rec::AttachmentContent>(eleven + ",null,[]]"), whole());
    // One value short of the eleven. The message still names 13, the full count with the two
    // optional fields.
    EXPECT_EQ(from_value(j(R"([1,"$A","$B","$C","a.txt","text/plain",3,19,"ab","k"])")).error().message(),
              "invalid length 10, expected struct AttachmentContent with 13 elements");
    // The two readers word a fourteenth value differently: the parsed value knows its full length,
    // while the text reader finds a comma where the array should end.
    EXPECT_EQ(from_value(eleven + ",null,[],1]").error().message(), "invalid length 14, expected fewer elements in array");
    EXPECT_EQ(read_error<rec::AttachmentContent>(eleven + ",null,[],1]"), "trailing characters");
    EXPECT_EQ(rec::from_value<rec::AttachmentContent>(rec::Value(5)).error().message(),
              "invalid type: integer `5`, expected struct AttachmentContent");
    // A fault inside a chunk is reported by the chunk's own field name, here the first one missing
    // after index.
    EXPECT_EQ(read_error<rec::AttachmentContent>(base + R"(,"chunks":[{"index":0}]})"), "missing field `count`");
}

TEST(VoiceNoteRecord, WaveformDefaultsToEmpty) {
    // head and tail are split at the place of waveform, so a case can insert the field there or
    // leave it out.
    const std::string head = j(R"({"version":1,"blob_id":"$A","conversation_id":"$B","client_event_id":"$C","mime":"audio/wav;codec=pcm_s16le","duration_ms":1500,)");
    const std::string tail = R"("plaintext_size":44,"ciphertext_size":60,"ciphertext_sha256":"ab","key":"k","nonce":"n"})";
    auto v = read_ok<rec::VoiceNoteContent>(head + tail);
    EXPECT_TRUE(v.waveform.empty());
    EXPECT_EQ(v.duration_ms, 1500u);
    EXPECT_EQ(read_error<rec::VoiceNoteContent>(head + R"("waveform":null,)" + tail), "invalid type: null, expected a sequence");
    // Unlike the chunks of an attachment, an empty waveform is written as [], so text read without
    // the field gains it when written again.
    EXPECT_EQ(write_ok(v), head + R"("waveform":[],)" + tail);
    v.waveform = rec::Bytes(48, 31);
    expect_round_trip(v);
    // The six values stop just before the place of waveform, and the array is refused even though
    // that field may be left out of an object.
    EXPECT_EQ(read_error<rec::VoiceNoteContent>(j(R"([1,"$A","$B","$C","m",1])")),
              "invalid length 6, expected struct VoiceNoteContent with 12 elements");
}

TEST(PendingPreviewRecord, BothFieldsDefaulted) {
    // Missing keys, explicit nulls and an empty array must all give the same empty record.
    for (const char* text : {"{}", R"({"thumbnail_mime":null,"thumbnail_data":null})", "[]"}) {
        auto p = read_ok<rec::PendingAttachmentPreview>(text);
        EXPECT_FALSE(p.thumbnail_mime || p.thumbnail_data) << text;
    }
    // An array may stop early here, because both fields have a default; the second one stays
    // unset.
    auto one = read_ok<rec::PendingAttachmentPreview>(R"(["image/jpeg"])");
    EXPECT_EQ(one.thumbnail_mime, "image/jpeg");
    EXPECT_FALSE(one.thumbnail_data);
    EXPECT_EQ(read_error<rec::PendingAttachmentPreview>(R"(["a","b","c"])"), "trailing characters");
    EXPECT_EQ(read_error<rec::PendingAttachmentPreview>(R"({"thumbnail_mime":5})"), "invalid type: integer `5`, expected a string");
    // A larger body can be read as a preview directly, since the keys that the record does not
    // know are skipped.
    auto body = read_ok<rec::PendingAttachmentPreview>(
        R"({"file_name":"a.png","mime":"image/png","size":3,"thumbnail_mime":"image/jpeg","thumbnail_data":"/9j/"})");
    EXPECT_EQ(body.thumbnail_data, "/9j/");
}

}  // namespace

// The content readers that message previews and downloads go through.
#include <quoralin/records/content.hpp>

#include "support.hpp"

namespace {

using quoralin::client_core::read_attachment_content;
using quoralin::client_core::read_voice_note_content;
using records_test::bare;

const std::string kId = "5b1f0c3a-9d7e-4f2a-8c6b-1d0e3f4a5b6c";

// Both arguments are pasted in as raw JSON text, so a case can supply a number that the field's
// own type could not hold. `waveform` brings its own leading comma, and an empty one leaves the
// field out altogether.
std::string voice(const std::string& duration, const std::string& waveform) {
    return R"({"version":1,"blob_id":")" + kId + R"(","conversation_id":")" + kId + R"(","client_event_id":")" + kId +
           R"(","mime":"m","duration_ms":)" + duration + waveform +
           R"(,"plaintext_size":44,"ciphertext_size":60,"ciphertext_sha256":"h","key":"k","nonce":"n"})";
}

// `extra` lands after the last field and must start with a comma. It can therefore repeat a key
// already written above, as the `mime` case does.
std::string attachment(const std::string& blob_text, const std::string& extra = "") {
    return R"({"version":1,"blob_id":")" + blob_text + R"(","conversation_id":")" + kId + R"(","client_event_id":")" +
           kId + R"(","file_name":"a.pdf","mime":"application/pdf","plaintext_size":3,"ciphertext_size":19,)" +
           R"("ciphertext_sha256":"ab","key":"k","nonce":"n")" + extra + "}";
}

// Success turns into `<ok>`, so a read that should have failed shows up in the comparison, and the
// error is only touched when there is one.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : bare(r.error().message()); }

TEST(ContentReaders, VoiceNoteValues) {
    struct Case {
        std::string duration, waveform, error;
    };
    // An empty error means the text must read. 4294967296 is 2^32, one above the largest u32, and
    // `1500.0` is refused for its written form although its value is whole.
    const Case cases[] = {
        {"1500", R"(,"waveform":[0,255,17])", ""},
        {"1500", "", ""},
        {"1500", R"(,"waveform":[256])", "invalid value: integer `256`, expected u8"},
        {"1500", R"(,"waveform":[-1])", "invalid value: integer `-1`, expected u8"},
        {"4294967296", "", "invalid value: integer `4294967296`, expected u32"},
        {"1500.0", "", "invalid type: floating point `1500.0`, expected u32"},
    };
    for (const auto& c : cases) {
        auto r = read_voice_note_content(voice(c.duration, c.waveform));
        if (c.error.empty()) EXPECT_TRUE(r) << error_of(r);
        else EXPECT_EQ(error_of(r), c.error) << c.duration << c.waveform;
    }
    EXPECT_EQ(read_voice_note_content(voice("1500", R"(,"waveform":[0,255,17])"))->waveform,
              (quoralin::records::Bytes{0, 255, 17}));
}

TEST(ContentReaders, UuidSpellingsAndKeys) {
    const auto plain = read_attachment_content(attachment(kId));
    ASSERT_TRUE(plain);
    for (const std::string& spelling : {std::string("5B1F0C3A-9D7E-4F2A-8C6B-1D0E3F4A5B6C"), "{" + kId + "}",
                                       "urn:uuid:" + kId, std::string("5b1f0c3a9d7e4f2a8c6b1d0e3f4a5b6c")}) {
        auto r = read_attachment_content(attachment(spelling));
        ASSERT_TRUE(r) << spelling << ": " << error_of(r);
        EXPECT_EQ(r->blob_id, plain->blob_id) << spelling;
    }
    // 31 hex digits, one short of an id.
    EXPECT_NE(error_of(read_attachment_content(attachment("5b1f0c3a9d7e4f2a8c6b1d0e3f4a5b6"))), "<ok>");
    // An unknown field is skipped with everything nested in it, but a known one may not appear
    // twice.
    EXPECT_TRUE(read_attachment_content(attachment(kId, R"(,"extra":{"a":[1,2]})")));
    EXPECT_EQ(error_of(read_attachment_content(attachment(kId, R"(,"mime":"x/y")"))), "duplicate field `mime`");
    // Whitespace may follow the object, a second object may not.
    EXPECT_TRUE(read_attachment_content(attachment(kId) + "\n"));
    EXPECT_EQ(error_of(read_attachment_content(attachment(kId) + attachment(kId))), "trailing characters");
}

}  // namespace

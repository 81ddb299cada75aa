// Golden preview texts.
#include <gtest/gtest.h>

#include "quoralin/store/preview.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// One row of the table: the four arguments of message_preview_text and the text it must return.
// The body is a std::string so that it can hold raw bytes and generated text.
struct PreviewCase {
    const char* event_kind;
    const char* content_kind;
    std::string body;
    bool decrypted;
    std::string expected;
};

// A full record in object form, with many fields the preview does not show. The non-ASCII file
// name has to come through unchanged.
const std::string kAttachmentRecord =
    R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":"00000000-0000-4000-8000-000000000002",)"
    R"("client_event_id":"00000000-0000-4000-8000-000000000003","file_name":"отчёт.pdf","mime":"application/pdf",)"
    R"("plaintext_size":10,"ciphertext_size":26,"ciphertext_sha256":"ab","key":"k","nonce":"n"})";
// The same kind of record as an array. The by-name lookup in attachment_text works on objects
// only, so "photo.jpg" can come only from content::attachment_names.
const std::string kAttachmentArray =
    R"([1,"00000000000040008000000000000001","00000000-0000-4000-8000-000000000002",)"
    R"("00000000-0000-4000-8000-000000000003","photo.jpg","image/jpeg",10,26,"ab","k","n"])";
// Here too the length can come only from the typed reader, content::voice_duration; 65000 ms must
// show as 01:05.
const std::string kVoiceArray =
    R"([1,"00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000002",)"
    R"("00000000-0000-4000-8000-000000000003","audio/ogg",65000,[1,2],10,26,"ab","k","n"])";

// n counts copies, not bytes: 200 copies of a two-byte letter make 400 bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Covers the fallbacks as well as the normal texts. The undecrypted flag brings up the lock text
// for the two olm event kinds, while saved.local.v1 with the same flag shows its body, leading
// spaces included. Content kinds match by exact case, so "Edit" shows its raw body.
TEST(PreviewTest, GoldenTexts) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so this body must give the unsupported-event
    // text.
    const std::string invalid_utf8("\xff\xfe", 2);
    // The last two rows cut two-byte and four-byte characters at 160 of them, which shows that the
    // limit counts code points and not bytes.
    const PreviewCase cases[] = {
        {"message.olm.v1", "voice", "x", false, "🔒 Ожидает расшифровки"},
        {"message.olm.group.v1", "text", R"({"v":1,"entries":[]})", false, "🔒 Ожидает расшифровки"},
        {"message.olm.v1", "text", "hello", true, "hello"},
        {"saved.local.v1", "text", "  spaced", false, "  spaced"},
        {"m", "edit", "{}", true, "Сообщение изменено"},
        {"m", "Edit", "{}", true, "{}"},
        {"m", "delete", "{}", true, "Сообщение удалено"},
        {"m", "call_offer", "{}", true, "☎ Входящий защищённый звонок · нажмите, чтобы ответить"},
        {"m", "call_answer", "{}", true, "Звонок принят"},
        {"m", "call_reject", "{}", true, "Звонок отклонён"},
        {"m", "call_hangup", "{}", true, "Звонок завершён"},
        {"m", "reply", R"({"text":"  word  ","target":"x"})", true, "word"},
        {"m", "reply", R"({"text":"   "})", true, "Reply"},
        {"m", "reply", "not json", true, "Reply"},
        {"m", "voice", R"({"duration_ms":0})", true, "▶ Голосовое сообщение · 00:01"},
        {"m", "voice", R"({"duration_ms":1999})", true, "▶ Голосовое сообщение · 00:01"},
        {"m", "voice", R"({"duration_ms":65000})", true, "▶ Голосовое сообщение · 01:05"},
        {"m", "voice", R"({"duration_ms":3600000})", true, "▶ Голосовое сообщение · 60:00"},
        {"m", "voice", R"({"duration_ms":-5})", true, "▶ Голосовое сообщение · 00:00"},
        {"m", "voice", kVoiceArray, true, "▶ Голосовое сообщение · 01:05"},
        {"m", "voice", "garbage", true, "▶ Голосовое сообщение · 00:00"},
        {"m", "attachment", kAttachmentRecord, true, "📎 отчёт.pdf"},
        {"m", "attachment", kAttachmentArray, true, "🖼 photo.jpg"},
        {"m", "attachment", R"({"file_name":"a.png","mime":"image/png","staged":true})", true, "🖼 a.png"},
        {"m", "attachment", R"({"mime":"image/png"})", true, "🖼 Файл"},
        {"m", "attachment", R"({"file_name":"s.ogg","mime":"audio/ogg"})", true, "♫ s.ogg"},
        {"m", "attachment", R"({"file_name":"v.mp4","mime":"video/mp4"})", true, "▶ v.mp4"},
        {"m", "attachment", R"({"file_name":"t.txt","mime":"text/plain"})", true, "📎 t.txt"},
        {"m", "attachment", R"({"file_name":"i","mime":"image"})", true, "📎 i"},
        {"m", "attachment", R"({"file_name":"x"})", true, "📎 x"},
        {"m", "attachment", "{not json", true, "📎 Файл"},
        {"m", "text", invalid_utf8, true, "Неподдерживаемое событие"},
        {"m", "text", repeat("Ж", 200), true, repeat("Ж", 160)},
        {"m", "text", repeat("😀", 170), true, repeat("😀", 160)},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed kinds and body tell
    // which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(message_preview_text(c.event_kind, c.content_kind, to_bytes(c.body), c.decrypted), c.expected)
            << c.event_kind << " / " << c.content_kind << " / " << c.body;
}

}  // namespace
}  // namespace quoralin::client_core::store::testing

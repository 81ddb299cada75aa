// Arbitrary bytes as the decrypted body of every content kind a peer can send: the list
// preview, the row text and the typed readers of attachments and voice notes. Whatever a body
// holds, what is shown is valid UTF-8, and a preview keeps to its length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <quoralin/records/content.hpp>
#include <quoralin/records/json_members.hpp>
#include <quoralin/records/uuid.hpp>

#include "quoralin/store/preview.hpp"
#include "quoralin/store/text.hpp"

namespace store = quoralin::client_core::store;
namespace rec = quoralin::records;

namespace {

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

template <typename T, typename Read>
void typed(std::string_view text, Read read) {
    auto record = read(text);
    if (!record) return;
    auto written = rec::write(*record);
    if (!written) return;
    auto again = read(*written);
    if (!again || !(*again == *record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view kind : {"text", "reply", "voice", "attachment", "edit", "delete", "call_offer", "unknown"}) {
        for (bool decrypted : {true, false}) {
            auto preview = store::message_preview_text("message.olm.v1", kind, body, decrypted);
            auto shown = store::message_display_text("message.olm.v1", kind, body, decrypted);
            if (!store::text::is_valid_utf8(preview.detail) || !store::text::is_valid_utf8(shown.detail))
                __builtin_trap();
            if (preview.kind == store::Shown::text && code_points(preview.detail) > 160) __builtin_trap();
        }
    }
    (void)store::message_preview_text("local", "text", body, true);

    typed<rec::AttachmentContent>(text, quoralin::client_core::read_attachment_content);
    typed<rec::VoiceNoteContent>(text, quoralin::client_core::read_voice_note_content);
    typed<rec::AttachmentThumbnail>(text, quoralin::client_core::read_attachment_thumbnail);
    typed<rec::AttachmentChunkContent>(text, quoralin::client_core::read_attachment_chunk);
    typed<rec::PendingAttachmentPreview>(text, [](std::string_view t) { return rec::parse<rec::PendingAttachmentPreview>(t); });

    // The members an edit or a deletion is read by.
    if (auto value = rec::parse_body(body)) {
        if (const auto* target = rec::string_member(*value, "target")) (void)rec::Uuid::parse(*target);
        (void)rec::string_member(*value, "text");
    }
    return 0;
}

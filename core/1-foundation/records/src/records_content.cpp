// Readers and writers of the content, call, device-link and update records.
#include "defs.hpp"

namespace quoralin::records {

QUORALIN_RECORD_IO(AttachmentThumbnail);
QUORALIN_RECORD_IO(AttachmentChunkContent);
QUORALIN_RECORD_IO(AttachmentContent);
QUORALIN_RECORD_IO(VoiceNoteContent);
QUORALIN_RECORD_IO(PendingAttachmentPreview);
QUORALIN_RECORD_IO(CallOfferContent);
QUORALIN_RECORD_IO(CallControlContent);
QUORALIN_RECORD_IO(RtcSignalPayload);
QUORALIN_RECORD_IO(RtcSignalEnvelope);
QUORALIN_RECORD_IO(IceServer);
QUORALIN_RECORD_IO(IceConfigResponse);
QUORALIN_RECORD_IO(CreateDeviceLinkResponse);
QUORALIN_RECORD_IO(DeviceLinkSummary);
QUORALIN_RECORD_IO(NoiseRelayFrame);
QUORALIN_RECORD_IO(NoiseRelayResponse);
QUORALIN_RECORD_IO(PresenceChallengeResponse);
QUORALIN_RECORD_IO(BootstrapCredential);
QUORALIN_RECORD_IO(PendingAdmit);
QUORALIN_RECORD_IO(WindowsUpdateManifest);

// Writes the envelope by hand in a fixed key order: type, version, the four ids, then payload. No
// comma logic is needed because each later field puts its own comma first.
Result<std::string> write_relayed_signal(const RtcSignalEnvelope& e) {
    json_detail::Writer w;
    w.raw('{');
    w.key("type");
    w.string(e.type);
    w.raw(',');
    w.key("version");
    w.u64(e.version);
    // The first pair spells out its type because the braced ones after it can't be deduced.
    // Pointers avoid copying the ids.
    for (auto [name, id] : {std::pair<std::string_view, const Uuid*>{"call_id", &e.call_id},
                            {"conversation_id", &e.conversation_id},
                            {"sender_device_id", &e.sender_device_id},
                            {"target_device_id", &e.target_device_id}}) {
        w.raw(',');
        w.key(name);
        json_detail::ValueIO<Uuid>::write(w, *id);
    }
    w.raw(',');
    w.key("payload");
    json_detail::ValueIO<RtcSignalPayload>::write(w, e.payload);
    w.raw('}');
    // Must come before take(), which moves the buffer out. One check covers the type and whatever
    // text the payload writer flagged in w.
    if (w.bad_text()) return fail("text is not valid UTF-8");
    return w.take();
}

}  // namespace quoralin::records

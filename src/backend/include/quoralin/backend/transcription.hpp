#pragma once
// Transcribing one voice note on this device: the speech model and engine are installed on
// first use, the note comes decrypted through the voice-note cache, the engine turns it into
// text, and the text is stored for the message.
#include <string>

#include <quoralin/asr/settings.hpp>

#include "quoralin/backend/voice_playback.hpp"
#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

struct TranscribeJob {
    PlayVoiceJob voice;    // the note, as playing it needs it
    std::string language;  // the interface language
    asr::AsrSettings asr;  // with the data folder filled in
};

// The transcript, or the user text of the failure.
OperationResult<std::string> transcribe_voice_task(const TranscribeJob& job);

void apply_transcription_result(ChatBackend& backend, const OperationResult<std::string>& result);
void spawn_transcribe_voice_worker(ChatBackend& backend, TranscribeJob job);

}  // namespace quoralin::backend

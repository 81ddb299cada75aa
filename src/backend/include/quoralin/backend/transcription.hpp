#pragma once
// Transcribing one voice note on this device: the speech model and engine are installed on
// first use, the note comes decrypted through the voice-note cache, the engine turns it into
// text, and the text is stored for the message.
#include <QString>

#include <functional>
#include <string>

#include <quoralin/asr/settings.hpp>

#include "quoralin/backend/chat_backend_state.hpp"
#include "quoralin/backend/voice_playback.hpp"
#include "quoralin/backend/worker_runtime.hpp"

class ChatBackend;

namespace quoralin::backend {

struct TranscribeJob {
    PlayVoiceJob voice;    // the note, as playing it needs it
    std::string language;  // the interface language
    asr::AsrSettings asr;  // with the data folder filled in
};

using TranscriptionResult = Result<std::string, TranscriptFailure>;

// The transcript, or the user text of the failure (with the language the engine lacks, when
// that was why). `stage` hears of each stage as the task enters it.
TranscriptionResult transcribe_voice_task(const TranscribeJob& job,
                                          const std::function<void(TranscriptStage)>& stage = {});

// A new attempt on the note: its old failure goes, and the note shows the attempt's stage.
void begin_transcription(ChatBackend& backend, const store::Uuid& note, TranscriptStage stage);
void apply_transcription_stage(ChatBackend& backend, const store::Uuid& note, TranscriptStage stage);
// Reports the outcome and keeps a failure for the note, so its row shows it whenever it is drawn.
void apply_transcription_result(ChatBackend& backend, const store::Uuid& note, const TranscriptionResult& result);
void spawn_transcribe_voice_worker(ChatBackend& backend, TranscribeJob job);

// What a transcription of note `index` is doing now: "downloading", "recognizing", or "".
QString message_transcript_state(const ChatBackend& backend, int index);

// What the note shows of a kept failure, in the window's language ("en" or any other: Russian).
QString transcript_failure_text(const TranscriptFailure& failure, const QString& language);
QString message_transcript_failure(const ChatBackend& backend, int index);

}  // namespace quoralin::backend

#pragma once
// Registers the backend library's ChatBackend and voice-note player as this module's types.
#include <QtQml/qqml.h>

#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/voice_note_player.hpp"

namespace quoralin::qml {

struct ChatBackendRegistration {
    Q_GADGET
    QML_FOREIGN(ChatBackend)
    QML_NAMED_ELEMENT(ChatBackend)
};

struct VoiceNotePlayerRegistration {
    Q_GADGET
    QML_FOREIGN(VoiceNotePlayer)
    QML_NAMED_ELEMENT(VoiceNotePlayer)
};

}  // namespace quoralin::qml

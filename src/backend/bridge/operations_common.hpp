#pragma once
// What the operations share.
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"

#include <limits>
#include <optional>

namespace quoralin::backend {

inline bool has_store(const ChatBackend& backend) { return backend.state().store.has_value(); }

// Views read transcripts again when it moves; it stops at the largest value.
inline void bump_transcript_revision(ChatBackend& backend) {
    const int revision = backend.state().media.transcript_revision;
    backend.setTranscript_revision(revision == std::numeric_limits<int>::max() ? revision : revision + 1);
}

// Whether the selected conversation is the notes one (named by its metadata key); absent when the
// key cannot be read, and then what is written must not be sent.
std::optional<bool> selected_is_notes(const ChatBackend& backend);

}  // namespace quoralin::backend

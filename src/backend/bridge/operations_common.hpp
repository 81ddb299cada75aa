#pragma once
// What the operations share.
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"

#include <limits>

namespace quoralin::backend {

inline bool has_store(const ChatBackend& backend) { return backend.state().store.has_value(); }

// Views read transcripts again when it moves; it stops at the largest value.
inline void bump_transcript_revision(ChatBackend& backend) {
    const int revision = backend.state().media.transcript_revision;
    backend.setTranscript_revision(revision == std::numeric_limits<int>::max() ? revision : revision + 1);
}

}  // namespace quoralin::backend

#pragma once
// The two flags of a running voice recording, made fresh for each one. The GUI thread writes
// them; the recording thread reads them.
#include <atomic>
#include <memory>

namespace quoralin::backend {

struct VoiceRecordingFlags {
    // Cleared by a release or a cancel; the recorder looks at it between frames.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    // Set by a cancel before it clears `active`; read once after the recorder returns.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quoralin::backend

#pragma once
// What the backend keeps of a call between its operations: the flags it shares with the call's
// threads, the settings a call runs with, and the invitation rule on the wall clock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <optional>
#include <vector>

#include <quoralin/records/calls.hpp>
#include <quoralin/store/messages.hpp>

namespace quoralin::audio {
class AudioBackend;
}
namespace quoralin::media::inline media_ice {
struct AgentSettings;
}

namespace quoralin::backend {

using CallFlag = std::shared_ptr<std::atomic<bool>>;

// Five flags shared by reference count between the GUI thread, the call's worker, its session
// and its audio threads; single loads and stores, each side polls. All unset between calls.
struct CallSharedFlags {
    CallFlag running;         // cleared to end the call
    CallFlag local_muted;     // the microphone sends silence while set
    CallFlag call_connected;  // set once the media connection is up
    CallFlag peer_speaking;
    CallFlag peer_muted;

    // running true, the rest false.
    static CallSharedFlags fresh();
    bool present() const { return running != nullptr; }
};

// Reads a flag that may be unset (as false).
inline bool flag_value(const CallFlag& flag) { return flag && flag->load(); }

// Where a call's media comes from; empty members take the backend's sound devices and the ICE
// agent's defaults. Tests give each backend its own sound server and a loopback-only agent.
struct CallSettings {
    std::shared_ptr<audio::AudioBackend> audio;
    std::shared_ptr<const media::AgentSettings> agent;
};

// An invitation from another device that rings here: the record, who sent it and its event.
struct IncomingInvitation {
    records::CallOfferContent offer;
    records::Uuid sender_device_id;
    records::Uuid client_event_id;
};

inline constexpr std::int64_t kCallWindowMs = 60000;
// How many of the newest call events of all conversations a model reload reads: an invitation
// stays valid a minute, and its replies follow it.
inline constexpr std::size_t kRecentCallEvents = 64;

// What this side is told of an invitation that rang here and ran out unanswered.
inline constexpr const char* kMissedCallText = "Пропущенный звонок";
// What either side is told of a call that was answered but whose media never connected.
inline constexpr const char* kNoMediaPathText = "Аудиосвязь не установилась: нет сетевого пути к собеседнику";
inline constexpr std::int64_t kCallClockSkewMs = 5000;

// An invitation counts while its version is 1, it was not issued more than the allowed skew
// ahead of now, it has not expired, and its window is no longer than a minute (both sums
// saturating).
bool call_invitation_valid(const records::CallOfferContent& offer, std::int64_t now_ms);

// The newest valid invitation from another device among call events given newest first, that
// names the conversation it arrived in and that no later answer, decline or hang-up of its call
// settled, nor this device (`settled_here`).
std::optional<IncomingInvitation> find_ringing_invitation(const std::vector<client_core::store::CallEventRow>& events,
                                                          const records::Uuid& own_device,
                                                          const std::vector<records::Uuid>& settled_here,
                                                          std::int64_t now_ms);

}  // namespace quoralin::backend

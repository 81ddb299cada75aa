#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include <quoralin/audio_testing/pulse_daemon.hpp>
#include <quoralin/common/result.hpp>
#include <quoralin/store/types.hpp>

#include "window_driver.hpp"

namespace quoralin::testing {

// A voice note the peer of the seeded rich chat sent, with its decrypted copy in the media
// cache as after playing it: mono 16-bit samples at `rate`.
struct ReceivedVoiceNote {
    client_core::store::Uuid id;
    client_core::store::Uuid blob;
    std::uint32_t rate = 16000;
    std::vector<std::int16_t> samples;
    bool cached = true;  // false: only on the server, which the seeded window does not reach
};
// The item named `name` inside `under`, or null.
QQuickItem* child_named(WindowDriver& ui, QQuickItem* under, const QString& name);

// Stores the notes in a copied folder as the sync loop stores received ones, newest last.
Status add_received_voice_notes(const std::filesystem::path& folder, const std::vector<ReceivedVoiceNote>& notes);

// Two notes of their own pitch in the rich chat, and a third that cannot be fetched.
Status prepare_voice_folder(const std::filesystem::path& folder);
// Plays them on `sound`, recorded at its sink's monitor: the first press on each note is
// heard, and a note that found no output plays again once the output is back.
void run_voice_scenario(WindowDriver& ui, const PulseDaemon& sound);

}  // namespace quoralin::testing

#pragma once
// Synthesis of the interface sounds: soft sine tones with smooth edges, rendered once.
#include <cstdint>
#include <string_view>
#include <vector>

namespace quoralin::audio::tones {

inline constexpr std::uint32_t kRate = 44100;

// The complete WAV file of a named sound; empty for an unknown name.
std::vector<std::uint8_t> render_ui_sound(std::string_view name);

}  // namespace quoralin::audio::tones

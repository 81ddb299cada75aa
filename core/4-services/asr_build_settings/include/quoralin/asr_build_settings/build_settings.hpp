#pragma once
// The speech settings this build was configured with.
#include <quoralin/asr/settings.hpp>

namespace quoralin::asr::inline asr_build_settings {

// The build's settings (the QUORALIN_ASR_* build options), with the data folder left empty:
// the app fills in its own.
AsrSettings build_settings();

}  // namespace quoralin::asr::inline asr_build_settings

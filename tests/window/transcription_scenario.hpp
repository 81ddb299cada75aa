#pragma once
#include <filesystem>

#include <quoralin/common/result.hpp>

#include "window_driver.hpp"

namespace quoralin::testing {

// Adds a received voice note to the seeded rich chat of a copied folder, its decrypted copy in
// the media cache, and installs `engine` and `model` where the client's installers put them.
Status prepare_transcription_folder(const std::filesystem::path& folder, const std::filesystem::path& engine,
                                    const std::filesystem::path& model);
// "Распознать речь" on that note with an engine that knows no Russian: the reason on the note.
void run_transcription_scenario(WindowDriver& ui);

}  // namespace quoralin::testing

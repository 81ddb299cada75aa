#pragma once
// Local speech recognition: the engine and its model are downloaded once into the data
// folder (checked by digest), then each voice note is handed to the engine as a child process
// in a private working folder. Every failure is one fixed Russian text for the user.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <quoralin/common/result.hpp>

#include "quoralin/asr/settings.hpp"

namespace quoralin::asr {

template <typename T>
using AsrResult = Result<T, std::string>;

inline constexpr std::string_view kModelFileName = "ggml-tiny.bin";
inline constexpr std::string_view kEngineFileName = "whisper-cli";
inline constexpr std::string_view kEngineMissingText = "В архиве не найден whisper-cli.exe";

// data folder/models/ggml-tiny.bin, data folder/asr/whisper-cli, and the folder that holds the
// working folders of engine runs.
std::filesystem::path model_path(const AsrSettings& settings);
std::filesystem::path engine_path(const AsrSettings& settings);
std::filesystem::path work_root(const AsrSettings& settings);

// The model path once a model of an accepted size is in place, downloading it when needed.
AsrResult<std::filesystem::path> ensure_asr_model(const AsrSettings& settings);

// Whether the model, or the engine, is in place as the two calls below would find it: when
// not, they download it first.
bool asr_model_installed(const AsrSettings& settings);
bool asr_engine_installed(const AsrSettings& settings);

// The engine path once the engine is in place, downloading and unpacking the archive when
// needed. Only whisper-cli and shared libraries (*.so, *.so.N…) are taken from it.
AsrResult<std::filesystem::path> ensure_asr_engine(const AsrSettings& settings);

// Runs the engine on the WAV; blocks until it has ended. "en" selects English, anything else
// Russian. The text comes back with its white space collapsed to single blanks. The working
// folder, and the note in it, is gone when this returns, whatever the outcome.
AsrResult<std::string> run_local_asr(const AsrSettings& settings, const std::filesystem::path& engine,
                                     const std::filesystem::path& model, std::span<const std::uint8_t> wav,
                                     std::string_view language);

// Removes the working folders that runs killed half-way left behind, decrypted notes and
// all; a folder whose run still goes on, in this process or another, is never touched, and
// while any run goes on nothing is swept. Each run sweeps before it starts.
void sweep_work_folders(const AsrSettings& settings);

// Why a run gave no text, for a caller that tells the person more than the text.
enum class RunFailure {
    other,
    language_not_installed,  // the installed engine has no model for the language it was asked for
};
struct RunError {
    RunFailure kind = RunFailure::other;
    std::string text;       // what run_local_asr answers
    std::string language;   // the language the engine was asked for ("en" or "ru")
};

// run_local_asr with the reason told apart.
Result<std::string, RunError> run_local_asr_classified(const AsrSettings& settings, const std::filesystem::path& engine,
                                                       const std::filesystem::path& model,
                                                       std::span<const std::uint8_t> wav, std::string_view language);

// Whether an archive entry's last name component counts as one of the engine's libraries.
bool is_engine_library_name(std::string_view name);

}  // namespace quoralin::asr

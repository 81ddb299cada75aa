#pragma once
// The model file of the development engine: one ZIP holding a marker, the acoustic model
// folder, the language model and the pronunciation dictionary, unpacked for each run.
#include <filesystem>
#include <optional>
#include <string>

namespace quoralin::server::dev_engine {

inline constexpr const char* kBundleMarker = "QUORALIN-SPHINX-EN-US";

struct UnpackedModel {
    std::filesystem::path acoustic;    // folder
    std::filesystem::path language;    // .lm.bin
    std::filesystem::path dictionary;  // .dict
};

// Unpacks into `into`, a folder that must not exist yet; the reason on failure.
std::optional<UnpackedModel> unpack_model(const std::filesystem::path& bundle, const std::filesystem::path& into,
                                          std::string& why);

}  // namespace quoralin::server::dev_engine

#pragma once
// One plain GET of an installer download, read whole into memory.
#include <chrono>
#include <cstdint>
#include <string>

#include <quoralin/common/result.hpp>

#include "quoralin/asr/settings.hpp"

namespace quoralin::asr {

enum class DownloadFailure {
    client,       // the download client could not be built
    no_response,  // nothing came back: connection, time limit before the answer, bad address
    status,       // the server answered 400..599
    broke_off,    // the answer began but its body did not arrive whole
    too_large,    // the body is longer than allowed
};

Result<std::string, DownloadFailure> download_whole(const AsrSettings& settings, const std::string& url,
                                                          std::chrono::milliseconds limit, std::uint64_t max_bytes);

}  // namespace quoralin::asr

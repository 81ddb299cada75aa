/*
 * Fetches one URL into a string under a time and a size limit, and sorts what goes wrong into a
 * DownloadFailure that the caller words for the user.
 */
#include "download.hpp"

namespace quoralin::asr {

namespace net = client_core::net;

Result<std::string, DownloadFailure> download_whole(const AsrSettings& settings, const std::string& url,
                                                          std::chrono::milliseconds limit, std::uint64_t max_bytes) {
    net::ClientOptions options = settings.http;
    options.request_timeout = limit;
    options.max_body_bytes = max_bytes;
    auto client = net::HttpClient::build(options);
    if (!client) return tl::unexpected(DownloadFailure::client);
    std::string body;
    auto response = client->download(net::Request{"GET", url}, max_bytes, [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    });
    if (!response) {
        const auto& e = response.error();
        // Tested before after_headers, which would otherwise report an oversized body as broke_off
        // or no_response.
        if (e.kind == net::FailureKind::body_limit) return tl::unexpected(DownloadFailure::too_large);
        return tl::unexpected(e.after_headers ? DownloadFailure::broke_off : DownloadFailure::no_response);
    }
    // Redirects are not followed: any other status is the answer.
    if (response->status >= 400 && response->status <= 599) return tl::unexpected(DownloadFailure::status);
    // This can also be the page of a 302 answer, so callers must check the digest before using the
    // bytes.
    return body;
}

}  // namespace quoralin::asr

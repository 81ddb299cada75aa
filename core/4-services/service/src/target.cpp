/*
 * Supplies the default server target, turns a records request into a net request, and words
 * service failures as text. The origin is fixed at build time, with a local fallback if the build
 * defines none.
 */
#include <quoralin/service/target.hpp>

#include <quoralin/service/service_client.hpp>

#ifndef QUORALIN_SERVICE_ORIGIN
#define QUORALIN_SERVICE_ORIGIN "https://localhost:8443"
#endif

namespace quoralin::client_core::inline service {

std::string_view service_origin() { return QUORALIN_SERVICE_ORIGIN; }

ServiceTarget default_target() { return ServiceTarget{std::string(service_origin()), http_client_builder()}; }

net::Request to_net_request(const records::HttpRequest& request) {
    net::Request out{std::string(records::to_string(request.method)), request.url, {}, request.body};
    // The sensitive flag is copied with each header, so the marking is not lost in the conversion.
    for (const auto& h : request.headers) out.headers.push_back(net::Header{h.name, h.value, h.sensitive});
    return out;
}

std::string describe(const ServiceFailure& failure) {
    // Indexed by the numeric value of Failure, so the names must stay in the enum's order; a value
    // past the end gives "unknown". A refused activation with status 403 reads
    // "activation_refused: HTTP 403", followed by the cause if there is one.
    static constexpr const char* kNames[] = {"no_client",      "no_connection",      "bad_answer",
                                             "invite_refused", "activation_refused", "chat_refused",
                                             "group_refused",  "session_not_stored", "no_database",
                                             "profile_not_stored"};
    const auto index = static_cast<std::size_t>(failure.code);
    std::string out = index < std::size(kNames) ? kNames[index] : "unknown";
    if (failure.http_status != 0) out += ": HTTP " + std::to_string(failure.http_status);
    if (failure.cause) out += ": " + failure.cause->full();
    return out;
}

}  // namespace quoralin::client_core::inline service

#pragma once
// Where the short-lived operations (activation, health, refresh, chat creation, update check)
// send their requests, and how their fresh HTTP clients start out.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <quoralin/records/request.hpp>
#include <quoralin/net/http.hpp>

namespace quoralin::service {

// The build's service origin (QUORALIN_SERVICE_ORIGIN).
std::string_view service_origin();

struct ServiceTarget {
    std::string origin;    // used as given: no slash is added or removed
    net::ClientOptions base;  // the settings every fresh client starts from (tests add their CA)
};

// service_origin() with the HTTP client's defaults.
ServiceTarget default_target();

// A finished text for the user instead of an error chain.
template <typename T>
using UserResult = tl::expected<T, std::string>;

// The request builder's plain request in the HTTP client's form.
net::Request to_net_request(const records::HttpRequest& request);

}  // namespace quoralin::service

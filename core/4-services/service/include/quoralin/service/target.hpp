#pragma once
// Where the short-lived operations (activation, health, refresh, chat creation, update check)
// send their requests, and how their fresh HTTP clients start out.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <quoralin/credentials/credentials.hpp>
#include <quoralin/records/request.hpp>
#include <quoralin/net/http.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::client_core::inline service {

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
using UserResult = Result<T, std::string>;

// Why a request the user started failed. The window words each one; nothing here is shown as is.
enum class Failure {
    no_client,           // the HTTP client could not be built
    no_connection,       // no complete answer came
    bad_answer,          // an answer that is not the expected record
    invite_refused,      // activation answered 401
    activation_refused,  // activation answered any other non-2xx
    chat_refused,        // a direct chat's creation answered non-2xx
    group_refused,       // a group's creation answered non-2xx
    session_not_stored,  // activated, but the session could not be kept
    no_database,         // activated, but there is no local database
    profile_not_stored,  // activated, but the local account could not be written
};

struct ServiceFailure {
    Failure code;
    int http_status = 0;         // of the refusing answer, where there was one
    std::optional<Error> cause;  // the network, keyring or store error behind the code: for the log only

    // Equal by what the user is told; the cause only explains it.
    friend bool operator==(const ServiceFailure& a, const ServiceFailure& b) {
        return a.code == b.code && a.http_status == b.http_status;
    }
};

template <typename T>
using ServiceResult = Result<T, ServiceFailure>;

// Why a refresh gave no session: a finished text, or the stored session that could not be read
// or kept (the window words that one).
struct RefreshFailure {
    std::string text;  // empty when credentials is set
    std::optional<CredentialFailure> credentials;
    ErrorKind kind = ErrorKind::internal;  // of the failed exchange behind the text

    // Equal by what the user is told; the kind only steers retries.
    friend bool operator==(const RefreshFailure& a, const RefreshFailure& b) {
        return a.text == b.text && a.credentials == b.credentials;
    }
};

// For logs and tests: the text, or the credential failure described.
std::string describe(const RefreshFailure& failure);

// For logs and tests: the code's name, the status where there is one and the cause's chain
// ("chat_refused: HTTP 404", "no_connection: connect: refused").
std::string describe(const ServiceFailure& failure);

// The request builder's plain request in the HTTP client's form.
net::Request to_net_request(const records::HttpRequest& request);

}  // namespace quoralin::client_core::inline service

/*
 * Asks the server to create a direct or group conversation and returns its decoded answer. The
 * call makes its own HTTP client, sends one request with the access token as bearer, and maps each
 * way of failing to a ServiceFailure code, so callers can tell a missing connection from a refusal
 * or an unreadable answer.
 */
#include <quoralin/service/chat_creation.hpp>

#include <quoralin/net/async.hpp>

namespace quoralin::client_core::inline service {

boost::asio::awaitable<ServiceResult<records::CreateConversationResponse>> create_conversation(
    std::chrono::milliseconds timeout, const ServiceTarget& target, std::string access_token,
    const records::CreateConversationRequest& request) {
    auto options = target.base;
    options.request_timeout = timeout;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) co_return tl::unexpected(ServiceFailure{Failure::no_client, 0, http.error().to_error()});

    auto builder = records::start_request(records::Endpoint::create_conversation, target.origin);
    builder.bearer_auth(access_token).json(request);
    auto built = std::move(builder).build();
    if (!built) co_return tl::unexpected(ServiceFailure{Failure::no_connection, 0, std::move(built.error())});
    auto response = co_await net::async_send(*http, to_net_request(*built));
    if (!response) co_return tl::unexpected(ServiceFailure{Failure::no_connection, 0, response.error().to_error()});
    if (!response->success()) {
        // The request is read again after the await, so the caller must keep it alive until the
        // call finishes. The HTTP status is kept beside the code.
        const auto code = request.kind == records::ConversationKind::direct ? Failure::chat_refused : Failure::group_refused;
        co_return tl::unexpected(ServiceFailure{code, response->status});
    }
    auto answer = records::parse<records::CreateConversationResponse>(response->body);
    if (!answer) co_return tl::unexpected(ServiceFailure{Failure::bad_answer, 0, std::move(answer.error())});
    co_return std::move(*answer);
}

}  // namespace quoralin::client_core::inline service

#pragma once
// Asking the server for a new direct chat or group. The caller stores the answer itself.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quoralin/records/sync.hpp>
#include <quoralin/service/target.hpp>

namespace quoralin::client_core::inline service {

inline constexpr std::chrono::milliseconds kChatCreationTimeout{12000};

// One POST /v2/conversations on a fresh client with `timeout` for the whole request; the
// conversation the server made, or why not. No retry, no refresh.
boost::asio::awaitable<ServiceResult<records::CreateConversationResponse>> create_conversation(
    std::chrono::milliseconds timeout, const ServiceTarget& target, std::string access_token,
    const records::CreateConversationRequest& request);

}  // namespace quoralin::client_core::inline service

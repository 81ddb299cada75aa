#pragma once
// Coroutine forms of the HTTP calls, for tasks that share one io_context (the sync loop and
// its realtime feed). Only Asio's awaitable header comes in here.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include <quoralin/net/http.hpp>

namespace quoralin::client_core::net {

boost::asio::awaitable<NetResult<Response>> async_send(const HttpClient& client, Request request);

boost::asio::awaitable<NetResult<Response>> async_download(const HttpClient& client, Request request,
                                                            std::uint64_t max_bytes, ChunkSink sink);

}  // namespace quoralin::client_core::net

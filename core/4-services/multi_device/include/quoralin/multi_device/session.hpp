#pragma once
// The context of one multi-device operation: store handle, canonical origin, access token, an
// HTTP transport and this device's id. Built per task, never stored or shared between threads.
#include <chrono>
#include <memory>
#include <string>

#include "quoralin/common/result.hpp"
#include "quoralin/net/http.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::multi_device {

namespace net = client_core::net;

// What the multi-device calls need of HTTP; tests put a fake server behind it. A transport
// failure is an error; any status is a response.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual Result<net::Response> send(net::Request request) = 0;
};

// The general service client's deadlines: a request that never answers must not hold an
// operation thread forever.
struct TransportLimits {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds request_timeout{180000};
    std::string ca_file;  // extra CA trusted beside the system store (the local server); empty: none
};

// The HTTPS client of the service layer behind the transport interface.
Result<std::shared_ptr<HttpTransport>> make_https_transport(TransportLimits limits = {});

struct MultiDeviceSession {
    client_core::store::ClientStore store;
    std::string origin;
    std::string access_token;
    std::shared_ptr<HttpTransport> transport;
    device_trust::Uuid device_id{};

    // The origin must pass the canonical origin rule ("multi-device server origin must be
    // canonical HTTPS" otherwise). Without a transport an HTTPS one with the default limits is built.
    static Result<MultiDeviceSession> create(client_core::store::ClientStore store, std::string origin,
                                             std::string access_token, const device_trust::Uuid& device_id,
                                             std::shared_ptr<HttpTransport> transport = nullptr);
};

// Adds "authorization: Bearer <token>", marked sensitive so it never reaches a log.
net::Request with_bearer_token(net::Request request, const MultiDeviceSession& session);

}  // namespace quoralin::multi_device

/*
 * Builds the session that the other multi-device calls take as an argument, and the HTTPS
 * transport beneath it. A session bundles store, origin, token, transport and device id; callers
 * may supply their own transport, otherwise a default one is made. Client errors are converted to
 * the common error type here, so code above the transport interface sees only that type.
 */
#include "quoralin/multi_device/session.hpp"

#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

class HttpsTransport final : public HttpTransport {
public:
    explicit HttpsTransport(net::HttpClient client) : client_(std::move(client)) {}
    Result<net::Response> send(net::Request request) override {
        auto response = client_.send(std::move(request));
        if (!response) return fail(response.error().to_error());
        return std::move(*response);
    }

private:
    net::HttpClient client_;
};

}  // namespace

// Failure to build the client surfaces here, before any request is made.
Result<std::shared_ptr<HttpTransport>> make_https_transport(TransportLimits limits) {
    net::ClientOptions options;
    options.connect_timeout = limits.connect_timeout;
    options.request_timeout = limits.request_timeout;
    options.ca_file = limits.ca_file;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return fail(client.error().to_error());
    return std::shared_ptr<HttpTransport>(std::make_shared<HttpsTransport>(std::move(*client)));
}

Result<MultiDeviceSession> MultiDeviceSession::create(client_core::store::ClientStore store, std::string origin,
                                                      std::string access_token, const device_trust::Uuid& device_id,
                                                      std::shared_ptr<HttpTransport> transport) {
    // The origin is checked, not rewritten: a non-canonical one is refused, and the string stored
    // below is exactly the one passed in. Request URLs and origin hashes rely on that single
    // spelling.
    auto canonical = device_trust::check_canonical_origin(origin);
    if (!canonical)
        return fail(device_trust::to_error(canonical.error()).context("multi-device server origin must be canonical HTTPS"));
    // A null transport means "use the default". After this block the pointer is set, which callers
    // rely on when they dereference it unchecked.
    if (!transport) {
        auto built = make_https_transport();
        if (!built) return fail(std::move(built.error()));
        transport = std::move(*built);
    }
    return MultiDeviceSession{std::move(store), std::move(origin), std::move(access_token), std::move(transport), device_id};
}

// Takes the request by value and hands it back, so it can wrap a request inside a call expression.
net::Request with_bearer_token(net::Request request, const MultiDeviceSession& session) {
    request.bearer(session.access_token);
    return request;
}

}  // namespace quoralin::multi_device

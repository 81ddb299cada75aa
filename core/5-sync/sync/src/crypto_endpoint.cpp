/*
 * Lets the crypto client talk to the server through the general service client, and assembles that
 * crypto client for one device. Its requests pass through ClientEndpoint, which blocks until the
 * answer is there. Trust in the own account takes another way: sessions made on demand over a
 * separate HTTPS transport with the configured CA file. The general client must outlive everything
 * returned here.
 */
#include <quoralin/sync/crypto_endpoint.hpp>

#include <quoralin/multi_device/own_trust.hpp>
#include <quoralin/multi_device/session.hpp>
#include <quoralin/net/http.hpp>

namespace quoralin::client_core::inline sync {

namespace {

class ClientEndpoint final : public client_core::ServiceEndpoint {
public:
    explicit ClientEndpoint(const ServiceClient& client) : client_(client) {}

    Result<client_core::HttpResponse> send(const client_core::HttpRequest& request) override {
        auto r = client_.request(request.method, request.path);
        if (!request.body.empty()) r.json(request.body);
        auto response = client_.http.send(std::move(r));
        // Only a request that got no answer becomes an error. An HTTP status such as 500 is
        // returned as a normal response for the caller to judge.
        if (!response) return fail(response.error().to_error());
        return client_core::HttpResponse{response->status, std::move(response->body), std::nullopt};
    }

private:
    const ServiceClient& client_;
};

}  // namespace

std::unique_ptr<client_core::ServiceEndpoint> make_crypto_endpoint(const ServiceClient& general) {
    return std::make_unique<ClientEndpoint>(general);
}

Result<DeviceCrypto> make_device_crypto(const ServiceClient& general, const DeviceCryptoConfig& config) {
    multi_device::TransportLimits limits;
    limits.ca_file = config.ca_file;
    auto transport = multi_device::make_https_transport(limits);
    if (!transport) return fail(std::move(transport.error()));
    // Captures copies, not references to `config`, so the factory stays valid after this function
    // returns. Its sessions share one transport.
    auto make_session = [store = config.store, origin = config.origin, token = config.access_token,
                         device = config.device_id, transport = *transport] {
        return multi_device::MultiDeviceSession::create(store, origin, token, device, transport);
    };
    auto endpoint = make_crypto_endpoint(general);
    // Taken before the move, which leaves `endpoint` null. The object itself stays at its address,
    // so the client's pointer holds even when the DeviceCrypto is moved.
    auto* borrowed = endpoint.get();
    return DeviceCrypto{std::move(endpoint),
                        client_core::CryptoClient{config.store, crypto::Uuid(config.device_id),
                                                  crypto::PickleKey(config.pickle_key), borrowed,
                                                  multi_device::make_own_account_trust(config.store, config.account_id,
                                                                                       make_session)}};
}

}  // namespace quoralin::client_core::inline sync

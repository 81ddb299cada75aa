/*
 * Wraps a ServiceClient as a ServiceEndpoint, so that code which knows only that interface sends
 * through the client's own request building and HTTP object.
 */
#include <quoralin/sync/crypto_endpoint.hpp>

#include <quoralin/net/http.hpp>

namespace quoralin::service {

namespace {

class ClientEndpoint final : public client_core::ServiceEndpoint {
public:
    explicit ClientEndpoint(const ServiceClient& client) : client_(client) {}

    // An HTTP error status comes back as an ordinary response; only a send that itself failed
    // becomes an error.
    Result<client_core::HttpResponse> send(const client_core::HttpRequest& request) override {
        auto r = client_.request(request.method, request.path);
        if (!request.body.empty()) r.json(request.body);
        auto response = client_.http.send(std::move(r));
        if (!response) return fail(response.error().to_error());
        return client_core::HttpResponse{response->status, std::move(response->body), std::nullopt};
    }

    bool is_network_error(const Error& error) const override { return net::is_network_error(error); }

private:
    // Borrowed, so the client must outlive the endpoint.
    const ServiceClient& client_;
};

}  // namespace

std::unique_ptr<client_core::ServiceEndpoint> make_crypto_endpoint(const ServiceClient& general) {
    return std::make_unique<ClientEndpoint>(general);
}

}  // namespace quoralin::service

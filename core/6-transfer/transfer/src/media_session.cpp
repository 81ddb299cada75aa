/*
 * Prepares what an upload or download pass needs: a service client for blobs and the crypto
 * context for messages. open() builds the general client from the store and credentials, then
 * swaps in an HTTP client made from the target's own options. client() can then be called
 * repeatedly, and each call reads the local account again. The MediaClient it returns points into
 * the session, so the session must outlive it.
 */
#include "quoralin/transfer/media_session.hpp"

#include <quoralin/multi_device/own_trust.hpp>
#include <quoralin/multi_device/session.hpp>
#include <quoralin/sync/crypto_endpoint.hpp>
#include <quoralin/store/account.hpp>

namespace quoralin::client_core::inline transfer {

MediaSession::MediaSession(client_core::ServiceClient general, client_core::ServiceTarget target)
    : general_(std::move(general)), target_(std::move(target)), endpoint_(client_core::make_crypto_endpoint(general_)) {}

MediaSession::~MediaSession() = default;

Result<std::unique_ptr<MediaSession>> MediaSession::open(store::ClientStore store, const client_core::ServiceTarget& target,
                                                         std::string access_token, const client_core::DeviceId& device_id,
                                                         const client_core::PickleKey& pickle_key) {
    auto general = client_core::build_service_client(store, target.origin, access_token, device_id, pickle_key);
    if (!general) return fail(std::move(general.error()));
    // The target's own trust settings (an extra CA for the local server) apply to blobs too.
    auto options = target.base;
    // The timeouts are taken from the general client before its HTTP client is replaced below;
    // otherwise blob transfers would run with those of the target's base options.
    options.connect_timeout = general->http.options().connect_timeout;
    options.request_timeout = general->http.options().request_timeout;
    auto http = client_core::net::HttpClient::build(std::move(options));
    if (!http) return fail(http.error().to_error());
    general->http = std::move(*http);
    return std::unique_ptr<MediaSession>(new MediaSession(std::move(*general), target));
}

Result<MediaClient> MediaSession::client(Sleeper sleep) const {
    auto account = store::load_local_account(general_.store);
    if (!account) return fail(std::move(account.error()));
    // Loading can succeed and still find no account, and the user id is needed further down, so
    // that case fails here.
    if (!*account) return fail("local account is unavailable");
    multi_device::TransportLimits limits;
    limits.ca_file = target_.base.ca_file;
    auto transport = multi_device::make_https_transport(limits);
    if (!transport) return fail(std::move(transport.error()));
    const auto device = general_.device->device_id;
    // Everything is captured by value, so the factory does not refer to this session or to the
    // locals of this call when it is run later.
    auto make_session = [store = general_.store, origin = target_.origin, token = general_.access_token, device,
                         transport = *transport] {
        return multi_device::MultiDeviceSession::create(store, origin, token, device, transport);
    };
    return MediaClient{&general_,
                       CryptoClient{general_.store, crypto::Uuid(device), crypto::PickleKey(general_.device->pickle_key),
                                    endpoint_.get(),
                                    multi_device::make_own_account_trust(general_.store, (*account)->user_id,
                                                                         make_session)},
                       std::move(sleep)};
}

}  // namespace quoralin::client_core::inline transfer

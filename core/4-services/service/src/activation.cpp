/*
 * Activates a device with an invite and checks whether the server is healthy. Activation sends one
 * request, decodes the answer, then saves in a fixed order: the session to the credential store, a
 * replacement for any leftover identity, and last the local account. A failure before the answer
 * is decoded ends the activation, while a failure to save travels inside the successful outcome as
 * a warning. Both network calls build their own HTTP client from the target's base options.
 */
#include <quoralin/service/activation.hpp>

#include <quoralin/records/uuid.hpp>
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/crypto/identity.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/net/async.hpp>
#include <quoralin/store/account.hpp>

namespace quoralin::client_core::inline service {

namespace {

// A throwaway key: one fresh v4 UUID twice; the server only keeps it, nothing here reuses it.
records::Bytes device_public_key() {
    const auto uuid = records::Uuid::random_v4().bytes();
    records::Bytes key(2 * uuid.size());
    // A UUID has 16 bytes, so the key has 32, and key[17] takes uuid[17 % 16], which is uuid[1].
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = uuid[i % uuid.size()];
    return key;
}

net::NetResult<net::HttpClient> fresh_client(const ServiceTarget& target, std::chrono::milliseconds timeout) {
    // Works on a copy, so the target's base options stay unchanged and just the request timeout
    // differs for this call.
    auto options = target.base;
    options.request_timeout = timeout;
    return net::HttpClient::build(std::move(options));
}

// A device that began linking to an account and gave up keeps the identity it made for that
// link, under a device id the server never confirmed. Before this device's first publication it
// is replaced by one of the activated device. An identity that cannot be read is left alone;
// only a replacement that cannot be written fails.
Status replace_foreign_identity(platform::CredentialStore& credentials, const client_core::store::ClientStore& store,
                                const records::Uuid& device_id) {
    namespace cs = client_core::store;
    auto account = cs::load_local_account(store);
    // Goes on only if the load worked and found no account. A saved account means the identity may
    // already be in use, so it must stay; this is why persist_activation calls here before it
    // saves the account.
    if (!account || *account) return {};
    auto stored = cs::load_crypto_snapshot(store);
    if (!stored || !*stored) return {};
    auto key = load_or_create_e2ee_pickle_key(credentials);
    if (!key) return {};
    const crypto::PickleKey pickle(*key);
    const std::string_view json(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    auto state = crypto::decode_crypto_snapshot(json, pickle);
    // Equal ids mean the identity already belongs to the activated device, so its keys are kept.
    if (!state || state->device_id == device_id) return {};
    auto fresh = crypto::create_device_identity(device_id);
    if (!fresh) return {};
    auto bytes = crypto::encode_crypto_snapshot(*fresh, pickle);
    if (!bytes) return {};
    // The bytes read above are passed as the expectation, tying the save to the snapshot that was
    // examined. Until here the stored snapshot is untouched, which is why the earlier steps can
    // give up and still report success.
    auto saved = cs::save_crypto_snapshot(store, cs::SnapshotExpectation::of(**stored),
                                          {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!saved) return tl::unexpected(std::move(saved.error()).context("replace the identity of an unfinished link"));
    return {};
}

}  // namespace

// Stops at the first failure and returns it, or returns nothing once everything is saved. The
// session goes first, so a missing database still leaves the access token stored.
std::optional<ServiceFailure> persist_activation(platform::CredentialStore& credentials,
                                                 const std::optional<client_core::store::ClientStore>& store,
                                                 const records::ActivateResponse& response,
                                                 const std::string& display_name) {
    // Activation fills in no refresh token. refresh_stored_session turns down a session whose
    // refresh token is empty without asking the server.
    const StoredSession session{1, response.access_token, "", std::nullopt, std::nullopt};
    if (auto saved = save_stored_session(credentials, session); !saved)
        return ServiceFailure{Failure::session_not_stored, 0, Error(describe(saved.error()))};
    if (!store) return ServiceFailure{Failure::no_database};
    if (auto replaced = replace_foreign_identity(credentials, *store, response.device_id); !replaced)
        return ServiceFailure{Failure::profile_not_stored, 0, std::move(replaced.error())};
    const client_core::store::LocalAccount account{response.user_id,
                                                   response.device_id, display_name};
    if (auto saved = client_core::store::save_local_account(*store, account); !saved)
        return ServiceFailure{Failure::profile_not_stored, 0, std::move(saved.error()).context("save the local account")};
    return std::nullopt;
}

// The target and credentials are references and must outlive the awaited call. The strings and the
// store are taken by value, so the coroutine keeps its own.
boost::asio::awaitable<ServiceResult<ActivationOutcome>> activate_device(
    const ServiceTarget& target, platform::CredentialStore& credentials, std::string display_name,
    std::string invite, std::optional<client_core::store::ClientStore> store, std::chrono::milliseconds timeout) {
    auto http = fresh_client(target, timeout);
    if (!http) co_return tl::unexpected(ServiceFailure{Failure::no_client, 0, http.error().to_error()});

    auto builder = records::start_request(records::Endpoint::activate, target.origin);
    builder.json(records::ActivateRequest{invite, display_name, device_public_key()});
    auto request = std::move(builder).build();
    if (!request) co_return tl::unexpected(ServiceFailure{Failure::no_connection, 0, std::move(request.error())});

    auto response = co_await net::async_send(*http, to_net_request(*request));
    if (!response) co_return tl::unexpected(ServiceFailure{Failure::no_connection, 0, response.error().to_error()});
    // A 401 is singled out before the general success test. A 403, for example, falls through to
    // activation_refused and carries 403 as its status.
    if (response->status == 401) co_return tl::unexpected(ServiceFailure{Failure::invite_refused});
    if (!response->success()) co_return tl::unexpected(ServiceFailure{Failure::activation_refused, response->status});
    auto answer = records::parse<records::ActivateResponse>(response->body);
    if (!answer) co_return tl::unexpected(ServiceFailure{Failure::bad_answer, 0, std::move(answer.error())});

    // The server has already accepted the device at this point, so a failed save must not hide the
    // answer from the caller. This call also has to come before the moves below, which empty the
    // answer and the name.
    auto warning = persist_activation(credentials, store, *answer, display_name);
    co_return ActivationOutcome{std::move(*answer), std::move(display_name), std::move(warning)};
}

// An error means no usable exchange took place; false means the server answered, but with a
// non-success status or a body other than exactly "ok".
boost::asio::awaitable<Result<bool>> check_server(const ServiceTarget& target, std::chrono::milliseconds timeout) {
    auto http = fresh_client(target, timeout);
    if (!http) co_return tl::unexpected(http.error().to_error().context("build health-check client"));
    auto request = records::start_request(records::Endpoint::health, target.origin).build();
    if (!request) co_return tl::unexpected(std::move(request.error()));
    auto response = co_await net::async_send(*http, to_net_request(*request));
    if (!response) co_return tl::unexpected(response.error().to_error().context("check server health"));
    if (!response->success()) co_return false;
    co_return response->body == "ok";
}

}  // namespace quoralin::client_core::inline service

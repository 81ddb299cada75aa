#pragma once
// The clients one media operation works with, built together: the general service client (its
// error texts are those of build_service_client), the crypto endpoint over it and the encrypting
// client with this account's trust.
#include <memory>
#include <string>

#include <quoralin/service/target.hpp>

#include "quoralin/transfer/media_client.hpp"

namespace quoralin::client_core::inline transfer {

class MediaSession {
public:
    // Fails with the general client's error (for an empty token "access token cannot be empty").
    static Result<std::unique_ptr<MediaSession>> open(store::ClientStore store, const client_core::ServiceTarget& target,
                                                      std::string access_token, const client_core::DeviceId& device_id,
                                                      const client_core::PickleKey& pickle_key);
    ~MediaSession();

    const client_core::ServiceClient& general() const { return general_; }
    // The encrypting client; built on first use (it needs the local account).
    Result<MediaClient> client(Sleeper sleep = {}) const;

private:
    MediaSession(client_core::ServiceClient general, client_core::ServiceTarget target);
    client_core::ServiceClient general_;
    client_core::ServiceTarget target_;
    std::unique_ptr<ServiceEndpoint> endpoint_;
};

}  // namespace quoralin::client_core::inline transfer

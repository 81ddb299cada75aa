#pragma once
// A scripted server for the crypto operations, and a real store in a temp folder.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "quoralin/crypto/outgoing.hpp"
#include "quoralin/store/queues.hpp"
#include "support.hpp"

namespace quoralin::crypto::test {

using client_core::CryptoClient;
using client_core::HttpRequest;
using client_core::HttpResponse;

inline constexpr const char* kOffline = "connection refused";
// What the endpoint returns when no connection could be made.
inline Error offline_error() { return Error(ErrorKind::offline, kOffline); }

class FakeEndpoint : public client_core::ServiceEndpoint {
public:
    using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;
    void on(const std::string& method_and_path, Handler h) {
        std::lock_guard<std::mutex> g(m_);
        handlers_[method_and_path] = std::move(h);
    }
    Result<HttpResponse> send(const HttpRequest& r) override {
        Handler h;
        {
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back(r);
            auto it = handlers_.find(r.method + " " + r.path);
            if (it == handlers_.end()) return HttpResponse{404, "", std::nullopt};
            h = it->second;
        }
        return h(r);
    }
    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

private:
    std::mutex m_;
    std::map<std::string, Handler> handlers_;
    std::vector<HttpRequest> requests_;
};

// One account with some devices, as a roster lists it.
struct RosterAccount {
    Uuid account_id = Uuid::random_v4();
    std::vector<const DeviceCryptoState*> devices;
};

std::string head_hash_text();
std::string bundle_text(const DeviceCryptoState& state);
nlohmann::ordered_json roster_json(const Uuid& conversation, const std::vector<RosterAccount>& accounts);

// A device with its own store file, key and client.
struct Device {
    Device(const std::filesystem::path& folder, FakeEndpoint& endpoint, const Uuid& account_id);
    Uuid id = Uuid::random_v4();
    PickleKey key = PickleKey::random();
    std::optional<CryptoClient> client;
    std::vector<client_core::VerifiedOwnDevice> verified_own;
    DeviceCryptoState state() const;  // decoded from the store
};

}  // namespace quoralin::crypto::test

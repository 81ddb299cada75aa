#pragma once
// The one place that talks to libolm. Every object's memory is cleared when it goes away, and
// inputs that libolm consumes (it decodes base64 in place) are copied first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::crypto::olm {

struct FreeCleared {
    std::size_t size = 0;
    void operator()(std::uint8_t* p) const;
};
using OlmMemory = std::unique_ptr<std::uint8_t[], FreeCleared>;

struct Message {
    std::size_t type = 0;  // 0 pre-key, 1 normal
    std::string body;      // standard base64, unpadded
};

class Session;

class Account {
public:
    static Result<Account> create();
    static Result<Account> unpickle(const PickleKey& key, std::string_view pickle);

    Account(Account&&) noexcept = default;
    Account& operator=(Account&&) noexcept = default;
    ~Account();

    Result<std::string> pickle(const PickleKey& key) const;
    Result<std::string> curve25519_key() const;
    Result<std::string> ed25519_key() const;
    Status generate_fallback_key();
    // Unpublished fallback keys in the order libolm lists them.
    Result<std::vector<std::string>> unpublished_fallback_keys() const;
    void mark_keys_as_published();
    Result<std::string> sign(std::span<const std::uint8_t> message) const;  // key text

    void* raw() const { return handle_; }

private:
    Account() = default;
    struct IdentityKeys {
        std::string curve25519, ed25519;
    };
    Result<IdentityKeys> identity_keys() const;
    std::string last_error() const;

    OlmMemory memory_;
    void* handle_ = nullptr;
};

class Session {
public:
    static Result<Session> outbound(const Account& account, std::string_view their_identity_key,
                                    std::string_view their_one_time_key);
    // Refuses a pre-key message whose sender key differs from the one given.
    static Result<Session> inbound_from(Account& account, std::string_view their_identity_key, const Message& message);
    static Result<Session> unpickle(const PickleKey& key, std::string_view pickle);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    Result<std::string> pickle(const PickleKey& key) const;
    Result<Message> encrypt(std::span<const std::uint8_t> plaintext);
    Result<SecretBuffer> decrypt(const Message& message);
    // True when the pre-key message opened (or was made by) this session.
    bool matches_inbound_from(std::string_view their_identity_key, const Message& message) const;
    bool has_received_message() const;
    Result<std::string> id() const;

private:
    Session() = default;
    static Result<Session> blank();
    std::string last_error() const;

    OlmMemory memory_;
    void* handle_ = nullptr;
};

}  // namespace quoralin::crypto::olm

#pragma once
// STUN messages (RFC 5389 / RFC 8489): the header, the ordered attribute list and the encoded
// bytes, kept together. A message is built by appending attributes in order (each append keeps
// the length field right) and decoded strictly from received bytes. Typed attribute helpers are
// in stun/attributes.hpp; relay attributes add their own there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::ice::stun {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;

enum class ErrorCode : std::uint8_t {
    UnexpectedEof,
    LeadingBitsSet,
    BadMagicCookie,
    BadLength,
    AttributeOverflow,
    AttributeNotFound,
    BadAttributeSize,
    BadAddressFamily,
    AttributeTooLong,
    InvalidText,
    IntegrityMismatch,
    FingerprintMismatch,
    AttributeAfterFingerprint,
    IntegrityAfterFingerprint,
    MessageTooLong,
};

struct Error {
    ErrorCode code;
    std::string text;
    std::string name_form() const;
    friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

Error make_error(ErrorCode code);

template <typename T>
using Result = quoralin::Result<T, Error>;

enum class Method : std::uint16_t {
    Binding = 0x001,
    Allocate = 0x003,
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};

enum class Class : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

struct MessageType {
    std::uint16_t method = 0;  // 12 bits
    Class cls = Class::Request;

    constexpr MessageType() = default;
    constexpr MessageType(Method m, Class c) : method(static_cast<std::uint16_t>(m)), cls(c) {}
    constexpr MessageType(std::uint16_t m, Class c) : method(m), cls(c) {}

    std::uint16_t value() const;
    static MessageType from_value(std::uint16_t v);
    friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline constexpr MessageType kBindingRequest{Method::Binding, Class::Request};
inline constexpr MessageType kBindingSuccess{Method::Binding, Class::SuccessResponse};
inline constexpr MessageType kBindingError{Method::Binding, Class::ErrorResponse};
inline constexpr MessageType kBindingIndication{Method::Binding, Class::Indication};

using TransactionId = std::array<std::uint8_t, 12>;
TransactionId random_transaction_id();

struct RawAttribute {
    std::uint16_t type = 0;
    std::uint16_t length = 0;  // value length, without padding
    std::size_t offset = 0;    // of the value inside the encoded bytes
};

class Message {
public:
    // An empty request (type 0x0000), zero transaction id, no attributes.
    Message();

    static Result<Message> decode(std::span<const std::uint8_t> bytes);
    // Cheap test used before decoding: 20 bytes or more and the magic cookie in bytes 4-7.
    static bool looks_like_stun(std::span<const std::uint8_t> bytes);

    MessageType type() const { return type_; }
    const TransactionId& transaction_id() const { return tid_; }
    const std::vector<std::uint8_t>& bytes() const { return raw_; }
    const std::vector<RawAttribute>& attributes() const { return attrs_; }

    bool contains(std::uint16_t type) const;
    // The first attribute of that type.
    std::optional<std::span<const std::uint8_t>> get(std::uint16_t type) const;

    void set_type(MessageType t);
    void set_transaction_id(const TransactionId& tid);
    void new_transaction_id();
    // Appends one attribute (padded to four bytes). Nothing may follow FINGERPRINT.
    Result<void> add(std::uint16_t type, std::span<const std::uint8_t> value);
    // HMAC-SHA1 over the message so far, its length counting the attribute itself.
    Result<void> add_message_integrity(std::span<const std::uint8_t> key);
    // CRC-32 of the message so far XOR 0x5354554E; always the last attribute.
    Result<void> add_fingerprint();

    // Verifies the first MESSAGE-INTEGRITY under the key.
    Result<void> check_integrity(std::span<const std::uint8_t> key) const;
    Result<void> check_fingerprint() const;

private:
    void write_length();
    MessageType type_{};
    TransactionId tid_{};
    std::vector<RawAttribute> attrs_;
    std::vector<std::uint8_t> raw_;
};

// Short-term credentials: the key is the password's bytes.
std::span<const std::uint8_t> short_term_key(const std::string& password);
// Long-term credentials: MD5 of "username:realm:password".
std::array<std::uint8_t, 16> long_term_key(const std::string& username, const std::string& realm,
                                           const std::string& password);

std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace quoralin::ice::stun

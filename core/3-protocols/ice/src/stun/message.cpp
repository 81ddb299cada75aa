/*
 * Builds, parses and verifies STUN messages over a single byte buffer, with a side list that
 * records each attribute's type, unpadded length and offset into that buffer. Decoding checks the
 * header against the datagram size, then walks the attributes to fill the list; building appends
 * an attribute to the buffer and the list together and rewrites the header's length field. The
 * integrity and fingerprint values are computed over the bytes before them, so a builder sets type
 * and transaction id first, adds ordinary attributes next, then integrity, and the fingerprint
 * last.
 */
#include <quoralin/ice/stun/message.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/primitives/random.hpp>

namespace quoralin::ice::stun {

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// Length of a SHA-1 digest. It is a multiple of four, so the integrity attribute needs no padding
// and takes 4 + 20 = 24 bytes in the message.
constexpr std::size_t kIntegritySize = 20;
// A STUN message over UDP stays far below this; it keeps the length field honest.
constexpr std::size_t kMaxMessage = 65535;

// Lookup table for the reflected CRC-32, computed at compile time. Entry i is the byte i pushed
// through eight shift steps, which lets crc32 handle a whole byte per lookup.
struct Crc32Table {
    std::uint32_t t[256];
    constexpr Crc32Table() : t{} {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            t[i] = c;
        }
    }
};
constexpr Crc32Table kCrc;

// Reads in network byte order, so the bytes 01 02 give 0x0102. These helpers check no bounds;
// callers must have verified the size.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// An empty span may carry a null data pointer, so an empty key is passed as a pointer to a real
// byte with length zero.
std::array<std::uint8_t, kIntegritySize> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kIntegritySize> out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         out.data(), &len);
    return out;
}

}  // namespace

// Indexed by the numeric value of the code, so the array must keep the order of the ErrorCode
// enumerators and gain an entry whenever one is added.
std::string Error::name_form() const {
    static const char* names[] = {"UnexpectedEof",    "LeadingBitsSet",       "BadMagicCookie",
                                  "BadLength",        "AttributeOverflow",    "AttributeNotFound",
                                  "BadAttributeSize", "BadAddressFamily",     "AttributeTooLong",
                                  "InvalidText",      "IntegrityMismatch",    "FingerprintMismatch",
                                  "AttributeAfterFingerprint", "IntegrityAfterFingerprint", "MessageTooLong"};
    return names[static_cast<std::size_t>(code)];
}

Error make_error(ErrorCode code) {
    switch (code) {
        case ErrorCode::UnexpectedEof: return {code, "unexpected EOF"};
        case ErrorCode::LeadingBitsSet: return {code, "first two bits of a STUN message must be zero"};
        case ErrorCode::BadMagicCookie: return {code, "invalid magic cookie"};
        case ErrorCode::BadLength: return {code, "message length does not match the datagram"};
        case ErrorCode::AttributeOverflow: return {code, "attribute runs past the end of the message"};
        case ErrorCode::AttributeNotFound: return {code, "attribute not found"};
        case ErrorCode::BadAttributeSize: return {code, "attribute size is invalid"};
        case ErrorCode::BadAddressFamily: return {code, "invalid address family"};
        case ErrorCode::AttributeTooLong: return {code, "attribute value is too long"};
        case ErrorCode::InvalidText: return {code, "attribute text is not valid UTF-8"};
        case ErrorCode::IntegrityMismatch: return {code, "integrity check failed"};
        case ErrorCode::FingerprintMismatch: return {code, "fingerprint check failed"};
        case ErrorCode::AttributeAfterFingerprint: return {code, "no attribute may follow FINGERPRINT"};
        case ErrorCode::IntegrityAfterFingerprint: return {code, "MESSAGE-INTEGRITY must precede FINGERPRINT"};
        case ErrorCode::MessageTooLong: return {code, "message is too long"};
    }
    return {code, "STUN error"};
}

// Weaves the two class bits into the twelve method bits: class bit 0 lands at bit 4 and class bit
// 1 at bit 8, with the method bits shifted up around them. Method 1 with class 2 gives 0x0001 |
// 0x0100 = 0x0101.
std::uint16_t MessageType::value() const {
    const std::uint16_t m = method & 0x0FFF;
    const std::uint16_t c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                      ((c & 2) << 7));
}

// Inverse of value(): 0x0101 splits back into method 1 and class 2. The top two bits are ignored
// here, which is why decode rejects them before calling this.
MessageType MessageType::from_value(std::uint16_t v) {
    const std::uint16_t m = static_cast<std::uint16_t>((v & 0x000F) | ((v & 0x00E0) >> 1) | ((v & 0x3E00) >> 2));
    const std::uint16_t c = static_cast<std::uint16_t>(((v >> 4) & 1) | ((v >> 7) & 2));
    return MessageType(m, static_cast<Class>(c));
}

TransactionId random_transaction_id() {
    TransactionId tid{};
    primitives::random_bytes(tid);
    return tid;
}

// A new message is a zeroed header plus the cookie. The buffer never shrinks below the header, so
// the setters can write at fixed offsets without checking.
Message::Message() {
    raw_.reserve(128);  // a connectivity check with its integrity and fingerprint fits
    raw_.resize(kHeaderSize, 0);
    write32(raw_.data() + 4, kMagicCookie);
}

// A cheap test for sorting incoming datagrams. It looks at size and cookie only, so decode can
// still reject what passes here.
bool Message::looks_like_stun(std::span<const std::uint8_t> b) {
    return b.size() >= kHeaderSize && read32(b.data() + 4) == kMagicCookie;
}

// Accepts only a buffer that holds exactly one message: a datagram shorter than the length field
// claims is UnexpectedEof, one with trailing bytes is BadLength.
Result<Message> Message::decode(std::span<const std::uint8_t> b) {
    if (b.size() < kHeaderSize) return tl::unexpected(make_error(ErrorCode::UnexpectedEof));
    if (b.size() > kMaxMessage) return tl::unexpected(make_error(ErrorCode::MessageTooLong));
    const std::uint16_t type = read16(b.data());
    if (type & 0xC000) return tl::unexpected(make_error(ErrorCode::LeadingBitsSet));
    const std::uint16_t length = read16(b.data() + 2);
    if (read32(b.data() + 4) != kMagicCookie) return tl::unexpected(make_error(ErrorCode::BadMagicCookie));
    // Attributes are padded to four bytes, so the sum of their sizes must be a multiple of four
    // too.
    if (length % 4 != 0) return tl::unexpected(make_error(ErrorCode::BadLength));
    if (kHeaderSize + length > b.size()) return tl::unexpected(make_error(ErrorCode::UnexpectedEof));
    if (kHeaderSize + length < b.size()) return tl::unexpected(make_error(ErrorCode::BadLength));

    Message m;
    // The message keeps its own copy of the input, and the attribute list stores offsets rather
    // than pointers, so it stays valid when the message is moved.
    m.raw_.assign(b.begin(), b.end());
    m.type_ = MessageType::from_value(type);
    std::memcpy(m.tid_.data(), b.data() + 8, 12);
    std::size_t pos = kHeaderSize;
    const std::size_t end = kHeaderSize + length;
    while (pos < end) {
        if (end - pos < 4) return tl::unexpected(make_error(ErrorCode::UnexpectedEof));
        const std::uint16_t at = read16(b.data() + pos);
        const std::uint16_t len = read16(b.data() + pos + 2);
        const std::size_t padded = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
        // Compares with the room left after the four-byte attribute header. A length of 5 is
        // padded to 8, so the walk advances by 12, while the list keeps 5 as the value's length.
        if (padded > end - pos - 4) return tl::unexpected(make_error(ErrorCode::AttributeOverflow));
        m.attrs_.push_back(RawAttribute{at, len, pos + 4});
        pos += 4 + padded;
    }
    return m;
}

bool Message::contains(std::uint16_t type) const {
    for (const auto& a : attrs_)
        if (a.type == type) return true;
    return false;
}

// Returns the first attribute of the type; later duplicates are ignored. The span points into the
// message's buffer, so it must not be used after a further add or after the message is gone.
std::optional<std::span<const std::uint8_t>> Message::get(std::uint16_t type) const {
    for (const auto& a : attrs_)
        if (a.type == type) return std::span<const std::uint8_t>(raw_.data() + a.offset, a.length);
    return std::nullopt;
}

// Type and transaction id live both in a member and in the buffer, and the setters keep the two in
// step. Call them before adding integrity or fingerprint, since both cover the header.
void Message::set_type(MessageType t) {
    type_ = t;
    write16(raw_.data(), t.value());
}

void Message::set_transaction_id(const TransactionId& tid) {
    tid_ = tid;
    std::memcpy(raw_.data() + 8, tid.data(), 12);
}

void Message::new_transaction_id() { set_transaction_id(random_transaction_id()); }

// The length field excludes the header. The cast cannot lose bits because add keeps the whole
// buffer within kMaxMessage.
void Message::write_length() { write16(raw_.data() + 2, static_cast<std::uint16_t>(raw_.size() - kHeaderSize)); }

// Every check comes before the first write, so a refused attribute leaves the message as it was.
// The value must not point into this message's own buffer, because the resize may move it.
Result<void> Message::add(std::uint16_t type, std::span<const std::uint8_t> value) {
    if (!attrs_.empty() && attrs_.back().type == attr::Fingerprint)
        return tl::unexpected(make_error(type == attr::MessageIntegrity ? ErrorCode::IntegrityAfterFingerprint
                                                                        : ErrorCode::AttributeAfterFingerprint));
    if (value.size() > 0xFFFF) return tl::unexpected(make_error(ErrorCode::AttributeTooLong));
    const std::size_t padded = (value.size() + 3) & ~std::size_t{3};
    if (raw_.size() + 4 + padded > kMaxMessage) return tl::unexpected(make_error(ErrorCode::MessageTooLong));
    const std::size_t at = raw_.size();
    // Zero-fills the new space, so the padding bytes are zero. A 5-byte value grows the buffer by
    // 12 and leaves three zero bytes at the end.
    raw_.resize(at + 4 + padded, 0);
    write16(raw_.data() + at, type);
    write16(raw_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
    if (!value.empty()) std::memcpy(raw_.data() + at + 4, value.data(), value.size());
    attrs_.push_back(RawAttribute{type, static_cast<std::uint16_t>(value.size()), at + 4});
    write_length();
    return {};
}

Result<void> Message::add_message_integrity(std::span<const std::uint8_t> key) {
    // Checked here as well as in add, because the length field is overwritten before add gets to
    // run.
    if (contains(attr::Fingerprint)) return tl::unexpected(make_error(ErrorCode::IntegrityAfterFingerprint));
    // The HMAC covers the header with a length that already counts this attribute.
    write16(raw_.data() + 2, static_cast<std::uint16_t>(raw_.size() - kHeaderSize + 4 + kIntegritySize));
    const auto mac = hmac_sha1(key, raw_);
    return add(attr::MessageIntegrity, mac);
}

// The checksum is taken with a length that already counts the 8 bytes of this attribute: 4 of
// header and 4 of value. add then writes the same length again.
Result<void> Message::add_fingerprint() {
    write16(raw_.data() + 2, static_cast<std::uint16_t>(raw_.size() - kHeaderSize + 8));
    std::array<std::uint8_t, 4> v{};
    write32(v.data(), crc32(raw_) ^ kFingerprintXor);
    return add(attr::Fingerprint, v);
}

// Verifies the first MESSAGE-INTEGRITY against the bytes before it; attributes after it are not
// covered. The length is patched in a copy to end right after that attribute: with 12 bytes of
// attributes before it and an 8-byte fingerprint behind it, the received 44 becomes 36.
Result<void> Message::check_integrity(std::span<const std::uint8_t> key) const {
    for (const auto& a : attrs_) {
        if (a.type != attr::MessageIntegrity) continue;
        if (a.length != kIntegritySize) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
        const std::size_t start = a.offset - 4;
        std::vector<std::uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(start));
        write16(covered.data() + 2, static_cast<std::uint16_t>(start - kHeaderSize + 4 + kIntegritySize));
        const auto mac = hmac_sha1(key, covered);
        // Compares in constant time, so the duration does not show how many leading bytes matched.
        if (CRYPTO_memcmp(mac.data(), raw_.data() + a.offset, kIntegritySize) != 0)
            return tl::unexpected(make_error(ErrorCode::IntegrityMismatch));
        return {};
    }
    return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
}

// Recomputes the checksum the way add_fingerprint does, over a patched copy of the prefix. A
// message without a fingerprint yields AttributeNotFound, distinct from a mismatch.
Result<void> Message::check_fingerprint() const {
    for (const auto& a : attrs_) {
        if (a.type != attr::Fingerprint) continue;
        if (a.length != 4) return tl::unexpected(make_error(ErrorCode::BadAttributeSize));
        const std::size_t start = a.offset - 4;
        std::vector<std::uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(start));
        write16(covered.data() + 2, static_cast<std::uint16_t>(start - kHeaderSize + 8));
        if ((crc32(covered) ^ kFingerprintXor) != read32(raw_.data() + a.offset))
            return tl::unexpected(make_error(ErrorCode::FingerprintMismatch));
        return {};
    }
    return tl::unexpected(make_error(ErrorCode::AttributeNotFound));
}

// Returns a view of the password's own bytes, so the string must outlive the key.
std::span<const std::uint8_t> short_term_key(const std::string& password) {
    return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// The key is the MD5 digest of the three parts joined by colons, so a change of realm requires a
// new key.
std::array<std::uint8_t, 16> long_term_key(const std::string& username, const std::string& realm,
                                           const std::string& password) {
    const std::string joined = username + ":" + realm + ":" + password;
    std::array<std::uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// Starts from all ones and inverts at the end, so empty input gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) c = kCrc.t[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace quoralin::ice::stun

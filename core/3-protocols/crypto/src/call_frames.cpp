#include "quoralin/crypto/call_frames.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>

#include "content_common.hpp"

namespace quoralin::crypto {
namespace cd = content_detail;
namespace {

constexpr std::size_t kSequenceBytes = 8;
constexpr std::string_view kNonceLabel = "quoralin-call-nonce-v1";

std::int64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::array<std::uint8_t, 24> frame_nonce(const records::Uuid& call_id, const records::Uuid& sender,
                                         std::span<const std::uint8_t, kSequenceBytes> sequence_bytes) {
    Bytes input(kNonceLabel.begin(), kNonceLabel.end());
    input.insert(input.end(), call_id.bytes().begin(), call_id.bytes().end());
    input.insert(input.end(), sender.bytes().begin(), sender.bytes().end());
    const auto digest = primitives::sha256(input);
    std::array<std::uint8_t, 24> nonce{};
    std::copy_n(digest.begin(), 16, nonce.begin());
    std::copy(sequence_bytes.begin(), sequence_bytes.end(), nonce.begin() + 16);
    return nonce;
}

Result<SecretBuffer> call_key(const CallOfferContent& record) {
    auto decoded = records::base64_decode_unpadded(record.key);
    if (!decoded) return fail(std::move(decoded.error()).context("decode call key"));
    SecretBuffer key(decoded->data(), decoded->size());
    wipe(*decoded);
    if (key.size() != 32) return fail("call key must contain exactly 32 bytes");
    return key;
}

}  // namespace

CallOfferContent create_call_key(const records::Uuid& conversation_id) {
    return create_call_key(conversation_id, system_now_ms);
}

CallOfferContent create_call_key(const records::Uuid& conversation_id, const std::function<std::int64_t()>& now_ms) {
    std::int64_t now = now_ms ? now_ms() : 0;
    if (now < 0) now = 0;
    std::array<std::uint8_t, 32> key{};
    random_fill(key);
    CallOfferContent c;
    c.version = 1;
    c.call_id = records::Uuid::random_v4();
    c.conversation_id = conversation_id;
    c.key = records::base64_encode_unpadded(key);
    wipe(key.data(), key.size());
    c.issued_at_ms = now;
    c.expires_at_ms = now > std::numeric_limits<std::int64_t>::max() - 60000 ? std::numeric_limits<std::int64_t>::max()
                                                                             : now + 60000;
    return c;
}

Bytes call_frame_aad(const CallFrameAad& aad) {
    // The keys in this order, compact: the bytes are authenticated.
    const std::string text = nlohmann::ordered_json{{"version", aad.version},
                                                    {"call_id", aad.call_id.to_string()},
                                                    {"conversation_id", aad.conversation_id.to_string()},
                                                    {"sender_device_id", aad.sender_device_id.to_string()},
                                                    {"sequence", aad.sequence}}
                                 .dump();
    return Bytes(text.begin(), text.end());
}

Result<Bytes> encrypt_call_frame(const CallOfferContent& key, const records::Uuid& sender_device_id,
                                 std::uint64_t sequence, std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < 2 || plaintext.size() > 32768 || plaintext.size() % 2 != 0)
        return fail("call PCM frame must contain 2..=32768 aligned bytes");
    auto secret = call_key(key);
    if (!secret) return fail(std::move(secret.error()));
    std::array<std::uint8_t, kSequenceBytes> seq{};
    for (std::size_t i = 0; i < kSequenceBytes; ++i) seq[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    const auto nonce = frame_nonce(key.call_id, sender_device_id, seq);
    const Bytes aad = call_frame_aad({key.version, key.call_id, key.conversation_id, sender_device_id, sequence});
    auto sealed = cd::seal(plaintext, aad, secret->data(), nonce.data());
    if (!sealed) return fail(std::move(sealed.error()).context("encrypt call frame"));
    Bytes frame(seq.begin(), seq.end());
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    return frame;
}

Result<OpenedCallFrame> decrypt_call_frame(const CallOfferContent& key, const records::Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame) {
    if (frame.size() < kSequenceBytes + kContentTagBytes + 2 || key.version != 1)
        return fail("unsupported or truncated call frame");
    auto secret = call_key(key);
    if (!secret) return fail(std::move(secret.error()));
    const auto seq = frame.first<kSequenceBytes>();
    std::uint64_t sequence = 0;
    for (auto b : seq) sequence = (sequence << 8) | b;
    const auto nonce = frame_nonce(key.call_id, sender_device_id, seq);
    const Bytes aad = call_frame_aad({1, key.call_id, key.conversation_id, sender_device_id, sequence});
    OpenedCallFrame out;
    out.sequence = sequence;
    if (!cd::open(frame.subspan(kSequenceBytes), aad, secret->data(), nonce.data(), out.plaintext))
        return fail("authenticate call frame");
    return out;
}

}  // namespace quoralin::crypto

// Voice-note encryption and its coarse waveform.
#include <algorithm>

#include <quoralin/records/json_writer.hpp>

#include <quoralin/records/encoding.hpp>

#include "content_common.hpp"

namespace quoralin::crypto {
namespace cd = content_detail;
namespace {
// Encrypts and decrypts voice notes in one piece and derives a coarse waveform from the audio.
// Encryption checks the input, seals the WAV bytes and computes the waveform from the same
// plaintext; voice_note_content then turns the result into the record that carries the key.
// Decryption compares that record with the caller's ids and the ciphertext, then rebuilds the
// associated data from it.
constexpr std::size_t kWavHeaderBytes = 44;
}

// The MIME type is always the constant, never a caller's value; decryption first checks that the
// record names the same one.
Result<Bytes> voice_note_aad(const Uuid& conversation_id, const Uuid& client_event_id, std::uint32_t duration_ms,
                             std::uint64_t plaintext_size) {
    // The keys in this order, compact: the bytes are authenticated.
    std::string text;
    records::JsonWriter(text)
        .begin_object()
        .integer("version", 1)
        .string("conversation_id", conversation_id.to_string())
        .string("client_event_id", client_event_id.to_string())
        .string("mime", kVoiceNoteMime)
        .integer("duration_ms", duration_ms)
        .integer("plaintext_size", plaintext_size)
        .end_object();
    return Bytes(text.begin(), text.end());
}

// Reads little-endian signed 16-bit samples and keeps their absolute values. An odd last byte is
// ignored, so 5 bytes give 2 samples.
std::vector<std::uint32_t> pcm_sample_magnitudes(std::span<const std::uint8_t> samples) {
    std::vector<std::uint32_t> out;
    out.reserve(samples.size() / 2);
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(samples[i] | (samples[i + 1] << 8)));
        // The lowest sample, -32768, becomes 32768, which a 16-bit signed value could not hold.
        out.push_back(static_cast<std::uint32_t>(s < 0 ? -static_cast<std::int32_t>(s) : s));
    }
    return out;
}

// Keeps the loudest sample of each bucket, scaled to 2..31. The output has exactly `buckets`
// entries, or none when there are no samples or no buckets.
Bytes waveform_peaks(std::span<const std::uint32_t> magnitudes, std::size_t buckets) {
    const std::size_t n = magnitudes.size();
    if (n == 0 || buckets == 0) return {};
    Bytes out;
    out.reserve(buckets);
    for (std::size_t i = 0; i < buckets; ++i) {
        // Multiplying before dividing spreads the remainder: 10 samples in 4 buckets start at 0,
        // 2, 5 and 7, and no sample is skipped.
        const std::size_t start = i * n / buckets;
        std::size_t end = (i + 1) * n / buckets;
        // With fewer samples than buckets a range can be empty, and max_element would then return
        // an iterator that must not be read. For 2 samples in 4 buckets, the first range 0 to 0 is
        // widened to 0 to 1, so samples repeat.
        if (end <= start) end = start + 1;
        if (end > n) end = n;
        const std::uint32_t peak = *std::max_element(magnitudes.begin() + static_cast<std::ptrdiff_t>(start),
                                                     magnitudes.begin() + static_cast<std::ptrdiff_t>(end));
        // A peak of 32767 gives 29 and 16384 gives 14; anything above full scale is capped at 29.
        // Silence gives 0, stored as 2.
        const std::uint64_t value = std::min<std::uint64_t>(std::uint64_t{peak} * 29 / 32767, 29);
        out.push_back(static_cast<std::uint8_t>(value + 2));
    }
    return out;
}

Result<EncryptedVoiceNote> encrypt_voice_note(std::span<const std::uint8_t> wav, const Uuid& conversation_id,
                                              const Uuid& client_event_id, std::uint32_t duration_ms) {
    ContentKey key{};
    ContentNonce nonce{};
    cd::draw_key_and_nonce(key, nonce);
    auto out = encrypt_voice_note_with(wav, conversation_id, client_event_id, duration_ms, key, nonce);
    // The result has its own copy of the key, so this one is no longer needed.
    wipe(key.data(), key.size());
    return out;
}

Result<EncryptedVoiceNote> encrypt_voice_note_with(std::span<const std::uint8_t> wav, const Uuid& conversation_id,
                                                   const Uuid& client_event_id, std::uint32_t duration_ms,
                                                   const ContentKey& key, const ContentNonce& nonce) {
    if (wav.empty()) return fail("voice note cannot be empty");
    // Checks the duration the caller states; it is not worked out from the WAV bytes.
    if (duration_ms < 1000) return fail("voice note duration must be at least 1000 ms");
    EncryptedVoiceNote out;
    out.key = key;
    out.nonce = nonce;
    auto aad = voice_note_aad(conversation_id, client_event_id, duration_ms, wav.size());
    if (!aad) return fail(std::move(aad.error()));
    auto sealed = cd::seal(wav, *aad, out.key.data(), out.nonce.data());
    if (!sealed) return fail(std::move(sealed.error()).context("encrypt voice note"));
    out.ciphertext = std::move(*sealed);
    out.ciphertext_sha256 = cd::sha256_hex(out.ciphertext);
    // Input no longer than the header has no samples; it is still encrypted, but no waveform is
    // computed. The samples are taken to start right after 44 bytes.
    if (wav.size() > kWavHeaderBytes) {
        const auto magnitudes = pcm_sample_magnitudes(wav.subspan(kWavHeaderBytes));
        out.waveform = waveform_peaks(magnitudes, kWaveformBuckets);
    }
    out.conversation_id = conversation_id;
    out.client_event_id = client_event_id;
    out.plaintext_size = wav.size();
    out.duration_ms = duration_ms;
    return out;
}

VoiceNoteContent voice_note_content(EncryptedVoiceNote encrypted, const Uuid& blob_id) {
    VoiceNoteContent c;
    c.version = 1;
    c.blob_id = blob_id;
    c.conversation_id = encrypted.conversation_id;
    c.client_event_id = encrypted.client_event_id;
    c.mime = std::string(kVoiceNoteMime);
    c.duration_ms = encrypted.duration_ms;
    c.waveform = std::move(encrypted.waveform);
    c.plaintext_size = encrypted.plaintext_size;
    // Read from the ciphertext itself, so it must still be present in `encrypted` and may be freed
    // only after this line.
    c.ciphertext_size = encrypted.ciphertext.size();
    c.ciphertext_sha256 = std::move(encrypted.ciphertext_sha256);
    c.key = records::base64_encode_unpadded(encrypted.key);
    c.nonce = records::base64_encode_unpadded(encrypted.nonce);
    wipe(encrypted.key.data(), encrypted.key.size());
    Bytes().swap(encrypted.ciphertext);
    return c;
}

Result<Bytes> decrypt_voice_note(const VoiceNoteContent& content, std::span<const std::uint8_t> ciphertext,
                                 const Uuid& conversation_id, const Uuid& client_event_id) {
    const bool bound = content.version == 1 && content.conversation_id == conversation_id &&
                       content.client_event_id == client_event_id && content.mime == kVoiceNoteMime &&
                       ciphertext.size() == content.ciphertext_size;
    if (!bound || cd::sha256_hex(ciphertext) != content.ciphertext_sha256)
        return fail("voice-note metadata binding mismatch");
    // The exact key and nonce lengths matter because cd::open receives only pointers.
    auto key = cd::decode_secret(content.key, 32, "voice-note key", "invalid voice-note key length");
    if (!key) return fail(std::move(key.error()));
    auto nonce = cd::decode_secret(content.nonce, 24, "voice-note nonce", "invalid voice-note nonce length");
    if (!nonce) return fail(std::move(nonce.error()));
    // Duration and plaintext size have not been compared with anything so far. They are
    // authenticated here: a record changed from 5000 to 6000 ms makes cd::open fail.
    auto aad = voice_note_aad(content.conversation_id, content.client_event_id, content.duration_ms,
                              content.plaintext_size);
    if (!aad) return fail(std::move(aad.error()));
    Bytes plaintext;
    if (!cd::open(ciphertext, *aad, key->data(), nonce->data(), plaintext)) return fail("voice-note authentication failed");
    if (plaintext.size() != content.plaintext_size) return fail("voice-note plaintext size mismatch");
    return plaintext;
}

}  // namespace quoralin::crypto

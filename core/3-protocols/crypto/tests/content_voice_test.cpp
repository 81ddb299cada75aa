/*
 * Checks voice-note sealing and opening end to end: the exact associated-data text, the 48-value
 * waveform drawn from PCM samples, the limits on input, and the refusals on decryption. wav_of
 * builds tiny recordings, and seal_voice turns one into the content record and ciphertext that
 * decryption takes. The tests share one fixed conversation and event id, so a mismatch arises only
 * where a case puts it in. Errors are matched by their exact text, so rewording a message in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>

#include "quoralin/crypto/content.hpp"

namespace quoralin::crypto {
namespace {

const Uuid kVoiceConv = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kVoiceEvent = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// A 44-byte header of 'H' followed by the given samples, little-endian.
Bytes wav_of(const std::vector<std::int16_t>& samples, std::size_t extra_bytes = 0) {
    // Filler works in place of a real RIFF header because these tests rely only on its length, not
    // on what the 44 bytes hold.
    Bytes out(44, 'H');
    for (auto s : samples) {
        out.push_back(static_cast<std::uint8_t>(s & 0xff));
        // The mask keeps just the high byte of a negative sample: -2000 is 0xF830, so it goes out
        // as 0x30, then 0xF8.
        out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
    }
    // An odd count leaves half a sample at the end, which the waveform drops while the ciphertext
    // still covers it.
    out.insert(out.end(), extra_bytes, 0x7f);
    return out;
}

// Compared as whole text because sealing and opening must rebuild identical associated data: a
// reordered field or an added blank would make existing ciphertexts fail authentication.
TEST(VoiceAad, ExactBytes) {
    auto aad = voice_note_aad(kVoiceConv, kVoiceEvent, 3400, 1044);
    ASSERT_TRUE(aad);
    EXPECT_EQ(std::string(aad->begin(), aad->end()),
              "{\"version\":1,\"conversation_id\":\"11111111-2222-4333-8444-555555555555\","
              "\"client_event_id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"mime\":\"audio/wav;codec=pcm_s16le\","
              "\"duration_ms\":3400,\"plaintext_size\":1044}");
}

TEST(VoiceWaveform, Peaks) {
    // Pairs are read as signed little-endian: 00 80 is -32768, whose magnitude does not fit in
    // int16, hence the 32-bit results. ff ff is -1, and the lone 05 has no partner, so it is
    // dropped.
    EXPECT_EQ(pcm_sample_magnitudes(Bytes{0x00, 0x80, 0xff, 0x7f, 0xff, 0xff, 0x05}),
              (std::vector<std::uint32_t>{32768, 32767, 1}));
    struct Case {
        const char* what;
        std::vector<std::uint32_t> magnitudes;
        Bytes expected;
    };
    std::vector<std::uint32_t> ten(10);
    for (std::uint32_t i = 0; i < 10; ++i) ten[i] = i * 3000;
    Bytes ten_expected;
    // With fewer samples than buckets, bucket b takes sample b * 10 / 48, so samples repeat:
    // buckets 0 to 4 show sample 0 and bucket 5 moves on to sample 1, where 3000 * 29 / 32767 is 2
    // and the level is 4.
    for (std::size_t b = 0; b < 48; ++b) ten_expected.push_back(static_cast<std::uint8_t>(2 + (b * 10 / 48) * 3000 * 29 / 32767));
    std::vector<std::uint32_t> hundred(100, 0);
    hundred[1] = 32767;    // bucket 0 covers samples 0 and 1
    hundred[97] = 1130;    // bucket 47 covers 97 to 99
    // Levels start at 2 for silence. 1130 * 29 is 32770, just enough for one step up to 3, whereas
    // 1129 * 29 is 32741 and stays at 2 in the one-sample case.
    Bytes hundred_expected(48, 2);
    hundred_expected[0] = 31;
    hundred_expected[47] = 3;
    const Case cases[] = {
        {"silence", std::vector<std::uint32_t>(480, 0), Bytes(48, 2)},
        {"full scale", std::vector<std::uint32_t>(480, 32768), Bytes(48, 31)},
        {"one sample", {1129}, Bytes(48, 2)},
        {"ten samples repeat", ten, ten_expected},
        {"hundred samples", hundred, hundred_expected},
        {"no samples", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(waveform_peaks(c.magnitudes, 48), c.expected) << c.what;
}

TEST(VoiceEncrypt, EdgeFiles) {
    struct Case {
        const char* what;
        Bytes wav;
        std::uint32_t duration;
        const char* error;  // nullptr: encrypts
        std::size_t waveform;
    };
    // The empty file with 999 ms breaks two rules at once and pins their order: emptiness is
    // reported before duration. A file of 45 bytes holds no whole sample, so it encrypts with an
    // empty waveform.
    const Case cases[] = {
        {"header only", Bytes(44, 'H'), 1000, nullptr, 0},
        {"45 bytes", Bytes(45, 'H'), 1000, nullptr, 0},
        {"one sample", wav_of({-32768}), 1000, nullptr, 48},
        {"odd tail ignored", wav_of({100, 200}, 1), 1000, nullptr, 48},
        {"999 ms", wav_of({1}), 999, "voice note duration must be at least 1000 ms", 0},
        {"empty", Bytes(), 999, "voice note cannot be empty", 0},
        {"empty, long", Bytes(), 5000, "voice note cannot be empty", 0},
    };
    for (const auto& c : cases) {
        auto r = encrypt_voice_note(c.wav, kVoiceConv, kVoiceEvent, c.duration);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->waveform.size(), c.waveform) << c.what;
        // The 16 extra bytes are the authentication tag. The header and any odd tail are encrypted
        // along with the samples.
        EXPECT_EQ(r->ciphertext.size(), c.wav.size() + 16) << c.what;
    }
    auto one = encrypt_voice_note(wav_of({-32768}), kVoiceConv, kVoiceEvent, 1000);
    // 32768 * 29 / 32767 still rounds down to 29, so the most negative sample lands on the top
    // level, 31, and not past it.
    EXPECT_EQ(one->waveform, Bytes(48, 31));
}

struct SealedVoice {
    VoiceNoteContent content;
    Bytes ciphertext;
};

SealedVoice seal_voice(const Bytes& wav) {
    auto enc = encrypt_voice_note(wav, kVoiceConv, kVoiceEvent, 3400);
    // EXPECT, not ASSERT, because gtest's fatal assertions only compile in functions returning
    // void.
    EXPECT_TRUE(enc);
    // Copied before enc is moved from, as the moved-from result may no longer hold it.
    Bytes ct = enc->ciphertext;
    return {voice_note_content(std::move(*enc), Uuid::random_v4()), ct};
}

// Sealed again under the key and nonce of its record, a voice note is the same ciphertext.
TEST(VoiceEncrypt, KeptKeySealsTheSameCiphertext) {
    ContentKey key{};
    ContentNonce nonce{};
    // Both calls get the same key, nonce, ids and duration, so nothing is left to vary. A key and
    // nonce pair must not be used again for a different message.
    key.fill(4);
    nonce.fill(2);
    const Bytes wav = wav_of({0, 1000, -2000, 32767});
    auto a = encrypt_voice_note_with(wav, kVoiceConv, kVoiceEvent, 3400, key, nonce);
    auto b = encrypt_voice_note_with(wav, kVoiceConv, kVoiceEvent, 3400, key, nonce);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext, b->ciphertext);
    EXPECT_EQ(a->waveform, b->waveform);
    const Bytes ct = a->ciphertext;
    auto opened = decrypt_voice_note(voice_note_content(std::move(*a), Uuid::random_v4()), ct, kVoiceConv, kVoiceEvent);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, wav);
    auto short_note = encrypt_voice_note_with(wav, kVoiceConv, kVoiceEvent, 999, key, nonce);
    ASSERT_FALSE(short_note);
    EXPECT_EQ(short_note.error().message(), "voice note duration must be at least 1000 ms");
}

TEST(VoiceDecrypt, RoundTripAndRefusals) {
    const Bytes wav = wav_of({0, 1000, -2000, 32767, -5, 17});
    const SealedVoice s = seal_voice(wav);
    EXPECT_EQ(s.content.mime, "audio/wav;codec=pcm_s16le");
    EXPECT_EQ(s.content.duration_ms, 3400u);
    EXPECT_EQ(s.content.waveform.size(), 48u);
    auto opened = decrypt_voice_note(s.content, s.ciphertext, kVoiceConv, kVoiceEvent);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, wav);
    struct Case {
        const char* what;
        // Works on copies of the content and the ciphertext, so each case starts from the same
        // good note.
        std::function<void(VoiceNoteContent&, Bytes&)> change;
        const char* error;  // nullptr: still opens
    };
    // Mime and conversation must match exactly and fail as a binding mismatch. The duration is
    // part of the associated data, so changing it fails authentication instead. The waveform is
    // not in that data, so a changed one still opens.
    const Case cases[] = {
        {"blank after ;", [](VoiceNoteContent& c, Bytes&) { c.mime = "audio/wav; codec=pcm_s16le"; }, "voice-note metadata binding mismatch"},
        {"capitals", [](VoiceNoteContent& c, Bytes&) { c.mime = "AUDIO/WAV;CODEC=PCM_S16LE"; }, "voice-note metadata binding mismatch"},
        {"other conversation", [](VoiceNoteContent& c, Bytes&) { c.conversation_id = Uuid::random_v4(); }, "voice-note metadata binding mismatch"},
        {"duration changed", [](VoiceNoteContent& c, Bytes&) { c.duration_ms = 3500; }, "voice-note authentication failed"},
        {"waveform changed", [](VoiceNoteContent& c, Bytes&) { c.waveform.assign(48, 9); }, nullptr},
        {"23-byte nonce", [](VoiceNoteContent& c, Bytes&) { c.nonce = records::base64_encode_unpadded(Bytes(23, 1)); }, "invalid voice-note nonce length"},
        {"31-byte key", [](VoiceNoteContent& c, Bytes&) { c.key = records::base64_encode_unpadded(Bytes(31, 1)); }, "invalid voice-note key length"},
        {"padded key", [](VoiceNoteContent& c, Bytes&) { c.key += "="; }, "decode voice-note key"},
        {"nonce not base64", [](VoiceNoteContent& c, Bytes&) { c.nonce = "*"; }, "decode voice-note nonce"},
        {"changed byte", [](VoiceNoteContent& c, Bytes& ct) {
             // The digest is recomputed to match the altered bytes, so the refusal has to come
             // from the authentication tag and not from a hash mismatch.
             ct[0] ^= 1; c.ciphertext_sha256 = records::hex_encode(primitives::sha256(ct)); }, "voice-note authentication failed"},
    };
    for (const auto& c : cases) {
        VoiceNoteContent content = s.content;
        Bytes ct = s.ciphertext;
        c.change(content, ct);
        auto r = decrypt_voice_note(content, ct, kVoiceConv, kVoiceEvent);
        // error() is read only from a failed result; an unexpected success shows up as "<ok>" in
        // the comparison.
        if (!c.error) EXPECT_TRUE(r) << c.what;
        else EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace quoralin::crypto

/*
 * Interprets the stored body and text of messages. repair_mojibake undoes UTF-8 that was read as
 * Windows-1251, by turning the characters back into bytes and decoding them again. reply_target_id
 * and voice_peak parse a row's raw body and fall back to nullopt or a computed height when it does
 * not yield what they need. The functions share no changing state.
 */
#include "quoralin/backend/message_content.hpp"

#include <QStringDecoder>

#include <array>
#include <string_view>

#include <quoralin/records/content.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/json_members.hpp>

#include "quoralin/backend/store_text.hpp"

namespace quoralin::backend {
namespace {

using client_core::store::LocalMessage;

// The bytes are not copied, so the view is valid only while the row and its body stay unchanged.
std::string_view raw_text(const LocalMessage& row) {
    return {reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()};
}

// Code points of Windows-1251 bytes 0x80..0xFF; 0x98, unassigned, reads as U+0098 as in the
// WHATWG index so every byte round-trips.
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C,
    0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A,
    0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9,
    0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    // 0xC0..0xFF: А..я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B,
    0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439,
    0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// The inverse of reading bytes as Windows-1251: U+0420 stands at table index 80 and gives 0x80 +
// 80 = 0xD0. One character outside the code page makes the whole result nullopt, since the text
// then cannot have come from such a misreading.
std::optional<QByteArray> encode_cp1251(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            out.append(static_cast<char>(u));
            continue;
        }
        const auto* hit = std::find(kCp1251High.begin(), kCp1251High.end(), u);
        if (hit == kCp1251High.end()) return std::nullopt;
        out.append(static_cast<char>(0x80 + (hit - kCp1251High.begin())));
    }
    return out;
}

constexpr std::array<std::u16string_view, 19> kMarkers = {
    u"Р°", u"Рµ", u"Рё", u"Рѕ", u"РЅ", u"Р»", u"Рє", u"Рї", u"Рґ", u"С‹",
    u"СЃ", u"С‚", u"СЏ", u"С‡", u"С€", u"Рџ", u"Р’", u"РЎ", u"вЂ"};

qsizetype marker_count(const QString& text) {
    qsizetype n = 0;
    for (const auto marker : kMarkers) n += text.count(QStringView(marker.data(), qsizetype(marker.size())));
    return n;
}

}  // namespace

// Returns the text unchanged unless each check passes. "Р°Рµ" counts two markers, encodes to D0 B0
// D0 B5 and decodes to "ае" with none, so the decoded text is returned.
QString repair_mojibake(const QString& text) {
    const qsizetype before = marker_count(text);
    // A single marker may occur in ordinary text, so it is not enough to act on.
    if (before < 2) return text;
    const auto bytes = encode_cp1251(text);
    if (!bytes) return text;
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(*bytes);
    // Decoding happens on the conversion to QString above, so the error flag is meaningful only
    // after it.
    if (decoder.hasError()) return text;
    return marker_count(decoded) < before ? decoded : text;
}

std::optional<client_core::store::Uuid> reply_target_id(const LocalMessage& row) {
    if (row.content_kind != "reply") return std::nullopt;
    const auto value = records::parse_body(row.raw_body);
    if (!value) return std::nullopt;
    const std::string* target = records::string_member(*value, "target");
    return target ? parse_store_uuid(std::string_view(*target)) : std::nullopt;
}

int voice_peak(const LocalMessage& row, std::size_t row_index, int bar) {
    const auto b = static_cast<std::size_t>(std::max(bar, 0));
    // Gives heights from 4 to 21 that stay the same for the same bar and row: bar 3 in row 2 gives
    // (33 + 14) % 18 + 4 = 15.
    const int fallback = static_cast<int>((b * 11 + row_index * 7) % 18) + 4;
    auto note = records::parse<records::VoiceNoteContent>(raw_text(row));
    if (!note || note->waveform.empty()) return fallback;
    // Bars beyond the stored waveform wrap around: with 64 values, bar 70 reads value 6.
    return note->waveform[b % note->waveform.size()];
}

}  // namespace quoralin::backend

/*
 * Turns ids and text into the store's types and back; both parsers end in to_store_uuid, and
 * parse_uuid_text alone decides which spellings pass.
 */
#pragma once
// Conversions between the store's values and the Qt texts of the bridge.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <quoralin/store/types.hpp>

#include "quoralin/backend/text_rules.hpp"

namespace quoralin::backend {

inline client_core::store::Uuid to_store_uuid(const QUuid& id) {
    const QByteArray bytes = id.toRfc4122();
    std::array<std::uint8_t, 16> raw{};
    // toRfc4122 gives 16 bytes, most significant first, even for a null id, so the copy stays in
    // bounds: an id starting 00112233 puts 0x00 in raw[0] on any host.
    std::memcpy(raw.data(), bytes.constData(), raw.size());
    return client_core::store::Uuid(raw);
}

// The four accepted spellings of parse_uuid_text.
inline std::optional<client_core::store::Uuid> parse_store_uuid(QStringView text) {
    const auto id = parse_uuid_text(text);
    if (!id) return std::nullopt;
    return to_store_uuid(*id);
}

inline std::optional<client_core::store::Uuid> parse_store_uuid(std::string_view utf8) {
    // The temporary QString outlives the call that views it, and the result keeps no reference to
    // it.
    return parse_store_uuid(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

inline QString id_text(const client_core::store::Uuid& id) { return QString::fromStdString(id.to_string()); }

inline QString from_utf8(std::string_view text) {
    // The explicit length means the view needs no terminating NUL; malformed bytes become U+FFFD,
    // so to_utf8 cannot restore them.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string to_utf8(const QString& text) { return text.toStdString(); }

}  // namespace quoralin::backend

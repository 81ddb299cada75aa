#pragma once
// Small text rules shared by the backend operations.
#include <QString>
#include <QStringView>
#include <QUuid>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quoralin::backend {

// Accepts 32 hex digits, the 8-4-4-4-12 form, that form in braces, or after "urn:uuid:".
std::optional<QUuid> parse_uuid_text(QStringView text);

// The lower-case hyphenated form.
QString uuid_text(const QUuid& id);

// Unicode white space removed at both ends.
QString trimmed_text(const QString& text);

// Length of the UTF-8 form; each unpaired surrogate counts as U+FFFD.
std::size_t utf8_size(const QString& text);

// Any JSON value, optionally followed by white space, nested at most `max_depth` deep.
bool is_well_formed_json(std::string_view text, int max_depth);

}  // namespace quoralin::backend

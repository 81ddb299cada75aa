#pragma once
// What the message accessors read out of a row: repaired text, reply targets, attachment and
// voice-note details. Pure functions, no state.
#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <quoralin/attachment_details/attachment_details.hpp>
#include <quoralin/store/messages.hpp>

#include "quoralin/backend/attachment_thumbnail.hpp"

namespace quoralin::backend {

// Undoes UTF-8 Cyrillic that was read as Windows-1251, when that lowers the count of the
// telltale letter pairs; otherwise the text unchanged.
QString repair_mojibake(const QString& text);

// The replied-to event of a "reply" row.
std::optional<client_core::store::Uuid> reply_target_id(const client_core::store::LocalMessage& row);

// Peak of one bar, the waveform repeating; a fixed pattern when the note has none.
int voice_peak(const client_core::store::LocalMessage& row, std::size_t row_index, int bar);

}  // namespace quoralin::backend

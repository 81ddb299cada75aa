#pragma once
// What two harness processes of one run share: notes in a common folder, written whole, and
// the activation of each window by an invite the run hands it.
#include <QByteArray>
#include <QDir>
#include <QString>

#include "window_driver.hpp"

namespace quoralin::testing {

inline constexpr int kMeetWaitMs = 120000;
// The bound of the scenarios' other long waits, for the other window or the server.
inline constexpr int kLongWaitMs = 60000;

// Writes a note under a temporary name and renames it, so the other side never reads half.
bool put(const QDir& meet, const QString& name, const QByteArray& text = "1");
// Waits (bounded) for the other side's note and answers it; a finding when it never came.
QByteArray take(WindowDriver& ui, const QDir& meet, const QString& name, int timeout_ms = kMeetWaitMs);
// Waits (bounded) for the chat the other window made with this one and opens it from the list.
bool open_their_chat(WindowDriver& ui, const QString& whose, int timeout_ms = kMeetWaitMs);
// Activates the window's device with the invite once the server answers.
bool activate(WindowDriver& ui, const QByteArray& invite, const QString& name);

}  // namespace quoralin::testing

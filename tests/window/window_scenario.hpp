#pragma once
#include <filesystem>

#include "window_driver.hpp"

namespace quoralin::testing {

// The seeded window: "wide" (1180x760) and "compact" (780x520) walk every chat in both
// themes and try the everyday actions; "long" scrolls the long chat to its first
// message (of `long_chat_messages`) and back, then sends.
void run_chat_scenario(WindowDriver& ui, const QString& scenario, int long_chat_messages);
// The settings panel with every page, the profile editor and the devices popup, in both
// themes and both languages.
void run_settings_scenario(WindowDriver& ui);
// The call layer and the call strip in each state of a call, at both sizes and in both languages.
void run_call_scenario(WindowDriver& ui);
// After the client of a "long" run has shut down: the message it sent last is still queued in
// its store and no send of it was left claimed, as one cut off at exit would leave it.
void check_store_after_exit(Findings& findings, const std::filesystem::path& data_folder);
// The activation screen of a fresh device against the local server.
void run_activation_scenario(WindowDriver& ui);
// A seeded device whose store at `database` was damaged before the start (or, with `newer`,
// stamped by a newer version), against the local server: the window says the local data cannot
// be read, where and why, and offers no activation.
void run_damaged_store_scenario(WindowDriver& ui, const std::filesystem::path& database, bool newer);
// One side of a picture sent between two windows ("sender" or "receiver"); the two harness
// processes meet through files in `meet`.
void run_pictures_scenario(WindowDriver& ui, const QString& role, const QDir& meet);
// Linking refusals on the joining screen and in the devices popup, then a revoked session,
// against the local server started from `server` with its data in `data`.
void run_devices_scenario(WindowDriver& ui, const std::filesystem::path& server, const std::filesystem::path& data);
// One side of linking between two windows ("keeper" or "joiner"), each a person who answers
// polkit's questions through an agent of the window's own: a refused consent in the devices
// popup and on the joining screen, then the link, then the device limit in the popup.
void run_linking_scenario(WindowDriver& ui, const QString& role, const QDir& meet);
// Why this machine cannot run it (polkit asks no one for root, so the windows must be started by
// root to run as an ordinary user; and polkit's authority must answer), or empty.
QString linking_unavailable();
// One side of three calls between two windows ("caller" or "callee"): declined, unanswered
// and answered with no media path.
void run_call_endings_scenario(WindowDriver& ui, const QString& role, const QDir& meet);
// The seeded window's timeline under the list search, the in-chat search, no chat to write to
// and a change of language, at both sizes.
void run_timeline_scenario(WindowDriver& ui);
// The paperclip's file dialog with its folder changed under it while it is open.
void run_dialogs_scenario(WindowDriver& ui);
// One side of an edit and a deletion between two windows ("writer" or "reader"), the reader's
// window in the background meanwhile; they meet as the pictures' two do.
void run_peers_scenario(WindowDriver& ui, const QString& role, const QDir& meet);
// The safety code of the selected direct chat in its chat menu, checked as shown; answers it.
QString check_safety_code(WindowDriver& ui, const QString& role);

}  // namespace quoralin::testing

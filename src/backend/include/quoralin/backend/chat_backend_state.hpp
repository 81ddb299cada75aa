#pragma once
// The state behind every ChatBackend property and operation. GUI thread only, no lock; the few
// values other threads share are reference-counted handles.
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <quoralin/asr/settings.hpp>
#include <quoralin/asr_build_settings/build_settings.hpp>
#include <quoralin/multi_device/link_admission.hpp>
#include <quoralin/multi_device/link_flows.hpp>
#include <quoralin/platform/credential_store.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/messages.hpp>
#include <quoralin/store/read_scope.hpp>

#include "quoralin/backend/attachment_memo.hpp"
#include "quoralin/backend/call_state.hpp"
#include "quoralin/backend/draft_saver.hpp"
#include "quoralin/backend/markdown.hpp"
#include "quoralin/backend/sync_handle.hpp"
#include "quoralin/backend/voice_flags.hpp"

namespace quoralin::backend {

struct BackendServices;

namespace store = client_core::store;

class RowEntryCache;

// One visual row as served: the event id of its lead message and what its JSON object holds
// besides. The object is written from these fields when the row is sent; the served list keeps
// one key for every visual row, 10,000 of them, so it keeps no text. A key names its row by
// event id and holds no position, so a row that only changed places keeps its key.
struct RowKey {
    store::Uuid id;
    std::array<std::uint8_t, 32> stamp{};  // the content stamp's digest
    std::string call_state;
    bool call_own = false;
    bool stamped = false;  // false when the digest failed: the stamp is written empty
    bool known = false;    // false for a row whose entry is not known
    friend bool operator==(const RowKey&, const RowKey&) = default;
};

// Where each loaded message stands, by event id, and the rows that was worked out for.
struct MessagePositions {
    struct Rows {
        const void* data = nullptr;
        std::size_t size = 0;
        int revision = 0;
        bool operator==(const Rows&) const = default;
    };
    // A message stands at its entry plus `shift` (modulo the size's range): rows put in front
    // move every held row by as many, which the shift takes without rewriting the entries.
    std::unordered_map<store::Uuid, std::size_t, store::UuidHash> at;
    std::size_t shift = 0;
    Rows built_for;
};

// Rendered Markdown of the loaded text messages, by client event id: the HTML alone. The plain
// text is wanted only for the rows on screen and is rendered again when they ask for it.
using MarkdownCache = std::unordered_map<store::Uuid, RenderedMarkdown, store::UuidHash>;

// Each group holds the property values and the internal fields of one part of the backend.
// Property values are named like the properties; their defaults are those of a start without a
// store, an account or a session.

// The account, its sign-in and what any operation shows while it runs.
struct SessionState {
    QString status{QStringLiteral("Проверяем сервер…")};
    bool online = false;
    bool busy = false;
    bool activated = false;
    QString device_id;
    QString display_name;
    QString profile_username;
    QString profile_bio;
    QString profile_status_emoji{QStringLiteral("💬")};
    QString profile_accent{QStringLiteral("#4DA3FF")};
    bool e2ee_ready = false;
    // The server refused this device's session for good: queued sends wait for nothing.
    bool session_revoked = false;
    // Why the local store could not be opened at start, worded; empty when it opened. Nothing
    // that would write a new account over the unreadable one is offered while it is set.
    QString store_failure;

    // Operations that refuse a second start while one of their own kind runs. They also refuse
    // while `busy`, but any operation's result clears `busy`, so it alone cannot guard them.
    struct InFlight {
        bool activation = false;
        bool chat_creation = false;
    } in_flight;
    // Kept for the operations that write the session or the key later.
    std::shared_ptr<platform::CredentialStore> credentials;
    std::optional<QString> access_token;
    std::optional<std::array<std::uint8_t, 32>> e2ee_key;
};

// The conversation list, the selected conversation and chat creation.
struct ConversationsState {
    int conversation_count = 0;
    int conversation_revision = 0;
    QString chat_creation_state{QStringLiteral("idle")};
    QString chat_creation_error;
    QString selected_title;
    QString selected_conversation_id;
    QString selected_peer_id;
    // "direct", "group", "notes", or empty while nothing is selected.
    QString selected_kind;
    QString safety_code;

    // Safety codes computed, by (own device, conversation, peer device). A pin never changes, so
    // a code once found stays valid; only a miss loads the encryption account again.
    std::map<std::tuple<store::Uuid, store::Uuid, store::Uuid>, QString> safety_codes;

    std::vector<store::ConversationRow> rows;
    std::optional<store::Uuid> selected_conversation;
    QString conversation_query;
};

// The loaded messages of the selected conversation, the rows served from them and the search.
struct TimelineState {
    int message_count = 0;
    bool has_older_messages = false;
    int message_revision = 0;
    bool message_search_active = false;

    // Display order, oldest first.
    std::vector<store::LocalMessage> messages;
    // In a group: the name the person gave each sender, by device (the title of their direct
    // chat with it); a sender missing here shows by a short id.
    std::map<store::Uuid, QString> sender_names;
    // How many older messages of the conversation are not loaded (0 under a search).
    std::size_t message_base = 0;
    // The row entries message_row_changes last answered, which the window's list now holds,
    // and the base of the rows they were made from.
    std::vector<RowKey> served_rows;
    std::size_t served_base = 0;
    // The entries of the rows met so far, kept for the next answer; made by the first one.
    std::shared_ptr<RowEntryCache> row_entries;
    // Where each loaded message stands, by event id, for the rows that ask by id; checked on
    // every hit and made again on a miss unless it was made for these very rows.
    mutable MessagePositions message_positions;
    // How many older rows were put in front of the served ones since: while set, every other
    // row and its rendering are still what was served, so only the new rows need entries.
    // Unset once anything else changed the rows.
    std::optional<std::size_t> rows_put_in_front;
    // The connection pages of older rows are read on, opened at the first page: a connection
    // of its own per page costs more than the page's reads. Each read sees what is committed
    // when it runs; a failed read drops it.
    std::optional<store::ReadScope> paging_reads;
    // The connection reloads read on, kept between them: opening one and parsing the schema
    // again costs a large part of a reload. Dropped after a failed read.
    std::optional<store::ReadScope> reload_reads;
    // The next page of older rows, read and rendered off the GUI thread while the reader is
    // still below the top; the page that asks for those very rows takes it. Rows read before
    // a reload may be stale, so a reload leaves it unused.
    struct OlderPageAhead {
        store::Uuid conversation;
        std::int64_t before = 0;
        std::uint64_t generation = 0;
        bool ready = false;
        std::vector<store::LocalMessage> rows;
        std::uint64_t total = 0;
        MarkdownCache rendered;
        bool for_page(const store::Uuid& chat, std::int64_t oldest, std::uint64_t reload) const {
            return conversation == chat && before == oldest && generation == reload;
        }
    };
    std::optional<OlderPageAhead> older_page_ahead;
    // What the last reload read the page from, while messages hold just the rows it gave: the
    // next reload then reads only what changed since. Any other change of the rows drops it.
    struct HeldPage {
        store::MessagePageWindow window;
        const store::LocalMessage* rows = nullptr;
        std::size_t size = 0;
    };
    std::optional<HeldPage> held_page;
    // The rows the last reload left without a rendering, and the size of the cache it left: while
    // the cache has not shrunk since, of the rows a reload kept only these can lack one.
    std::vector<store::Uuid> unrendered;
    std::size_t cache_size_left = 0;
    std::uint64_t message_limit = 50;
    std::optional<store::Uuid> restore_event_id;
    double restore_offset = 0.0;
    QString message_query;
    bool message_query_fuzzy = false;
    MarkdownCache markdown_cache;
    std::uint64_t reload_generation = 0;
};

// What is being written: the drafts.
struct ComposerState {
    // Present exactly when the store opened; dropping it writes what is still pending.
    std::unique_ptr<DraftSaver> draft_saver;
    // The saver's failure flag as it last told the GUI thread of a change.
    bool draft_save_failing = false;
};

// Why the last transcription of a voice note failed, until one succeeds; this run only.
struct TranscriptFailure {
    std::string reason;            // the failure text, as the status shows it after "Транскрипция: "
    std::string missing_language;  // "ru" or "en" when the engine has no model for it; else empty
};

// What a transcription under way is doing: fetching and installing the speech model or engine,
// or recognising the note.
enum class TranscriptStage { downloading, recognizing };
struct TranscriptRun {
    TranscriptStage stage = TranscriptStage::recognizing;
    int runs = 0;  // of the note at once
};

// Attachments, the media viewer, voice notes, their playback and transcription.
struct MediaState {
    bool recording = false;
    bool playing_voice = false;
    QString voice_player_source;
    int voice_player_index = -1;
    int transcript_revision = 0;
    std::unordered_map<store::Uuid, TranscriptFailure, store::UuidHash> transcript_failures;
    std::unordered_map<store::Uuid, TranscriptRun, store::UuidHash> transcriptions;
    bool media_viewer_open = false;
    QString media_viewer_source;
    QString media_viewer_kind;
    QString media_viewer_name;

    // Filled by the attachment accessors, which are const.
    mutable AttachmentMemo attachment_memo;
    // Present exactly while a recording runs, until its result arrives.
    std::optional<VoiceRecordingFlags> voice_recording_flags;
    // Where transcription installs its engine and model from; an empty data folder means the
    // store's own folder. Tests point it elsewhere.
    asr::AsrSettings asr_settings = asr::build_settings();
};

// The call in progress or ringing.
struct CallState {
    bool call_active = false;
    bool call_muted = false;
    bool call_peer_speaking = false;
    bool call_peer_muted = false;
    bool incoming_call = false;
    QString call_state{QStringLiteral("Нет активного звонка")};
    QString call_phase{QStringLiteral("idle")};
    QString call_detail;

    QString call_title;

    // Where the invitation that `incoming_call` announces stands in the loaded messages, when
    // its conversation is the open one.
    std::optional<int> incoming_call_index;
    // The invitation that rings, in whatever conversation: what answering and declining act on.
    std::optional<IncomingInvitation> incoming_invitation;
    // The invitation last shown ringing here, kept until it is answered, declined or has run
    // out: when it runs out unanswered, this side is told of a missed call.
    std::optional<records::CallOfferContent> ringing_call;
    // The newest call events of every conversation as the last model reload read them, newest
    // first: the invitation found there rings, and the poll finds the peer's reply there, so
    // neither depends on the conversation that is open.
    std::vector<store::CallEventRow> recent_call_events;
    // Calls answered or declined here: their invitation rings no more, even before the reply
    // this device sends is in the store.
    std::vector<store::Uuid> settled_here;
    // Calls that ended here without their audio connecting, as the last reload read them.
    std::vector<store::Uuid> unconnected_calls;
    // The call in progress was answered (by the peer, or here): if it ends without its audio
    // ever connecting, this device records it so.
    bool call_answered = false;
    // The call in progress: the invitation this device made or accepted, its peer device and
    // the flags shared with its threads. Set when a call starts, cleared by its result.
    std::optional<records::CallOfferContent> active_call;
    std::optional<store::Uuid> call_peer_device_id;
    CallSharedFlags call_flags;
    CallSettings call_settings;
};

// The account's devices, their trust, device linking and the peer's presence.
struct DevicesState {
    int account_device_count = 0;
    QString device_trust_state{QStringLiteral("not_verified")};
    QString device_link_state{QStringLiteral("idle")};
    QString device_link_code;
    QString device_link_sas;
    QString target_link_state{QStringLiteral("idle")};
    QString target_link_sas;
    bool peer_online = false;
    QString peer_presence{QStringLiteral("Статус неизвестен")};

    std::vector<store::AccountDeviceRow> account_devices;
    // Counts device-list requests (refreshes and deactivations) started; only the newest one's
    // answer is applied, so a slow older answer cannot bring back a list already replaced.
    std::uint64_t device_list_request = 0;
    // Counts links begun: the end of one begun before the newest is no longer the one shown.
    std::uint64_t device_link_begin = 0;
    // Device linking, in memory only: an unfinished link does not outlive the program.
    std::optional<multi_device::PendingDeviceLink> pending_device_link;
    std::optional<multi_device::LinkNoiseSession> issuer_link;
    std::optional<multi_device::ApprovalRetryState> approval_retry;
    std::optional<multi_device::PendingTargetLink> target_link;
};

// The sync thread and what it reads from the GUI.
struct SyncState {
    bool sync_running = false;
    // Counts sync threads started, so the end of an older one leaves a newer one's mark alone.
    std::uint64_t sync_run = 0;
    SyncHandle handle;
    bool app_visible = true;
    // Read by the sync thread to decide on desktop toasts.
    std::shared_ptr<std::atomic<bool>> app_visible_shared = std::make_shared<std::atomic<bool>>(true);
};

// The settings the user chooses, kept in the store.
struct PreferencesState {
    bool notifications_enabled = true;
    bool notification_previews = true;
    bool screenshots_allowed = true;
    bool auto_download_media = true;
    QString language{QStringLiteral("ru")};
    QString theme{QStringLiteral("system")};
    QString motion_mode{QStringLiteral("system")};
    bool reduced_motion = false;
    int voice_volume = 100;
};

struct ChatBackendState {
    // Every part reads and writes it.
    std::optional<store::ClientStore> store;
    // The GUI thread's store operations share this connection (made at the first reload, on
    // that thread): a connection of their own each, with its schema read again, cost as much
    // as the operation. Dropped with the state, on the same thread.
    std::unique_ptr<store::SharedConnection> gui_connection;
    SessionState session;
    ConversationsState conversations;
    TimelineState timeline;
    ComposerState composer;
    MediaState media;
    CallState call;
    DevicesState devices;
    SyncState sync;
    PreferencesState preferences;
};

// Builds the state from the data folder, the store and the credential store of `services`; never
// fails, each failure leaves its value at the default. Takes no reference to the object that
// will own it.
std::unique_ptr<ChatBackendState> create_chat_backend_state(const BackendServices& services);

// Starts create_chat_backend_state() on a thread of its own, so the store, the keyring and the
// first fill of the lists are read while the window loads; the first ChatBackend made after
// this takes that state instead of building one, so it should be given the same services.
// Call once the data folder is locked.
void prepare_chat_backend_state(const BackendServices& services);
// The same with the real services, for the application.
void prepare_chat_backend_state();

// The state prepare_chat_backend_state() started, waited for; null when none was started or
// it was taken already.
std::unique_ptr<ChatBackendState> take_prepared_chat_backend_state();

// Runs `run` once, when the prepared state is known to be activated (a restored session, so the
// window opens on the chats): at once when it is known already, else on the state thread as
// soon as it is. Never when it is not activated or none was prepared.
void when_prepared_state_activated(std::function<void()> run);

// "true" in any letter case or exactly "1"; any other text is false; no store, no row or a
// failed read count as true.
bool read_bool_preference(const std::optional<store::ClientStore>& store, std::string_view key);

// A signed decimal integer clamped to 50..200; anything else gives 100.
int parse_voice_volume(const std::optional<std::string>& text);

// Renders every text message, keeping its HTML; a repeated id keeps the later rendering.
MarkdownCache render_markdown_cache(const std::vector<store::LocalMessage>& messages);

}  // namespace quoralin::backend

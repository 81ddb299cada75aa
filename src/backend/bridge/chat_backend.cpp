/*
 * Exposes the backend state to Qt as one QObject, whose property getters and setters work on a
 * state struct split into groups such as session, timeline, call and media. Construction takes a
 * state prepared in advance or builds one, then hooks up the language and the draft saver. Setters
 * pair a state field with the signal that announces its change, and the draft saver's reports come
 * in through a queue to this object. Building the state, dropping it and rendering text run inside
 * bridge_call, so an exception escaping them is logged and ends the process.
 */
#include "quoralin/backend/chat_backend.hpp"

#include <cstdlib>
#include <string>

#include "quoralin/platform/app_log.hpp"
#include "quoralin/platform/fatal.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/qt_translations.hpp"
#include "quoralin/backend/text_catalogue.hpp"
#include "bridge/bridge_guard.hpp"

namespace quoralin::backend {

// Called from the catch block of bridge_call with the exception caught there. The label ends up in
// the second entry, for example "panic in ffi function ChatBackend::shown_text". The function is
// noexcept, so a failure while building that entry ends the process as well, through
// std::terminate.
void fatal_crossing(std::string_view label, std::exception_ptr failure) noexcept {
    platform::log_panic(platform::describe_exception(failure));
    std::string entry = "panic in ffi function ";
    entry.append(label);
    platform::log_line(entry);
    // std::_Exit runs no destructors and no atexit handlers, so nothing is torn down under threads
    // that are still running. Both log calls therefore have to come before it.
    std::_Exit(platform::kFatalExitCode);
}

// A null pointer is replaced by default-built services, so services_ can be dereferenced from here
// on. The lambda for state_ does just that, which means services_ must be declared before state_
// in the class: members are initialised in declaration order, not in the order of this list.
BackendStateOwner::BackendStateOwner(std::shared_ptr<const BackendServices> services)
    : services_(services ? std::move(services) : std::make_shared<const BackendServices>()),
      state_(bridge_call("create_chat_backend_state", [&] {
          // Waits for a preparation still under way instead of building a second state beside it.
          // Null comes back when none was started, its thread could not start or the state was
          // already taken, and then the state is built here on the calling thread. An exception
          // thrown during the preparation is rethrown by the future at this point and so ends in
          // fatal_crossing.
          auto prepared = take_prepared_chat_backend_state();
          return prepared ? std::move(prepared) : create_chat_backend_state(*services_);
      })) {}

BackendStateOwner::~BackendStateOwner() {
    bridge_call("BackendStateOwner::~BackendStateOwner", [&] {
        // A call still running would go on without anyone to hang it up.
        if (state_ && state_->call.call_flags.running) state_->call.call_flags.running->store(false);
        // The state goes after the call's flag is lowered, because the flag is reached through the
        // state. Resetting it here, not leaving it to the member's own destruction, keeps the
        // release inside the bridge call.
        state_.reset();
    });
}

}  // namespace quoralin::backend

namespace {

// The services a backend keeps: those given, with in-flight registries of its own.
std::shared_ptr<const quoralin::backend::BackendServices> owned(quoralin::backend::BackendServices services) {
    // The argument is a copy of its own, so replacing its registries leaves the caller's
    // untouched. Two backends built from the same services thus get separate registries, and
    // neither sees the other's uploads or outbox flushes.
    services.uploads_in_flight = std::make_shared<quoralin::client_core::InFlightUploads>();
    services.outbox_flushes = std::make_shared<quoralin::backend::OutboxFlushes>();
    return std::make_shared<const quoralin::backend::BackendServices>(std::move(services));
}

}  // namespace

// The state is built before the guard, so no closure can run against a half-built object.
ChatBackend::ChatBackend(QObject* parent) : QObject(parent), BackendStateOwner(nullptr), GuiQueueOwner(this) {
    // Both constructors run these two steps in the body and not in the initialiser list: they read
    // the state, connect signals and take a queue to this object, which needs the bases to be
    // complete.
    follow_language_in_qt();
    listen_to_draft_saver();
}

ChatBackend::ChatBackend(quoralin::backend::BackendServices services, QObject* parent)
    : QObject(parent), BackendStateOwner(owned(std::move(services))), GuiQueueOwner(this) {
    follow_language_in_qt();
    listen_to_draft_saver();
}

// Applies the loaded language once by hand, since the state already held it before anyone could
// listen for languageChanged. From then on the signal drives it. The handler takes the language
// from the state and not from the signal, so the field must hold the new value before the signal
// goes out.
void ChatBackend::follow_language_in_qt() {
    quoralin::backend::apply_qt_language(state().preferences.language, this);
    // With this as the context object, Qt drops the connection when the backend is destroyed, and
    // the captured pointer is not used after that.
    connect(this, &ChatBackend::languageChanged, this,
            [this] { quoralin::backend::apply_qt_language(state().preferences.language, this); });
}

// A draft write that fails, and the pass that writes it after all, reach the window as a change
// of `draft_save_failing`, in the order they happened.
void ChatBackend::listen_to_draft_saver() {
    // The saver is started only when the local store opened. Without a store there is nothing to
    // listen to, and the property keeps its initial value.
    if (!state_->composer.draft_saver) return;
    // The saver has been running since the state was built, possibly on the preparation thread
    // well before this object existed. A failure from that time is picked up here.
    setDraft_save_failing(state_->composer.draft_saver->failed());
    // The callback holds a queue handle and not this, so it does not depend on the object's
    // lifetime. The property is set inside the posted call, which gets the backend as its
    // argument, and not on whatever thread reports the change.
    state_->composer.draft_saver->on_failed_change([queue = qt_thread()](bool failed) mutable {
        (void)queue.post([failed](ChatBackend& b) { b.setDraft_save_failing(failed); });
    });
}

// The guard is cleared (GuiQueueOwner) before the state is dropped (BackendStateOwner); Qt then
// discards the queued calls still waiting for this object.
ChatBackend::~ChatBackend() = default;

// The getters hand out references into the state, not copies. Such a reference ends with the state
// and shows later writes: keep the result of getMessage_count() as a reference, raise the count
// from 3 to 4, and the reference reads 4. Copy the value first if the old one is needed after a
// setter call.
const int& ChatBackend::getMessage_count() const { return state().timeline.message_count; }
// Start-up loads a first page of at most 50 messages and sets this when the conversation holds
// more. With 120 stored and 50 loaded it is true, message_base is 70, and message_count is 50, the
// loaded rows and not the total.
const bool& ChatBackend::getHas_older_messages() const { return state().timeline.has_older_messages; }
// Start-up counts the listed rows, and the listing is capped at kMaxListedConversations, so the
// store may hold more conversations than this says.
const int& ChatBackend::getConversation_count() const { return state().conversations.conversation_count; }
const int& ChatBackend::getConversation_revision() const { return state().conversations.conversation_revision; }
const int& ChatBackend::getMessage_revision() const { return state().timeline.message_revision; }
// After start-up this is the store failure if there was one. Otherwise an activated session gets
// one of two texts, depending on whether its E2EE key is there, and a session that is not
// activated leaves the status as it was.
const QString& ChatBackend::getStatus() const { return state().session.status; }
const bool& ChatBackend::getOnline() const { return state().session.online; }
const bool& ChatBackend::getBusy() const { return state().session.busy; }
const QString& ChatBackend::getChat_creation_state() const { return state().conversations.chat_creation_state; }
const QString& ChatBackend::getChat_creation_error() const { return state().conversations.chat_creation_error; }
// Start-up sets this from the presence of an access token, which takes an open store, a local
// account and a stored session whose token is not blank.
const bool& ChatBackend::getActivated() const { return state().session.activated; }
// Filled from the local account even when no usable token was found, so a device id does not mean
// the session is activated.
const QString& ChatBackend::getDevice_id() const { return state().session.device_id; }
const QString& ChatBackend::getDisplay_name() const { return state().session.display_name; }
const QString& ChatBackend::getProfile_username() const { return state().session.profile_username; }
const QString& ChatBackend::getProfile_bio() const { return state().session.profile_bio; }
const QString& ChatBackend::getProfile_status_emoji() const { return state().session.profile_status_emoji; }
const QString& ChatBackend::getProfile_accent() const { return state().session.profile_accent; }
// Start-up selects the first listed conversation and takes the title and the id from it. With an
// empty list both keep their initial values.
const QString& ChatBackend::getSelected_title() const { return state().conversations.selected_title; }
const QString& ChatBackend::getSelected_conversation_id() const { return state().conversations.selected_conversation_id; }
const QString& ChatBackend::getSelected_peer_id() const { return state().conversations.selected_peer_id; }
const QString& ChatBackend::getSelected_kind() const { return state().conversations.selected_kind; }
const bool& ChatBackend::getPeer_online() const { return state().devices.peer_online; }
const QString& ChatBackend::getPeer_presence() const { return state().devices.peer_presence; }
const QString& ChatBackend::getSafety_code() const { return state().conversations.safety_code; }
// Start-up looks for the key only once it has an access token, so a session that is not activated
// starts with false here.
const bool& ChatBackend::getE2ee_ready() const { return state().session.e2ee_ready; }
const bool& ChatBackend::getSession_revoked() const { return state().session.session_revoked; }
const bool& ChatBackend::getRecording() const { return state().media.recording; }
const bool& ChatBackend::getPlaying_voice() const { return state().media.playing_voice; }
// Start-up clamps the stored number to 50 to 200 and uses 100 for text that is missing or not a
// number: "30" gives 50, "abc" gives 100.
const int& ChatBackend::getVoice_volume() const { return state().preferences.voice_volume; }
const QString& ChatBackend::getVoice_player_source() const { return state().media.voice_player_source; }
const int& ChatBackend::getVoice_player_index() const { return state().media.voice_player_index; }
// This switch and the three after it start as true when there is no local store to read them from.
const bool& ChatBackend::getNotifications_enabled() const { return state().preferences.notifications_enabled; }
const bool& ChatBackend::getNotification_previews() const { return state().preferences.notification_previews; }
const bool& ChatBackend::getScreenshots_allowed() const { return state().preferences.screenshots_allowed; }
const bool& ChatBackend::getAuto_download_media() const { return state().preferences.auto_download_media; }
// Start-up accepts exactly "ru" or "en" from the store, and anything else becomes "ru". Theme and
// motion mode are checked the same way against their own lists and fall back to "system".
const QString& ChatBackend::getLanguage() const { return state().preferences.language; }
const QString& ChatBackend::getTheme() const { return state().preferences.theme; }
const QString& ChatBackend::getMotion_mode() const { return state().preferences.motion_mode; }
// Start-up derives this from the stored motion mode, and it is true only for "reduced". A stored
// "system" therefore begins as false here.
const bool& ChatBackend::getReduced_motion() const { return state().preferences.reduced_motion; }
const int& ChatBackend::getTranscript_revision() const { return state().media.transcript_revision; }
const bool& ChatBackend::getMessage_search_active() const { return state().timeline.message_search_active; }
const bool& ChatBackend::getCall_active() const { return state().call.call_active; }
const bool& ChatBackend::getCall_muted() const { return state().call.call_muted; }
const bool& ChatBackend::getCall_peer_speaking() const { return state().call.call_peer_speaking; }
const bool& ChatBackend::getCall_peer_muted() const { return state().call.call_peer_muted; }
const bool& ChatBackend::getIncoming_call() const { return state().call.incoming_call; }
const QString& ChatBackend::getCall_state() const { return state().call.call_state; }
const QString& ChatBackend::getCall_phase() const { return state().call.call_phase; }
const QString& ChatBackend::getCall_detail() const { return state().call.call_detail; }
const int& ChatBackend::getAccount_device_count() const { return state().devices.account_device_count; }
const QString& ChatBackend::getDevice_trust_state() const { return state().devices.device_trust_state; }
const QString& ChatBackend::getDevice_link_state() const { return state().devices.device_link_state; }
const QString& ChatBackend::getDevice_link_code() const { return state().devices.device_link_code; }
const QString& ChatBackend::getDevice_link_sas() const { return state().devices.device_link_sas; }
const QString& ChatBackend::getTarget_link_state() const { return state().devices.target_link_state; }
const QString& ChatBackend::getTarget_link_sas() const { return state().devices.target_link_sas; }
const bool& ChatBackend::getMedia_viewer_open() const { return state().media.media_viewer_open; }
const QString& ChatBackend::getMedia_viewer_source() const { return state().media.media_viewer_source; }
const QString& ChatBackend::getMedia_viewer_kind() const { return state().media.media_viewer_kind; }
const QString& ChatBackend::getMedia_viewer_name() const { return state().media.media_viewer_name; }
// Start-up puts the same text into the status, but later reports overwrite the status and leave
// this one alone, so the reason stays readable.
const QString& ChatBackend::getStore_failure() const { return state().session.store_failure; }
const QString& ChatBackend::getCall_title() const { return state().call.call_title; }
const bool& ChatBackend::getDraft_save_failing() const { return state().composer.draft_save_failing; }

// The status is set first, so a handler of outcomeReported that reads it finds this text. The
// signal is emitted for every report, even one that repeats the text already shown; its second
// argument is true for a failure.
void ChatBackend::report_failure(const QString& text) {
    setStatus(text);
    emit outcomeReported(text, true);
}
// Shares the status with report_failure, so the later report replaces the earlier one there, and
// only the signal's flag tells the two outcomes apart.
void ChatBackend::report_success(const QString& text) {
    setStatus(text);
    emit outcomeReported(text, false);
}

// The setters share one shape: assign gets the state field by reference, the new value and the
// signal that announces the property. When adding one, check that field and signal belong
// together, because the signal of another property can compile just as well.
void ChatBackend::setMessage_count(int value) { assign(state_->timeline.message_count, value, &ChatBackend::message_countChanged); }
void ChatBackend::setHas_older_messages(bool value) { assign(state_->timeline.has_older_messages, value, &ChatBackend::has_older_messagesChanged); }
// The count is not derived from the rows. Code that replaces conversations.rows has to set it too,
// and the same goes for message_count and timeline.messages.
void ChatBackend::setConversation_count(int value) { assign(state_->conversations.conversation_count, value, &ChatBackend::conversation_countChanged); }
void ChatBackend::setConversation_revision(int value) { assign(state_->conversations.conversation_revision, value, &ChatBackend::conversation_revisionChanged); }
void ChatBackend::setMessage_revision(int value) { assign(state_->timeline.message_revision, value, &ChatBackend::message_revisionChanged); }
// Strings come in by value and are moved into the field. A reference obtained from a getter can be
// passed back in, because the argument is a separate QString before the field is written.
void ChatBackend::setStatus(QString value) { assign(state_->session.status, std::move(value), &ChatBackend::statusChanged); }
void ChatBackend::setOnline(bool value) { assign(state_->session.online, value, &ChatBackend::onlineChanged); }
void ChatBackend::setBusy(bool value) { assign(state_->session.busy, value, &ChatBackend::busyChanged); }
void ChatBackend::setChat_creation_state(QString value) { assign(state_->conversations.chat_creation_state, std::move(value), &ChatBackend::chat_creation_stateChanged); }
void ChatBackend::setChat_creation_error(QString value) { assign(state_->conversations.chat_creation_error, std::move(value), &ChatBackend::chat_creation_errorChanged); }
// Changes the property alone. The access token it was derived from at start-up is a separate
// field, and the two have to be kept in step by the calling code.
void ChatBackend::setActivated(bool value) { assign(state_->session.activated, value, &ChatBackend::activatedChanged); }
void ChatBackend::setDevice_id(QString value) { assign(state_->session.device_id, std::move(value), &ChatBackend::device_idChanged); }
void ChatBackend::setDisplay_name(QString value) { assign(state_->session.display_name, std::move(value), &ChatBackend::display_nameChanged); }
void ChatBackend::setProfile_username(QString value) { assign(state_->session.profile_username, std::move(value), &ChatBackend::profile_usernameChanged); }
void ChatBackend::setProfile_bio(QString value) { assign(state_->session.profile_bio, std::move(value), &ChatBackend::profile_bioChanged); }
void ChatBackend::setProfile_status_emoji(QString value) { assign(state_->session.profile_status_emoji, std::move(value), &ChatBackend::profile_status_emojiChanged); }
void ChatBackend::setProfile_accent(QString value) { assign(state_->session.profile_accent, std::move(value), &ChatBackend::profile_accentChanged); }
void ChatBackend::setSelected_title(QString value) { assign(state_->conversations.selected_title, std::move(value), &ChatBackend::selected_titleChanged); }
// Sets the text form of the id. conversations.selected_conversation, which start-up uses to query
// the store, is a separate field and must be changed along with it.
void ChatBackend::setSelected_conversation_id(QString value) { assign(state_->conversations.selected_conversation_id, std::move(value), &ChatBackend::selected_conversation_idChanged); }
void ChatBackend::setSelected_peer_id(QString value) { assign(state_->conversations.selected_peer_id, std::move(value), &ChatBackend::selected_peer_idChanged); }
void ChatBackend::setSelected_kind(QString value) { assign(state_->conversations.selected_kind, std::move(value), &ChatBackend::selected_kindChanged); }
void ChatBackend::setPeer_online(bool value) { assign(state_->devices.peer_online, value, &ChatBackend::peer_onlineChanged); }
void ChatBackend::setPeer_presence(QString value) { assign(state_->devices.peer_presence, std::move(value), &ChatBackend::peer_presenceChanged); }
void ChatBackend::setSafety_code(QString value) { assign(state_->conversations.safety_code, std::move(value), &ChatBackend::safety_codeChanged); }
// Leaves session.e2ee_key as it is, although start-up derives this property from that key.
void ChatBackend::setE2ee_ready(bool value) { assign(state_->session.e2ee_ready, value, &ChatBackend::e2ee_readyChanged); }
void ChatBackend::setSession_revoked(bool value) { assign(state_->session.session_revoked, value, &ChatBackend::session_revokedChanged); }
void ChatBackend::setRecording(bool value) { assign(state_->media.recording, value, &ChatBackend::recordingChanged); }
void ChatBackend::setPlaying_voice(bool value) { assign(state_->media.playing_voice, value, &ChatBackend::playing_voiceChanged); }
// Takes the number as given, without the clamp that start-up applies. If 250 were set and stored,
// the next start would read it back as 200.
void ChatBackend::setVoice_volume(int value) { assign(state_->preferences.voice_volume, value, &ChatBackend::voice_volumeChanged); }
void ChatBackend::setVoice_player_source(QString value) { assign(state_->media.voice_player_source, std::move(value), &ChatBackend::voice_player_sourceChanged); }
void ChatBackend::setVoice_player_index(int value) { assign(state_->media.voice_player_index, value, &ChatBackend::voice_player_indexChanged); }
// The preference setters change the state in memory and do not write to the store. A change meant
// to survive a restart needs a store write of its own.
void ChatBackend::setNotifications_enabled(bool value) { assign(state_->preferences.notifications_enabled, value, &ChatBackend::notifications_enabledChanged); }
void ChatBackend::setNotification_previews(bool value) { assign(state_->preferences.notification_previews, value, &ChatBackend::notification_previewsChanged); }
void ChatBackend::setScreenshots_allowed(bool value) { assign(state_->preferences.screenshots_allowed, value, &ChatBackend::screenshots_allowedChanged); }
void ChatBackend::setAuto_download_media(bool value) { assign(state_->preferences.auto_download_media, value, &ChatBackend::auto_download_mediaChanged); }
// Also switches the Qt translations, through the handler connected in follow_language_in_qt. The
// value is not checked here against the two languages start-up accepts.
void ChatBackend::setLanguage(QString value) { assign(state_->preferences.language, std::move(value), &ChatBackend::languageChanged); }
void ChatBackend::setTheme(QString value) { assign(state_->preferences.theme, std::move(value), &ChatBackend::themeChanged); }
void ChatBackend::setMotion_mode(QString value) { assign(state_->preferences.motion_mode, std::move(value), &ChatBackend::motion_modeChanged); }
// Independent of setMotion_mode: changing the mode does not update this flag, so both need setting
// when the mode changes.
void ChatBackend::setReduced_motion(bool value) { assign(state_->preferences.reduced_motion, value, &ChatBackend::reduced_motionChanged); }
void ChatBackend::setTranscript_revision(int value) { assign(state_->media.transcript_revision, value, &ChatBackend::transcript_revisionChanged); }
void ChatBackend::setMessage_search_active(bool value) { assign(state_->timeline.message_search_active, value, &ChatBackend::message_search_activeChanged); }
// Changes what is shown. The flag lowered at teardown to stop a running call is
// call_flags.running, which this setter does not touch, so passing false does not hang up.
void ChatBackend::setCall_active(bool value) { assign(state_->call.call_active, value, &ChatBackend::call_activeChanged); }
void ChatBackend::setCall_muted(bool value) { assign(state_->call.call_muted, value, &ChatBackend::call_mutedChanged); }
void ChatBackend::setCall_peer_speaking(bool value) { assign(state_->call.call_peer_speaking, value, &ChatBackend::call_peer_speakingChanged); }
void ChatBackend::setCall_peer_muted(bool value) { assign(state_->call.call_peer_muted, value, &ChatBackend::call_peer_mutedChanged); }
void ChatBackend::setIncoming_call(bool value) { assign(state_->call.incoming_call, value, &ChatBackend::incoming_callChanged); }
void ChatBackend::setCall_state(QString value) { assign(state_->call.call_state, std::move(value), &ChatBackend::call_stateChanged); }
void ChatBackend::setCall_phase(QString value) { assign(state_->call.call_phase, std::move(value), &ChatBackend::call_phaseChanged); }
void ChatBackend::setCall_detail(QString value) { assign(state_->call.call_detail, std::move(value), &ChatBackend::call_detailChanged); }
void ChatBackend::setAccount_device_count(int value) { assign(state_->devices.account_device_count, value, &ChatBackend::account_device_countChanged); }
void ChatBackend::setDevice_trust_state(QString value) { assign(state_->devices.device_trust_state, std::move(value), &ChatBackend::device_trust_stateChanged); }
void ChatBackend::setDevice_link_state(QString value) { assign(state_->devices.device_link_state, std::move(value), &ChatBackend::device_link_stateChanged); }
void ChatBackend::setDevice_link_code(QString value) { assign(state_->devices.device_link_code, std::move(value), &ChatBackend::device_link_codeChanged); }
void ChatBackend::setDevice_link_sas(QString value) { assign(state_->devices.device_link_sas, std::move(value), &ChatBackend::device_link_sasChanged); }
void ChatBackend::setTarget_link_state(QString value) { assign(state_->devices.target_link_state, std::move(value), &ChatBackend::target_link_stateChanged); }
void ChatBackend::setTarget_link_sas(QString value) { assign(state_->devices.target_link_sas, std::move(value), &ChatBackend::target_link_sasChanged); }
void ChatBackend::setMedia_viewer_open(bool value) { assign(state_->media.media_viewer_open, value, &ChatBackend::media_viewer_openChanged); }
void ChatBackend::setMedia_viewer_source(QString value) { assign(state_->media.media_viewer_source, std::move(value), &ChatBackend::media_viewer_sourceChanged); }
void ChatBackend::setMedia_viewer_kind(QString value) { assign(state_->media.media_viewer_kind, std::move(value), &ChatBackend::media_viewer_kindChanged); }
void ChatBackend::setMedia_viewer_name(QString value) { assign(state_->media.media_viewer_name, std::move(value), &ChatBackend::media_viewer_nameChanged); }
void ChatBackend::setStore_failure(QString value) { assign(state_->session.store_failure, std::move(value), &ChatBackend::store_failureChanged); }

// The language comes from the caller and not from the preferences, so a text can be asked for in a
// language other than the current one. The lambda returns its result by value, so bridge_call,
// with its decltype(auto), hands back a QString and not a reference to something already gone.
QString ChatBackend::shown_text(const QString& text, const QString& language) const {
    return quoralin::backend::bridge_call("ChatBackend::shown_text",
                                          [&] { return quoralin::backend::render_text(text, language); });
}
void ChatBackend::setCall_title(QString value) { assign(state_->call.call_title, std::move(value), &ChatBackend::call_titleChanged); }
// Called directly once while the backend is constructed, and after that by the calls the draft
// saver's callback posts to the queue.
void ChatBackend::setDraft_save_failing(bool value) { assign(state_->composer.draft_save_failing, value, &ChatBackend::draft_save_failingChanged); }

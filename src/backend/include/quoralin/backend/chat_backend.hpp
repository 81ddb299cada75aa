/*
 * Declares the QObject that QML binds to: properties to read and watch, invokables to act with,
 * and a change signal for each property. A call from QML enters on the GUI thread and is forwarded
 * to a backend operation, which works on the state held here. A worker takes along the shared
 * services and a queue handle, and posts its result back through that queue. The window learns of
 * a result when a setter stores the value and emits its signal. Services and state sit in a base
 * class set up before the queue, so whatever the queue delivers finds them in place.
 */
#pragma once
// ChatBackend: the one object through which QML sees and drives the backend. It holds no logic:
// property values live in ChatBackendState, every invokable forwards to the backend operation of
// the same name, and workers reach the GUI thread through the queue this object owns.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "quoralin/backend/chat_backend_state.hpp"
#include "quoralin/backend/gui_queue.hpp"

namespace quoralin::backend {

// The declaration alone is enough for the shared handles and references below. Code that builds a
// BackendServices for the second constructor, or reads a field through services(), needs
// backend_services.hpp as well.
struct BackendServices;

// Mix-in of ChatBackend: owns the backend's services (null: the real ones) and its state for the
// object's whole life.
class BackendStateOwner {
public:
    // Runs before the GuiQueueOwner base and the body of ChatBackend's own constructor, so both
    // the services and the state exist by the time either of those could use them. Keep this base
    // ahead of GuiQueueOwner in the class's base list to preserve that.
    explicit BackendStateOwner(std::shared_ptr<const BackendServices> services);
    // state_ has exactly one owner. Spelling out the deleted copies also keeps the compiler from
    // adding moves, so state_ cannot be moved away and leave behind an object whose accessors
    // dereference null.
    BackendStateOwner(const BackendStateOwner&) = delete;
    BackendStateOwner& operator=(const BackendStateOwner&) = delete;
    // Virtual because this is a public base: deleting a ChatBackend through a pointer to
    // BackendStateOwner has to run the destructor of the whole object.
    virtual ~BackendStateOwner();

protected:
    // Shared with the workers, which may outlive this object.
    std::shared_ptr<const BackendServices> services_;
    // Declared after services_ and therefore destroyed before it: while the state is being taken
    // down, the services it may refer to are still held. Swapping the two members would turn that
    // order round.
    std::unique_ptr<ChatBackendState> state_;
};

}  // namespace quoralin::backend

// In the global namespace so that the meta-object's class name is "ChatBackend".
class ChatBackend : public QObject,
                    public quoralin::backend::BackendStateOwner,
                    public quoralin::backend::GuiQueueOwner {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatBackend)

    // moc does not expand macros, so each property is written out.
    Q_PROPERTY(int message_count READ getMessage_count WRITE setMessage_count NOTIFY message_countChanged)
    Q_PROPERTY(bool has_older_messages READ getHas_older_messages WRITE setHas_older_messages NOTIFY has_older_messagesChanged)
    Q_PROPERTY(int conversation_count READ getConversation_count WRITE setConversation_count NOTIFY conversation_countChanged)
    Q_PROPERTY(int conversation_revision READ getConversation_revision WRITE setConversation_revision NOTIFY conversation_revisionChanged)
    Q_PROPERTY(int message_revision READ getMessage_revision WRITE setMessage_revision NOTIFY message_revisionChanged)
    Q_PROPERTY(QString status READ getStatus WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool online READ getOnline WRITE setOnline NOTIFY onlineChanged)
    Q_PROPERTY(bool busy READ getBusy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(QString chat_creation_state READ getChat_creation_state WRITE setChat_creation_state NOTIFY chat_creation_stateChanged)
    Q_PROPERTY(QString chat_creation_error READ getChat_creation_error WRITE setChat_creation_error NOTIFY chat_creation_errorChanged)
    Q_PROPERTY(bool activated READ getActivated WRITE setActivated NOTIFY activatedChanged)
    Q_PROPERTY(QString device_id READ getDevice_id WRITE setDevice_id NOTIFY device_idChanged)
    Q_PROPERTY(QString display_name READ getDisplay_name WRITE setDisplay_name NOTIFY display_nameChanged)
    Q_PROPERTY(QString profile_username READ getProfile_username WRITE setProfile_username NOTIFY profile_usernameChanged)
    Q_PROPERTY(QString profile_bio READ getProfile_bio WRITE setProfile_bio NOTIFY profile_bioChanged)
    Q_PROPERTY(QString profile_status_emoji READ getProfile_status_emoji WRITE setProfile_status_emoji NOTIFY profile_status_emojiChanged)
    Q_PROPERTY(QString profile_accent READ getProfile_accent WRITE setProfile_accent NOTIFY profile_accentChanged)
    Q_PROPERTY(QString selected_title READ getSelected_title WRITE setSelected_title NOTIFY selected_titleChanged)
    Q_PROPERTY(QString selected_conversation_id READ getSelected_conversation_id WRITE setSelected_conversation_id NOTIFY selected_conversation_idChanged)
    Q_PROPERTY(QString selected_peer_id READ getSelected_peer_id WRITE setSelected_peer_id NOTIFY selected_peer_idChanged)
    Q_PROPERTY(QString selected_kind READ getSelected_kind WRITE setSelected_kind NOTIFY selected_kindChanged)
    Q_PROPERTY(bool peer_online READ getPeer_online WRITE setPeer_online NOTIFY peer_onlineChanged)
    Q_PROPERTY(QString peer_presence READ getPeer_presence WRITE setPeer_presence NOTIFY peer_presenceChanged)
    Q_PROPERTY(QString safety_code READ getSafety_code WRITE setSafety_code NOTIFY safety_codeChanged)
    Q_PROPERTY(bool e2ee_ready READ getE2ee_ready WRITE setE2ee_ready NOTIFY e2ee_readyChanged)
    Q_PROPERTY(bool session_revoked READ getSession_revoked WRITE setSession_revoked NOTIFY session_revokedChanged)
    Q_PROPERTY(bool recording READ getRecording WRITE setRecording NOTIFY recordingChanged)
    Q_PROPERTY(bool playing_voice READ getPlaying_voice WRITE setPlaying_voice NOTIFY playing_voiceChanged)
    Q_PROPERTY(int voice_volume READ getVoice_volume WRITE setVoice_volume NOTIFY voice_volumeChanged)
    Q_PROPERTY(QString voice_player_source READ getVoice_player_source WRITE setVoice_player_source NOTIFY voice_player_sourceChanged)
    Q_PROPERTY(int voice_player_index READ getVoice_player_index WRITE setVoice_player_index NOTIFY voice_player_indexChanged)
    Q_PROPERTY(bool notifications_enabled READ getNotifications_enabled WRITE setNotifications_enabled NOTIFY notifications_enabledChanged)
    Q_PROPERTY(bool notification_previews READ getNotification_previews WRITE setNotification_previews NOTIFY notification_previewsChanged)
    Q_PROPERTY(bool screenshots_allowed READ getScreenshots_allowed WRITE setScreenshots_allowed NOTIFY screenshots_allowedChanged)
    Q_PROPERTY(bool auto_download_media READ getAuto_download_media WRITE setAuto_download_media NOTIFY auto_download_mediaChanged)
    Q_PROPERTY(QString language READ getLanguage WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString theme READ getTheme WRITE setTheme NOTIFY themeChanged)
    Q_PROPERTY(QString motion_mode READ getMotion_mode WRITE setMotion_mode NOTIFY motion_modeChanged)
    Q_PROPERTY(bool reduced_motion READ getReduced_motion WRITE setReduced_motion NOTIFY reduced_motionChanged)
    Q_PROPERTY(int transcript_revision READ getTranscript_revision WRITE setTranscript_revision NOTIFY transcript_revisionChanged)
    Q_PROPERTY(bool message_search_active READ getMessage_search_active WRITE setMessage_search_active NOTIFY message_search_activeChanged)
    Q_PROPERTY(bool call_active READ getCall_active WRITE setCall_active NOTIFY call_activeChanged)
    Q_PROPERTY(bool call_muted READ getCall_muted WRITE setCall_muted NOTIFY call_mutedChanged)
    Q_PROPERTY(bool call_peer_speaking READ getCall_peer_speaking WRITE setCall_peer_speaking NOTIFY call_peer_speakingChanged)
    Q_PROPERTY(bool call_peer_muted READ getCall_peer_muted WRITE setCall_peer_muted NOTIFY call_peer_mutedChanged)
    Q_PROPERTY(bool incoming_call READ getIncoming_call WRITE setIncoming_call NOTIFY incoming_callChanged)
    Q_PROPERTY(QString call_state READ getCall_state WRITE setCall_state NOTIFY call_stateChanged)
    Q_PROPERTY(QString call_phase READ getCall_phase WRITE setCall_phase NOTIFY call_phaseChanged)
    Q_PROPERTY(QString call_detail READ getCall_detail WRITE setCall_detail NOTIFY call_detailChanged)
    Q_PROPERTY(int account_device_count READ getAccount_device_count WRITE setAccount_device_count NOTIFY account_device_countChanged)
    Q_PROPERTY(QString device_trust_state READ getDevice_trust_state WRITE setDevice_trust_state NOTIFY device_trust_stateChanged)
    Q_PROPERTY(QString device_link_state READ getDevice_link_state WRITE setDevice_link_state NOTIFY device_link_stateChanged)
    Q_PROPERTY(QString device_link_code READ getDevice_link_code WRITE setDevice_link_code NOTIFY device_link_codeChanged)
    Q_PROPERTY(QString device_link_sas READ getDevice_link_sas WRITE setDevice_link_sas NOTIFY device_link_sasChanged)
    Q_PROPERTY(QString target_link_state READ getTarget_link_state WRITE setTarget_link_state NOTIFY target_link_stateChanged)
    Q_PROPERTY(QString target_link_sas READ getTarget_link_sas WRITE setTarget_link_sas NOTIFY target_link_sasChanged)
    Q_PROPERTY(bool media_viewer_open READ getMedia_viewer_open WRITE setMedia_viewer_open NOTIFY media_viewer_openChanged)
    Q_PROPERTY(QString media_viewer_source READ getMedia_viewer_source WRITE setMedia_viewer_source NOTIFY media_viewer_sourceChanged)
    Q_PROPERTY(QString media_viewer_kind READ getMedia_viewer_kind WRITE setMedia_viewer_kind NOTIFY media_viewer_kindChanged)
    Q_PROPERTY(QString media_viewer_name READ getMedia_viewer_name WRITE setMedia_viewer_name NOTIFY media_viewer_nameChanged)
    Q_PROPERTY(QString store_failure READ getStore_failure WRITE setStore_failure NOTIFY store_failureChanged)
    Q_PROPERTY(QString call_title READ getCall_title WRITE setCall_title NOTIFY call_titleChanged)
    Q_PROPERTY(bool draft_save_failing READ getDraft_save_failing WRITE setDraft_save_failing NOTIFY draft_save_failingChanged)

public:
    // With the real services, as the application runs.
    explicit ChatBackend(QObject* parent = nullptr);
    // With the services given; tests pass their fakes here.
    explicit ChatBackend(quoralin::backend::BackendServices services, QObject* parent = nullptr);
    // All bases are still whole while the body runs. After it GuiQueueOwner goes, then the state
    // and this object's share of the services, and QObject last. QObject emits destroyed() from
    // its own destructor, when the state is already gone, so a slot on that signal must not call
    // the accessors of this class.
    ~ChatBackend() override;

    // Any thread: the services this backend was built with; a worker keeps the shared handle.
    const quoralin::backend::BackendServices& services() const { return *services_; }
    // The returned copy raises the reference count, so the services outlive this object for as
    // long as a worker holds it. The reference from services() gives no such hold: it ends with
    // this object, unless somebody else still keeps a handle.
    std::shared_ptr<const quoralin::backend::BackendServices> shared_services() const { return services_; }

    // GUI thread only: the state behind the properties and operations.
    quoralin::backend::ChatBackendState& state_mut() { return *state_; }
    // The const overload keeps a const caller from changing the state. Constness of the unique_ptr
    // member alone would not: dereferencing it inside a const method still yields a mutable
    // ChatBackendState.
    const quoralin::backend::ChatBackendState& state() const { return *state_; }

    // A new handle for a worker; taken on the GUI thread before the worker starts.
    quoralin::backend::GuiQueue qt_thread() const { return make_queue(); }

private:
    void listen_to_draft_saver();

public:

    // READ accessors: references to the stored values.
    const int& getMessage_count() const;
    // A getter's reference stays bound to the stored value, and a later set writes into that same
    // object. With online false, `const bool& before = getOnline(); setOnline(true);` leaves
    // `before` true. Take a copy where the old value is needed afterwards, and do not keep the
    // reference beyond the life of this object.
    const bool& getHas_older_messages() const;
    const int& getConversation_count() const;
    const int& getConversation_revision() const;
    const int& getMessage_revision() const;
    const QString& getStatus() const;
    const bool& getOnline() const;
    const bool& getBusy() const;
    const QString& getChat_creation_state() const;
    const QString& getChat_creation_error() const;
    const bool& getActivated() const;
    const QString& getDevice_id() const;
    const QString& getDisplay_name() const;
    const QString& getProfile_username() const;
    const QString& getProfile_bio() const;
    const QString& getProfile_status_emoji() const;
    const QString& getProfile_accent() const;
    const QString& getSelected_title() const;
    const QString& getSelected_conversation_id() const;
    const QString& getSelected_peer_id() const;
    const QString& getSelected_kind() const;
    const bool& getPeer_online() const;
    const QString& getPeer_presence() const;
    const QString& getSafety_code() const;
    const bool& getE2ee_ready() const;
    const bool& getSession_revoked() const;
    const bool& getRecording() const;
    const bool& getPlaying_voice() const;
    const int& getVoice_volume() const;
    const QString& getVoice_player_source() const;
    const int& getVoice_player_index() const;
    const bool& getNotifications_enabled() const;
    const bool& getNotification_previews() const;
    const bool& getScreenshots_allowed() const;
    const bool& getAuto_download_media() const;
    const QString& getLanguage() const;
    const QString& getTheme() const;
    const QString& getMotion_mode() const;
    const bool& getReduced_motion() const;
    const int& getTranscript_revision() const;
    const bool& getMessage_search_active() const;
    const bool& getCall_active() const;
    const bool& getCall_muted() const;
    // The stored property value, not the peer_speaking flag that the call's threads share. The two
    // can differ until the GUI thread next carries the flag over.
    const bool& getCall_peer_speaking() const;
    const bool& getCall_peer_muted() const;
    const bool& getIncoming_call() const;
    const QString& getCall_state() const;
    const QString& getCall_phase() const;
    const QString& getCall_detail() const;
    const int& getAccount_device_count() const;
    const QString& getDevice_trust_state() const;
    const QString& getDevice_link_state() const;
    const QString& getDevice_link_code() const;
    const QString& getDevice_link_sas() const;
    const QString& getTarget_link_state() const;
    const QString& getTarget_link_sas() const;
    const bool& getMedia_viewer_open() const;
    const QString& getMedia_viewer_source() const;
    const QString& getMedia_viewer_kind() const;
    const QString& getMedia_viewer_name() const;
    const QString& getStore_failure() const;
    const QString& getCall_title() const;
    const bool& getDraft_save_failing() const;

    // QML re-evaluates a binding when a notifying property it has read changes; calling an
    // invokable registers nothing of the kind. A binding on these per-row accessors therefore also
    // has to read a property such as message_revision, or transcript_revision for transcripts, or
    // it keeps showing its first answer.
    Q_INVOKABLE QString message_at(int index) const;
    Q_INVOKABLE QString message_markdown_html(int index) const;
    Q_INVOKABLE QString message_plain_text(int index) const;
    // The source is the form to put in an editor before edit_message: the rendered HTML and the
    // plain text do not give the author's Markdown back.
    Q_INVOKABLE QString message_markdown_source(int index) const;
    Q_INVOKABLE bool is_safe_external_link(const QString& link) const;
    Q_INVOKABLE bool message_is_own(int index) const;
    Q_INVOKABLE bool message_is_pending(int index) const;
    Q_INVOKABLE bool message_is_failed(int index) const;
    Q_INVOKABLE QString message_send_error(int index) const;
    Q_INVOKABLE bool message_is_voice(int index) const;
    Q_INVOKABLE bool message_is_attachment(int index) const;
    Q_INVOKABLE bool message_has_reply(int index) const;
    Q_INVOKABLE QString message_reply_excerpt(int index) const;
    // Not const, unlike the row accessors around it: this is an action that may change the state.
    // Call it from a handler, not from a binding, which QML may evaluate at any time and more than
    // once.
    Q_INVOKABLE bool load_reply_target(int index);
    // The name, size, mime, media kind, thumbnail and ratio of a row are the fields of one
    // AttachmentRowDetails. AttachmentMemo works them out together, so a row that asks for all six
    // need not have its body parsed six times. The memo is for the GUI thread only, even though
    // these accessors are const.
    Q_INVOKABLE QString message_attachment_name(int index) const;
    Q_INVOKABLE QString message_attachment_size(int index) const;
    Q_INVOKABLE QString message_attachment_mime(int index) const;
    Q_INVOKABLE QString message_attachment_media_kind(int index) const;
    Q_INVOKABLE QString message_attachment_thumbnail_data_url(int index) const;
    Q_INVOKABLE bool message_is_call_offer(int index) const;
    Q_INVOKABLE bool message_is_call_event(int index) const;
    // AttachmentRowDetails starts its ratio at 1.6, so a row whose attachment gives no dimensions
    // still has a usable shape to lay out.
    Q_INVOKABLE double message_attachment_ratio(int index) const;
    // One bar for each call: a waveform of 40 bars takes 40 calls, each crossing from QML into
    // C++. Keep the work behind it small.
    Q_INVOKABLE int message_voice_peak(int index, int bar) const;
    Q_INVOKABLE QString message_event_id(int index) const;
    Q_INVOKABLE QString message_transcript(int index) const;
    Q_INVOKABLE QString message_time(int index) const;
    Q_INVOKABLE QString message_day_label(int index) const;
    Q_INVOKABLE bool message_is_edited(int index) const;
    Q_INVOKABLE QString message_sender_id(int index) const;
    // A double because a 32-bit int of milliseconds overflows after about 24.8 days. A double
    // holds whole numbers exactly up to 2^53, far beyond any present-day time in milliseconds, and
    // it is also the number type of JavaScript.
    Q_INVOKABLE double message_created_at_ms(int index) const;
    Q_INVOKABLE QString message_content_kind(int index) const;
    // What a timeline row shows of message `index`, in one answer: the values of the accessors
    // above that the row reads (by the names the row gives them), and the grouping records of
    // the message and of its neighbours ("previous", "current", "next"). Empty for no message.
    Q_INVOKABLE QVariantMap message_row_fields(int index) const;
    // Like the message accessors, these answer for the list as it stands at the moment of the
    // call. A binding has to read conversation_revision too, so that it runs again when the list
    // is renewed.
    Q_INVOKABLE QString conversation_title_at(int index) const;
    Q_INVOKABLE QString conversation_preview_at(int index) const;
    Q_INVOKABLE QString conversation_id_at(int index) const;
    Q_INVOKABLE QString conversation_peer_id_at(int index) const;
    Q_INVOKABLE int conversation_unread_at(int index) const;
    Q_INVOKABLE QString conversation_time_at(int index) const;
    Q_INVOKABLE void select_conversation(int index);
    Q_INVOKABLE void save_message_position(int index, bool at_bottom, double offset);
    // A QML call returns one value, so the saved place is read back in two calls, this one and
    // restore_message_index. Make both before saving a new position, or the halves may belong to
    // different places.
    Q_INVOKABLE double restore_message_offset() const;
    Q_INVOKABLE QString message_row_keys() const;
    // What changed in the row keys since the last answer, for a list that holds `held` rows:
    // {"at":I,"removed":K,"rows":[...]}, with "moves" and "sets" before it when rows changed
    // places. A row names its message by event id and holds no position: paging older history
    // in or a row changing places leaves the other rows' keys alone.
    Q_INVOKABLE QString message_row_changes(int held);
    // The index of the loaded message with this event id, for the accessors above; -1 if none.
    Q_INVOKABLE int message_index_of(const QString& event_id) const;
    // The event id of the visual row that shows message `index`: a folded call row's offer.
    Q_INVOKABLE QString message_row_event_id(int index) const;
    // Drafts are addressed by conversation id and not by list position, so a text typed for one
    // conversation cannot land in another when the list is reordered between typing and saving.
    Q_INVOKABLE QString load_conversation_draft(const QString& id) const;
    // Answers only for the moment of the call. A view that has to follow the condition should bind
    // to draft_save_failing, which has a change signal.
    Q_INVOKABLE bool draft_save_failed() const;
    Q_INVOKABLE bool save_conversation_draft(const QString& id, const QString& value);
    Q_INVOKABLE void mark_selected_read_through(const QString& event_id, bool at_tail);
    Q_INVOKABLE void load_older_messages();
    Q_INVOKABLE void read_older_messages_ahead();
    Q_INVOKABLE int restore_message_index() const;
    Q_INVOKABLE void search_conversations(const QString& query);
    Q_INVOKABLE void search_messages(const QString& query, bool fuzzy);
    Q_INVOKABLE void clear_message_search();
    Q_INVOKABLE void rename_selected_conversation(const QString& title);
    Q_INVOKABLE void create_direct(const QString& peer_device_id, const QString& title);
    Q_INVOKABLE void create_group(const QString& member_device_ids, const QString& title);
    Q_INVOKABLE void open_saved_messages();
    // The bool is all the caller learns at once. What a worker finds out later, such as a server
    // that cannot be reached, can come back only through properties, signals and the row
    // accessors, for example message_is_failed and message_send_error.
    Q_INVOKABLE bool send_message(const QString& text);
    Q_INVOKABLE bool send_reply(const QString& target_event_id, const QString& text);
    Q_INVOKABLE bool edit_message(int index, const QString& text);
    // Use the id whenever time passes between choosing a message and acting on it. An index is
    // good only for the list as it is now: a reload or newly paged history can put another message
    // at the same position, while the event id goes on naming the same one.
    Q_INVOKABLE bool edit_message_by_id(const QString& event_id, const QString& text);
    Q_INVOKABLE void delete_message_by_id(const QString& event_id);
    Q_INVOKABLE void send_attachment(const QString& local_path);
    Q_INVOKABLE void retry_message_by_id(const QString& event_id);
    Q_INVOKABLE void save_attachment(int index, const QString& destination_path);
    Q_INVOKABLE void open_attachment(int index);
    Q_INVOKABLE void close_attachment_viewer();
    Q_INVOKABLE void toggle_voice_recording();
    Q_INVOKABLE void start_voice_recording();
    Q_INVOKABLE void finish_voice_recording();
    Q_INVOKABLE void cancel_voice_recording();
    // Const, so it cannot go through the setters: starting a sound changes no property, and the
    // window gets no signal for it.
    Q_INVOKABLE void play_ui_sound(const QString& kind) const;
    Q_INVOKABLE void play_voice(int index);
    // Ask for a new volume here and not by writing voice_volume. The property's setter is there to
    // store a value and announce it, while this call goes to the backend operation. The same split
    // holds for the other update_ calls below and the properties they concern.
    Q_INVOKABLE void update_voice_volume(int percent);
    Q_INVOKABLE void update_profile(const QString& display_name, const QString& username, const QString& bio, const QString& status_emoji, const QString& accent);
    // One entry for the on/off settings, with `key` choosing which. Language, theme and motion
    // mode are texts, so each has a call of its own.
    Q_INVOKABLE void update_preference(const QString& key, bool enabled);
    Q_INVOKABLE void update_language(const QString& language);
    Q_INVOKABLE void update_theme(const QString& theme);
    Q_INVOKABLE void update_motion_mode(const QString& mode);
    // Gives no answer itself. Follow the run with message_transcript_state, then read the text
    // with message_transcript or the reason with message_transcript_failure, all by the index of
    // the same voice note.
    Q_INVOKABLE void transcribe_voice(int index);
    Q_INVOKABLE void refresh_presence();
    Q_INVOKABLE void toggle_call();
    // Takes a message row, and an offer's row can stay in the history long after its invitation
    // has run out: call_invitation_valid accepts a window of at most 60000 ms. A visible offer
    // therefore does not mean that the call can still be answered.
    Q_INVOKABLE void answer_call(int index);
    Q_INVOKABLE void answer_incoming_call();
    Q_INVOKABLE void reject_incoming_call();
    Q_INVOKABLE void toggle_call_mute();
    // The call's threads report through plain atomic flags, which raise no signal. QML sees a
    // change only once the GUI thread has read the flags and set the matching properties, so this
    // has to be called repeatedly during a call. Repeating it is cheap for the window, because
    // assign stays silent for values that have not changed.
    Q_INVOKABLE void refresh_call_state();
    Q_INVOKABLE void dismiss_call_feedback();
    // Toasts are meant for a hidden window, so the window has to report both hiding and showing.
    // After a missed report the backend goes on judging by the previous value.
    Q_INVOKABLE void set_app_visible(bool visible);
    Q_INVOKABLE void start_sync();
    Q_INVOKABLE void check_server();
    Q_INVOKABLE void activate(const QString& invite, const QString& display_name);
    Q_INVOKABLE QString account_device_at(int index) const;
    Q_INVOKABLE void refresh_account_devices();
    Q_INVOKABLE void begin_device_link(const QString& name, const QString& platform);
    Q_INVOKABLE void refresh_device_link();
    Q_INVOKABLE void cancel_device_link();
    Q_INVOKABLE void approve_device_link();
    // The consent gate is asked before a device is deactivated, and the person may refuse. The
    // return of this call therefore says nothing about the outcome; the same goes for
    // approve_device_link, as linking asks for consent too.
    Q_INVOKABLE void deactivate_account_device(const QString& device_id);
    // This side's progress is kept in target_link_state and target_link_sas, apart from the
    // device_link_ properties of the side that issues the code, so neither overwrites the other.
    Q_INVOKABLE void connect_existing_account(const QString& manual_code, const QString& display_name);
    Q_INVOKABLE void confirm_existing_account_sas();
    Q_INVOKABLE void cancel_existing_account_link();
    // The end of something the person started, for the window to show where they look: a
    // failure, or one of the few successes they wait for. The text becomes the status as well;
    // progress and the sync loop's routine reports only set the status.
    Q_INVOKABLE void report_failure(const QString& text);
    // A report needs a signal besides the status because assign says nothing when a text repeats.
    // Reporting "Saved" twice in a row emits statusChanged at most once, but outcomeReported both
    // times, here with `failed` false.
    Q_INVOKABLE void report_success(const QString& text);
    // Why the last transcription of voice note `index` failed, in the window's language; ""
    // when it did not fail or has succeeded since.
    Q_INVOKABLE QString message_transcript_failure(int index) const;
    // A backend text as the person reads it in `language`; the window passes its language so
    // that what it shows follows a switch.
    Q_INVOKABLE QString shown_text(const QString& text, const QString& language) const;
    // What a transcription of voice note `index` is doing now: "downloading" (the speech model
    // or engine), "recognizing", or "" when none runs.
    Q_INVOKABLE QString message_transcript_state(int index) const;

signals:
    // The change signals carry no value: a handler reads the property, which already holds the new
    // one. They all have the type `void (ChatBackend::*)()`, which is what lets assign take any of
    // them as its `changed` argument. Each name must match the NOTIFY entry of its property, or
    // moc rejects the class.
    void message_countChanged();
    void has_older_messagesChanged();
    void conversation_countChanged();
    void conversation_revisionChanged();
    void message_revisionChanged();
    void statusChanged();
    void onlineChanged();
    void busyChanged();
    void chat_creation_stateChanged();
    void chat_creation_errorChanged();
    void activatedChanged();
    void device_idChanged();
    void display_nameChanged();
    void profile_usernameChanged();
    void profile_bioChanged();
    void profile_status_emojiChanged();
    void profile_accentChanged();
    void selected_titleChanged();
    void selected_conversation_idChanged();
    void selected_peer_idChanged();
    void selected_kindChanged();
    void peer_onlineChanged();
    void peer_presenceChanged();
    void safety_codeChanged();
    void e2ee_readyChanged();
    void session_revokedChanged();
    void recordingChanged();
    void playing_voiceChanged();
    void voice_volumeChanged();
    void voice_player_sourceChanged();
    void voice_player_indexChanged();
    void notifications_enabledChanged();
    void notification_previewsChanged();
    void screenshots_allowedChanged();
    void auto_download_mediaChanged();
    void languageChanged();
    void themeChanged();
    void motion_modeChanged();
    void reduced_motionChanged();
    void transcript_revisionChanged();
    void message_search_activeChanged();
    void call_activeChanged();
    void call_mutedChanged();
    void call_peer_speakingChanged();
    void call_peer_mutedChanged();
    void incoming_callChanged();
    void call_stateChanged();
    void call_phaseChanged();
    void call_detailChanged();
    void account_device_countChanged();
    void device_trust_stateChanged();
    void device_link_stateChanged();
    void device_link_codeChanged();
    void device_link_sasChanged();
    void target_link_stateChanged();
    void target_link_sasChanged();
    void media_viewer_openChanged();
    void media_viewer_sourceChanged();
    void media_viewer_kindChanged();
    void media_viewer_nameChanged();
    void store_failureChanged();
    void call_titleChanged();
    void draft_save_failingChanged();
    // Every report signals, also one repeating the last text.
    void outcomeReported(const QString& text, bool failed);

public slots:
    // For the GUI thread only, since nothing here locks the state and the signals drive QML. A
    // worker posts a closure through its GuiQueue and lets that call the setter.
    void setMessage_count(int value);
    void setHas_older_messages(bool value);
    void setConversation_count(int value);
    void setConversation_revision(int value);
    // A revision tells the window something only when its number changes. With 7 stored, setting 7
    // again emits nothing, even if the rows behind it were replaced; setting 8 makes the bindings
    // run again. Whoever renews the list has to move the number on.
    void setMessage_revision(int value);
    // Texts are taken by value, so the setter owns its argument: passing the reference from a
    // getter is fine, and a temporary can be moved all the way into the state without copying its
    // characters.
    void setStatus(QString value);
    void setOnline(bool value);
    void setBusy(bool value);
    void setChat_creation_state(QString value);
    void setChat_creation_error(QString value);
    void setActivated(bool value);
    void setDevice_id(QString value);
    void setDisplay_name(QString value);
    void setProfile_username(QString value);
    void setProfile_bio(QString value);
    void setProfile_status_emoji(QString value);
    void setProfile_accent(QString value);
    void setSelected_title(QString value);
    void setSelected_conversation_id(QString value);
    void setSelected_peer_id(QString value);
    void setSelected_kind(QString value);
    void setPeer_online(bool value);
    void setPeer_presence(QString value);
    void setSafety_code(QString value);
    void setE2ee_ready(bool value);
    void setSession_revoked(bool value);
    void setRecording(bool value);
    void setPlaying_voice(bool value);
    void setVoice_volume(int value);
    void setVoice_player_source(QString value);
    void setVoice_player_index(int value);
    void setNotifications_enabled(bool value);
    void setNotification_previews(bool value);
    void setScreenshots_allowed(bool value);
    void setAuto_download_media(bool value);
    void setLanguage(QString value);
    void setTheme(QString value);
    void setMotion_mode(QString value);
    void setReduced_motion(bool value);
    void setTranscript_revision(int value);
    void setMessage_search_active(bool value);
    void setCall_active(bool value);
    void setCall_muted(bool value);
    void setCall_peer_speaking(bool value);
    void setCall_peer_muted(bool value);
    void setIncoming_call(bool value);
    void setCall_state(QString value);
    // Phase, detail and status arrive together in a CallOutcome but are set one by one, and each
    // setter runs its directly connected handlers before it returns. A handler of the first change
    // can therefore still read the previous call's value in the others.
    void setCall_phase(QString value);
    void setCall_detail(QString value);
    void setAccount_device_count(int value);
    void setDevice_trust_state(QString value);
    void setDevice_link_state(QString value);
    void setDevice_link_code(QString value);
    void setDevice_link_sas(QString value);
    void setTarget_link_state(QString value);
    void setTarget_link_sas(QString value);
    // Handlers of the opening run inside this call and see the source, kind and name as they are
    // at that moment. Code that opens the viewer has to set those three first.
    void setMedia_viewer_open(bool value);
    void setMedia_viewer_source(QString value);
    void setMedia_viewer_kind(QString value);
    void setMedia_viewer_name(QString value);
    void setStore_failure(QString value);
    void setCall_title(QString value);
    void setDraft_save_failing(bool value);

private:
    // Qt's own texts and the default locale follow `language`.
    void follow_language_in_qt();
    // The one setter step: store and signal once when the value differs. QString's equality
    // compares code units, so case matters and a null text equals an empty one.
    template <typename T, typename V>
    void assign(T& stored, V&& value, void (ChatBackend::*changed)()) {
        // Besides sparing needless binding updates, this ends feedback loops: a handler that
        // writes the same value back stops here instead of signalling again.
        if (stored == value) return;
        // The store must come before the signal, because directly connected handlers run during
        // the emission and read the property through its getter. `value` may have been moved from
        // after this line, so do not use it below. A handler may set the same property again; that
        // inner call completes first, and the handlers still to run read the newest value.
        stored = std::forward<V>(value);
        (this->*changed)();
    }
};

// A ChatBackend built without services for QML tests, so that it goes where the views take a
// ChatBackend: a test sets the bridge's own properties, and every invokable is answered here
// and recorded with its arguments. `reply(name, value)` sets what an invokable answers; a
// function value is called with the arguments.
import QtQml
import Quoralin.Orvik

ChatBackend {
    id: fake

    property var calls: []
    property var replies: ({})
    // What shown_text renders in English, by the backend's Russian text.
    property var englishTexts: ({})

    message_count: 0
    has_older_messages: false
    conversation_count: 0
    conversation_revision: 0
    message_revision: 0
    status: ""
    online: false
    busy: false
    chat_creation_state: ""
    chat_creation_error: ""
    activated: false
    device_id: ""
    display_name: ""
    profile_username: ""
    profile_bio: ""
    profile_status_emoji: ""
    profile_accent: ""
    selected_title: ""
    selected_conversation_id: ""
    selected_peer_id: ""
    selected_kind: "direct"
    peer_online: false
    peer_presence: ""
    safety_code: ""
    e2ee_ready: false
    session_revoked: false
    recording: false
    playing_voice: false
    voice_volume: 100
    voice_player_source: ""
    voice_player_index: -1
    notifications_enabled: true
    notification_previews: true
    screenshots_allowed: false
    auto_download_media: false
    language: "ru"
    theme: "dark"
    motion_mode: "system"
    reduced_motion: false
    transcript_revision: 0
    message_search_active: false
    call_active: false
    call_muted: false
    call_peer_speaking: false
    call_peer_muted: false
    incoming_call: false
    call_state: "idle"
    call_phase: "idle"
    call_detail: ""
    account_device_count: 0
    device_trust_state: ""
    device_link_state: ""
    device_link_code: ""
    device_link_sas: ""
    target_link_state: ""
    target_link_sas: ""
    media_viewer_open: false
    media_viewer_source: ""
    media_viewer_kind: ""
    media_viewer_name: ""
    store_failure: ""
    call_title: ""
    draft_save_failing: false

    // Calls and replies change in place, without change signals: views call the fake from
    // their bindings, and a notifying write there would re-run every binding that called it.
    function record(name, args) {
        calls.push({ name: name, args: args })
        if (Object.prototype.hasOwnProperty.call(replies, name)) {
            const r = replies[name]
            return typeof r === "function" ? r.apply(null, args) : r
        }
        return undefined
    }
    function answer(name, args, fallback) {
        const r = record(name, args)
        return r === undefined ? fallback : r
    }
    function reply(name, value) {
        replies[name] = value
    }
    // What an invokable would answer, without recording a call.
    function peek(name, args, fallback) {
        if (!Object.prototype.hasOwnProperty.call(replies, name))
            return fallback
        const r = replies[name]
        const value = typeof r === "function" ? r.apply(null, args) : r
        return value === undefined ? fallback : value
    }
    function countOf(name) {
        let n = 0
        for (const c of calls) n += c.name === name ? 1 : 0
        return n
    }
    function lastCall(name) {
        for (let i = calls.length - 1; i >= 0; --i)
            if (calls[i].name === name) return calls[i]
        return null
    }
    function clearCalls() { calls.length = 0 }

    function message_at(index) { return answer("message_at", [index], "") }
    function message_markdown_html(index) { return answer("message_markdown_html", [index], "") }
    function message_plain_text(index) { return answer("message_plain_text", [index], "") }
    function message_markdown_source(index) { return answer("message_markdown_source", [index], "") }
    function is_safe_external_link(link) { return answer("is_safe_external_link", [link], false) }
    function message_is_own(index) { return answer("message_is_own", [index], false) }
    function message_is_pending(index) { return answer("message_is_pending", [index], false) }
    function message_is_failed(index) { return answer("message_is_failed", [index], false) }
    function message_send_error(index) { return answer("message_send_error", [index], "") }
    function message_is_voice(index) { return answer("message_is_voice", [index], false) }
    function message_is_attachment(index) { return answer("message_is_attachment", [index], false) }
    function message_has_reply(index) { return answer("message_has_reply", [index], false) }
    function message_reply_excerpt(index) { return answer("message_reply_excerpt", [index], "") }
    function load_reply_target(index) { return answer("load_reply_target", [index], false) }
    function message_attachment_name(index) { return answer("message_attachment_name", [index], "") }
    function message_attachment_size(index) { return answer("message_attachment_size", [index], "") }
    function message_attachment_mime(index) { return answer("message_attachment_mime", [index], "") }
    function message_attachment_media_kind(index) { return answer("message_attachment_media_kind", [index], "") }
    function message_attachment_thumbnail_data_url(index) { return answer("message_attachment_thumbnail_data_url", [index], "") }
    function message_is_call_offer(index) { return answer("message_is_call_offer", [index], false) }
    function message_is_call_event(index) { return answer("message_is_call_event", [index], false) }
    function message_attachment_ratio(index) { return answer("message_attachment_ratio", [index], 0) }
    function message_voice_peak(index, bar) { return answer("message_voice_peak", [index, bar], 0) }
    function message_event_id(index) { return answer("message_event_id", [index], "") }
    function message_transcript(index) { return answer("message_transcript", [index], "") }
    function message_transcript_failure(index) { return answer("message_transcript_failure", [index], "") }
    function shown_text(text, language) { return language === "en" ? (englishTexts[text] || text) : text }
    function message_transcript_state(index) { return answer("message_transcript_state", [index], "") }
    function message_time(index) { return answer("message_time", [index], "") }
    function message_day_label(index) { return answer("message_day_label", [index], "") }
    function message_is_edited(index) { return answer("message_is_edited", [index], false) }
    function message_sender_id(index) { return answer("message_sender_id", [index], "") }
    function message_created_at_ms(index) { return answer("message_created_at_ms", [index], 0) }
    function message_content_kind(index) { return answer("message_content_kind", [index], "") }
    // The count as the bridge's invokables see it: read there, it ties no binding to the count.
    readonly property var heldCount: ({ value: 0 })
    onMessage_countChanged: heldCount.value = message_count
    // The bridge's one answer for a row, made of the accessors' answers as the bridge makes it.
    function message_row_fields(index) {
        record("message_row_fields", [index])
        if (index < 0)
            return {}
        const grouping = function (at) {
            if (at < 0 || at >= heldCount.value)
                return null
            return { senderId: message_sender_id(at), own: message_is_own(at), createdAtMs: message_created_at_ms(at),
                     kind: message_content_kind(at), deleted: false, boundaryBefore: message_day_label(at) !== "",
                     boundaryAfter: false }
        }
        const voice = message_is_voice(index)
        const attachment = message_is_attachment(index)
        const callEvent = message_is_call_event(index)
        const failed = message_is_failed(index)
        const out = {
            own: message_is_own(index), pending: message_is_pending(index), failed: failed,
            sendError: failed ? message_send_error(index) : "", voice: voice, attachment: attachment,
            callOffer: message_is_call_offer(index), callEvent: callEvent, contentKind: message_content_kind(index),
            hasReply: message_has_reply(index), dayLabel: message_day_label(index), sentTime: message_time(index),
            edited: message_is_edited(index), plainText: message_plain_text(index),
            // The real bridge works the group sender out itself; tests give it per row.
            senderName: peek("message_sender_name", [index], ""),
            previous: grouping(index - 1), current: grouping(index), next: grouping(index + 1)
        }
        if (voice)
            out.text = message_at(index)
        if (attachment) {
            out.mediaKind = message_attachment_media_kind(index)
            out.thumbnail = message_attachment_thumbnail_data_url(index)
            if (out.mediaKind !== "" && out.thumbnail !== "") {
                out.attachmentRatio = message_attachment_ratio(index)
            } else {
                out.attachmentName = message_attachment_name(index)
                out.attachmentSize = message_attachment_size(index)
            }
        }
        if (!voice && !attachment && !callEvent)
            out.html = message_markdown_html(index)
        return out
    }
    function conversation_title_at(index) { return answer("conversation_title_at", [index], "") }
    function conversation_preview_at(index) { return answer("conversation_preview_at", [index], "") }
    function conversation_id_at(index) { return answer("conversation_id_at", [index], "") }
    function conversation_peer_id_at(index) { return answer("conversation_peer_id_at", [index], "") }
    function conversation_unread_at(index) { return answer("conversation_unread_at", [index], 0) }
    function conversation_time_at(index) { return answer("conversation_time_at", [index], "") }
    function select_conversation(index) { record("select_conversation", [index]) }
    function save_message_position(index, at_bottom, offset) { record("save_message_position", [index, at_bottom, offset]) }
    function restore_message_offset() { return answer("restore_message_offset", [], 0) }
    function message_row_keys() { return answer("message_row_keys", [], "[]") }
    // Where a message stands: by message_event_id's answers, else by the row keys' order. Not
    // recorded: every row asks on every update.
    function message_index_of(eventId) {
        if (Object.prototype.hasOwnProperty.call(replies, "message_index_of"))
            return peek("message_index_of", [eventId], -1)
        if (Object.prototype.hasOwnProperty.call(replies, "message_event_id")) {
            for (let i = 0; i < message_count; ++i)
                if (peek("message_event_id", [i], "") === eventId)
                    return i
            return -1
        }
        const rows = JSON.parse(peek("message_row_keys", [], "[]"))
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].eventId === eventId)
                return i
        return -1
    }
    function message_row_event_id(index) {
        return peek("message_row_event_id", [index], peek("message_event_id", [index], ""))
    }
    // The real bridge's splice over whatever message_row_keys answers now.
    property var servedRows: []
    // What the next call answers instead, such as the bridge's words for a move; the rows
    // served are then what message_row_keys answers.
    property var nextRowChange: null
    function message_row_changes(held) {
        const now = JSON.parse(message_row_keys())
        if (nextRowChange !== null) {
            const change = nextRowChange
            nextRowChange = null
            servedRows = now
            return JSON.stringify(change)
        }
        const served = servedRows.length === held ? servedRows : new Array(held).fill(null)
        const key = r => r === null ? "" : JSON.stringify(r)
        const common = Math.min(served.length, now.length)
        let head = 0
        while (head < common && key(served[head]) === key(now[head]))
            ++head
        let tail = 0
        while (tail < common - head && key(served[served.length - 1 - tail]) === key(now[now.length - 1 - tail]))
            ++tail
        servedRows = now
        return JSON.stringify({ at: head, removed: served.length - head - tail,
                                rows: now.slice(head, now.length - tail) })
    }
    function load_conversation_draft(id) { return answer("load_conversation_draft", [id], "{}") }
    function draft_save_failed() { return answer("draft_save_failed", [], false) }
    function save_conversation_draft(id, value) { return answer("save_conversation_draft", [id, value], false) }
    function mark_selected_read_through(event_id, at_tail) { record("mark_selected_read_through", [event_id, at_tail]) }
    function load_older_messages() { record("load_older_messages", []) }
    function read_older_messages_ahead() { record("read_older_messages_ahead", []) }
    function restore_message_index() { return answer("restore_message_index", [], 0) }
    function search_conversations(query) { record("search_conversations", [query]) }
    function search_messages(query, fuzzy) { record("search_messages", [query, fuzzy]) }
    function clear_message_search() { record("clear_message_search", []) }
    function rename_selected_conversation(title) { record("rename_selected_conversation", [title]) }
    function create_direct(peer_device_id, title) { record("create_direct", [peer_device_id, title]) }
    function create_group(member_device_ids, title) { record("create_group", [member_device_ids, title]) }
    function open_saved_messages() { record("open_saved_messages", []) }
    function send_message(text) { return answer("send_message", [text], false) }
    function send_reply(target_event_id, text) { return answer("send_reply", [target_event_id, text], false) }
    function edit_message(index, text) { record("edit_message", [index, text]) }
    function edit_message_by_id(event_id, text) { return answer("edit_message_by_id", [event_id, text], true) }
    function delete_message_by_id(event_id) { record("delete_message_by_id", [event_id]) }
    function send_attachment(local_path) { record("send_attachment", [local_path]) }
    function retry_message_by_id(event_id) { record("retry_message_by_id", [event_id]) }
    function save_attachment(index, destination_path) { record("save_attachment", [index, destination_path]) }
    function open_attachment(index) { record("open_attachment", [index]) }
    function close_attachment_viewer() { record("close_attachment_viewer", []) }
    function toggle_voice_recording() { record("toggle_voice_recording", []) }
    function start_voice_recording() { record("start_voice_recording", []) }
    function finish_voice_recording() { record("finish_voice_recording", []) }
    function cancel_voice_recording() { record("cancel_voice_recording", []) }
    function play_ui_sound(kind) { record("play_ui_sound", [kind]) }
    function play_voice(index) { record("play_voice", [index]) }
    function update_voice_volume(percent) { record("update_voice_volume", [percent]) }
    function update_profile(display_name, username, bio, status_emoji, accent) { record("update_profile", [display_name, username, bio, status_emoji, accent]) }
    function update_preference(key, enabled) { record("update_preference", [key, enabled]) }
    function update_language(language) { record("update_language", [language]) }
    function update_theme(theme) { record("update_theme", [theme]) }
    function update_motion_mode(mode) { record("update_motion_mode", [mode]) }
    function transcribe_voice(index) { record("transcribe_voice", [index]) }
    function refresh_presence() { record("refresh_presence", []) }
    function toggle_call() { record("toggle_call", []) }
    function answer_call(index) { record("answer_call", [index]) }
    function answer_incoming_call() { record("answer_incoming_call", []) }
    function reject_incoming_call() { record("reject_incoming_call", []) }
    function toggle_call_mute() { record("toggle_call_mute", []) }
    function refresh_call_state() { record("refresh_call_state", []) }
    function dismiss_call_feedback() { record("dismiss_call_feedback", []) }
    function set_app_visible(visible) { record("set_app_visible", [visible]) }
    function start_sync() { record("start_sync", []) }
    function check_server() { record("check_server", []) }
    function activate(invite, display_name) { record("activate", [invite, display_name]) }
    function account_device_at(index) { return answer("account_device_at", [index], "") }
    function refresh_account_devices() { record("refresh_account_devices", []) }
    function begin_device_link(name, platform) { record("begin_device_link", [name, platform]) }
    function refresh_device_link() { record("refresh_device_link", []) }
    function cancel_device_link() { record("cancel_device_link", []) }
    function approve_device_link() { record("approve_device_link", []) }
    function deactivate_account_device(device_id) { record("deactivate_account_device", [device_id]) }
    function connect_existing_account(manual_code, display_name) { record("connect_existing_account", [manual_code, display_name]) }
    function confirm_existing_account_sas() { record("confirm_existing_account_sas", []) }
    function cancel_existing_account_link() { record("cancel_existing_account_link", []) }
    // As the real bridge: the text becomes the status and the report signals.
    signal outcomeReported(string text, bool failed)
    function report_failure(text) { record("report_failure", [text]); status = text; outcomeReported(text, true) }
    function report_success(text) { record("report_success", [text]); status = text; outcomeReported(text, false) }
}

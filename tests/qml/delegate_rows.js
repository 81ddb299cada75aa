.pragma library

// Feeds a FakeChatBackend with a message list described as plain rows, so delegate tests
// and screenshot harnesses state only what differs from an ordinary incoming text.

var me = "0b5c7d1e-2f3a-4b5c-8d6e-7f8091a2b3c4"
var peer = "9e8d7c6b-5a49-4382-9716-05f4e3d2c1b0"
var base = 1765800000000

function row(fields) {
    return Object.assign({
        own: false, sender: null, at: base, kind: "text", text: "hello", html: null,
        day: "", time: "12:00", pending: false, failed: false, error: "", edited: false,
        reply: "", transcript: "", peaks: null, mediaKind: "", thumbnail: "", ratio: 1.6,
        fileName: "", fileSize: "", senderName: ""
    }, fields)
}

function install(fake, input) {
    const rows = input.map(row)
    function at(i) { return rows[Math.max(0, i)] }
    function field(name, fallback, pick) {
        fake.reply(name, function (i) {
            const r = at(i)
            return i < rows.length && r ? pick(r) : fallback
        })
    }
    field("message_is_own", false, r => r.own || r.pending || r.failed)
    field("message_is_pending", false, r => r.pending || r.failed)
    field("message_is_failed", false, r => r.failed)
    field("message_send_error", "", r => r.error)
    field("message_sender_id", "", r => r.sender !== null ? r.sender : (r.own ? me : peer))
    field("message_created_at_ms", 0, r => r.at)
    field("message_sender_name", "", r => r.senderName)
    field("message_content_kind", "", r => r.kind)
    field("message_is_voice", false, r => r.kind === "voice")
    field("message_is_attachment", false, r => r.kind === "attachment")
    field("message_is_call_offer", false, r => r.kind === "call_offer")
    field("message_is_call_event", false, r => r.kind.indexOf("call_") === 0)
    field("message_has_reply", false, r => r.kind === "reply" && r.reply !== "")
    field("message_reply_excerpt", "", r => r.kind === "reply" ? r.reply : "")
    field("message_day_label", "", r => r.day)
    field("message_time", "", r => r.time)
    field("message_is_edited", false, r => r.edited)
    field("message_plain_text", "", r => r.text)
    field("message_at", "", r => r.text)
    field("message_markdown_html", "", r => r.html !== null ? r.html : escape(r.text))
    field("message_transcript", "", r => r.transcript)
    field("message_attachment_media_kind", "", r => r.mediaKind)
    field("message_attachment_thumbnail_data_url", "", r => r.thumbnail)
    field("message_attachment_ratio", 1.6, r => r.ratio)
    field("message_attachment_name", "", r => r.fileName)
    field("message_attachment_size", "", r => r.fileSize)
    fake.reply("message_voice_peak", function (i, bar) {
        const r = at(i)
        if (i >= rows.length || !r || !r.peaks) return (11 * bar + 7 * i) % 18 + 4
        return r.peaks[bar % r.peaks.length]
    })
    // Last: views that key their reads on the count see the replies already in place.
    fake.message_count = rows.length
    return rows
}

function escape(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
}

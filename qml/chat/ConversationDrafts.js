.pragma library

// The backend refuses a stored draft longer than this many UTF-8 bytes.
var storedDraftLimit = 65536

function parseStored(raw) {
    const value = JSON.parse(raw)
    if (value === null || typeof value !== "object" || Array.isArray(value))
        throw new Error("Invalid stored draft")
    const texts = ["text", "replyId", "preview"]
    for (let i = 0; i < texts.length; ++i) {
        const field = value[texts[i]]
        if (field !== undefined && typeof field !== "string")
            throw new Error("Invalid stored draft field")
    }
    const selection = value.selection
    if (selection !== undefined && !(Number.isInteger(selection) && selection >= 0))
        throw new Error("Invalid stored selection")
    return value
}

function emptyDraft() {
    return { text: "", replyId: "", preview: "" }
}

// Keys are conversation ids; the draft being left is stored before the next one is handed out.
function switchTo(drafts, previousId, nextId, currentDraft) {
    if (previousId === nextId) return currentDraft
    if (previousId !== "") drafts[previousId] = currentDraft
    return Object.prototype.hasOwnProperty.call(drafts, nextId) ? drafts[nextId] : emptyDraft()
}

// Bytes of the text in UTF-8; a lone surrogate counts as the three bytes of its replacement.
function utf8Length(text) {
    let bytes = 0
    for (let i = 0; i < text.length; ++i) {
        const c = text.charCodeAt(i)
        if (c < 0x80) bytes += 1
        else if (c < 0x800) bytes += 2
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.length
                 && text.charCodeAt(i + 1) >= 0xDC00 && text.charCodeAt(i + 1) <= 0xDFFF) {
            bytes += 4
            ++i
        } else bytes += 3
    }
    return bytes
}

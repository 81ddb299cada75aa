.pragma library

// The name a peer gave its attachment is only a suggestion: it may carry folders, "..",
// control characters or nothing at all. What the save dialog proposes is a plain name
// inside the folder the dialog already shows.

function safeFileName(name) {
    let text = name === undefined || name === null ? "" : String(name)
    const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"))
    text = text.substring(cut + 1).replace(/[\u0000-\u001f\u007f-\u009f]/g, "")
    return text === "" || text === "." || text === ".." ? "attachment" : text
}

// The file URL to propose: `folder` (a URL, may be empty) joined with the safe name.
function proposedFile(folder, name) {
    let encoded
    try {
        encoded = encodeURIComponent(safeFileName(name))
    } catch (e) {
        // A lone surrogate cannot be written into a URL.
        encoded = "attachment"
    }
    let base = folder === undefined || folder === null ? "" : String(folder)
    if (base !== "" && !base.endsWith("/"))
        base += "/"
    return base + encoded
}

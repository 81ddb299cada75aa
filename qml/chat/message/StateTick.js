.pragma library

// The send-state tick is drawn from an inline SVG, so its colour follows the theme without
// one image file per colour.

var failedShape = '<path d="M12 3 22 21H2Z M12 9v5 M12 17v.1"/>'
var pendingShape = '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l4 2"/>'
var acceptedShape = '<path d="m4 12 5 5L20 6"/>'

function shape(failed, pending) {
    if (failed)
        return failedShape
    return pending ? pendingShape : acceptedShape
}

// Stricter than encodeURIComponent, which leaves ! ' ( ) * as they are.
function encode(text) {
    return encodeURIComponent(text).replace(/[!'()*]/g, function (c) {
        return "%" + c.charCodeAt(0).toString(16).toUpperCase()
    })
}

// `tint` is a colour's text form: "#rrggbb", or "#aarrggbb" when it is not opaque.
function dataUrl(tint, shapeMarkup) {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="'
        + tint + '" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round">'
        + shapeMarkup + '</svg>'
    return "data:image/svg+xml," + encode(svg)
}

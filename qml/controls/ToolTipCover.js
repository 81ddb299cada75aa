.pragma library

// Keeps tool tips off the popups that lie over their items. The window's overlay stacks the
// open popups, and under each modal one the dimmer that takes the window's input; a tool tip
// belongs to the layer its item is in, and a layer stacked above that one hides it.

const tips = []
const shared = []

// `isShared`: the engine's one attached tool tip, which moves from item to item.
function register(tip, isShared) {
    if (tips.indexOf(tip) < 0)
        tips.push(tip)
    if (isShared && shared.indexOf(tip) < 0)
        shared.push(tip)
}

function unregister(tip) {
    for (const list of [tips, shared, closed]) {
        const at = list.indexOf(tip)
        if (at >= 0)
            list.splice(at, 1)
    }
}

function childrenOf(item) {
    const out = []
    for (let i = 0; i < item.children.length; ++i)
        out.push(item.children[i])
    return out
}

function tipLayer(tip) {
    return tip.contentItem ? tip.contentItem.parent : null
}

// The overlay's shown layers bottom to top, tool tips left out.
function layers(overlay) {
    const skipped = tips.map(tipLayer)
    const out = []
    const children = childrenOf(overlay)
    for (let i = 0; i < children.length; ++i) {
        const layer = children[i]
        if (layer.visible && layer.opacity > 0 && skipped.indexOf(layer) < 0)
            out.push({ item: layer, order: i })
    }
    out.sort(function (a, b) { return a.item.z - b.item.z || a.order - b.order })
    return out.map(function (entry) { return entry.item })
}

function overlaps(item, x, y, width, height) {
    return x < item.x + item.width && item.x < x + width && y < item.y + item.height && item.y < y + height
}

// Whether a layer above the one of the tip's item lies where the tip shows.
function blocked(tip, overlay) {
    const owner = tip.parent
    if (!overlay || !owner)
        return false
    const stack = layers(overlay)
    let base = -1
    for (let i = 0; i < stack.length && base < 0; ++i)
        for (let p = owner; p; p = p.parent)
            if (p === stack[i]) {
                base = i
                break
            }
    // Where the tip asks to be, where it was placed, and the middle of its item.
    const asked = owner.mapToItem(overlay, tip.x, tip.y)
    const placed = tipLayer(tip)
    const middle = owner.mapToItem(overlay, owner.width / 2, owner.height / 2)
    for (let k = base + 1; k < stack.length; ++k) {
        const layer = stack[k]
        if (overlaps(layer, asked.x, asked.y, tip.width, tip.height)
                || (placed && overlaps(layer, placed.x, placed.y, placed.width, placed.height))
                || overlaps(layer, middle.x, middle.y, 1, 1))
            return true
    }
    return false
}

// A blocked tip closes; once nothing lies over it, it opens again if its item still wants
// it: the pointer never left, and nothing else would show it again.
let updating = false
const closed = []

function wanted(tip) {
    const owner = tip.parent
    if (!owner)
        return false
    // The shared tip shows for whichever item asks; the window's items ask while hovered.
    if (shared.indexOf(tip) >= 0)
        return owner.containsMouse === true || owner.hovered === true || owner.visualFocus === true
    return true
}

function update(tip, overlay) {
    if (updating)
        return
    updating = true
    try {
        const at = closed.indexOf(tip)
        if (tip.visible || tip.opened) {
            if (blocked(tip, overlay)) {
                tip.close()
                if (at < 0)
                    closed.push(tip)
            } else if (at >= 0) {
                closed.splice(at, 1)
            }
        } else if (at >= 0 && !wanted(tip)) {
            closed.splice(at, 1)
        } else if (at >= 0 && !blocked(tip, overlay)) {
            closed.splice(at, 1)
            tip.open()
        }
    } finally {
        updating = false
    }
}

function updateAll(overlay) {
    for (let i = 0; i < tips.length; ++i)
        update(tips[i], overlay)
}

function isTipLayer(item) {
    return tips.map(tipLayer).indexOf(item) >= 0
}

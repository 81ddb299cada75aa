.pragma library

// Which neighbouring messages draw as one visual group, and the corner radii that follow.
// Stateless: every answer depends only on the records passed in.

var Single = "single"
var First = "first"
var Middle = "middle"
var Last = "last"

var outerRadius = 18
var innerRadius = 5
var groupWindowMs = 300000

function ordinary(kind) {
    return kind === "text" || kind === "reply" || kind === "voice" || kind === "attachment"
}

// Whether `b` continues the group of the earlier message `a`.
function sameGroup(a, b) {
    if (!a || !b)
        return false
    if (a.boundaryAfter === true || b.boundaryBefore === true)
        return false
    if (!ordinary(a.kind) || !ordinary(b.kind) || a.deleted === true || b.deleted === true)
        return false
    const gap = Number(b.createdAtMs) - Number(a.createdAtMs)
    // Own is the account's, whichever of its devices sent it.
    const sameSender = a.own === true ? b.own === true : (b.own !== true && a.senderId === b.senderId)
    return sameSender && gap >= 0 && gap <= groupWindowMs
}

function position(previous, current, next) {
    const joinsPrevious = sameGroup(previous, current)
    const joinsNext = sameGroup(current, next)
    if (joinsPrevious && joinsNext)
        return Middle
    if (joinsNext)
        return First
    if (joinsPrevious)
        return Last
    return Single
}

function spacingBefore(previous, current) {
    return sameGroup(previous, current) ? 3 : 12
}

// [top-left, top-right, bottom-left, bottom-right]; the tighter corners sit on the side the
// bubble is anchored to, where it meets its group neighbour.
function radii(groupPosition, own) {
    const o = outerRadius
    const i = innerRadius
    if (groupPosition === First)
        return own ? [o, o, o, i] : [o, o, i, o]
    if (groupPosition === Middle)
        return own ? [o, i, o, i] : [i, o, i, o]
    if (groupPosition === Last)
        return own ? [o, i, o, o] : [i, o, o, o]
    return [o, o, o, o]
}

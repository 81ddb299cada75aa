.pragma library

// Brings a ListModel of timeline rows into line with the rows the backend describes, one
// remove, insert, move or set at a time, keyed by eventId. Untouched rows keep their
// delegates (focus, selection, running animations); a changed row keeps its delegate and
// only has its roles replaced. Returns the snapshot to pass as `previous` next time: a
// plain array parallel to the model, so no update has to call model.get() per row.
// A fitting `previous` is updated in place and returned: copying 10,000 entries on every
// update costs more (in garbage) than the update itself, and in place it stays parallel to
// the model even if a model change were to throw half-way.

function snapshotFromModel(model) {
    const out = new Array(model.count)
    for (let i = 0; i < model.count; ++i) {
        const r = model.get(i)
        out[i] = { eventId: r.eventId, contentStamp: r.contentStamp, sourceIndex: r.sourceIndex }
    }
    return out
}

function sameOrder(current, rows) {
    if (current.length !== rows.length)
        return false
    for (let i = 0; i < rows.length; ++i)
        if (current[i].eventId !== rows[i].eventId)
            return false
    return true
}

function reconcile(model, rows, previous) {
    const current = (previous && previous.length === model.count) ? previous
                                                                   : snapshotFromModel(model)
    // The usual update keeps every row in place; it needs no key sets.
    if (!sameOrder(current, rows))
        placeRows(model, rows, current)
    for (let at = 0; at < rows.length; ++at) {
        const row = rows[at]
        const have = current[at]
        if (have.contentStamp !== row.contentStamp || have.sourceIndex !== row.sourceIndex) {
            model.set(at, row)
            current[at] = row
        }
    }
    return current
}

// Removes, inserts and moves until `current` lists the ids of `rows` in their order.
function placeRows(model, rows, current) {
    // One prototype-free dictionary (an id such as "__proto__" must be a plain key):
    // WANTED for every id of `rows`, PRESENT once the id is in the model.
    const WANTED = 1, PRESENT = 2
    const keys = Object.create(null)
    for (let i = 0; i < rows.length; ++i)
        keys[rows[i].eventId] = WANTED

    // Backwards, so the indices still to visit stay valid.
    for (let i = current.length - 1; i >= 0; --i) {
        const id = current[i].eventId
        if (keys[id] === WANTED) {
            keys[id] = PRESENT
        } else {
            model.remove(i)
            current.splice(i, 1)
        }
    }

    for (let at = 0; at < rows.length; ++at) {
        const row = rows[at]
        const id = row.eventId
        if (keys[id] !== PRESENT) {
            model.insert(at, row)
            current.splice(at, 0, row)
            keys[id] = PRESENT
        } else if (current[at].eventId !== id) {
            for (let from = at + 1; from < current.length; ++from) {
                if (current[from].eventId === id) {
                    model.move(from, at, 1)
                    // Shift only the rows passed over: a long run of one-step moves stays linear.
                    const moved = current[from]
                    for (let k = from; k > at; --k)
                        current[k] = current[k - 1]
                    current[at] = moved
                    break
                }
            }
        }
    }
}

// First visual row that stands for the given source index, or -1. A folded call row
// stands for every index in its sourceIndices; matching is on whole numbers only.
function visualIndexForSource(model, source) {
    const needle = "," + source + ","
    for (let i = 0; i < model.count; ++i) {
        const r = model.get(i)
        if (r.sourceIndex === source || ("," + r.sourceIndices + ",").indexOf(needle) >= 0)
            return i
    }
    return -1
}

.pragma library

// Brings a ListModel of timeline rows into line with the rows the backend describes, one
// remove, insert, move or set at a time, keyed by eventId. Untouched rows keep their
// delegates (focus, selection, running animations); a changed row keeps its delegate and
// only has its roles replaced. Returns the snapshot to pass as `previous` next time: a
// plain array parallel to the model, so no update has to call model.get() per row.

function snapshotFromModel(model) {
    const out = new Array(model.count)
    for (let i = 0; i < model.count; ++i) {
        const r = model.get(i)
        out[i] = { eventId: r.eventId, contentStamp: r.contentStamp, sourceIndex: r.sourceIndex }
    }
    return out
}

function reconcile(model, rows, previous) {
    const current = (previous && previous.length === model.count) ? previous.slice()
                                                                   : snapshotFromModel(model)
    // Prototype-free dictionaries: an id such as "__proto__" must be a plain key.
    const wanted = Object.create(null)
    const existing = Object.create(null)
    for (let i = 0; i < rows.length; ++i)
        wanted[rows[i].eventId] = true

    for (let i = current.length - 1; i >= 0; --i) {
        const id = current[i].eventId
        if (wanted[id] === true) {
            existing[id] = true
        } else {
            model.remove(i)
            current.splice(i, 1)
        }
    }

    for (let at = 0; at < rows.length; ++at) {
        const row = rows[at]
        const id = row.eventId
        if (existing[id] !== true) {
            model.insert(at, row)
            current.splice(at, 0, row)
            existing[id] = true
            continue
        }
        if (current[at].eventId !== id) {
            for (let from = at + 1; from < current.length; ++from) {
                if (current[from].eventId === id) {
                    model.move(from, at, 1)
                    const moved = current.splice(from, 1)[0]
                    current.splice(at, 0, moved)
                    break
                }
            }
        }
        const have = current[at]
        if (have.contentStamp !== row.contentStamp || have.sourceIndex !== row.sourceIndex) {
            model.set(at, row)
            current[at] = row
        }
    }
    return current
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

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
        out[i] = { eventId: r.eventId, contentStamp: r.contentStamp }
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
        if (have.contentStamp !== row.contentStamp) {
            model.set(at, row)
            current[at] = row
        }
    }
    return current
}

// The same for a splice of the model: rows [at, at + removed) become `rows`, the rows
// around them are left alone. A window that shares no row with `rows` (another chat, the
// first fill) is replaced in one remove and one insert. Returns the updated snapshot.
function reconcileRange(model, at, removed, rows, previous) {
    const current = (previous && previous.length === model.count) ? previous
                                                                   : snapshotFromModel(model)
    const window = current.slice(at, at + removed)
    const shared = sharesRow(window, rows)
    if (!shared) {
        if (removed > 0)
            model.remove(at, removed)
        if (rows.length > 0)
            model.insert(at, rows)
        spliceInto(current, at, removed, rows)
        return current
    }
    const view = {
        count: removed,
        get: function (i) { return model.get(at + i) },
        set: function (i, row) { model.set(at + i, row) },
        insert: function (i, row) {
            model.insert(at + i, row)
            view.count += Array.isArray(row) ? row.length : 1
        },
        remove: function (i) { model.remove(at + i); --view.count },
        move: function (from, to, n) { model.move(at + from, at + to, n) }
    }
    const placed = reconcile(view, rows, window)
    spliceInto(current, at, removed, placed)
    return current
}

// The backend's answer applied: its moves, each like model.move(from, to, 1); its sets, rows
// that changed in place; then its splice. Without moves it is the splice alone. A row names
// its message by id and holds no position, so the rows a move passes over are left alone.
function applyChange(model, change, previous) {
    const current = (previous && previous.length === model.count) ? previous
                                                                   : snapshotFromModel(model)
    const moves = change.moves || []
    for (let i = 0; i < moves.length; ++i)
        moveRow(model, current, moves[i][0], moves[i][1])
    const sets = change.sets || []
    for (let i = 0; i < sets.length; ++i) {
        const at = sets[i][0], row = sets[i][1]
        if (current[at].contentStamp !== row.contentStamp) {
            model.set(at, row)
            current[at] = row
        }
    }
    return reconcileRange(model, change.at, change.removed, change.rows, current)
}

// model.move(from, to, 1), and the same on the snapshot parallel to it. Only the rows passed
// over shift: a long run of one-step moves stays linear.
function moveRow(model, current, from, to) {
    model.move(from, to, 1)
    const moved = current[from]
    for (let k = from; k < to; ++k)
        current[k] = current[k + 1]
    for (let k = from; k > to; --k)
        current[k] = current[k - 1]
    current[to] = moved
}

// Whether any id is in both lists. A key set of 10,000 ids costs the engine far more than a
// scan: the usual answer shares its first or last row, and only the shorter list is keyed.
function sharesRow(window, rows) {
    if (window.length === 0 || rows.length === 0)
        return false
    const first = rows[0].eventId, last = rows[rows.length - 1].eventId
    for (let i = 0; i < window.length; ++i) {
        const id = window[i].eventId
        if (id === first || id === last)
            return true
    }
    const keyed = window.length <= rows.length ? window : rows
    const probed = keyed === window ? rows : window
    const ids = Object.create(null)
    for (let i = 0; i < keyed.length; ++i)
        ids[keyed[i].eventId] = true
    for (let i = 0; i < probed.length; ++i)
        if (ids[probed[i].eventId] === true)
            return true
    return false
}

// array.splice(at, removed, ...items) in place: the rows around a page are not copied, and a
// long list of items does not go through the argument list.
function spliceInto(array, at, removed, items) {
    if (items.length <= 256) {
        array.splice.apply(array, [at, removed].concat(items))
        return
    }
    const tail = array.splice(at + removed, array.length - at - removed)
    array.length = at
    for (let i = 0; i < items.length; ++i)
        array.push(items[i])
    for (let i = 0; i < tail.length; ++i)
        array.push(tail[i])
}

// Removes, inserts and moves until `current` lists the ids of `rows` in their order.
function placeRows(model, rows, current) {
    // An empty list takes every row in one insert, with no key set.
    if (current.length === 0) {
        if (rows.length > 0)
            model.insert(0, rows)
        spliceInto(current, 0, 0, rows)
        return
    }
    // A prototype-free dictionary (an id such as "__proto__" must be a plain key) of where
    // each id of `rows` belongs, and by that place, which of them the model holds already:
    // a second dictionary would cost as much again.
    const wantedAt = Object.create(null)
    const present = new Array(rows.length).fill(false)
    for (let i = 0; i < rows.length; ++i)
        wantedAt[rows[i].eventId] = i

    // Backwards, so the indices still to visit stay valid.
    for (let i = current.length - 1; i >= 0; --i) {
        const wanted = wantedAt[current[i].eventId]
        if (wanted !== undefined && !present[wanted]) {
            present[wanted] = true
        } else {
            model.remove(i)
            current.splice(i, 1)
        }
    }

    for (let at = 0; at < rows.length; ++at) {
        const row = rows[at]
        const id = row.eventId
        if (!present[wantedAt[id]]) {
            // A run of new rows (a page of older ones) goes in with one insert.
            const run = [row]
            present[wantedAt[id]] = true
            while (at + run.length < rows.length && !present[wantedAt[rows[at + run.length].eventId]]) {
                const next = rows[at + run.length]
                present[wantedAt[next.eventId]] = true
                run.push(next)
            }
            model.insert(at, run.length === 1 ? row : run)
            spliceInto(current, at, 0, run)
            at += run.length - 1
        } else if (current[at].eventId !== id) {
            // The row here moved later and the rest came up behind it: one move puts it
            // where it belongs, instead of a move for every row after it.
            const target = wantedAt[current[at].eventId]
            if (at + 1 < current.length && current[at + 1].eventId === id && target > at) {
                moveRow(model, current, at, Math.min(target, current.length - 1))
                continue
            }
            for (let from = at + 1; from < current.length; ++from) {
                if (current[from].eventId === id) {
                    moveRow(model, current, from, at)
                    break
                }
            }
        }
    }
}

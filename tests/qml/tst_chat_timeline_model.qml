import QtQuick
import QtTest
import Quoralin.Orvik
import "qrc:/qt/qml/Quoralin/Orvik/qml/chat/TimelineModel.js" as TimelineModel

TestCase {
    name: "ChatTimelineModel"

    ListModel { id: model }
    ListModel { id: reference }
    TimelineRows { id: rows }

    // Forwards to the ListModel and counts each kind of change.
    function counting(m) {
        return {
            inserts: 0, moves: 0, sets: 0, removes: 0, gets: 0, properties: 0,
            get count() { return m.count },
            setProperty: function (i, name, value) { ++this.properties; m.setProperty(i, name, value) },
            get: function (i) { ++this.gets; return m.get(i) },
            insert: function (i, row) { ++this.inserts; m.insert(i, row) },
            move: function (from, to, n) { ++this.moves; m.move(from, to, n) },
            set: function (i, row) { ++this.sets; m.set(i, row) },
            remove: function (i) { ++this.removes; m.remove(i) }
        }
    }
    // A row names its message by id and holds no position.
    function row(id, stamp) {
        return { eventId: id, callState: "", callOwn: false, contentStamp: stamp === undefined ? "s" + id : stamp }
    }
    function rowsOf(ids) { return ids.map(id => row(id)) }
    function modelIds() {
        const out = []
        for (let i = 0; i < model.count; ++i) out.push(model.get(i).eventId)
        return out
    }
    function fill(rows) {
        model.clear()
        return TimelineModel.reconcile(model, rows, [])
    }

    function test_first_fill_inserts_in_order_and_empty_array_clears() {
        const m = counting(model)
        model.clear()
        const snap = TimelineModel.reconcile(m, rowsOf(["a", "b", "c"]), [])
        compare(m.inserts, 1, "one run, one insert"); compare(m.sets, 0); compare(m.moves, 0); compare(m.gets, 0)
        compare(modelIds(), ["a", "b", "c"])
        compare(snap.length, 3)
        const after = TimelineModel.reconcile(m, [], snap)
        compare(m.removes, 3)
        compare(model.count, 0)
        compare(after.length, 0)
    }

    // Names every plain script object inherits are ordinary keys.
    function test_inherited_names_are_plain_keys() {
        const ids = ["__proto__", "constructor", "toString", "hasOwnProperty"]
        let snap = fill(rowsOf(ids))
        compare(modelIds(), ids)
        const m = counting(model)
        snap = TimelineModel.reconcile(m, rowsOf(ids), snap)
        compare(m.inserts + m.moves + m.sets + m.removes, 0, "same rows touch nothing")
        snap = TimelineModel.reconcile(m, rowsOf(["constructor", "toString", "hasOwnProperty"]), snap)
        compare(m.removes, 1)
        compare(modelIds(), ["constructor", "toString", "hasOwnProperty"])
        snap = TimelineModel.reconcile(m, [row("x")].concat(rowsOf(["__proto__"])), snap)
        compare(modelIds(), ["x", "__proto__"])
    }

    function test_moves_without_sets() {
        const data = [
            // One row moving earlier or later is one move.
            { tag: "earlier", before: ["a", "b", "c", "d", "e"], after: ["a", "e", "b", "c", "d"], moves: 1 },
            { tag: "later", before: ["a", "b", "c", "d", "e"], after: ["a", "c", "d", "e", "b"], moves: 1 },
            { tag: "swap", before: ["a", "b"], after: ["b", "a"], moves: 1 }
        ]
        for (const d of data) {
            // Stamps stay with the id, so only positions change.
            let snap = fill(rowsOf(d.before))
            const m = counting(model)
            snap = TimelineModel.reconcile(m, rowsOf(d.after), snap)
            compare(modelIds(), d.after, d.tag)
            compare(m.moves, d.moves, d.tag)
            compare(m.sets + m.inserts + m.removes, 0, d.tag)
        }
    }

    function test_one_row_update_touches_one_row() {
        let snap = fill(rowsOf(["a", "b", "c", "d"]))
        const m = counting(model)
        const next = rowsOf(["a", "b", "c", "d"])
        next[2].contentStamp = "sent"
        snap = TimelineModel.reconcile(m, next, snap)
        compare(m.sets, 1); compare(m.inserts + m.moves + m.removes, 0)
        compare(model.get(2).contentStamp, "sent")
        compare(snap[2].contentStamp, "sent")
    }

    // Only the stamp counts; a call state alone is not applied.
    function test_call_state_alone_is_not_applied() {
        let snap = fill(rowsOf(["a", "b"]))
        const m = counting(model)
        const next = rowsOf(["a", "b"])
        next[1].callState = "call_hangup"
        snap = TimelineModel.reconcile(m, next, snap)
        compare(m.sets, 0)
        compare(model.get(1).callState, "")
    }

    // The rows held keep their keys when older ones come in front of them: none is set.
    function test_paging_inserts_the_page_alone() {
        const old = []
        for (let i = 0; i < 120; ++i) old.push("m" + i)
        let snap = fill(rowsOf(old))
        const older = []
        for (let i = 0; i < 50; ++i) older.push("o" + i)
        const m = counting(model)
        snap = TimelineModel.reconcile(m, rowsOf(older.concat(old)), snap)
        compare(m.inserts, 1, "the page goes in with one insert")
        compare(m.sets + m.moves + m.removes, 0)
        compare(model.get(50).eventId, "m0")
        compare(snap.length, 170)
    }

    // Runs of new rows between held ones go in one insert each.
    function test_runs_of_new_rows_insert_once_each() {
        let snap = fill(rowsOf(["a", "b"]))
        const m = counting(model)
        snap = TimelineModel.reconcile(m, rowsOf(["n1", "n2", "a", "n3", "n4", "n5", "b", "n6"]), snap)
        compare(m.inserts, 3)
        compare(modelIds(), ["n1", "n2", "a", "n3", "n4", "n5", "b", "n6"])
        compare(snap.map(r => r.eventId), modelIds())
    }

    // The windowed answer: rows [at, at + removed) become the given rows; the snapshot stays
    // parallel to the model however long the spliced or the kept stretch is.
    function test_range_splices_keep_the_snapshot_parallel() {
        const ids = (prefix, n) => Array.from({ length: n }, (_, i) => prefix + i)
        const cases = [
            { tag: "page in front", held: ids("h", 300), at: 0, removed: 1, rows: ids("o", 50).concat(["h0"]) },
            { tag: "long fill of an empty list", held: [], at: 0, removed: 0, rows: ids("f", 400) },
            { tag: "another chat", held: ids("h", 20), at: 0, removed: 20, rows: ids("c", 300) },
            { tag: "one row in the middle", held: ids("h", 300), at: 150, removed: 1, rows: ["h150", "n"] },
            { tag: "long stretch replaced", held: ids("h", 600), at: 100, removed: 400, rows: ids("h", 400).slice(100).concat(ids("z", 300)) },
        ]
        for (const c of cases) {
            let snap = fill(rowsOf(c.held))
            snap = TimelineModel.reconcileRange(model, c.at, c.removed, rowsOf(c.rows), snap)
            const want = c.held.slice(0, c.at).concat(c.rows, c.held.slice(c.at + c.removed))
            compare(modelIds(), want, c.tag)
            compare(snap.length, model.count, c.tag)
            compare(snap.map(r => r.eventId), want, c.tag)
        }
    }

    // The backend's answer when rows moved: each move is one model move, the rows it passes
    // over are not touched at all, and the rows sent are set or spliced; the model and the
    // snapshot end as the new rows.
    function test_moves_and_sets_apply_in_place() {
        const ids = (prefix, n) => Array.from({ length: n }, (_, i) => prefix + i)
        const held = ids("h", 300)
        const cases = [
            { tag: "first to last across the window", after: held.slice(1).concat(["h0"]),
              change: { moves: [[0, 299]], sets: [[0, "h1"], [298, "h299"], [299, "h0"]], at: 300, removed: 0, rows: [] },
              moves: 1, sets: 3, inserts: 0, removes: 0 },
            { tag: "last to first", after: ["h299"].concat(held.slice(0, 299)),
              change: { moves: [[299, 0]], sets: [[0, "h299"], [1, "h0"]], at: 300, removed: 0, rows: [] },
              moves: 1, sets: 2, inserts: 0, removes: 0 },
            { tag: "a move and a row replaced", after: held.slice(1, 100).concat(["n"], held.slice(101), ["h0"]),
              change: { moves: [[0, 299]], sets: [[299, "h0"]], at: 99, removed: 1, rows: ["n"] },
              moves: 1, sets: 1, inserts: 1, removes: 1 },
            { tag: "two rows swap ends", after: ["h299"].concat(held.slice(1, 299), ["h0"]),
              change: { moves: [[299, 0], [1, 299]], sets: [[0, "h299"], [299, "h0"]], at: 300, removed: 0, rows: [] },
              moves: 2, sets: 2, inserts: 0, removes: 0 },
        ]
        for (const c of cases) {
            let snap = fill(rowsOf(held))
            // Rows sent come with a new stamp.
            const sent = id => row(id, "moved " + id)
            const change = { moves: c.change.moves, sets: c.change.sets.map(s => [s[0], sent(s[1])]),
                             at: c.change.at, removed: c.change.removed, rows: c.change.rows.map(sent) }
            const m = counting(model)
            snap = TimelineModel.applyChange(m, change, snap)
            compare(modelIds(), c.after, c.tag)
            compare(snap.map(r => r.eventId), c.after, c.tag)
            const sentIds = c.change.sets.map(s => s[1]).concat(c.change.rows)
            for (let i = 0; i < model.count; ++i) {
                const id = c.after[i]
                const wantStamp = sentIds.indexOf(id) >= 0 ? "moved " + id : "s" + id
                compare(model.get(i).contentStamp, wantStamp, c.tag + " row " + i)
                compare(snap[i].contentStamp, wantStamp, c.tag + " snapshot " + i)
            }
            compare(m.moves, c.moves, c.tag)
            compare(m.properties, 0, c.tag)
            compare(m.sets, c.sets, c.tag)
            compare(m.inserts, c.inserts, c.tag)
            compare(m.removes, c.removes, c.tag)
            compare(m.gets, 0, c.tag)
        }
    }

    // A snapshot that does not fit the model is rebuilt from the model's own rows.
    function test_untrusted_snapshot_is_rebuilt() {
        fill(rowsOf(["a", "b", "c"]))
        const m = counting(model)
        const snap = TimelineModel.reconcile(m, rowsOf(["a", "c", "d"]), [row("zz")])
        compare(m.gets, 3)
        compare(modelIds(), ["a", "c", "d"])
        compare(m.removes, 1); compare(m.inserts, 1); compare(m.sets, 0)
        compare(snap.map(r => r.eventId), ["a", "c", "d"])
        TimelineModel.reconcile(m, rowsOf(["a", "c", "d"]), null)
        compare(modelIds(), ["a", "c", "d"])
    }

    function test_mixed_changes_end_in_the_wanted_order() {
        let snap = fill(rowsOf(["a", "b", "c", "d", "e", "f"]))
        const wanted = ["x", "e", "a", "c", "y", "b"]
        snap = TimelineModel.reconcile(model, rowsOf(wanted), snap)
        compare(modelIds(), wanted)
        compare(snap.map(r => r.eventId), wanted)
    }

    // The pane's row model takes each call the reconciliation makes as a ListModel does: the
    // same rows with the same roles after every step, and the same count.
    function full(id, n) {
        return { eventId: id, sourceIndex: n, sourceIndices: String(n), callState: n % 2 ? "call_hangup" : "",
                 callOwn: n % 3 === 0, contentStamp: "s" + id + n }
    }
    function rolesOf(m) {
        const out = []
        for (let i = 0; i < m.count; ++i) {
            const r = m.get(i)
            out.push([r.eventId, r.sourceIndex, r.sourceIndices, r.callState, r.callOwn, r.contentStamp])
        }
        return out
    }
    function test_row_model_matches_a_list_model_data() {
        const five = ["a", "b", "c", "d", "e"].map((id, n) => full(id, n))
        return [
            { tag: "a run in front", steps: [m => m.insert(0, five), m => m.insert(0, [full("x", 7), full("y", 8)])] },
            { tag: "one row at the end and between", steps: [m => m.insert(0, five), m => m.insert(5, full("z", 9)),
                                                             m => m.insert(2, full("w", 4))] },
            { tag: "a set replaces the roles it names", steps: [m => m.insert(0, five),
                                                                m => m.set(1, { contentStamp: "new", sourceIndex: 40 }),
                                                                m => m.set(2, { callOwn: true, callState: "" })] },
            { tag: "a set at the end appends", steps: [m => m.insert(0, five), m => m.set(5, full("q", 3))] },
            { tag: "moves", steps: [m => m.insert(0, five), m => m.move(0, 3, 1), m => m.move(4, 1, 1),
                                    m => m.move(0, 3, 2), m => m.move(3, 0, 2)] },
            { tag: "removes and clear", steps: [m => m.insert(0, five), m => m.remove(1), m => m.remove(0, 2),
                                                m => m.clear(), m => m.insert(0, full("n", 1))] },
        ]
    }
    function test_row_model_matches_a_list_model(data) {
        reference.clear()
        rows.clear()
        for (let k = 0; k < data.steps.length; ++k) {
            data.steps[k](reference)
            data.steps[k](rows)
            compare(rows.count, reference.count, "step " + k)
            compare(rolesOf(rows), rolesOf(reference), "step " + k)
        }
    }

    // The reconciliation over the row model ends where it does over a ListModel: a first fill,
    // a page in front, moves, removals and changed stamps.
    function test_reconciling_the_row_model() {
        reference.clear()
        rows.clear()
        let a = [], b = []
        const steps = [
            ["m1", "m2", "m3", "m4"],
            ["o1", "o2", "m1", "m2", "m3", "m4"],
            ["o1", "m2", "o2", "m1", "m4"],
            ["m4", "o1", "m2", "x", "o2"],
            [],
        ]
        for (const ids of steps) {
            const wanted = ids.map((id, n) => full(id, n))
            a = TimelineModel.reconcile(reference, wanted, a)
            b = TimelineModel.reconcile(rows, wanted, b)
            compare(rolesOf(rows), rolesOf(reference), ids.join())
            compare(b.map(r => r.eventId), ids)
        }
    }
}

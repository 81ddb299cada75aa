import QtQuick
import QtTest
import "../../qml/chat/message/ChatGrouping.js" as Grouping

TestCase {
    name: "DelegateGrouping"

    readonly property string me: "6b7f3c1e-0000-4000-8000-000000000001"
    readonly property string other: "6b7f3c1e-0000-4000-8000-000000000002"

    function msg(fields) {
        return Object.assign({ senderId: me, own: true, createdAtMs: 1000000, kind: "text",
                               deleted: false, boundaryBefore: false, boundaryAfter: false }, fields)
    }

    function test_same_group_data() {
        const t = 1000000
        return [
            { tag: "five minutes apart", a: msg({}), b: msg({ createdAtMs: t + 300000 }), same: true },
            { tag: "one ms past five minutes", a: msg({}), b: msg({ createdAtMs: t + 300001 }), same: false },
            { tag: "equal times", a: msg({}), b: msg({}), same: true },
            { tag: "negative gap", a: msg({}), b: msg({ createdAtMs: t - 1 }), same: false },
            { tag: "numeric string time", a: msg({}), b: msg({ createdAtMs: String(t + 10) }), same: true },
            { tag: "non-numeric time", a: msg({}), b: msg({ createdAtMs: "soon" }), same: false },
            { tag: "same sender, other own flag", a: msg({}), b: msg({ own: false }), same: false },
            // Own means the account's: its devices' messages draw as one group.
            { tag: "own, from the account's other device", a: msg({}), b: msg({ senderId: other }), same: true },
            { tag: "received from two senders", a: msg({ own: false }), b: msg({ own: false, senderId: other }), same: false },
            { tag: "voice after reply", a: msg({ kind: "reply" }), b: msg({ kind: "voice" }), same: true },
            { tag: "attachment", a: msg({ kind: "attachment" }), b: msg({}), same: true },
            { tag: "call event", a: msg({}), b: msg({ kind: "call_offer" }), same: false },
            { tag: "kind case matters", a: msg({}), b: msg({ kind: "Text" }), same: false },
            { tag: "deleted", a: msg({ deleted: true }), b: msg({}), same: false },
            { tag: "boundary before", a: msg({}), b: msg({ boundaryBefore: true }), same: false },
            { tag: "boundary after", a: msg({ boundaryAfter: true }), b: msg({}), same: false },
            { tag: "missing earlier", a: null, b: msg({}), same: false },
            { tag: "missing later", a: msg({}), b: undefined, same: false },
        ]
    }
    function test_same_group(data) {
        compare(Grouping.sameGroup(data.a, data.b), data.same)
    }

    function test_ordinary_kinds() {
        for (const k of ["text", "reply", "voice", "attachment"]) verify(Grouping.ordinary(k), k)
        for (const k of ["call_offer", "call_hangup", "", "TEXT", 1, null, undefined])
            verify(!Grouping.ordinary(k), String(k))
    }

    function test_position_data() {
        const t = 1000000
        const a = msg({ createdAtMs: t })
        const b = msg({ createdAtMs: t + 1000 })
        const c = msg({ createdAtMs: t + 2000 })
        const call = msg({ createdAtMs: t + 1500, kind: "call_offer" })
        return [
            { tag: "middle", p: a, c: b, n: c, want: "middle" },
            { tag: "first message", p: null, c: b, n: c, want: "first" },
            { tag: "last message", p: a, c: b, n: null, want: "last" },
            { tag: "alone", p: null, c: b, n: null, want: "single" },
            { tag: "text before a call ends its group", p: a, c: b, n: call, want: "last" },
            { tag: "text after a call starts one", p: call, c: c, n: msg({ createdAtMs: t + 2500 }), want: "first" },
            { tag: "call itself", p: b, c: call, n: c, want: "single" },
            { tag: "boundary before may still start a group", p: a, c: msg({ createdAtMs: t + 1000, boundaryBefore: true }), n: c, want: "first" },
            { tag: "no time", p: a, c: msg({ createdAtMs: "x" }), n: c, want: "single" },
        ]
    }
    function test_position(data) {
        compare(Grouping.position(data.p, data.c, data.n), data.want)
        compare(Grouping.spacingBefore(data.p, data.c), Grouping.sameGroup(data.p, data.c) ? 3 : 12)
    }

    function test_spacing() {
        compare(Grouping.spacingBefore(msg({}), msg({ createdAtMs: 1000001 })), 3)
        compare(Grouping.spacingBefore(null, msg({})), 12)
        compare(Grouping.spacingBefore(msg({ own: false }), msg({ own: false, senderId: other })), 12)
    }

    function test_radii_data() {
        return [
            { tag: "first own", pos: Grouping.First, own: true, want: [18, 18, 18, 5] },
            { tag: "first other", pos: Grouping.First, own: false, want: [18, 18, 5, 18] },
            { tag: "middle own", pos: "middle", own: true, want: [18, 5, 18, 5] },
            { tag: "middle other", pos: "middle", own: false, want: [5, 18, 5, 18] },
            { tag: "last own", pos: Grouping.Last, own: 1, want: [18, 5, 18, 18] },
            { tag: "last other", pos: Grouping.Last, own: 0, want: [5, 18, 18, 18] },
            { tag: "single", pos: Grouping.Single, own: true, want: [18, 18, 18, 18] },
            { tag: "empty", pos: "", own: true, want: [18, 18, 18, 18] },
            { tag: "other case", pos: "Middle", own: false, want: [18, 18, 18, 18] },
        ]
    }
    function test_radii(data) {
        compare(Grouping.radii(data.pos, data.own), data.want)
    }

    function test_radii_are_fresh_arrays() {
        const r = Grouping.radii("first", true)
        r[0] = 0
        compare(Grouping.radii("first", true)[0], 18)
    }
}

import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "delegate_rows.js" as Rows

TestCase {
    id: test
    name: "DelegateMetadata"
    when: windowShown
    visible: true
    width: 800
    height: 400

    Component { id: lineComponent; MessageMetadata { sentTime: "09:05" } }
    FakeChatBackend { id: fake }
    Component { id: rowComponent; MessageDelegate { backend: fake; contentStamp: "s1"; eventId: "" } }

    readonly property string head: "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20viewBox%3D%220%200%2024%2024%22%20fill%3D%22none%22%20stroke%3D%22"
    readonly property string attrs: "%22%20stroke-width%3D%221.9%22%20stroke-linecap%3D%22round%22%20stroke-linejoin%3D%22round%22%3E"
    readonly property string checkShape: "%3Cpath%20d%3D%22m4%2012%205%205L20%206%22%2F%3E%3C%2Fsvg%3E"
    readonly property string clockShape: "%3Ccircle%20cx%3D%2212%22%20cy%3D%2212%22%20r%3D%229%22%2F%3E%3Cpath%20d%3D%22M12%207v5l4%202%22%2F%3E%3C%2Fsvg%3E"
    readonly property string warningShape: "%3Cpath%20d%3D%22M12%203%2022%2021H2Z%20M12%209v5%20M12%2017v.1%22%2F%3E%3C%2Fsvg%3E"

    function tickSource(line) { return findChild(line, "metadataTickImage").sourceText }

    function test_tick_data_urls_data() {
        return [
            { tag: "accepted", props: {}, url: head + "%2376c7a2" + attrs + checkShape },
            { tag: "queued", props: { pending: true, metadataColor: "#BED4E8" }, url: head + "%23bed4e8" + attrs + clockShape },
            { tag: "failed wins over queued", props: { pending: true, failed: true }, url: head + "%23ff6b78" + attrs + warningShape },
            { tag: "translucent tint", props: { failed: true, errorColor: "#80FF6B78" }, url: head + "%2380ff6b78" + attrs + warningShape },
        ]
    }
    function test_tick_data_urls(data) {
        const line = createTemporaryObject(lineComponent, test, Object.assign({ own: true }, data.props))
        compare(tickSource(line), data.url)
        tryCompare(findChild(line, "metadataTickImage"), "status", Image.Ready)
    }

    function test_tick_follows_theme_colour() {
        const line = createTemporaryObject(lineComponent, test, { own: true, pending: true, metadataColor: "#BED4E8" })
        line.metadataColor = "#465D72"
        compare(tickSource(line), head + "%23465d72" + attrs + clockShape)
        line.pending = false
        compare(tickSource(line), head + "%2376c7a2" + attrs + checkShape)
    }

    function test_items_and_widths() {
        const incoming = createTemporaryObject(lineComponent, test, { edited: true })
        const own = createTemporaryObject(lineComponent, test, { edited: true, own: true })
        compare(incoming.height, 14)
        verify(!findChild(incoming, "metadataTick").visible)
        compare(own.implicitWidth - incoming.implicitWidth, 22)

        const all = createTemporaryObject(lineComponent, test, { edited: true, own: true, failed: true, pending: true })
        const order = ["metadataTime", "metadataFailed", "metadataEdited", "metadataTick"].map(n => findChild(all, n))
        for (let i = 0; i < order.length; ++i) verify(order[i].visible, i)
        for (let i = 1; i < order.length; ++i) compare(order[i].x, order[i - 1].x + order[i - 1].width + 4)
        compare(order[1].text, "Not sent")
        compare(String(order[1].color), "#ff6b78")
        compare(order[3].width, 18)
        compare(findChild(all, "metadataTickImage").width, 12)
    }

    function test_row_passes_state_and_colours() {
        Rows.install(fake, [{ own: true, time: "23:40", edited: true, pending: true },
                            { time: "08:00" }])
        const mine = createTemporaryObject(rowComponent, test, { index: 0, editedLabel: "изменено" })
        const line = findChild(mine, "metadataTime").parent
        compare(findChild(line, "metadataTime").text, "23:40")
        compare(findChild(line, "metadataEdited").text, "изменено")
        compare(String(line.metadataColor), String(mine.outgoingMetadataColor))
        compare(tickSource(line), head + "%23bed4e8" + attrs + clockShape)
        const bubble = findChild(mine, "messageBubble")
        compare(line.x + line.width, bubble.width - 10)
        compare(line.y + line.height, bubble.height - 5)

        const theirs = createTemporaryObject(rowComponent, test, { index: 1 })
        const other = findChild(theirs, "metadataTime").parent
        compare(String(other.metadataColor), String(theirs.secondaryColor))
        verify(!findChild(other, "metadataTick").visible)
    }

    // A revoked session holds an own queued message: it says why, inside its bubble; one
    // already accepted, or one that failed (which says so itself), says nothing of it.
    function test_revoked_session_is_the_reason_a_message_waits() {
        Rows.install(fake, [{ own: true, time: "10:00", pending: true }, { own: true, time: "10:01" }, { own: true, time: "10:02", failed: true }])
        const rows = [0, 1, 2].map(i => createTemporaryObject(rowComponent, test, { index: i }))
        const reason = rows.map(r => findChild(r, "metadataWaitReason"))
        for (let i = 0; i < 3; ++i) verify(!reason[i].visible, "not revoked " + i)
        const narrow = findChild(rows[0], "messageBubble").width
        fake.session_revoked = true
        verify(reason[0].visible)
        compare(reason[0].text, "сессия отозвана")
        verify(!reason[1].visible, "accepted")
        verify(!reason[2].visible, "failed")
        const bubble = findChild(rows[0], "messageBubble")
        // The row lays its texts out at the next polish.
        tryVerify(() => bubble.width > narrow, 1000, "the bubble makes room for the reason")
        const line = reason[0].parent
        verify(line.x >= 0 && line.x + line.width <= bubble.width, "the reason stays inside the bubble")
        fake.language = "en"
        compare(reason[0].text, "session revoked")
        fake.language = "ru"
        fake.session_revoked = false
        verify(!reason[0].visible)
    }
}

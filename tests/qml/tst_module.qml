import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    name: "Module"

    FakeChatBackend { id: fake }
    ChatBackend { id: real }

    function test_main_view_loads_from_resources() {
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: false })
        verify(window !== null)
        compare(window.title, "Quoralin")
        window.destroy()
    }

    function test_fake_backend_records_calls() {
        fake.clearCalls()
        fake.reply("send_message", true)
        verify(fake.send_message("привет"))
        compare(fake.countOf("send_message"), 1)
        compare(fake.calls[0].args[0], "привет")
        fake.reply("message_at", function (i) { return "row " + i })
        compare(fake.message_at(3), "row 3")
        fake.status = "ok"
        compare(fake.status, "ok")
    }

    // The fake must offer every property and invokable of the real bridge, with the same
    // kind of value, or views tested against it could call what the app does not have.
    function test_fake_matches_real_backend() {
        const skip = ["objectName", "objectNameChanged", "destroyed", "deleteLater"]
        let checked = 0
        for (const key in real) {
            // Setters are the bridge's own plumbing; views assign the properties.
            if (skip.indexOf(key) >= 0 || key.endsWith("Changed") || /^set[A-Z]/.test(key)) continue
            verify(key in fake, "fake lacks " + key)
            compare(typeof fake[key], typeof real[key], key)
            ++checked
        }
        verify(checked >= 150, "only " + checked + " members seen")
    }
}

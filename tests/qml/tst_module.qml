import QtQuick
import QtTest
import Quoralin.Testing

TestCase {
    name: "Module"

    FakeChatBackend { id: fake }

    function test_main_view_loads_from_resources() {
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: false })
        verify(window !== null)
        compare(window.title, "Quoralin")
        window.destroy()
    }

    function test_fake_backend_records_calls() {
        fake.reply("send_message", true)
        verify(fake.call("send_message", ["привет"]))
        compare(fake.countOf("send_message"), 1)
        compare(fake.calls[0].args[0], "привет")
        fake.status = "ok"
        compare(fake.status, "ok")
    }
}

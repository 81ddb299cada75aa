// Tells the user that end-to-end encryption is not ready and nothing is sent meanwhile.
import QtQuick
import QtQuick.Layouts
import Quoralin.Orvik

Rectangle {
    id: banner

    required property ChatBackend backend

    visible: !backend.e2ee_ready
    Layout.fillWidth: true
    Layout.preferredHeight: visible ? 38 : 0
    color: "#251d16"

    Text {
        objectName: "e2eeText"
        anchors.centerIn: parent
        text: WindowText.pick(banner.backend.language, "E2EE инициализируется · открытый текст не отправляется",
                              "Initializing E2EE · plaintext is never sent")
        textFormat: Text.PlainText
        color: "#d5a66f"
        font.family: Typography.family
        font.pixelSize: 10
        font.letterSpacing: 0.7
        font.weight: Font.DemiBold
    }
}

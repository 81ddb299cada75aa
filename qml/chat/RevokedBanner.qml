// Tells the person at once, and for as long as it lasts, that the account no longer takes this
// device, what that means for their messages and what they can do.
import QtQuick
import QtQuick.Layouts
import Quoralin.Orvik

Rectangle {
    id: banner

    required property ChatBackend backend

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    objectName: "revokedBanner"
    visible: backend.session_revoked === true
    Layout.fillWidth: true
    Layout.preferredHeight: visible ? copy.implicitHeight + 24 : 0
    color: Theme.dark ? "#301f24" : "#FBE9EA"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: title.text + ". " + body.text

    Column {
        id: copy
        x: 20
        y: 12
        width: parent.width - 40
        spacing: 4
        Text {
            id: title
            objectName: "revokedTitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: banner.tr("Это устройство отключено от аккаунта", "This device was removed from the account")
            textFormat: Text.PlainText
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Text {
            id: body
            objectName: "revokedText"
            width: parent.width
            wrapMode: Text.Wrap
            text: banner.tr("Его деактивировали или отозвали его сессию. Отправлять и получать сообщения здесь больше нельзя, уже полученные остаются для чтения. Продолжайте на другом устройстве аккаунта и, если отключали не вы, проверьте там список устройств.",
                            "It was deactivated, or its session was revoked. Messages can no longer be sent or received here; those already here stay readable. Carry on from another device of the account and, if you did not do this, check its list of devices there.")
            textFormat: Text.PlainText
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 13
        }
    }
}

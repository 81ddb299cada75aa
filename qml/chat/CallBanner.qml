// The current call's state and the outcome of the last one, with answer, mute, decline or
// end, and close. Plain bindings over the backend's call properties.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

Rectangle {
    id: banner

    required property ChatBackend backend
    // The window: callSeconds, reset before answering.
    required property var host

    readonly property bool errorPhase: backend.call_phase === "privacy_error" || backend.call_phase === "network_error"
                                       || backend.call_phase === "missed"
    readonly property bool shown: backend.call_active || backend.incoming_call || backend.call_phase !== "idle"
    readonly property string title: {
        if (backend.incoming_call) return tr("Входящий защищённый звонок", "Incoming secure call")
        if (backend.call_phase === "missed")
            return backend.call_state === "Пропущенный звонок" ? tr("Пропущенный звонок", "Missed call")
                                                              : tr("Не удалось дозвониться", "No answer")
        if (backend.call_phase === "declined" && !backend.call_active) return tr("Звонок отклонён", "Call declined")
        if (backend.call_phase === "privacy_error") return tr("Ошибка приватности", "Privacy error")
        if (backend.call_phase === "network_error") return tr("Ошибка соединения", "Connection error")
        return backend.shown_text(backend.call_state, backend.language)
    }
    readonly property string subtitle: backend.call_detail !== "" ? backend.shown_text(backend.call_detail, backend.language)
                                       : backend.call_muted ? tr("Микрофон выключен", "Microphone muted")
                                                            : tr("Микрофон включён", "Microphone on")

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    // When the buttons leave the texts too little room beside them (a narrow pane), the texts
    // take the first line and the buttons a second one, so neither covers the other.
    readonly property int minimumTextWidth: 140
    readonly property bool stacked: buttonRow.width + 22 + 12 + minimumTextWidth + 22 > width

    // The strip's fills are dark in both themes, so its texts keep the dark theme's light
    // colours; the light theme's dark texts would vanish on them.
    readonly property color titleColor: "#F0F3F5"
    readonly property color subtitleColor: "#91A3B4"

    visible: shown
    Layout.fillWidth: true
    // A reason too long for one line (the end of a call in a narrow pane) wraps, and the strip
    // grows with it rather than cut the reason short.
    Layout.preferredHeight: shown ? (stacked ? Math.max(104, textColumn.height + buttonRow.height + 34)
                                             : Math.max(64, textColumn.height + 24)) : 0
    border.width: 1
    color: errorPhase ? "#301f24" : backend.incoming_call ? "#18362f" : "#172431"
    border.color: errorPhase ? "#74414a" : backend.incoming_call ? "#357b67" : Theme.line
    Behavior on color { ColorAnimation { duration: 180 } }

    Column {
        id: textColumn
        x: 22
        y: banner.stacked ? 12 : (banner.height - height) / 2
        width: banner.stacked ? banner.width - 44 : banner.width - 22 - 12 - buttonRow.width - 22
        spacing: 4
        Text {
            objectName: "callTitle"
            width: parent.width
            elide: Text.ElideRight
            text: banner.title
            textFormat: Text.PlainText
            color: banner.titleColor
            font.family: Typography.family
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "callSubtitle"
            width: parent.width
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            text: banner.subtitle
            textFormat: Text.PlainText
            color: banner.subtitleColor
            font.family: Typography.family
            font.pixelSize: 11
        }
    }

    Row {
        id: buttonRow
        anchors.right: parent.right
        anchors.rightMargin: 22
        y: banner.stacked ? banner.height - height - 10 : (banner.height - height) / 2
        spacing: 4

        Button {
            objectName: "callAnswer"
            visible: banner.backend.incoming_call
            text: banner.tr("Принять", "Answer")
            onClicked: {
                banner.host.callSeconds = 0
                banner.backend.answer_incoming_call()
            }
        }
        Button {
            objectName: "callMute"
            visible: banner.backend.call_active
            text: banner.backend.call_muted ? banner.tr("Включить микрофон", "Unmute")
                                            : banner.tr("Выключить микрофон", "Mute")
            onClicked: banner.backend.toggle_call_mute()
        }
        Button {
            objectName: "callEnd"
            visible: banner.backend.call_active || banner.backend.incoming_call
            text: banner.backend.incoming_call ? banner.tr("Отклонить", "Decline") : banner.tr("Завершить", "End")
            onClicked: {
                if (banner.backend.incoming_call)
                    banner.backend.reject_incoming_call()
                else
                    banner.backend.toggle_call()
            }
        }
        Button {
            objectName: "callClose"
            visible: !banner.backend.call_active && !banner.backend.incoming_call
            text: banner.tr("Закрыть", "Close")
            onClicked: banner.backend.dismiss_call_feedback()
        }
    }
}

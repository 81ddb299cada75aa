import QtQuick
import Quoralin.Orvik

// Microphone, answer and decline/end buttons; `host` holds callSeconds.
Row {
    id: controls
    required property ChatBackend backend
    required property var host

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    spacing: 28

    component CallButton: Column {
        id: column
        property alias circle: circle
        property alias mouse: mouse
        property alias iconSource: icon.source
        property alias caption: caption.text
        property alias accessibleName: mouse.accessibleName
        property color fill
        property real hoverScale: 1.06
        property bool animateFill: false
        signal activated()
        spacing: 8

        Rectangle {
            id: circle
            anchors.horizontalCenter: parent.horizontalCenter
            width: 62
            height: 62
            radius: 31
            color: column.fill
            scale: Theme.reducedMotion ? 1 : (mouse.pressed ? 0.9 : (mouse.containsMouse ? column.hoverScale : 1))
            Behavior on scale {
                enabled: !Theme.reducedMotion
                NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
            }
            Behavior on color {
                enabled: column.animateFill
                ColorAnimation { duration: Theme.motion.hover }
            }

            Image {
                id: icon
                anchors.centerIn: parent
                width: 24
                height: 24
                sourceSize.width: 24
                sourceSize.height: 24
            }

            AccessibleMouseArea {
                id: mouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                accessibleName: ""
                onActivated: column.activated()
            }
        }

        Text {
            id: caption
            anchors.horizontalCenter: parent.horizontalCenter
            color: "#b8c4cf"
            font.pixelSize: 11
        }
    }

    CallButton {
        id: muteColumn
        objectName: "muteColumn"
        visible: controls.backend.call_active === true
        fill: controls.backend.call_muted ? "#ffffff" : "#293847"
        animateFill: true
        hoverScale: 1.05
        iconSource: Theme.iconRoot + (controls.backend.call_muted ? "volume-x.svg" : "mic.svg")
        accessibleName: controls.backend.call_muted ? controls.tr("Включить микрофон", "Unmute microphone")
                                                    : controls.tr("Выключить микрофон", "Mute microphone")
        caption: controls.backend.call_muted ? controls.tr("Включить", "Unmute") : controls.tr("Микрофон", "Microphone")
        onActivated: controls.backend.toggle_call_mute()
    }

    CallButton {
        id: answerColumn
        objectName: "answerColumn"
        visible: controls.backend.incoming_call === true
        fill: Theme.success
        iconSource: Theme.iconRoot + "phone.svg"
        accessibleName: controls.tr("Ответить", "Answer")
        caption: controls.tr("Ответить", "Answer")
        onActivated: {
            controls.host.callSeconds = 0
            controls.backend.answer_incoming_call()
        }
    }

    CallButton {
        id: hangupColumn
        objectName: "hangupColumn"
        fill: Theme.danger
        iconSource: Theme.iconRoot + "x.svg"
        accessibleName: controls.backend.incoming_call ? controls.tr("Отклонить звонок", "Decline call")
                                                       : controls.tr("Завершить звонок", "End call")
        caption: controls.backend.incoming_call ? controls.tr("Отклонить", "Decline") : controls.tr("Завершить", "End")
        onActivated: {
            if (controls.backend.incoming_call) controls.backend.reject_incoming_call()
            else controls.backend.toggle_call()
        }
    }
}

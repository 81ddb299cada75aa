import QtQuick
import Quoralin.Orvik
import "StateTick.js" as StateTick

// Time, not-sent and edited marks and, on own messages, the send-state tick. The tick only
// tells queued, accepted or failed apart: nothing here knows of delivery or reading.
Row {
    id: line
    spacing: 4
    height: 14

    property string sentTime: ""
    property bool edited: false
    property bool own: false
    property bool pending: false
    property bool failed: false
    property color metadataColor: "#91A5BD"
    property color successColor: "#76C7A2"
    property color errorColor: "#FF6B78"
    property string editedLabel: "edited"
    property string failedLabel: "Not sent"
    // Why a queued message waits, when something other than the network holds it.
    property string waitReason: ""

    Text {
        objectName: "metadataTime"
        text: line.sentTime
        textFormat: Text.PlainText
        color: line.metadataColor
        font.family: Typography.family
        font.pixelSize: 11
        font.weight: Font.Medium
    }
    Text {
        objectName: "metadataFailed"
        visible: line.failed
        text: line.failedLabel
        textFormat: Text.PlainText
        color: line.errorColor
        font.family: Typography.family
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
    Text {
        objectName: "metadataWaitReason"
        visible: line.pending && !line.failed && line.waitReason !== ""
        text: line.waitReason
        textFormat: Text.PlainText
        color: line.errorColor
        font.family: Typography.family
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
    Text {
        objectName: "metadataEdited"
        visible: line.edited
        text: line.editedLabel
        textFormat: Text.PlainText
        color: line.metadataColor
        font.family: Typography.family
        font.pixelSize: 11
    }
    Item {
        objectName: "metadataTick"
        visible: line.own
        width: 18
        height: 12
        anchors.verticalCenter: parent.verticalCenter

        Image {
            id: tick
            objectName: "metadataTickImage"
            // Failed messages also read as pending; failure wins.
            readonly property color tint: line.failed ? line.errorColor
                                        : line.pending ? line.metadataColor : line.successColor
            readonly property string shape: StateTick.shape(line.failed, line.pending)
            anchors.centerIn: parent
            width: 12
            height: 12
            sourceSize.width: 12
            sourceSize.height: 12
            // The exact text handed to the image; a url value shows it decoded.
            readonly property string sourceText: StateTick.dataUrl(String(tint), shape)
            source: sourceText
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtMultimedia
import Quoralin.Orvik
import Quoralin.Video

// Full-window viewer of a decrypted image or video. The backend's media_viewer_open is the
// truth: the window opens and closes this popup to follow it.
Popup {
    id: viewer
    required property ChatBackend backend
    readonly property var mediaPlayer: videoLoader.item ? videoLoader.item.player : null

    readonly property bool isVideo: backend.media_viewer_kind === "video"

    modal: true
    focus: true
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle { color: "#F20A0F19" }

    onOpened: if (isVideo && mediaPlayer) mediaPlayer.play()
    onClosed: {
        if (mediaPlayer) mediaPlayer.stop()
        if (backend.media_viewer_open) backend.close_attachment_viewer()
    }

    Item {
        anchors.fill: parent

        Image {
            objectName: "viewerImage"
            anchors.fill: parent
            anchors.margins: 48
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            cache: true
            smooth: true
            // A photo is shown the way its camera held it (its EXIF orientation).
            autoTransform: true
            visible: viewer.backend.media_viewer_kind === "image"
            source: visible ? viewer.backend.media_viewer_source : ""
        }

        // The video stack exists only while a video is shown.
        Loader {
            id: videoLoader
            anchors.fill: parent
            anchors.margins: 48
            active: viewer.visible && viewer.isVideo
            visible: viewer.isVideo
            sourceComponent: Item {
                property alias player: player
                // Qt's own video output draws through a GPU graphics API; a window the raster
                // renderer draws (no GPU) gets the frames painted instead.
                readonly property bool painted: GraphicsInfo.api === GraphicsInfo.Software
                Loader {
                    id: videoOutput
                    objectName: "viewerVideo"
                    anchors.fill: parent
                    sourceComponent: parent.painted ? paintedVideo : sceneVideo
                }
                Component {
                    id: sceneVideo
                    VideoOutput { fillMode: VideoOutput.PreserveAspectFit }
                }
                Component {
                    id: paintedVideo
                    VideoFrameView {}
                }
                MediaPlayer {
                    id: player
                    source: viewer.backend.media_viewer_source
                    videoOutput: videoOutput.item
                    audioOutput: AudioOutput {}
                }
            }
            onLoaded: if (viewer.opened) item.player.play()
        }

        Rectangle {
            width: parent.width
            height: 48
            color: "#B30A0F19"

            Text {
                objectName: "viewerTitle"
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 80
                text: viewer.backend.media_viewer_name
                textFormat: Text.PlainText
                color: "#FFFFFF"
                elide: Text.ElideMiddle
                font.family: Typography.family
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }

            Button {
                objectName: "viewerClose"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                text: "×"
                onClicked: viewer.close()
            }
        }
    }
}

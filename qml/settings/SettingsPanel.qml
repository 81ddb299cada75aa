import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// All user settings: the overview with its sections, or one section's page. Every value is
// a backend property and every change one backend call; the panel keeps only `currentPage`.
Item {
    id: settingsRoot

    property ChatBackend backend: null
    property color surface1: "#121B2B"
    property color surface2: "#1C2940"
    property color lineColor: "#2A3952"
    property color primaryColor: "#F4F6FB"
    property color secondaryColor: "#9EABC0"
    property color accentColor: "#4DA3FF"
    property string iconRoot: ""
    property bool darkTheme: true
    property string version: "0.2.27"
    property string websiteUrl: ""
    // Whatever opens web addresses; the system browser through Qt unless a test hands in another.
    property var urlOpener: Qt
    property string currentPage: "overview"

    signal closeRequested()
    signal devicesRequested()

    readonly property alias editProfile: profileEditor

    function tr(russian, english) {
        return backend && backend.language === "en" ? english : russian
    }
    function icon(name) {
        return darkTheme ? iconRoot + "../pulse/" + name + ".svg" : iconRoot + name + "-light.svg"
    }

    readonly property var sections: [
        { key: "profile", icon: "user", label: tr("Мой профиль", "My profile") },
        { key: "notifications", icon: "bell", label: tr("Уведомления и звуки", "Notifications and sounds") },
        { key: "privacy", icon: "lock", label: tr("Приватность и безопасность", "Privacy and security") },
        { key: "chats", icon: "chat", label: tr("Оформление чатов", "Chat appearance") },
        { key: "storage", icon: "storage", label: tr("Хранилище и данные", "Storage and data") },
        { key: "devices", icon: "devices", label: tr("Устройства", "Devices") },
        { key: "about", icon: "info", label: tr("О приложении", "About") }
    ]

    Rectangle {
        id: frame
        objectName: "settingsFrame"
        anchors.fill: parent
        color: settingsRoot.surface1
        border.width: 1
        border.color: settingsRoot.lineColor

        Rectangle {
            id: sidebar
            objectName: "settingsOverview"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: parent.width
            color: settingsRoot.surface1
            visible: settingsRoot.currentPage === "overview"

            Row {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 18
                height: 40
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: settingsRoot.tr("Настройки", "Settings")
                    textFormat: Text.PlainText
                    color: settingsRoot.primaryColor
                    font.family: Typography.family
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                }
            }

            Flickable {
                id: sectionList
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.top: parent.top
                anchors.topMargin: 72
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 44
                clip: true
                contentWidth: width
                contentHeight: navigationItems.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                Column {
                    id: navigationItems
                    width: sectionList.width
                    spacing: 4

                    Repeater {
                        model: settingsRoot.sections
                        delegate: Rectangle {
                            id: entry
                            required property var modelData
                            width: navigationItems.width
                            height: Math.max(48, navigationLabel.implicitHeight + 24)
                            radius: 8
                            color: navMouse.containsMouse ? settingsRoot.surface2 : "transparent"
                            border.width: navMouse.activeFocus ? 2 : 0
                            border.color: settingsRoot.accentColor

                            Image {
                                objectName: "settingsIcon_" + entry.modelData.key
                                x: 16
                                width: 22
                                height: 22
                                sourceSize.width: 22
                                sourceSize.height: 22
                                anchors.verticalCenter: parent.verticalCenter
                                source: settingsRoot.icon(entry.modelData.icon)
                            }
                            Text {
                                id: navigationLabel
                                x: 50
                                width: entry.width - 62
                                anchors.verticalCenter: parent.verticalCenter
                                text: entry.modelData.label
                                textFormat: Text.PlainText
                                color: settingsRoot.primaryColor
                                font.pixelSize: 16
                                wrapMode: Text.Wrap
                            }
                            MouseArea {
                                id: navMouse
                                objectName: "settingsNav_" + entry.modelData.key
                                anchors.fill: parent
                                hoverEnabled: true
                                activeFocusOnTab: true
                                cursorShape: Qt.PointingHandCursor
                                Accessible.role: Accessible.Button
                                Accessible.name: entry.modelData.label
                                Accessible.onPressAction: settingsRoot.currentPage = entry.modelData.key
                                onClicked: settingsRoot.currentPage = entry.modelData.key
                                Keys.onPressed: function (event) {
                                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
                                        event.accepted = true
                                        settingsRoot.currentPage = entry.modelData.key
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "settingsVersion"
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 18
                text: "Quoralin " + settingsRoot.version
                textFormat: Text.PlainText
                color: settingsRoot.secondaryColor
                font.pixelSize: 10
            }
        }

        PanelButton {
            id: backButton
            objectName: "settingsBack"
            panel: settingsRoot
            visible: settingsRoot.currentPage !== "overview"
            x: 10
            y: 10
            width: 44
            height: 44
            Accessible.name: settingsRoot.tr("Назад к настройкам", "Back to settings")
            contentItem: Item {
                Image {
                    objectName: "settingsBackIcon"
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    sourceSize.width: 22
                    sourceSize.height: 22
                    source: settingsRoot.icon("back")
                }
            }
            background: Rectangle {
                radius: 8
                color: backButton.hovered ? settingsRoot.surface2 : "transparent"
                border.width: backButton.activeFocus ? 2 : 0
                border.color: settingsRoot.accentColor
            }
            onClicked: settingsRoot.currentPage = "overview"
        }

        Rectangle {
            id: closeButton
            z: 5
            width: 44
            height: 44
            radius: 8
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.top: parent.top
            anchors.topMargin: 14
            color: closeMouse.containsMouse ? settingsRoot.surface2 : "transparent"
            border.width: closeMouse.activeFocus ? 2 : 0
            border.color: settingsRoot.accentColor

            Image {
                objectName: "settingsCloseIcon"
                anchors.centerIn: parent
                width: 22
                height: 22
                sourceSize.width: 22
                sourceSize.height: 22
                source: settingsRoot.icon("close")
            }
            MouseArea {
                id: closeMouse
                objectName: "settingsClose"
                anchors.fill: parent
                hoverEnabled: true
                activeFocusOnTab: true
                cursorShape: Qt.PointingHandCursor
                Accessible.role: Accessible.Button
                Accessible.name: settingsRoot.tr("Закрыть настройки", "Close settings")
                Accessible.onPressAction: settingsRoot.closeRequested()
                onClicked: settingsRoot.closeRequested()
                Keys.onPressed: function (event) {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
                        event.accepted = true
                        settingsRoot.closeRequested()
                    }
                }
            }
        }

        Flickable {
            id: contentArea
            objectName: "settingsContent"
            visible: settingsRoot.currentPage !== "overview"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.top: parent.top
            anchors.topMargin: 64
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 54
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: content
                objectName: "settingsPages"
                x: 16
                y: 12
                width: contentArea.width - 32
                spacing: 18

                ProfilePage { panel: settingsRoot; editor: profileEditor }
                NotificationsPage { panel: settingsRoot }
                PrivacyPage { panel: settingsRoot }
                AppearancePage { panel: settingsRoot }
                StoragePage { panel: settingsRoot }
                DevicesPage { panel: settingsRoot }
                AboutPage { panel: settingsRoot }
            }
        }
    }

    ProfileEditor { id: profileEditor; panel: settingsRoot }
}

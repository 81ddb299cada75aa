import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// Shown until the device holds an account: sign in with an invite token, or link to an
// existing account by its code and the eight words. `host` holds activationStep.
Rectangle {
    id: screen
    required property ChatBackend backend
    required property var host

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    readonly property int step: host.activationStep
    // A refused confirmation keeps the link: the words stay up for another try.
    readonly property bool sasReady: backend.target_link_state === "sas_ready"
                                      || backend.target_link_state === "presence_unavailable"
    readonly property bool busy: backend.busy === true
    // The backend's texts for a check that passed or work under way; every other text reports
    // a refusal or a failure.
    readonly property bool statusIsGood: backend.status === "Проверяем сервер…" || backend.status === "Сервер подключён"
                                         || backend.status === "Активируем устройство…"
                                         || backend.status === "Сверьте слова на обоих устройствах"
    readonly property string connectingLabel: tr("Подключение…", "Connecting…")
    // The local data could not be read: an account made now would be written over it, so
    // nothing here signs in or links while this is set.
    readonly property string storeFailure: backend.store_failure || ""
    readonly property bool storeUnusable: storeFailure !== ""

    property alias displayName: displayName
    property alias inviteToken: inviteToken
    property alias existingAccountCode: existingAccountCode
    property alias mainButton: mainButton

    visible: backend.activated !== true
    color: Theme.surface0

    function mainText() {
        if (step === 0) return tr("Продолжить", "Continue")
        if (busy) return connectingLabel
        if (step === 2) return sasReady ? tr("Слова совпадают — подключить", "Words match — connect")
                                        : tr("Начать безопасное подключение", "Start secure connection")
        return tr("Войти", "Sign in")
    }

    function submit() {
        if (storeUnusable) return
        if (step === 0) {
            host.activationStep = 1
        } else if (step === 2) {
            if (sasReady) backend.confirm_existing_account_sas()
            else backend.connect_existing_account(existingAccountCode.text, displayName.text)
        } else {
            backend.activate(inviteToken.text, displayName.text)
        }
    }

    function back() {
        if (step === 2) backend.cancel_existing_account_link()
        host.activationStep = 0
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: 460
        height: Math.min(620, screen.height - 40)
        radius: 16
        color: Theme.surface1
        border.width: 1
        border.color: Theme.line

        ScrollView {
            id: activationScroll
            objectName: "activationScroll"
            anchors.fill: parent
            anchors.margins: 24
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ColumnLayout {
                width: activationScroll.availableWidth
                spacing: 16

                Rectangle {
                    Layout.preferredWidth: 62
                    Layout.preferredHeight: 62
                    Layout.alignment: Qt.AlignHCenter
                    radius: 20
                    color: Theme.accent
                    Text {
                        anchors.centerIn: parent
                        text: "Q"
                        color: Theme.accentForeground
                        font.family: Typography.family
                        font.pixelSize: 28
                        font.weight: Font.Bold
                    }
                }

                Text {
                    objectName: "activationTitle"
                    Layout.fillWidth: true
                    Layout.topMargin: 5
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textPrimary
                    font.family: Typography.family
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                    text: screen.storeUnusable ? screen.tr("Локальные данные недоступны", "Local data unavailable")
                        : screen.step === 1 ? screen.tr("Вход в аккаунт", "Sign in")
                        : screen.step === 2 ? screen.tr("Подключить аккаунт", "Connect account")
                        : screen.tr("Добро пожаловать", "Welcome")
                }

                Text {
                    Layout.fillWidth: true
                    visible: !screen.storeUnusable
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    font.family: Typography.family
                    font.pixelSize: 13
                    text: screen.step === 1
                        ? screen.tr("Введите токен. Если это ваше первое устройство — также укажите имя.",
                                    "Enter the token. If this is your first device, also provide your name.")
                        : screen.step === 2
                        ? screen.tr("Введите полный код с доверенного устройства. Секрет не сокращается и не отправляется сторонним сервисам.",
                                    "Enter the complete code from a trusted device. The secret is never shortened or sent to third parties.")
                        : screen.tr("Приватные сообщения и звонки на вашем сервере. Для входа понадобится одноразовый токен.",
                                    "Private messages and calls on your server. You will need a one-time token to sign in.")
                }

                Rectangle {
                    objectName: "storeFailureNotice"
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    Layout.preferredHeight: storeFailureText.implicitHeight + 24
                    visible: screen.storeUnusable
                    radius: 12
                    color: "#2a1a1c"
                    border.width: 1
                    border.color: "#5b3136"
                    Text {
                        id: storeFailureText
                        objectName: "storeFailureText"
                        anchors.fill: parent
                        anchors.margins: 12
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: "#e59aa0"
                        font.family: Typography.family
                        font.pixelSize: 12
                        text: screen.backend.shown_text(screen.storeFailure, screen.backend.language)
                    }
                }

                StyledField {
                    id: displayName
                    objectName: "displayName"
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    visible: !screen.storeUnusable && (screen.step === 1 || screen.step === 2)
                    enabled: !screen.busy
                    placeholderText: screen.step === 2 ? screen.tr("Имя этого устройства", "This device name")
                                                       : screen.tr("Ваше имя", "Your name")
                }

                StyledField {
                    id: inviteToken
                    objectName: "inviteToken"
                    Layout.fillWidth: true
                    visible: !screen.storeUnusable && screen.step === 1
                    enabled: !screen.busy
                    placeholderText: screen.tr("Токен доступа", "Access token")
                }

                StyledField {
                    id: existingAccountCode
                    objectName: "existingAccountCode"
                    Layout.fillWidth: true
                    visible: !screen.storeUnusable && screen.step === 2 && !screen.sasReady
                    enabled: !screen.busy
                    placeholderText: screen.tr("Полный код VE1-…", "Full VE1-… code")
                }

                Rectangle {
                    objectName: "wordBox"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 100
                    visible: !screen.storeUnusable && screen.step === 2 && screen.sasReady
                    radius: 12
                    color: "#15261f"
                    border.width: 1
                    border.color: "#315b4b"

                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 24
                        spacing: 8
                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            color: Theme.textSecondary
                            text: screen.tr("Сверьте слова на обоих устройствах", "Compare the words on both devices")
                        }
                        Text {
                            objectName: "sasWords"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            color: Theme.accent
                            font.pixelSize: 17
                            font.weight: Font.DemiBold
                            text: screen.backend.target_link_sas
                        }
                    }
                }

                PrimaryButton {
                    id: mainButton
                    objectName: "activationMain"
                    Layout.fillWidth: true
                    Layout.topMargin: screen.step === 0 ? 42 : 0
                    visible: !screen.storeUnusable
                    enabled: !screen.busy
                    text: screen.mainText()
                    onClicked: screen.submit()
                }

                Button {
                    objectName: "existingAccount"
                    Layout.fillWidth: true
                    visible: !screen.storeUnusable && screen.step === 0
                    flat: true
                    text: screen.tr("Подключить существующий аккаунт", "Connect existing account")
                    onClicked: screen.host.activationStep = 2
                }

                Button {
                    objectName: "activationBack"
                    Layout.fillWidth: true
                    visible: !screen.storeUnusable && (screen.step === 1 || screen.step === 2)
                    flat: true
                    text: screen.tr("Назад", "Back")
                    onClicked: screen.back()
                }

                RowLayout {
                    objectName: "statusRow"
                    Layout.alignment: Qt.AlignHCenter
                    visible: !screen.storeUnusable && (screen.step === 1 || screen.step === 2)
                    spacing: 8
                    Rectangle {
                        Layout.preferredWidth: 7
                        Layout.preferredHeight: 7
                        radius: 4
                        color: screen.backend.online ? Theme.accent : "#ef727b"
                    }
                    Text {
                        objectName: "statusText"
                        // A long refusal wraps inside the card instead of running past its edges.
                        Layout.maximumWidth: activationScroll.availableWidth - 15
                        wrapMode: Text.Wrap
                        text: screen.backend.shown_text(screen.backend.status, screen.backend.language)
                        textFormat: Text.PlainText
                        // A refusal or failure reads as one even while the server is reachable.
                        color: screen.backend.online && screen.statusIsGood ? "#8edcbe" : "#d88389"
                        font.family: Typography.family
                        font.pixelSize: 11
                    }
                }

                Rectangle {
                    objectName: "keyNotice"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 64
                    Layout.topMargin: 4
                    visible: !screen.storeUnusable && screen.step === 1
                    radius: 12
                    color: "#231c17"
                    border.width: 1
                    border.color: "#4a3625"
                    Text {
                        anchors.fill: parent
                        anchors.margins: 12
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: "#d5a66f"
                        font.family: Typography.family
                        font.pixelSize: 11
                        text: screen.tr("После активации приложение создаст E2EE-ключ этого устройства. Сверяйте код безопасности с собеседником.",
                                        "After activation the app creates this device's E2EE key. Compare the safety code with your contact.")
                    }
                }

                Item { Layout.preferredHeight: 8; Layout.preferredWidth: 1 }
            }
        }
    }
}

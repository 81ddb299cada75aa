import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

ApplicationWindow {
    id: root
    width: 1180
    height: 760
    minimumWidth: 780
    minimumHeight: 520
    visible: true
    title: "Quoralin"
    color: surface0

    palette.window: surface0
    palette.windowText: textPrimary
    palette.base: surface1
    palette.text: textPrimary
    palette.button: surface2
    palette.buttonText: textPrimary
    palette.highlight: accent
    palette.highlightedText: "#FFFFFF"
    // The shades the style's own dialogs stand their headers, bars and frames on: without
    // them the file dialog puts the window's text on the style's pale grey.
    palette.light: surface1
    palette.midlight: surface2
    palette.mid: line
    palette.dark: line
    palette.shadow: "#000000"
    palette.placeholderText: textSecondary
    // Every tool tip of the window takes the window's colours, not the style's pale box.
    palette.toolTipBase: surface2
    palette.toolTipText: textPrimary
    font.family: Typography.family
    font.pixelSize: 16

    readonly property ChatBackend chatBackend: backend

    // Theme. The platform scheme comes from SystemAppearance; tests may hand in another source.
    property var appearance: SystemAppearance
    readonly property bool systemDark: appearance ? appearance.dark === true : false
    readonly property bool darkTheme: backend.theme === "dark" || (backend.theme === "system" && systemDark)

    readonly property color surface0: Theme.surface0
    readonly property color surface1: Theme.surface1
    readonly property color surface2: Theme.surface2
    readonly property color surface3: Theme.surface3
    readonly property color line: Theme.line
    readonly property color textPrimary: Theme.textPrimary
    readonly property color textSecondary: Theme.textSecondary
    readonly property color accent: Theme.accent
    readonly property color accentForeground: Theme.accentForeground
    readonly property color accentDark: Theme.accentDark
    readonly property color success: Theme.success
    readonly property color danger: Theme.danger
    readonly property color outgoing: Theme.outgoing
    readonly property color incoming: Theme.incoming
    readonly property string iconRoot: Theme.iconRoot
    readonly property string pulseIconRoot: Theme.pulseIconRoot
    readonly property int composerIconSize: Theme.composerIconSize
    readonly property int headerIconSize: Theme.headerIconSize
    function headerIcon(name) { return Theme.headerIcon(name) }

    // Shared window state.
    property int attachmentSaveIndex: -1
    property real voiceSpeed: 1.0
    property string draftConversationId: ""
    property var conversationDrafts: ({})
    property bool restoringDraft: false
    property var unreadableDrafts: ({})
    property var messageRowsSnapshot: []
    property int recordingElapsedMs: 0
    property int callSeconds: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0
    property string previousCallPhase: "idle"
    readonly property bool compactLayout: width < 1040
    readonly property int contentGutter: compactLayout ? 12 : 20
    property real sidebarWidth: 356
    // The new-chat popup keeps this state and handles the creation results itself.
    property alias showNewChat: newChatHost.showNewChat
    property alias newChatIsGroup: newChatHost.newChatIsGroup
    property alias chatCreationSubmitted: newChatHost.chatCreationSubmitted
    property alias chatCreationError: newChatHost.chatCreationError
    property alias groupCreationStep: newChatHost.groupCreationStep
    readonly property int groupContactLimit: newChatHost.groupContactLimit
    property alias groupSelectionRevision: newChatHost.groupSelectionRevision
    property alias groupSearchQuery: newChatHost.groupSearchQuery
    property alias groupContactsModel: newChatHost.groupContactsModel
    function openGroupCreation() { newChatHost.openGroupCreation() }
    property bool contactsOnly: false
    property bool showMessageSearch: false
    property bool messageSearchFuzzy: false
    property string editMessageEventId: ""
    property string deleteMessageEventId: ""
    property string replyEventId: ""
    property string replyPreview: ""
    property int activationStep: 0

    readonly property string emptyChatTitle: tr("Создайте первый чат", "Create your first chat")
    readonly property string emptyChatSubtitle: tr("Нажмите на карандаш над списком чатов", "Press the pencil above the chat list")
    readonly property string e2eeBannerPending: tr("E2EE инициализируется · открытый текст не отправляется",
                                                   "Initializing E2EE · plaintext is never sent")
    readonly property string creatingChatLabel: tr("Создание…", "Creating…")
    readonly property string createChatLabel: tr("Создать чат", "Create chat")
    readonly property string connectingLabel: tr("Подключение…", "Connecting…")

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }
    function chatTitle(value) { return backend.shown_text(WindowText.chatTitle(value, backend.language), backend.language) }
    function formatDuration(seconds) { return WindowText.formatDuration(seconds) }
    function formatRecording(milliseconds) { return WindowText.formatRecording(milliseconds) }

    function copyText(value) {
        clipboardHelper.text = value
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.deselect()
        clipboardHelper.text = ""
    }

    function syncVisibilityAndReadState() {
        const visibleAndActive = root.active && root.visibility !== Window.Minimized
        backend.set_app_visible(visibleAndActive)
        if (visibleAndActive && backend.activated) paneCall("restartInitialTailRead")
    }

    // The conversation pane and composer own the timeline and the drafts; the window
    // forwards to whatever of theirs is loaded.
    function paneCall(name, args) {
        const targets = [conversationPane, conversationPane ? conversationPane.composer : null]
        for (const target of targets) {
            if (target && typeof target[name] === "function") return target[name].apply(target, args || [])
        }
        return undefined
    }
    function syncConversationDraft() { return paneCall("syncConversationDraft") }
    function persistDraft() { return paneCall("persistDraft") }
    function updateMessageRows() { return paneCall("updateMessageRows") }
    readonly property var messages: conversationPane ? conversationPane.messages || null : null

    function toggleVoice(index) { voiceControl.toggle(index) }
    function seekVoice(index, fraction) { voiceControl.seek(index, fraction) }
    function cycleVoiceSpeed() { voiceControl.cycleSpeed() }

    onActiveChanged: syncVisibilityAndReadState()
    onVisibilityChanged: syncVisibilityAndReadState()
    // The composer stops its pending save and writes the draft itself on closing.
    onClosing: function (close) {
        if (messages && typeof messages.savePosition === "function") messages.savePosition()
    }
    // The composer loads its draft on its own completion and on every selection change.
    // The rows are read when the chat layout is made.
    Component.onCompleted: syncVisibilityAndReadState()

    // The server check and the sync start once the first frame is on screen: each builds a TLS
    // context, and reading the system's certificates took the cores the first frame is drawn on.
    // A window that shows no frame (started minimised) starts them a little later all the same.
    property bool networkStarted: false
    function startNetwork() {
        if (networkStarted) return
        networkStarted = true
        root.frameSwapped.disconnect(root.startNetwork)
        backend.check_server()
        backend.start_sync()
    }
    Timer { interval: 2000; running: !root.networkStarted; onTriggered: root.startNetwork() }
    ChatBackend {
        id: backend
        Component.onCompleted: root.frameSwapped.connect(root.startNetwork)
        onActivatedChanged: if (backend.activated) backend.start_sync()
    }

    MotionPolicy { id: motion; reduced: backend.reduced_motion === true }
    // No tool tip shows over a popup that covers its item.
    ToolTipGuard {}

    Connections {
        target: backend
        function onMessage_revisionChanged() { root.updateMessageRows() }
    }
    Connections {
        target: backend
        function onMedia_viewer_openChanged() {
            if (backend.media_viewer_open) {
                const viewer = root.ensureMediaViewer()
                if (!viewer.opened) viewer.open()
            } else if (mediaViewerLoader.item && mediaViewerLoader.item.opened) {
                mediaViewerLoader.item.close()
            }
        }
    }

    CallTimers { id: callTimers; backend: backend; host: root }
    PresencePoll { id: presencePoll; backend: backend }
    DraftFailureWatch { id: draftFailureWatch; backend: backend }
    RecordingClock { id: recordingClock; backend: backend; host: root }

    // The voice-note player exists only while a note is chosen to play; until then the idle
    // stand-in below answers for it.
    Loader {
        id: voicePlayerLoader
        active: backend.voice_player_source !== ""
        Component.onCompleted: setSource(Qt.resolvedUrl("controls/VoicePlayer.qml"), { backend: backend, host: root })
        onLoaded: voiceControl.sourceArrived()
    }
    // A new file starts once the player holds it: the backend's own change comes before the
    // player's source binding, and a start then would play the old note until the new one
    // stopped it.
    Connections {
        target: voicePlayerLoader.item
        function onSourceChanged() { voiceControl.sourceArrived() }
    }
    QtObject {
        id: idlePlayer
        readonly property int playbackState: 0 // MediaPlayer.StoppedState
        readonly property int position: 0
        readonly property int duration: 0
        property real playbackRate: 1.0
        function play() {}
        function pause() {}
        function stop() {}
        function setPosition(value) {}
    }
    readonly property var voicePlayer: voicePlayerLoader.item ? voicePlayerLoader.item : idlePlayer
    VoiceControl { id: voiceControl; backend: backend; host: root; player: root.voicePlayer }

    // The save dialog is made the first time a file is saved. The pane reads the folder and
    // sets the proposed file before opening: a name proposed before the dialog was made goes
    // into the folder a new dialog opens on.
    Loader { id: attachmentSaverLoader }
    function ensureAttachmentSaver() {
        return made(attachmentSaverLoader, "popups/AttachmentSaveDialog.qml", { backend: root.chatBackend, host: root })
    }
    QtObject {
        id: attachmentSaver
        readonly property var dialog: attachmentSaverLoader.item
        readonly property url currentFolder: dialog ? dialog.currentFolder : ""
        property url selectedFile
        function open() {
            const made = !attachmentSaverLoader.item
            const saver = root.ensureAttachmentSaver()
            const proposed = String(selectedFile)
            saver.selectedFile = made && proposed.indexOf("/") < 0
                    ? String(saver.currentFolder).replace(/\/?$/, "/") + proposed : selectedFile
            saver.open()
        }
        function close() { if (attachmentSaverLoader.item) attachmentSaverLoader.item.close() }
    }

    TextEdit { id: clipboardHelper; objectName: "clipboardHelper"; visible: false }

    // The rail is made with the chat layout, once the device is activated.
    Loader {
        id: railLoader
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
    }
    readonly property Item navigationRail: railLoader.item

    // The chat layout is made once the device is activated, and kept from then on. The heavier
    // layers are made by their files: the types of one never shown are never loaded.
    readonly property bool chatLayerShown: backend.activated === true
    onChatLayerShownChanged: if (chatLayerShown) makeChatLayer()
    // A layer or popup made from its file by its loader the first time it is asked for.
    function made(loader, file, properties) {
        if (!loader.item)
            loader.setSource(Qt.resolvedUrl(file), properties)
        return loader.item
    }
    function makeChatLayer() {
        made(railLoader, "sidebar/NavigationRail.qml", {
            backend: root.chatBackend, host: root, settingsPopup: settingsOpener, settingsPanel: settingsOpener,
            conversationList: Qt.binding(function () { return root.sidebar ? root.sidebar.conversationList : null })
        })
        made(chatLayerLoader, "chat/ChatLayout.qml", {
            window: root, rail: Qt.binding(function () { return railLoader.item }), windowChatMenu: chatMenu,
            windowAttachmentSaver: attachmentSaver, windowDeletePopup: deleteMessagePopup,
            windowEditPopup: editMessagePopup
        })
    }
    Loader {
        id: chatLayerLoader
        anchors.fill: parent
        Component.onCompleted: if (root.chatLayerShown) root.makeChatLayer()
        // A pane made after the window read nothing yet: the rows and the read state now.
        onLoaded: {
            root.updateMessageRows()
            root.syncVisibilityAndReadState()
        }
    }
    readonly property var sidebar: chatLayerLoader.item ? chatLayerLoader.item.sidebarView : null
    readonly property var conversationPane: chatLayerLoader.item ? chatLayerLoader.item.conversationView : null

    // The call layer is made when a call first shows and kept from then on.
    readonly property bool callLayerShown: backend.activated === true
                                           && (backend.call_active === true || backend.incoming_call === true)
    onCallLayerShownChanged: if (callLayerShown) makeCallLayer()
    function makeCallLayer() {
        made(callLayerLoader, "call/CallOverlay.qml", { backend: root.chatBackend, host: root })
    }
    Loader {
        id: callLayerLoader
        z: 40
        anchors.fill: parent
        Component.onCompleted: if (root.callLayerShown) root.makeCallLayer()
    }
    readonly property var callLayer: callLayerLoader.item

    // The activation screen is made only when the device has no account, and kept once made.
    readonly property bool activationShown: backend.activated !== true
    onActivationShownChanged: if (activationShown) makeActivationScreen()
    function makeActivationScreen() {
        made(activationLoader, "activation/ActivationScreen.qml", { backend: root.chatBackend, host: root })
    }
    Loader {
        id: activationLoader
        z: 20
        anchors.fill: parent
        Component.onCompleted: if (root.activationShown) root.makeActivationScreen()
    }
    readonly property var activationScreen: activationLoader.item

    NewChatPopup { id: newChatHost; anchors.fill: parent; backend: backend }
    readonly property var newChatPopup: newChatHost.newChatPopup
    // The edit popup is made the first time a message is edited. The pane fills this opener's
    // input, opens it and focuses the field.
    Loader { id: editPopupLoader; anchors.fill: parent }
    QtObject {
        id: editMessagePopup
        readonly property var popup: editPopupLoader.item
        readonly property QtObject input: QtObject {
            property string text
            function forceActiveFocus() { if (editPopupLoader.item) editPopupLoader.item.input.forceActiveFocus() }
        }
        function open() {
            const popup = root.made(editPopupLoader, "chat/EditMessagePopup.qml", { backend: root.chatBackend, host: root })
            popup.input.text = input.text
            popup.open()
        }
        function close() { if (editPopupLoader.item) editPopupLoader.item.close() }
    }
    // Made the first time something is viewed.
    Loader {
        id: mediaViewerLoader
        anchors.fill: parent
    }
    function ensureMediaViewer() {
        return made(mediaViewerLoader, "popups/MediaViewer.qml", { backend: root.chatBackend })
    }
    readonly property var mediaViewer: mediaViewerLoader.item
    // The smaller popups are made by their files the first time they open; the pane and the
    // chat menu hold these openers until then.
    Loader { id: deletePopupLoader; anchors.fill: parent }
    QtObject {
        id: deleteMessagePopup
        readonly property var popup: deletePopupLoader.item
        function open() {
            root.made(deletePopupLoader, "popups/DeleteMessagePopup.qml", { backend: root.chatBackend, host: root }).open()
        }
        function close() { if (deletePopupLoader.item) deletePopupLoader.item.close() }
    }
    Loader { id: renameDialogLoader; anchors.fill: parent }
    QtObject {
        id: renameDialog
        readonly property var dialog: renameDialogLoader.item
        function openWith(title) {
            root.made(renameDialogLoader, "popups/RenameDialog.qml", { backend: root.chatBackend }).openWith(title)
        }
        function close() { if (renameDialogLoader.item) renameDialogLoader.item.close() }
    }
    Loader { id: chatMenuLoader; anchors.fill: parent }
    QtObject {
        id: chatMenu
        readonly property var menu: chatMenuLoader.item
        function open() {
            root.made(chatMenuLoader, "popups/ChatMenu.qml", {
                backend: root.chatBackend, host: root, renameDialog: renameDialog, copyNotice: copyNotice,
                searchInput: Qt.binding(function () {
                    return root.conversationPane ? root.conversationPane.messageSearchInput || null : null
                })
            }).open()
        }
        function close() { if (chatMenuLoader.item) chatMenuLoader.item.close() }
    }
    Timer { id: copyNotice; interval: 1800 }

    // The settings and the devices popups are made the first time they open, and kept.
    Loader {
        id: settingsLoader
        // The settings slide out while the devices popup shows.
        onLoaded: item.devicesRequested.connect(function () {
            settingsLoader.item.close()
            root.openDevices()
        })
    }
    readonly property var settingsPopup: settingsLoader.item
    readonly property var settingsPanel: settingsLoader.item ? settingsLoader.item.panel : null
    function ensureSettings() {
        return made(settingsLoader, "settings/SettingsPopup.qml", { backend: root.chatBackend, host: root })
    }
    // The rail writes the page it wants and opens through this, before the popup exists.
    QtObject {
        id: settingsOpener
        property string currentPage: "overview"
        function open() {
            const popup = root.ensureSettings()
            popup.panel.currentPage = currentPage
            popup.open()
        }
        function close() { if (settingsLoader.item) settingsLoader.item.close() }
    }

    Loader { id: devicesLoader }
    readonly property var devicesPopup: devicesLoader.item
    function openDevices() {
        made(devicesLoader, "devices/DevicesPopup.qml", { backend: root.chatBackend, host: root }).open()
    }

    // Last, so they complete first (siblings complete in reverse order): the theme is the
    // reader's before any layer or popup is made, and nothing made flips from the default
    // theme to theirs and plays its colour animations at start-up.
    Binding { target: Theme; property: "dark"; value: root.darkTheme }
    Binding { target: Theme; property: "reducedMotion"; value: backend.reduced_motion === true }
}

import QtQuick
import QtQuick.Layouts
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

// A device the account no longer takes is told so at once, in full, in the window's language.
TestCase {
    id: testCase
    name: "RevokedBanner"
    width: 780
    height: 520
    visible: true
    when: windowShown

    FakeChatBackend { id: fake }
    ColumnLayout {
        id: column
        width: testCase.width
        RevokedBanner { id: banner; backend: fake }
    }

    function init() {
        fake.session_revoked = false
        fake.language = "ru"
    }

    function test_shown_while_revoked_and_whole() {
        verify(!banner.visible)
        compare(banner.height, 0)
        fake.session_revoked = true
        verify(banner.visible)
        const title = findChild(banner, "revokedTitle")
        const body = findChild(banner, "revokedText")
        compare(title.text, "Это устройство отключено от аккаунта")
        verify(body.text.indexOf("на другом устройстве аккаунта") > 0, body.text)
        compare(banner.Accessible.role, Accessible.AlertMessage)
        waitForRendering(column)
        verify(body.lineCount > 1, "the explanation wraps at 780")
        verify(body.y + body.height + 12 <= banner.height + 1, "the banner holds its whole text")
        fake.language = "en"
        compare(title.text, "This device was removed from the account")
        verify(body.text.indexOf("another device of the account") > 0, body.text)
    }
}

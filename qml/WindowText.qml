pragma Singleton
import QtQml

// The text helpers behind the window's tr, chatTitle, formatDuration and formatRecording.
QtObject {
    function pick(language, russian, english) {
        return language === "en" ? english : russian
    }

    // Chats without a name of their own carry "Чат"/"Chat" and eight hex digits.
    readonly property var placeholderTitle: /^(Чат|Chat) [0-9a-f]{8}$/i

    function chatTitle(value, language) {
        const text = value === undefined || value === null ? "" : String(value)
        return placeholderTitle.test(text) ? pick(language, "Без названия", "Unnamed chat") : text
    }

    function twoDigits(n) {
        return n < 10 ? "0" + n : String(n)
    }

    function formatDuration(seconds) {
        const s = Math.max(0, Math.floor(seconds))
        return twoDigits(Math.floor(s / 60)) + ":" + twoDigits(s % 60)
    }

    function formatRecording(milliseconds) {
        const ms = Math.max(0, Math.floor(milliseconds))
        if (ms < 1000) return "00:00." + Math.floor(ms / 100)
        return formatDuration(Math.floor(ms / 1000))
    }

    // First two UTF-16 units, upper-cased, or the fallback for an empty text.
    function initials(text, fallback) {
        const value = text === undefined || text === null ? "" : String(text)
        return value.length === 0 ? fallback : value.substring(0, 2).toUpperCase()
    }
}

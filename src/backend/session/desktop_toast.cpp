/*
 * Builds the two lines of a notification in the chosen language and passes them to a sink on a
 * detached thread. toast_lines decides the wording; spawn_incoming_call_toast moves all inputs
 * into the thread, so nothing refers back to the caller.
 */
#include "quoralin/backend/desktop_toast.hpp"

#include <QList>
#include <QString>

#include <system_error>
#include <thread>

#include "quoralin/backend/text_catalogue.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

constexpr qsizetype kMaxBodyCharacters = 180;

// Counts Unicode code points, not bytes or UTF-16 units, so a cut never splits an encoded
// character such as an emoji outside the basic plane.
std::string first_characters(std::string_view text, qsizetype count) {
    const QList<uint> scalars = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    const qsizetype kept = std::min(scalars.size(), count);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), kept).toStdString();
}

}  // namespace

// For a call the given text is ignored and a fixed prompt takes its place.
ToastLines toast_lines(std::string_view title, std::string_view text, bool is_call, std::string_view language,
                       bool body_typed) {
    if (is_call)
        return {render_text("Входящий звонок · " + std::string(title), language),
                render_text("Откройте Quoralin, чтобы ответить", language)};
    // The cut comes before rendering, so the limit applies to the source text and a translated
    // body may be longer. A body flagged as typed skips the catalogue and is shown as written.
    const std::string body = first_characters(text, kMaxBodyCharacters);
    return {render_text(title, language), body_typed ? body : render_text(body, language)};
}

void spawn_incoming_call_toast(ToastSink sink, std::string title, std::string text, bool is_call, std::string language,
                               bool body_typed) {
    // The ticket is captured so that it lives as long as the thread's callable.
    auto show = [ticket = BackgroundThreadTicket(), title = std::move(title), text = std::move(text), is_call,
                 language = std::move(language), body_typed, sink = std::move(sink)] {
        const ToastLines lines = toast_lines(title, text, is_call, language, body_typed);
        sink(lines);
    };
    // The std::thread constructor throws std::system_error when no thread can be started.
    try {
        std::thread(std::move(show)).detach();
    } catch (const std::system_error&) {
        fatal_spawn_failure();
    }
}

}  // namespace quoralin::backend

#include "quoralin/backend/desktop_toast.hpp"

#include <QList>
#include <QString>

#include <system_error>
#include <thread>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

constexpr qsizetype kMaxBodyCharacters = 180;

std::string first_characters(std::string_view text, qsizetype count) {
    const QList<uint> scalars = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
    const qsizetype kept = std::min(scalars.size(), count);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), kept).toStdString();
}

}  // namespace

ToastLines toast_lines(std::string_view title, std::string_view text, bool is_call) {
    if (is_call) return {"Входящий звонок · " + std::string(title), "Откройте Quoralin, чтобы ответить"};
    return {std::string(title), first_characters(text, kMaxBodyCharacters)};
}

void spawn_incoming_call_toast(ToastSink sink, std::string title, std::string text, bool is_call) {
    auto show = [ticket = BackgroundThreadTicket(), title = std::move(title), text = std::move(text), is_call,
                 sink = std::move(sink)] {
        const ToastLines lines = toast_lines(title, text, is_call);
        sink(lines);
    };
    try {
        std::thread(std::move(show)).detach();
    } catch (const std::system_error&) {
        fatal_spawn_failure();
    }
}

}  // namespace quoralin::backend

#include "quoralin/app/qt_log.hpp"

#include <sys/stat.h>

#include <QDateTime>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "quoralin/platform/data_folder.hpp"

namespace quoralin::app {

const char* qt_level_word(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return "DEBUG";
        case QtWarningMsg: return "WARN";
        case QtCriticalMsg: return "ERROR";
        case QtFatalMsg: return "FATAL";
        default: return "INFO";
    }
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static std::mutex handler_mutex;
    std::lock_guard lock(handler_mutex);

    const QByteArray text = message.toUtf8();
    std::FILE* file = nullptr;
    if (auto folder = platform::data_folder_path()) {
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (!ec) ::chmod(folder->c_str(), 0700);
        file = std::fopen((*folder / "qt.log").c_str(), "a");
    }
    if (file) {
        // The message is substituted last, so "%1" inside it stays as it is.
        const QString line = QStringLiteral("%1 %2 %3:%4 ")
                                 .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                      QString::fromLatin1(qt_level_word(type)),
                                      context.file ? QString::fromUtf8(context.file) : QStringLiteral("qt"),
                                      QString::number(context.line));
        const QByteArray head = line.toUtf8();
        std::fwrite(head.constData(), 1, static_cast<std::size_t>(head.size()), file);
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), file);
        // Lines end with CR LF, as the log has always been written.
        std::fputs("\r\n", file);
        std::fflush(file);
    }
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (file) std::fclose(file);
}

}  // namespace quoralin::app

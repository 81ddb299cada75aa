#include "quoralin/app/qt_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QRegularExpression>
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

QString without_web_links(const QString& message) {
    // Qt names the address it was asked to open when it cannot hand it on ("Unable to detect a
    // web browser to launch '…'"); which links a person opens is theirs alone.
    static const QRegularExpression link(QStringLiteral(R"((?i)\b(?:https?|mailto):[^\s'"<>]+)"));
    QString kept = message;
    kept.replace(link, QStringLiteral("<link>"));
    return kept;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static std::mutex handler_mutex;
    std::lock_guard lock(handler_mutex);

    const QByteArray text = without_web_links(message).toUtf8();
    std::FILE* file = nullptr;
    if (auto folder = platform::data_folder_path()) {
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (!ec) ::chmod(folder->c_str(), 0700);
        const int fd = ::open((*folder / "qt.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // A log an earlier version left readable by others is made private on its next line.
            ::fchmod(fd, 0600);
            file = ::fdopen(fd, "a");
            if (!file) ::close(fd);
        }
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

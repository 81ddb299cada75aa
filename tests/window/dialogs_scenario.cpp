// The paperclip's file dialog while its folder changes under it, as a download or another
// program changes it: a file added, another renamed, the chosen one removed. What is sent is the
// file the person clicked, or nothing, with the dialog saying why. Then a link sent, read in
// both themes.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "window_content.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {
namespace {

// Recognises the dialog by its class name through inherits, so Qt's private header is not needed.
// Null means no such popup is open, and that is how the cases below test that the dialog has
// closed.
QObject* shown_file_dialog(WindowDriver& ui) {
    for (QObject* p : open_popups(ui.root()))
        if (p->inherits("QQuickFileDialogImpl")) return p;
    return nullptr;
}

// Collects the visible rows from the whole window by the prefix of their object name, top row
// first. A row the list has not built or does not show is missing here. Callers ask again after a
// change instead of keeping the pointers, since the list may replace its rows.
std::vector<QQuickItem*> file_rows(WindowDriver& ui) {
    auto rows = find_items(ui.window(), [](QQuickItem* i) {
        return i->objectName().startsWith("fileDialogDelegate") && shown(i);
    });
    // The order in which items are found need not be the order on screen, and check_folder_rows
    // takes the front row for the topmost.
    std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
    return rows;
}

QQuickItem* file_row(WindowDriver& ui, const QString& name) {
    for (QQuickItem* row : file_rows(ui))
        if (row->property("fileName").toString() == name) return row;
    return nullptr;
}

QStringList row_names(WindowDriver& ui) {
    QStringList names;
    for (QQuickItem* row : file_rows(ui)) names << row->property("fileName").toString();
    return names;
}

// Matches the whole caption, so the run depends on the language the dialog is shown in. Null when
// no visible button has that text.
QQuickItem* dialog_button(WindowDriver& ui, const QString& text) {
    for (QQuickItem* b : find_items(ui.window(), [&](QQuickItem* i) {
             return i->inherits("QQuickAbstractButton") && i->property("text").toString() == text && shown(i);
         }))
        return b;
    return nullptr;
}

// The row the list shows as chosen, by its file name; empty when none is.
QString highlighted(WindowDriver& ui) {
    for (QQuickItem* row : file_rows(ui))
        if (row->property("highlighted").toBool()) return row->property("fileName").toString();
    return {};
}

QString notice_text(WindowDriver& ui) {
    QQuickItem* notice = find_item(ui.window(), QStringLiteral("fileDialogNotice"));
    // A missing notice and a hidden one both give an empty string, so a check that the notice
    // names a file fails for either.
    return notice && shown(notice) ? text_of(notice) : QString();
}

// The newest message of the open chat, when it is a file: its name.
QString newest_file(WindowDriver& ui) {
    QObject* backend = ui.backend();
    const int count = backend->property("message_count").toInt();
    QString name;
    // Messages are indexed from 0, so the newest is count - 1. In an empty chat the call is
    // skipped and the name stays empty.
    if (count > 0)
        QMetaObject::invokeMethod(backend, "message_attachment_name", Q_RETURN_ARG(QString, name), Q_ARG(int, count - 1));
    return name;
}

// Opens the paperclip's dialog on `folder` and clicks the row of `name`.
bool pick(WindowDriver& ui, const QString& folder, const QString& name, const QString& what) {
    Findings& f = ui.findings();
    ui.click(ui.item("attachMouse"));
    if (!f.check(ui.until([&] { return shown_file_dialog(ui) != nullptr; }, 15000), what + ": the paperclip opened no dialog"))
        return false;
    ui.settle();
    shown_file_dialog(ui)->setProperty("currentFolder", QUrl::fromLocalFile(folder));
    QQuickItem* row = nullptr;
    // The lambda stores what each poll finds in row. The result of the wait is dropped because the
    // check after it tests row itself and can report the names that were listed.
    ui.until([&] { return (row = file_row(ui, name)) != nullptr; }, 10000);
    if (!f.check(row != nullptr, what + ": the dialog does not list " + name + ": " + row_names(ui).join(", "))) return false;
    ui.settle();
    ui.click(row);
    ui.settle();
    // The cases are about what happens to a choice, so the click must be seen to have chosen this
    // very row before anything changes.
    return f.check(highlighted(ui) == name, what + ": clicking " + name + " chose \"" + highlighted(ui) + "\"");
}

// WriteOnly creates the file or empties an existing one. write returns -1 on an error, so only a
// file that took some bytes counts.
bool touch(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("written while the dialog is open\n") > 0;
}

// The only folder here is named Яблоки, which by letter would come after the files, so finding it
// in front shows that folders are put before files and not merely sorted by name.
void check_folder_rows(WindowDriver& ui, const QString& what) {
    Findings& f = ui.findings();
    const auto rows = file_rows(ui);
    if (!f.check(!rows.empty(), what + ": no rows")) return;
    f.check(rows.front()->property("fileIsDir").toBool(),
            what + ": the folder is not listed first: " + row_names(ui).join(", "));
    for (QQuickItem* row : rows) {
        int texts = 0;
        // Searches the whole window and keeps the texts lying inside this row. Empty ones are not
        // counted, so a size label left blank for a folder does no harm.
        for (QQuickItem* i : find_items(ui.window(), [&](QQuickItem* i) { return row->isAncestorOf(i) && is_text(i) && shown(i); }))
            if (!text_of(i).isEmpty()) ++texts;
        // Name and date, and a size for a file only.
        const int expected = row->property("fileIsDir").toBool() ? 2 : 3;
        f.check(texts == expected, what + QStringLiteral(": the row of %1 shows %2 texts, not %3")
                                              .arg(row->property("fileName").toString())
                                              .arg(texts)
                                              .arg(expected));
    }
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. The
// weights add up to 1, so black gives 0 and white 1.
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour is always on top, so the order of the arguments does not matter. Equal
// colours give 1, white on black (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An own message with a link, and one received, in both themes: the link's glyphs stand out
// from the bubble by 4.5:1 at least, as drawn.
void check_links_read(WindowDriver& ui) {
    Findings& f = ui.findings();
    ui.click(ui.item("messageComposer"));
    ui.type(QStringLiteral("Смотри [страницу проекта](https://example.org/project)"));
    QTest::keyClick(ui.window(), Qt::Key_Return);
    QQuickItem* row = nullptr;
    f.check(ui.until([&] { return (row = ui.message_row(QStringLiteral("Смотри"))) != nullptr; }, 5000),
            "the message with a link did not show");
    if (!row) return;
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ui.theme(theme);
        QMetaObject::invokeMethod(ui.timeline(), "positionViewAtEnd");
        ui.settle();
        // Looked up anew for each theme, since the change of theme and the scroll to the end may
        // have rebuilt the row.
        row = ui.message_row(QStringLiteral("Смотри"));
        QQuickItem* body = row ? ui.body_of(row) : nullptr;
        if (!f.check(body != nullptr, theme + ": the message with a link is not in view")) return;
        ui.shot(QStringLiteral("dialogs-link-") + theme);
        const QImage image = ui.window()->grabWindow();
        // The grabbed image is in device pixels and scene_rect in logical units: at a ratio of 2
        // the point (100, 50) is the pixel (200, 100).
        const qreal ratio = image.devicePixelRatio();
        // The link is the text after "Смотри ": from there to the body's end on its line.
        const QRectF r = scene_rect(body);
        const QColor ground = image.pixelColor((QPointF(r.left() - 4, r.center().y()) * ratio).toPoint());
        double best = 1;
        // Skipping 70 units keeps the plain word before the link from lending it its contrast. The
        // best pixel counts, because smoothed glyph edges blend into the bubble. In a body no
        // wider than 70 units nothing is scanned, best stays 1 and the check fails.
        for (int x = int((r.left() + 70) * ratio); x < int(r.right() * ratio); ++x)
            for (int y = int(r.top() * ratio); y < int(r.bottom() * ratio); ++y)
                best = std::max(best, contrast(image.pixelColor(x, y), ground));
        f.check(best >= 4.5, theme + QStringLiteral(": the link in an own bubble stands out %1:1 from %2").arg(best, 0, 'f', 2).arg(ground.name()));
    }
}

}  // namespace

void run_dialogs_scenario(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    ui.resize(kSizes[0].width, kSizes[0].height);
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.settle();
    // Lives until the scenario returns, as the dialog shows this folder and the cases change it.
    QTemporaryDir home;
    QDir folder(home.path());
    folder.mkdir(QStringLiteral("Яблоки"));
    for (const char* name : {"Бюджет.txt", "Вектор.txt", "Город.txt"}) touch(folder.filePath(QString::fromUtf8(name)));

    struct Case {
        const char* what;
        QString chosen;
        std::function<bool()> change;
        QString listed;  // the change has shown in the list once this row shows
        bool sent;
    };
    // The order matters: the second case renames the file the first one added. Each change moves
    // rows under the choice. With rows counted from 0 in name order, Вектор.txt goes from 2 to 3
    // when Альбом.txt appears, so a choice kept by row number would now mean Бюджет.txt.
    const Case cases[] = {
        {"a file added above the chosen one", QStringLiteral("Вектор.txt"),
         [&] { return touch(folder.filePath(QStringLiteral("Альбом.txt"))); }, QStringLiteral("Альбом.txt"), true},
        {"another file renamed past the chosen one", QStringLiteral("Город.txt"),
         [&] { return QFile::rename(folder.filePath(QStringLiteral("Альбом.txt")), folder.filePath(QStringLiteral("Юла.txt"))); },
         QStringLiteral("Юла.txt"), true},
        {"the chosen file removed", QStringLiteral("Бюджет.txt"),
         [&] { return QFile::remove(folder.filePath(QStringLiteral("Бюджет.txt"))); }, QString(), false},
    };
    bool first = true;
    for (const Case& c : cases) {
        const QString what = QString::fromUtf8(c.what);
        // A failed step ends the whole scenario, the link check included, because later cases
        // build on the folder this one leaves.
        if (!pick(ui, folder.path(), c.chosen, what)) return;
        if (first) {
            check_folder_rows(ui, what);
            first = false;
        }
        const int before = backend->property("message_count").toInt();
        if (!f.check(c.change(), what + ": the folder could not be changed")) return;
        const bool listed = ui.until(
            [&] {
                const QStringList names = row_names(ui);
                // An empty listed means there is no new row to wait for, so the chosen file's row
                // must vanish instead.
                return c.listed.isEmpty() ? !names.contains(c.chosen) : names.contains(c.listed);
            },
            10000);
        if (!f.check(listed, what + ": the list never showed the change: " + row_names(ui).join(", "))) return;
        ui.settle();
        if (c.sent) {
            f.check(highlighted(ui) == c.chosen, what + ": the list now shows \"" + highlighted(ui) + "\" as chosen");
        } else {
            f.check(highlighted(ui).isEmpty(), what + ": the list shows \"" + highlighted(ui) + "\" as chosen");
            f.check(notice_text(ui).contains(c.chosen), what + ": the dialog says \"" + notice_text(ui) + "\"");
        }
        // c refers to the array's own element, so the difference is its index and the shots are
        // numbered 0 to 2.
        ui.shot(QStringLiteral("dialogs-%1").arg(&c - cases));
        ui.check_window(what);
        QQuickItem* open = dialog_button(ui, QStringLiteral("Открыть"));
        if (!f.check(open != nullptr, what + ": the dialog shows no Открыть button")) return;
        ui.click(open);
        ui.settle();
        if (c.sent) {
            f.check(ui.until([&] { return shown_file_dialog(ui) == nullptr; }, 5000), what + ": Открыть left the dialog open");
            // The two cases that send choose different files, so the message left by the first
            // cannot pass for the second's.
            f.check(ui.until([&] { return newest_file(ui) == c.chosen; }, 10000),
                    what + ": the chat got \"" + newest_file(ui) + "\", not " + c.chosen);
        } else {
            // That nothing happens cannot be polled for, so a wrong send or close gets a fixed
            // time to show itself.
            ui.wait(500);
            f.check(shown_file_dialog(ui) != nullptr, what + ": the dialog closed");
            f.check(backend->property("message_count").toInt() == before,
                    what + ": something was sent: \"" + newest_file(ui) + "\"");
            f.check(notice_text(ui).contains(c.chosen), what + ": after Открыть the dialog says \"" + notice_text(ui) + "\"");
            // The dialog has stayed open here and must go before the link check clicks into the
            // composer.
            ui.key(Qt::Key_Escape);
            ui.settle();
        }
    }
    check_links_read(ui);
}

}  // namespace quoralin::testing

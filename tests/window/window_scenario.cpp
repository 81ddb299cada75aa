#include "window_scenario.hpp"

#include <QColor>
#include <QImage>
#include <QJSValue>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QStyleHints>
#include <QTest>
#include <QMetaObject>
#include <QQuickTextDocument>
#include <QRegularExpression>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <quoralin/store/account.hpp>
#include <quoralin/store/client_store.hpp>
#include <quoralin/store/queues.hpp>

#include "window_content.hpp"

namespace quoralin::testing {

namespace {

QTextDocument* document_of(QQuickItem* text_edit) {
    auto* doc = text_edit ? text_edit->property("textDocument").value<QQuickTextDocument*>() : nullptr;
    return doc ? doc->textDocument() : nullptr;
}

// The words of `text`, without the punctuation Markdown and prose put around them.
QStringList words_of(const QString& text) {
    static const QRegularExpression split(QStringLiteral("[^\\p{L}\\p{N}]+"));
    return text.split(split, Qt::SkipEmptyParts);
}

// The pixels between a table's first two rows, under the first column's text, hold a line
// that stands out from the bubble: the grid is drawn, not only declared.
void check_table_grid(WindowDriver& ui, QQuickItem* body, const QColor& fill, QTextTable* table, const QString& what) {
    if (table->rows() < 2) return;
    QRectF upper, lower;
    QMetaObject::invokeMethod(body, "positionToRectangle", Q_RETURN_ARG(QRectF, upper),
                              Q_ARG(int, table->cellAt(0, 0).firstPosition()));
    QMetaObject::invokeMethod(body, "positionToRectangle", Q_RETURN_ARG(QRectF, lower),
                              Q_ARG(int, table->cellAt(1, 0).firstPosition()));
    const QPointF from = body->mapToScene(QPointF(upper.x() + 1, upper.bottom()));
    const QPointF to = body->mapToScene(QPointF(upper.x() + 1, lower.top()));
    // Only a table the list shows now can be looked at.
    const QRectF view = scene_rect(ui.timeline());
    if (!view.contains(from) || !view.contains(to)) return;
    const QImage image = ui.window()->grabWindow();
    int best = 0;
    for (int y = static_cast<int>(from.y()); y <= static_cast<int>(to.y()); ++y) {
        const QColor c = image.pixelColor(static_cast<int>(from.x()), y);
        best = std::max(best, std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) +
                                  std::abs(c.blue() - fill.blue()));
    }
    ui.findings().check(best >= 40, what + ": its table draws no line between its rows");
}

// The texts the message's HTML strikes through, as they show.
QStringList struck_texts(const QString& html) {
    static const QRegularExpression del(QStringLiteral("<del>(.*?)</del>"),
                                        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QStringList out;
    for (auto it = del.globalMatch(html); it.hasNext();) {
        QString text = it.next().captured(1).remove(tag);
        text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        if (!text.trimmed().isEmpty()) out << text;
    }
    return out;
}

// Every character the message strikes through is drawn struck, and its neighbours are not.
void check_struck(WindowDriver& ui, QQuickItem* row, QTextDocument* doc, const QString& what) {
    QString html;
    QMetaObject::invokeMethod(ui.backend(), "message_markdown_html", Q_RETURN_ARG(QString, html),
                              Q_ARG(int, row->property("messageIndex").toInt()));
    const QString shown_text = doc->toPlainText();
    for (const QString& text : struck_texts(html)) {
        const int at = shown_text.indexOf(text);
        if (!ui.findings().check(at >= 0, what + " does not show its struck text \"" + text + "\"")) continue;
        bool struck = true;
        for (int i = at; i < at + text.size(); ++i) {
            QTextCursor c(doc);
            c.setPosition(i + 1);  // the format of the character before the cursor
            if (!c.charFormat().fontStrikeOut()) struck = false;
        }
        ui.findings().check(struck, what + ": \"" + text + "\" is not drawn struck through");
        if (at > 1) {
            QTextCursor c(doc);
            c.setPosition(at - 1);
            ui.findings().check(!c.charFormat().fontStrikeOut(), what + ": the text before \"" + text + "\" is struck too");
        }
    }
}

// What each message row shows against what the message holds.
void check_bodies(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QQuickItem* list = ui.timeline();
    if (!list) return;
    const QRectF view = scene_rect(list);
    for (QQuickItem* row : list_rows(list)) {
        QQuickItem* body = ui.body_of(row);
        QQuickItem* bubble = ui.bubble_of(row);
        if (!body || !bubble || !shown(body) || !scene_rect(row).intersects(view)) continue;
        QTextDocument* doc = document_of(body);
        if (!doc) continue;
        const QString shown_text = doc->toPlainText();
        const QString plain = row->property("plainText").toString();
        const QString what = label + ": message \"" + plain.left(40).simplified() + "\"";
        if (qEnvironmentVariableIsSet("QUORALIN_HARNESS_DEBUG"))
            qInfo() << what << "implicit" << body->implicitHeight() << "height" << body->height() << "content"
                    << body->property("contentHeight") << "doc" << doc->size() << "bubble" << bubble->height()
                    << "width" << body->width() << doc->textWidth() << "chars" << plain.size() << shown_text.size() << body->property("lineCount");
        // Every word the message holds is in what the body shows.
        const QString shown_letters = words_of(shown_text).join(QString());
        for (const QString& w : words_of(plain)) {
            // One-letter words include task markers ("[x]"), which show as check boxes.
            if (w.size() > 1 && !shown_letters.contains(w)) {
                f.add(what + " does not show the word \"" + w + "\"");
                break;
            }
        }
        check_struck(ui, row, doc, what);
        // Every line the message holds starts a line of its own in the bubble.
        const auto lines = [](const QString& text) {
            static const QRegularExpression breaks(QStringLiteral("[\\n\\x{2028}\\x{2029}]"));
            return text.split(breaks, Qt::SkipEmptyParts).size();
        };
        f.check(lines(shown_text) >= lines(plain), what + QStringLiteral(" holds %1 lines but shows %2")
                                                        .arg(lines(plain))
                                                        .arg(lines(shown_text)));
        // A bubble below its width limit has room: its one-line text does not wrap.
        const qreal cap = bubble->property("cap").toReal();
        if (!shown_text.contains(u'\n') && bubble->width() < cap - 1)
            f.check(body->property("lineCount").toInt() == 1,
                    what + " wraps onto " + body->property("lineCount").toString() + " lines in a bubble " +
                        QString::number(bubble->width()) + " px wide that could be " + QString::number(cap));
        // Tables draw their grid and pad their cells; code blocks stand on a box of their own.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (QTextTable* table = qobject_cast<QTextTable*>(doc->frameAt(b.position()))) {
                const QTextTableFormat tf = table->format();
                const QTextTableCellFormat cf = table->cellAt(0, 0).format().toTableCellFormat();
                const char* fill = row->property("own").toBool() ? "outgoingColor" : "incomingColor";
                check_table_grid(ui, body, row->property(fill).value<QColor>(), table, what);
                const qreal padding = std::max(tf.cellPadding(), cf.leftPadding());
                f.check(padding >= 3, what + ": its table cells have no padding");
            }
            if (b.blockFormat().nonBreakableLines()) {
                // The box is the block's own background or the one-cell table it stands in.
                QTextFrame* frame = doc->frameAt(b.position());
                const bool boxed = b.blockFormat().background().style() != Qt::NoBrush ||
                                   (frame && frame != doc->rootFrame() &&
                                    frame->frameFormat().background().style() != Qt::NoBrush);
                f.check(boxed, what + ": its code block has no box");
                f.check(!b.text().trimmed().isEmpty() || b.next().blockFormat().nonBreakableLines(),
                        what + ": its code block ends in an empty line");
            }
        }
    }
}

QString rect_str(const QRectF& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The scrolling view a message body sits in inside its bubble, if any.
QQuickItem* body_view(QQuickItem* body, QQuickItem* bubble) {
    for (QQuickItem* p = body->parentItem(); p && p != bubble; p = p->parentItem())
        if (p->inherits("QQuickFlickable")) return p;
    return nullptr;
}

// The rows of the rich chat that hold a long code line and a table of eight columns: each lies
// inside its bubble with every character a reader can reach there, the table's words whole.
void check_wide_blocks(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QQuickItem* list = ui.timeline();
    if (!list) return;
    list->setProperty("followTail", false);
    const struct {
        QString prefix, name;
    } targets[] = {{QStringLiteral("Запусти у себя"), QStringLiteral("code")},
                   {QStringLiteral("Сравнение"), QStringLiteral("table")}};
    for (const auto& target : targets) {
        const QString what = label + " " + target.name + " message";
        QQuickItem* row = nullptr;
        for (int i = 0; i < list->property("count").toInt() && !row; ++i) {
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 1 /* Beginning */));
            ui.settle();
            row = ui.message_row(target.prefix);
        }
        if (!f.check(row != nullptr, what + ": no such row in the chat")) continue;
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row->property("index").toInt()),
                                  Q_ARG(int, 1 /* Beginning */));
        ui.settle();
        row = ui.message_row(target.prefix);
        QQuickItem* body = row ? ui.body_of(row) : nullptr;
        QQuickItem* bubble = row ? ui.bubble_of(row) : nullptr;
        QTextDocument* doc = document_of(body);
        if (!f.check(body && bubble && doc, what + ": the row shows no body")) continue;
        QQuickItem* view = body_view(body, bubble);
        const QRectF bubble_rect = scene_rect(bubble);
        // What a reader sees of the body: the body itself, or the view that scrolls it.
        const QRectF window_rect = scene_rect(view ? view : body);
        f.check(bubble_rect.contains(window_rect.adjusted(0.5, 0.5, -0.5, -0.5)),
                what + ": its body " + rect_str(window_rect) + " runs out of its bubble " + rect_str(bubble_rect));
        const qreal reach = view ? std::max(view->width(), view->property("contentWidth").toReal()) : body->width();
        QQuickItem* bar = nullptr;
        if (view && reach > view->width() + 0.5) {
            // What lies beyond the view must be reachable by a person: a bar shows inside the bubble.
            for (QQuickItem* d : view->childItems())
                if (d->inherits("QQuickScrollBar") && shown(d)) bar = d;
            f.check(bar != nullptr && bubble_rect.contains(scene_rect(bar).adjusted(0.5, 0.5, -0.5, -0.5)),
                    what + ": the body is wider than its bubble and nothing shows to scroll it");
        }
        // Every line of text lies within what the body can show or scroll to.
        qreal widest = 0;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            QTextLayout* layout = b.layout();
            for (int i = 0; layout && i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const QRectF r = line.naturalTextRect().translated(layout->position());
                widest = std::max(widest, r.right());
                if (r.right() > reach + 1 || r.left() < -1)
                    f.add(what + QStringLiteral(": the line \"%1\" spans %2..%3 px of a body that shows %4 px")
                                     .arg(b.text().mid(line.textStart(), line.textLength()).left(30))
                                     .arg(r.left())
                                     .arg(r.right())
                                     .arg(reach));
            }
        }
        // Table cells break only between words.
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            auto* table = qobject_cast<QTextTable*>(doc->frameAt(b.position()));
            if (!table || table->columns() < 2) continue;
            const QTextTableCell cell = table->cellAt(b.position());
            QTextLayout* layout = b.layout();
            for (int i = 1; layout && i < layout->lineCount(); ++i) {
                const int start = layout->lineAt(i).textStart();
                const QString text = b.text();
                if (start > 0 && start < text.size() && text[start - 1].isLetterOrNumber() && text[start].isLetterOrNumber())
                    f.add(what + ": the " + (cell.row() == 0 ? "header" : "cell") + " \"" + text + "\" breaks inside a word as \"" +
                          text.left(start) + "/" + text.mid(start) + "\"");
            }
        }
        const QString shot = label + "-" + target.name;
        ui.shot(shot);
        if (bar) {
            // Scrolled to its far side, the table's last column shows inside the bubble.
            bar->setProperty("position", 1.0 - bar->property("size").toReal());
            ui.settle();
            const QRectF shown_rect = scene_rect(view);
            const QPointF right_edge = body->mapToScene(QPointF(widest, 0));
            f.check(right_edge.x() <= shown_rect.right() + 1 && right_edge.x() > shown_rect.left(),
                    what + ": scrolled to its end, its far side at " + QString::number(right_edge.x()) +
                        " px still lies beyond its view " + rect_str(shown_rect));
            // The text above the table stays in view.
            QTextLayout* first = doc->begin().layout();
            const QPointF first_line =
                body->mapToScene(first->position() + QPointF(first->lineCount() > 0 ? first->lineAt(0).x() : 0, 0));
            f.check(first_line.x() >= shown_rect.left() - 1 && first_line.x() < shown_rect.right(),
                    what + ": scrolled to its end, the text above it starts at " + QString::number(first_line.x()) +
                        " px, out of its view " + rect_str(shown_rect));
            ui.check_window(what + " scrolled");
            ui.shot(shot + "-scrolled");
            bar->setProperty("position", 0.0);
            ui.settle();
            // A horizontal wheel over the body scrolls it; a vertical one leaves it (the
            // timeline takes it: the QML suite follows it there).
            const QPointF over = scene_rect(view).center();
            const auto turn = [&](QPoint delta) {
                QWheelEvent event(over, ui.window()->mapToGlobal(over.toPoint()), QPoint(), delta, Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QGuiApplication::sendEvent(ui.window(), &event);
                ui.settle();
            };
            turn(QPoint(-120, 0));
            f.check(view->property("contentX").toReal() > 0, what + ": a horizontal wheel over it does not scroll it");
            const qreal sideways = view->property("contentX").toReal();
            turn(QPoint(0, 120));
            f.check(view->property("contentX").toReal() == sideways, what + ": a vertical wheel over it scrolls it sideways");
            view->setProperty("contentX", 0.0);
            ui.settle();
        }
        ui.check_window(what);
        check_bodies(ui, what);
    }
}

// The whole chat from its top to its bottom, each row brought into view in turn.
void walk_timeline(WindowDriver& ui, const QString& label) {
    QQuickItem* list = ui.timeline();
    if (!list) return;
    const int count = list->property("count").toInt();
    // As a reader's own scrolling does: the view stops following the newest message.
    list->setProperty("followTail", false);
    for (int i = 0; i < count; ++i) {
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 1 /* Beginning */));
        ui.settle();
        if (qEnvironmentVariableIsSet("QUORALIN_HARNESS_DEBUG")) ui.shot(label + "-walk-" + QString::number(i));
        ui.check_window(label);
        check_bodies(ui, label);
    }
    QMetaObject::invokeMethod(list, "jumpToLatest");
    ui.settle();
}

QObject* menu_entry(WindowDriver& ui, const QString& name) {
    for (QObject* popup : open_popups(ui.root())) {
        if (QObject* entry = popup->findChild<QObject*>(name)) return entry;
        auto* content = popup->property("contentItem").value<QQuickItem*>();
        if (content)
            for (QQuickItem* i : all_items(ui.window()))
                if (i->objectName() == name && content->isAncestorOf(i)) return i;
    }
    return find_item(ui.window(), name);
}

bool popup_open(WindowDriver& ui, const char* class_name) {
    for (QObject* p : open_popups(ui.root()))
        if (p->inherits(class_name)) return true;
    return false;
}

// Opens the action menu of a message and picks one entry.
bool message_action(WindowDriver& ui, const QString& prefix, const QString& entry) {
    QQuickItem* list = ui.timeline();
    list->setProperty("followTail", false);
    QQuickItem* row = nullptr;
    for (int i = 0; i < list->property("count").toInt() && !row; ++i) {
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 1 /* Beginning */));
        ui.settle();
        row = ui.message_row(prefix);
    }
    if (!ui.findings().check(row != nullptr, "no message row \"" + prefix + "\"")) return false;
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row->property("index").toInt()),
                              Q_ARG(int, 2 /* Center */));
    ui.settle();
    row = ui.message_row(prefix);
    ui.click_shown(ui.bubble_of(row), list, Qt::RightButton);
    auto* item = qobject_cast<QQuickItem*>(menu_entry(ui, entry));
    ui.until([&] { return (item = qobject_cast<QQuickItem*>(menu_entry(ui, entry))) && shown(item); }, 2000);
    if (!ui.findings().check(item != nullptr && shown(item), "the action menu has no entry " + entry)) return false;
    ui.settle();  // the menu's own entrance moves its entries
    ui.click(item);
    ui.settle();
    return true;
}

// Scrolls the chat by the wheel, as a reader does, up to `steps` stops of three notches each
// way, checking what shows at every stop: rows the list lays out by its own scrolling, not by
// jumps to an index, after rows went out and came back.
void wheel_through(WindowDriver& ui, const QString& label, int steps) {
    QQuickItem* list = ui.timeline();
    const QPointF middle = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    bool shot_taken = false;
    for (const int notch : {1, -1}) {
        for (int step = 0; step < steps; ++step) {
            const qreal before = list->property("contentY").toReal();
            ui.wheel(middle, 3 * notch);
            ui.settle();
            const auto seen = ui.findings().lines().size();
            ui.check_window(label);
            check_bodies(ui, label);
            // The first stop that shows a fault is kept as it looked.
            if (ui.findings().lines().size() != seen && !shot_taken) {
                shot_taken = true;
                ui.shot(QString(label).replace(' ', '-') + "-fault");
                if (qEnvironmentVariableIsSet("QUORALIN_HARNESS_DEBUG"))
                    for (QQuickItem* row : list_rows(list))
                        qInfo() << "row" << row->property("index").toInt() << "y" << row->y() << "h" << row->height()
                                << "message" << row->property("messageIndex").toInt() << "event"
                                << row->property("eventId").toString() << "current"
                                << (row == list->property("currentItem").value<QQuickItem*>())
                                << row->property("plainText").toString().left(20)
                                << text_of(ui.body_of(row)).left(20);
            }
            if (list->property("contentY").toReal() == before) break;
        }
    }
}

// The rows the list's model holds against the messages the backend holds, in order: a row the
// list lost or kept twice after the search shows as a message missing until the chat is reopened.
void check_model_rows(WindowDriver& ui, const QString& what) {
    QQuickItem* list = ui.timeline();
    QObject* backend = ui.backend();
    QStringList rows;
    const int count = list->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QVariant row;
        QMetaObject::invokeMethod(list, "rowAt", Q_RETURN_ARG(QVariant, row), Q_ARG(QVariant, i));
        if (row.userType() == qMetaTypeId<QJSValue>()) row = row.value<QJSValue>().toVariant();
        rows << row.toMap().value(QStringLiteral("eventId")).toString();
    }
    QStringList messages;
    const int total = backend->property("message_count").toInt();
    for (int i = 0; i < total; ++i) {
        QString id;
        QMetaObject::invokeMethod(backend, "message_event_id", Q_RETURN_ARG(QString, id), Q_ARG(int, i));
        messages << id;
    }
    if (rows == messages) return;
    int at = 0;
    while (at < rows.size() && at < messages.size() && rows[at] == messages[at]) ++at;
    ui.findings().check(false, what + QStringLiteral(": the list shows %1 rows for %2 messages, first apart at row %3")
                                          .arg(rows.size())
                                          .arg(messages.size())
                                          .arg(at));
}

// The in-chat search opened, a matching query typed and its results scrolled, then closed by
// the close button or by Escape: every message comes back where it belongs, whole.
void check_search(WindowDriver& ui, const QString& label, const QString& chat, const QString& query, bool by_button,
                  int scroll_steps) {
    Findings& f = ui.findings();
    const QString what = label + " " + chat + " search " + (by_button ? "closed by its button" : "closed by Escape");
    const QString which = chat == QString::fromStdString(kLongChat)    ? QStringLiteral("-long")
                          : chat == QString::fromStdString(kGroupChat) ? QStringLiteral("-group")
                                                                       : QString();
    const QString shot = label + which + "-search-" + (by_button ? "button" : "escape");
    ui.open_chat(chat);
    QQuickItem* list = ui.timeline();
    QObject* backend = ui.backend();
    // A reader a little way up the chat, not at its newest message.
    ui.wheel(list->mapToScene(QPointF(list->width() / 2, list->height() / 2)), 3);
    ui.settle();
    const int before = list->property("count").toInt();
    if (ui.root()->property("compactLayout").toBool()) {
        ui.click(ui.item("menuMouse"));
        ui.settle();
        ui.click(qobject_cast<QQuickItem*>(menu_entry(ui, QStringLiteral("menu_search"))));
    } else {
        ui.click(ui.item("headerSearchMouse"));
    }
    ui.settle();
    ui.type(query);
    ui.settle();
    const int found = list->property("count").toInt();
    f.check(found > 0 && found < before, what + QStringLiteral(": the query shows %1 of %2 rows").arg(found).arg(before));
    ui.check_window(what + " typed");
    check_bodies(ui, what + " typed");
    ui.shot(shot + "-open");
    wheel_through(ui, what + " results", 2);
    if (by_button) ui.click(ui.item("closeMessageSearch"));
    else ui.key(Qt::Key_Escape);
    // Its last pixel folds slowly enough to leave a quiet between frames: wait for it to go.
    QQuickItem* bar = ui.item("chatSearchBar");
    f.check(bar && ui.until([bar] { return !bar->isVisible(); }, 3000), what + ": the search bar stays on screen");
    // The rows come back while the bar folds: what shows the moment it is gone counts too.
    ui.check_window(what + " bar folded");
    ui.settle();
    check_model_rows(ui, what);
    f.check(!backend->property("message_search_active").toBool(), what + ": the search is still in force");
    // Paging during the search widens the window the chat comes back with.
    const int expected = backend->property("message_count").toInt();
    f.check(list->property("count").toInt() >= std::min(before, expected),
            what + QStringLiteral(": the chat shows %1 rows of %2").arg(list->property("count").toInt()).arg(before));
    ui.shot(shot + "-closed");
    if (scroll_steps > 0) wheel_through(ui, what, scroll_steps);
    else walk_timeline(ui, what);
}

void check_reply(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    if (!message_action(ui, QStringLiteral("Добрый вечер"), QStringLiteral("reply"))) return;
    QQuickItem* bar = ui.item("replyBar");
    f.check(bar && shown(bar), label + ": no reply bar after choosing Reply");
    ui.check_window(label + " reply started");
    ui.shot(label + "-reply");
    ui.key(Qt::Key_Escape);
    ui.settle();
    f.check(bar && !bar->isVisible(), label + ": the reply bar stays after Escape");
    ui.check_window(label + " reply cancelled");
}

void check_dialog_closes(WindowDriver& ui, const QString& label, const QString& what) {
    for (QObject* p : open_popups(ui.root()))
        if (!p->inherits("QQuickToolTip"))  // the pointer may still rest on a control
            ui.findings().add(label + ": " + p->metaObject()->className() + " stays open after closing the " + what);
}

void check_edit_and_delete(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    if (message_action(ui, QStringLiteral("Встречаемся"), QStringLiteral("edit"))) {
        f.check(popup_open(ui, "QQuickPopup"), label + ": the edit dialog did not open");
        ui.check_window(label + " edit dialog");
        ui.shot(label + "-edit-dialog");
        ui.click(ui.item("editCancel"));
        ui.settle();
        check_dialog_closes(ui, label, "edit dialog");
    }
    if (message_action(ui, QStringLiteral("Встречаемся"), QStringLiteral("delete"))) {
        ui.check_window(label + " delete dialog");
        QQuickItem* cancel = ui.item("deleteCancel");
        QQuickItem* confirm = ui.item("deleteConfirm");
        if (cancel && confirm) {
            f.check(qAbs(cancel->height() - confirm->height()) < 1 && qAbs(cancel->width() - confirm->width()) < 1,
                    label + QStringLiteral(": the delete dialog's buttons differ in size: %1x%2 and %3x%4")
                                .arg(cancel->width())
                                .arg(cancel->height())
                                .arg(confirm->width())
                                .arg(confirm->height()));
            auto radius = [](QQuickItem* button) {
                auto* bg = button->property("background").value<QQuickItem*>();
                return bg ? bg->property("radius").toReal() : -1;
            };
            f.check(radius(cancel) == radius(confirm), label + ": the delete dialog's buttons differ in shape");
        }
        ui.shot(label + "-delete-dialog");
        ui.click(cancel);
        ui.settle();
        check_dialog_closes(ui, label, "delete dialog");
    }
}

void check_rename(WindowDriver& ui, const QString& label) {
    ui.click(ui.item("menuMouse"));
    ui.settle();
    ui.check_window(label + " chat menu");
    auto* rename = qobject_cast<QQuickItem*>(menu_entry(ui, QStringLiteral("menu_rename")));
    if (!ui.findings().check(rename != nullptr, label + ": the chat menu has no rename entry")) return;
    ui.click(rename);
    ui.settle();
    ui.check_window(label + " rename dialog");
    ui.shot(label + "-rename-dialog");
    ui.click(ui.item("renameCancel"));
    ui.settle();
    check_dialog_closes(ui, label, "rename dialog");
}

// Enter on a text over the limit keeps the text and says why; a rename says it is done.
void check_outcomes(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    ui.open_chat(QString::fromStdString(kRichChat));
    QQuickItem* composer = ui.item("messageComposer");
    if (!composer) return;
    ui.click(composer);
    // Pasted, as such a text comes: 2,100 two-byte letters over several lines.
    QString text;
    for (int line = 0; line < 30; ++line) text += QString(70, u'ж') + u'\n';
    composer->setProperty("text", text);
    ui.settle();
    QTest::keyClick(ui.window(), Qt::Key_Return);
    ui.check_outcome(label + " too long a text", QStringLiteral("Сообщение длиннее 4096 байт"));
    f.check(composer->property("text").toString().startsWith(text.left(700)), label + ": the too long text left the composer");
    ui.check_window(label + " too long a text");
    ui.shot(label + "-outcome-too-long");
    composer->setProperty("text", QString());
    ui.settle();

    ui.click(ui.item("menuMouse"));
    ui.settle();
    auto* rename = qobject_cast<QQuickItem*>(menu_entry(ui, QStringLiteral("menu_rename")));
    if (!f.check(rename != nullptr, label + ": the chat menu has no rename entry")) return;
    ui.click(rename);
    ui.settle();
    // The same name again: later checks find the chat by it.
    ui.click(ui.item("renameSave"));
    ui.check_outcome(label + " rename", QStringLiteral("Имя контакта изменено"));
    ui.shot(label + "-outcome-renamed");
}

// The notes chat has a door of its own in the rail: it opens "Избранное", which the list then
// holds with its initials, and a note written there stays on the device.
void check_notes_door(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    QQuickItem* door = ui.item("rail_notes");
    if (!door) return;
    ui.click(door);
    ui.settle();
    f.check(ui.until([&] { return backend->property("selected_title").toString() == "Избранное"; }, 5000),
            label + ": the rail's notes entry did not open the notes chat");
    // Notes reach nobody: no call, and the header says where they are kept.
    QQuickItem* call = ui.item("callMouse");
    f.check(call && call->parentItem() && !call->parentItem()->isVisible(), label + ": the notes header offers a call");
    QQuickItem* presence = ui.item("headerPresence");
    f.check(presence && presence->property("text").toString() == QStringLiteral("Заметки · только на этом устройстве"),
            label + ": the notes header says \"" + (presence ? presence->property("text").toString() : "") + "\"");
    ui.click(ui.item("messageComposer"));
    ui.type(QStringLiteral("Купить батарейки"));
    QTest::keyClick(ui.window(), Qt::Key_Return);
    f.check(ui.until([&] { return ui.message_row(QStringLiteral("Купить батарейки")) != nullptr; }, 5000),
            label + ": the note did not show in the notes chat");
    // With its newest note the chat leads the list.
    QQuickItem* row = nullptr;
    ui.until(
        [&] {
            for (QQuickItem* i : list_rows(ui.conversation_list()))
                if (i->property("title").toString() == "Избранное") row = i;
            return row != nullptr;
        },
        5000);
    if (f.check(row != nullptr, label + ": the conversation list shows no Избранное row"))
        f.check(row->property("initials").toString() == "ИЗ", label + ": the notes row's initials are " +
                                                                   row->property("initials").toString());
    ui.check_window(label + " notes chat");
    ui.shot(label + "-notes");
}

QObject* file_dialog(WindowDriver& ui, int mode) {
    for (QObject* o : ui.root()->findChildren<QObject*>())
        if (o->inherits("QQuickFileDialog") && o->property("fileMode").toInt() == mode) return o;
    return nullptr;
}

double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The folder names of the path bar stand out from the bar they sit on.
void check_path_bar(WindowDriver& ui, const QString& what) {
    const auto bars = find_items(ui.window(), [](QQuickItem* i) {
        return shown(i) && i->property("upButton").isValid() && i->property("textField").isValid();
    });
    if (!ui.findings().check(!bars.empty(), what + " is not shown")) return;
    auto* bg = bars.front()->property("background").value<QQuickItem*>();
    const QColor fill = bg ? bg->property("color").value<QColor>() : QColor(Qt::white);
    const QColor text = ui.root()->property("textPrimary").value<QColor>();
    ui.findings().check(contrast(fill, text) >= 4.5, what + QStringLiteral(": text %1 on %2").arg(text.name(), fill.name()));
}

// The dialog's buttons speak the window's language, and each file row shows its size and its
// date apart.
void check_dialog_labels(WindowDriver& ui, const QString& what, const QString& accept) {
    Findings& f = ui.findings();
    const auto buttons = find_items(ui.window(), [](QQuickItem* i) {
        if (!shown(i) || !i->inherits("QQuickAbstractButton")) return false;
        for (QQuickItem* up = i->parentItem(); up; up = up->parentItem())
            if (up->inherits("QQuickDialogButtonBox")) return true;
        return false;
    });
    QStringList texts;
    for (QQuickItem* b : buttons) texts << b->property("text").toString();
    f.check(texts.contains(accept) && texts.contains(QStringLiteral("Отмена")),
            what + ": its buttons read \"" + texts.join("\", \"") + "\"");
    const auto labels = find_items(ui.window(), [](QQuickItem* i) { return shown(i) && is_text(i); });
    for (QQuickItem* l : labels)
        f.check(text_of(l) != QStringLiteral("Filter") && text_of(l) != QStringLiteral("File name"),
                what + ": the label \"" + text_of(l) + "\" is not in the window's language");
    const auto rows = find_items(ui.window(), [](QQuickItem* i) {
        return shown(i) && i->property("fileDetailRowWidth").isValid();
    });
    f.check(!rows.empty(), what + ": shows no file");
    for (QQuickItem* row : rows) {
        std::vector<QQuickItem*> texts_of_row;
        for (QQuickItem* i : labels)
            if (row->isAncestorOf(i)) texts_of_row.push_back(i);
        for (std::size_t a = 0; a < texts_of_row.size(); ++a)
            for (std::size_t b = a + 1; b < texts_of_row.size(); ++b) {
                const auto painted = [](QQuickItem* t) {
                    const QRectF r = scene_rect(t);
                    return QRectF(r.topLeft(), QSizeF(t->property("paintedWidth").toReal(), r.height()));
                };
                f.check(!painted(texts_of_row[a]).intersects(painted(texts_of_row[b])),
                        what + ": \"" + text_of(texts_of_row[a]) + "\" runs into \"" + text_of(texts_of_row[b]) + "\"");
            }
    }
}

void check_file_dialogs(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    // A folder with the files a person keeps: long names, sizes from bytes to megabytes.
    static QTemporaryDir folder;
    for (const auto& [name, size] : {std::pair{"Отчёт за третий квартал 2025 года (итоговый).pdf", 12'582'912},
                                     std::pair{"notes.txt", 312}, std::pair{"фото с дачи.jpg", 2'409'113}}) {
        QFile file(folder.filePath(QString::fromUtf8(name)));
        if (file.open(QIODevice::WriteOnly)) file.resize(size);
    }
    // The paperclip opens the file picker; the save dialog is opened the way a file tile opens it.
    struct Case {
        const char* name;
        int mode;
        QString accept;
    };
    // Both dialogs are made on first use; made here first, they open on the folder set below.
    for (QQuickItem* i = ui.item("attachMouse"); i; i = i->parentItem())
        if (i->metaObject()->indexOfMethod("ensureAttachmentPicker()") >= 0) {
            QMetaObject::invokeMethod(i, "ensureAttachmentPicker");
            break;
        }
    QMetaObject::invokeMethod(ui.root(), "ensureAttachmentSaver");
    for (const Case& c : {Case{"file", 0, QStringLiteral("Открыть")}, Case{"save", 2, QStringLiteral("Сохранить")}}) {
        QObject* dialog = file_dialog(ui, c.mode);
        if (!f.check(dialog != nullptr, label + ": no " + c.name + " dialog")) continue;
        for (QObject* o : ui.root()->findChildren<QObject*>())
            if (o->inherits("QQuickFileDialog")) o->setProperty("currentFolder", QUrl::fromLocalFile(folder.path()));
        if (c.mode == 0) ui.click(ui.item("attachMouse"));
        else QMetaObject::invokeMethod(dialog, "open");
        auto dialog_shown = [&] { return popup_open(ui, "QQuickFileDialogImpl"); };
        // The first non-native dialog builds its folder model and views: seconds on a loaded machine.
        ui.until(dialog_shown, 15000);
        ui.settle();
        f.check(dialog_shown(), label + ": the " + c.name + " dialog did not open");
        check_path_bar(ui, label + ": the " + c.name + " dialog's path bar");
        check_dialog_labels(ui, label + ": the " + c.name + " dialog", c.accept);
        ui.check_window(label + " " + c.name + " dialog");
        ui.shot(label + "-" + c.name + "-dialog");
        ui.key(Qt::Key_Escape);
        ui.settle();
        f.check(!dialog_shown(), label + ": the " + c.name + " dialog did not close");
        check_dialog_closes(ui, label, QString(c.name) + " dialog");
    }
}

void check_tooltip(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    ui.hover(ui.item("attachMouse"));
    QObject* tip = nullptr;
    ui.until(
        [&] {
            for (QObject* p : open_popups(ui.root()))
                if (p->inherits("QQuickToolTip")) tip = p;
            return tip != nullptr;
        },
        2000);
    ui.settle();
    if (!f.check(tip != nullptr, label + ": hovering the paperclip shows no tool tip")) return;
    ui.check_window(label + " tool tip");
    ui.shot(label + "-tooltip");
    auto* bg = tip->property("background").value<QQuickItem*>();
    const QColor surface = QColor(ui.root()->property("surface2").value<QColor>());
    if (bg) {
        const QColor fill = bg->property("color").value<QColor>();
        f.check(fill == surface || fill == ui.root()->property("surface3").value<QColor>(),
                label + ": the tool tip is an unstyled box (" + fill.name() + ")");
    }
    QTest::mouseMove(ui.window(), QPoint(2, 2));
    ui.settle();
}

void check_group(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    // A direct chat first: its presence text must not carry over to the group.
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.settle();
    // Narrowing the list to the group makes the backend select it by itself.
    QQuickItem* search = ui.item("searchInput");
    ui.click(search);
    ui.type(QStringLiteral("Орвик"));
    ui.settle();
    QQuickItem* presence = ui.item("headerPresence");
    f.check(ui.backend()->property("selected_title").toString() == QString::fromStdString(kGroupChat),
            label + ": narrowing the list did not select the group");
    f.check(presence && presence->property("text").toString() == QStringLiteral("Групповой чат"),
            label + ": the group's header says \"" + (presence ? presence->property("text").toString() : "") + "\"");
    // A group has no one peer to call.
    QQuickItem* call = ui.item("callMouse");
    f.check(call && call->parentItem() && !call->parentItem()->isVisible(), label + ": the group's header offers a call");
    search->setProperty("text", QString());
    ui.settle();
    ui.open_chat(QString::fromStdString(kGroupChat));
    walk_timeline(ui, label + " group");
    ui.shot(label + "-group");

    QMetaObject::invokeMethod(ui.root(), "openGroupCreation");
    ui.settle();
    ui.check_window(label + " member picker");
    const auto rows = find_items(ui.window(), [](QQuickItem* i) {
        return i->objectName().startsWith("groupContact_") && shown(i);
    });
    f.check(!rows.empty(), label + ": the member picker lists nobody");
    for (QQuickItem* row : rows) {
        // The card the mouse area sits on holds the avatar and the name.
        QQuickItem* card = row->parentItem();
        bool named = false;
        for (QQuickItem* i : all_items(ui.window()))
            if (is_text(i) && shown(i) && card->isAncestorOf(i) && i->property("paintedWidth").toReal() > 8 &&
                !text_of(i).isEmpty() && i->property("font").value<QFont>().pixelSize() >= 14 &&
                scene_rect(card).contains(scene_rect(i).topLeft() + QPointF(1, 1)) &&
                !(i->parentItem() && i->parentItem()->property("initials").isValid()))
                named = true;
        f.check(named, label + ": a member picker row shows no name");
    }
    ui.shot(label + "-member-picker");
    ui.key(Qt::Key_Escape);
    ui.settle();
}

// Older history pages in as a hand scrolls, wheel and drag in turn, up to the chat's very
// first message; then the end is one jump away.
void scroll_long_chat(WindowDriver& ui, const QString& label, int total) {
    Findings& f = ui.findings();
    ui.open_chat(QString::fromStdString(kLongChat));
    ui.settle();
    QQuickItem* list = ui.timeline();
    QObject* backend = ui.backend();
    const QPointF top = list->mapToScene(QPointF(list->width() / 2, 40));
    const QPointF lower = list->mapToScene(QPointF(list->width() / 2, list->height() * 0.7));
    const auto count = [&] { return backend->property("message_count").toInt(); };
    QElapsedTimer t;
    t.start();
    // Pages by the wheel and by dragging in turn, each from near the top of the loaded rows, as
    // a reader who kept scrolling would be. At the very top a wheel turn moves nothing, yet it
    // must still page older rows in.
    int by_wheel = 0, by_drag = 0, stalls = 0;
    while (backend->property("has_older_messages").toBool() && stalls < 3 && t.elapsed() < 400'000) {
        const bool wheel_turn = (by_wheel + by_drag) % 2 == 0;
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QCoreApplication::processEvents();
        const int before = count();
        if (wheel_turn) ui.wheel(top, 1);
        else ui.drag(top, lower, 6);
        // A loaded machine may take longer than the wait: the next turn tries again.
        if (!ui.until([&] { return count() > before; }, 3000)) {
            ++stalls;
            std::fprintf(stderr, "long chat: %s at the top of %d rows paged nothing in yet\n",
                         wheel_turn ? "a wheel turn" : "a drag", before);
            continue;
        }
        stalls = 0;
        ++(wheel_turn ? by_wheel : by_drag);
    }
    f.check(by_wheel > 0 && by_drag > 0, label + QStringLiteral(": %1 pages by the wheel, %2 by dragging").arg(by_wheel).arg(by_drag));
    f.check(!backend->property("has_older_messages").toBool() && count() == total,
            label + QStringLiteral(": scrolling up at the top loaded %1 of %2 messages in %3 pages by the wheel and %4 by dragging")
                        .arg(count())
                        .arg(total)
                        .arg(by_wheel)
                        .arg(by_drag));
    std::fprintf(stderr, "long chat: %d messages in %lld ms, %d pages by the wheel, %d by dragging\n", count(),
                 static_cast<long long>(t.elapsed()), by_wheel, by_drag);
    // The last page still puts the reader back at the row that was on top before it came in,
    // and its rendering arrives after it: both land before the view goes to the top.
    ui.settle();
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    ui.settle();
    QQuickItem* first = ui.message_row(QStringLiteral("Сообщение 1:"));
    f.check(first && scene_rect(first).intersects(scene_rect(list)),
            label + ": the top of the long chat does not show its first message");
    ui.check_window(label + " long chat top");
    // For the record beside the start-up benchmark's figures: the process's peak memory with
    // the whole chat loaded and its top on screen.
    if (QFile status(QStringLiteral("/proc/self/status")); status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                std::fprintf(stderr, "long chat: peak memory at the top of %d messages: %s\n", total,
                             line.mid(6).trimmed().constData());
    check_bodies(ui, label + " long chat top");
    ui.shot(label + "-long-top");
    QMetaObject::invokeMethod(list, "jumpToLatest");
    ui.settle();
    QQuickItem* last = ui.message_row(QStringLiteral("Сообщение ") + QString::number(total));
    f.check(last && scene_rect(last).intersects(scene_rect(list)),
            label + ": after the jump the long chat does not show its newest message");
    ui.check_window(label + " long chat back at the end");
    ui.shot(label + "-long-end");
}

// A sent text never comes back as a draft: at the moment the send returns, the stored draft is
// gone, so even a process killed right then starts with an empty composer.
void check_send_clears_draft(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    ui.open_chat(QStringLiteral("Мама"));
    ui.click(ui.item("messageComposer"));
    const QString text = QStringLiteral("Черновик, который уйдёт сообщением");
    ui.type(text);
    const std::string key = "ui_chat_draft_" + ui.backend()->property("selected_conversation_id").toString().toStdString();
    const auto folder = std::filesystem::path(qEnvironmentVariable("LOCALAPPDATA").toStdString()) / "Quoralin";
    auto draft = [&] {
        auto db = client_core::store::open_local_store(folder / "client.sqlite3");
        if (!db) return std::string();
        auto value = client_core::store::get_metadata(*db, key);
        return value && *value ? **value : std::string();
    };
    f.check(ui.until([&] { return QString::fromStdString(draft()).contains(text); }, 5000),
            label + ": the draft was not saved while typing");
    QTest::keyClick(ui.window(), Qt::Key_Return);
    f.check(!QString::fromStdString(draft()).contains(text), label + ": the sent text is still the stored draft");
    ui.settle();
    f.check(!QString::fromStdString(draft()).contains(text), label + ": the sent text came back as the draft");
}

// A settled window draws nothing until something changes: no animation runs on its own. Only a
// focused text field's caret blinks.
int idle_frames(WindowDriver& ui, const QString& label, int& allowed);

void check_idle(WindowDriver& ui, const QString& label) {
    // The pointer rests on the empty middle of the navigation rail, where nothing reacts to it.
    QTest::mouseMove(ui.window(), QPoint(30, ui.window()->height() / 2));
    // A late change on a loaded machine (a status answered after the window settled) draws a
    // frame or two once; an animation that runs on its own draws in every try.
    int allowed = 0, frames = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        frames = idle_frames(ui, label, allowed);
        if (frames <= allowed) break;
    }
    ui.findings().check(frames <= allowed, label + QStringLiteral(": the idle window drew %1 frames in 1500 ms, twice")
                                                       .arg(frames));
}

int idle_frames(WindowDriver& ui, const QString& label, int& allowed) {
    // Settled: nothing drawn for half a second (start-up's own work, such as the first server
    // check failing, may still change what shows a little later), at most five seconds.
    {
        QElapsedTimer quiet, limit;
        quiet.start();
        limit.start();
        const auto reset = QObject::connect(ui.window(), &QQuickWindow::frameSwapped, ui.window(), [&] { quiet.restart(); });
        ui.until([&] { return quiet.elapsed() >= 500 || limit.elapsed() > 5000; }, 6000);
        QObject::disconnect(reset);
    }
    int frames = 0;
    QElapsedTimer since;
    since.start();
    QString times;
    const auto counting = QObject::connect(ui.window(), &QQuickWindow::frameSwapped, ui.window(), [&] {
        ++frames;
        times += QString::number(since.elapsed()) + " ";
    });
    constexpr int kIdleMs = 1500;
    ui.wait(kIdleMs);
    QObject::disconnect(counting);
    QQuickItem* focused = ui.window()->activeFocusItem();
    const bool caret = focused && focused->property("cursorVisible").toBool();
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    allowed = caret && flash > 0 ? 2 * kIdleMs / flash + 1 : 0;
    std::fprintf(stderr, "%s idle: %d frames in %d ms (caret %s) at %s\n", label.toUtf8().constData(), frames, kIdleMs,
                 caret ? "blinking" : "hidden", times.toUtf8().constData());
    return frames;
}

}  // namespace

void run_chat_scenario(WindowDriver& ui, const QString& scenario, int long_chat_messages) {
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    if (scenario == "long") {
        ui.resize(kSizes[0].width, kSizes[0].height);
        scroll_long_chat(ui, size_name(kSizes[0]), long_chat_messages);
        check_send_clears_draft(ui, size_name(kSizes[0]));
        return;
    }
    if (!ui.findings().check(scenario == "wide" || scenario == "compact", "no scenario " + scenario)) return;
    const Size size = scenario == "wide" ? kSizes[0] : kSizes[1];
    ui.resize(size.width, size.height);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ui.theme(theme);
        const QString label = size_name(size) + "-" + theme;
        ui.open_chat(QString::fromStdString(kRichChat));
        check_idle(ui, label);
        walk_timeline(ui, label);
        check_wide_blocks(ui, label);
        QMetaObject::invokeMethod(ui.timeline(), "jumpToLatest");
        ui.settle();
        ui.shot(label + "-chat");
        ui.check_window(label + " end of chat");
        ui.open_chat(QString::fromStdString(kGroupChat));
        walk_timeline(ui, label + " group");
    }
    const QString label = size_name(size);
    ui.theme(QStringLiteral("dark"));
    ui.open_chat(QString::fromStdString(kRichChat));
    check_reply(ui, label);
    check_search(ui, label, QString::fromStdString(kRichChat), QStringLiteral("встреч"), false, 0);
    check_search(ui, label, QString::fromStdString(kRichChat), QStringLiteral("встреч"), true, 8);
    check_search(ui, label, QString::fromStdString(kGroupChat), QStringLiteral("дизайн"), true, 4);
    check_search(ui, label, QString::fromStdString(kGroupChat), QStringLiteral("дизайн"), false, 0);
    ui.open_chat(QString::fromStdString(kRichChat));
    check_edit_and_delete(ui, label);
    check_rename(ui, label);
    check_outcomes(ui, label);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ui.theme(theme);
        check_file_dialogs(ui, label + "-" + theme);
    }
    ui.theme(QStringLiteral("dark"));
    check_tooltip(ui, label);
    check_group(ui, label);
    // The long chat's window holds older pages than the rows on screen: its rows are counted
    // past them, in and out of the search.
    check_search(ui, label, QString::fromStdString(kLongChat), QStringLiteral("важно"), true, 6);
    check_search(ui, label, QString::fromStdString(kLongChat), QStringLiteral("важно"), false, 2);
    check_notes_door(ui, label);
}

void check_store_after_exit(Findings& f, const std::filesystem::path& data_folder) {
    auto db = client_core::store::open_local_store(data_folder / "client.sqlite3");
    if (!f.check(db.has_value(), "the store does not open after the client has shut down")) return;
    auto pending = client_core::store::pending_send_count(*db);
    f.check(pending && *pending >= 1, "the message sent last is not queued in the store after exit");
    auto abandoned = client_core::store::return_abandoned_claims(*db);
    f.check(abandoned && *abandoned == 0, "a send was still claimed when the client had shut down");
}

void run_activation_scenario(WindowDriver& ui) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    f.check(ui.until([&] { return backend->property("online").toBool(); }, 15000), "the local server is not reached");
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        ui.theme(theme);
        ui.check_window("activation " + theme);
        ui.shot("activation-" + theme);
    }
    ui.click(ui.item("activationMain"));
    ui.settle();
    ui.click(ui.item("displayName"));
    ui.type(QStringLiteral("Анна"));
    ui.click(ui.item("inviteToken"));
    ui.type(QStringLiteral("not-a-real-invite"));
    ui.click(ui.item("activationMain"));
    const QString refused = QStringLiteral("Приглашение недействительно или уже использовано");
    f.check(ui.until([&] { return backend->property("status").toString() == refused; }, 15000),
            "the server's refusal did not show: " + backend->property("status").toString());
    ui.settle();
    QQuickItem* status = ui.item("statusText");
    if (status) {
        const QColor shown_colour = status->property("color").value<QColor>();
        const QColor success("#8edcbe");
        f.check(shown_colour != success, "the refusal shows in the success colour " + shown_colour.name());
    }
    ui.check_window("activation refused");
    ui.shot("activation-refused");
}

void run_damaged_store_scenario(WindowDriver& ui, const std::filesystem::path& database, bool newer) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    // The server check has answered once the server shows as reached.
    f.check(ui.until([&] { return backend->property("online").toBool(); }, 15000), "the local server is not reached");
    ui.settle();
    const QString failure = backend->property("store_failure").toString();
    const QString status = backend->property("status").toString();
    const QString expected =
        (newer ? QStringLiteral("Локальное хранилище записано более новой версией Quoralin · данные не изменены · "
                                "обновите приложение: ")
               : QStringLiteral("Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · "
                                "файл не изменён: ")) +
        QString::fromStdString(database.string());
    f.check(failure == expected, "the store's failure reads \"" + failure + "\"");
    f.check(status == expected, "the server check replaced the store's failure with \"" + status + "\"");
    f.check(!backend->property("activated").toBool(), "a device without its store counts as activated");
    for (const Size size : kSizes) {
        ui.resize(size.width, size.height);
        for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
            ui.theme(theme);
            const QString label = "damaged store " + size_name(size) + " " + theme;
            QQuickItem* notice = ui.item("storeFailureText");
            if (notice) {
                f.check(notice->isVisible() && notice->property("text").toString() == expected,
                        label + ": the window does not show why the local data cannot be read");
                f.check(notice->property("contentHeight").toReal() <= notice->height() + 1,
                        label + ": the reason is cut off");
            }
            // Nothing offers to sign in or link over the file.
            for (const char* name : {"activationMain", "existingAccount", "inviteToken", "existingAccountCode", "displayName"}) {
                QQuickItem* control = ui.item(QString::fromLatin1(name));
                f.check(control && !control->isVisible(), label + ": " + name + " is offered");
            }
            ui.check_window(label);
            ui.shot("damaged-store-" + size_name(size) + "-" + theme);
        }
    }
}

}  // namespace quoralin::testing

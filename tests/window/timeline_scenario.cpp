// The timeline under everyday use, in the seeded window: the conversation search typed and
// cleared over and over, the in-chat search opened at the newest message, the window with no
// chat to write to, and the day chips across a change of language.
#include <QGuiApplication>
#include <QMetaObject>
#include <QTest>
#include <QVariant>
#include <algorithm>

#include "window_content.hpp"
#include "window_scenario.hpp"

namespace quoralin::testing {

// The rows the timeline shows cover its view from the top down to its footer: no band of empty
// space under a row while more rows, or the end, lie below. A chat shorter than its view sits
// at the bottom and is judged from its first row down.
void check_timeline_filled(WindowDriver& ui, const QString& what) {
    QQuickItem* list = ui.timeline();
    if (!list) return;
    // What is wrong with the rows shown now; empty when nothing is. A loaded machine may still
    // be laying them out: the check waits a little for them.
    const auto faults = [&] {
        QStringList out;
        const QRectF view = scene_rect(list);
        std::vector<QRectF> rows;
        for (QQuickItem* row : list_rows(list)) {
            const QRectF r = scene_rect(row);
            if (shown(row) && r.intersects(view)) rows.push_back(r);
        }
        if (rows.empty()) return QStringList{QStringLiteral("the timeline shows no row")};
        std::sort(rows.begin(), rows.end(), [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
        const bool short_chat = list->property("contentHeight").toReal() < list->height();
        qreal covered = short_chat ? rows.front().top() : view.top();
        for (const QRectF& r : rows) {
            if (r.top() > covered + 4)
                out << QStringLiteral("%1 px of empty timeline above a row at %2").arg(r.top() - covered).arg(r.top() - view.top());
            covered = std::max(covered, r.bottom());
        }
        // The footer and the bottom margin stay below the newest row: 24 px.
        if (view.bottom() - covered > 32)
            out << QStringLiteral("%1 px of empty timeline below the last row shown (of %2)")
                       .arg(view.bottom() - covered)
                       .arg(view.height());
        return out;
    };
    ui.until([&] { return faults().isEmpty(); }, 3000);
    if (qEnvironmentVariableIsSet("QUORALIN_HARNESS_DEBUG"))
        qInfo() << what << "y" << list->property("contentY").toReal() << "origin" << list->property("originY").toReal()
                << "content" << list->property("contentHeight").toReal() << "h" << list->height() << "top"
                << list->property("topMargin").toReal() << "count" << list->property("count").toInt() << "rows"
                << list_rows(list).size() << "follow" << list->property("followTail").toBool();
    for (const QString& fault : faults()) ui.findings().add(what + ": " + fault);
}

// The newest message shows whole above the composer, in a timeline that follows it. The
// layout may still be settling on a loaded machine: the check waits a little for it.
void check_newest_in_view(WindowDriver& ui, const QString& what) {
    QQuickItem* list = ui.timeline();
    if (!list) return;
    qreal below = 1e9;
    bool jump_shown = false;
    const auto whole = [&] {
        const int count = list->property("count").toInt();
        QQuickItem* row = nullptr;
        if (count > 0) QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, count - 1));
        QQuickItem* jump = find_item(ui.window(), QStringLiteral("jumpToLatest"));
        jump_shown = jump && shown(jump);
        QQuickItem* bubble = row ? ui.bubble_of(row) : nullptr;
        below = bubble ? scene_rect(bubble).bottom() - scene_rect(list).bottom() : 1e9;
        return below <= 0.5;
    };
    ui.until(whole, 3000);
    ui.findings().check(whole(), what + QStringLiteral(": the newest message ends %1 px below the timeline's bottom%2")
                                            .arg(below)
                                            .arg(jump_shown ? "" : ", and no jump-to-latest button shows"));
}

namespace {

// Typing into the conversation search and clearing it with its ×, again and again, leaves the
// open chat showing its rows down to the newest one, each time: with a query that keeps the
// open chat in the list and with one that leaves another.
void check_list_search_cycles(WindowDriver& ui, const QString& label, const QString& chat) {
    ui.open_chat(chat);
    ui.settle();
    QQuickItem* search = ui.item("searchInput");
    int round = 0;
    for (const QString& query : {chat.left(4), chat.left(4), chat.left(4), chat.left(4),QStringLiteral("Бор"), QStringLiteral("Бор"), QStringLiteral("Бор"),
                                 QStringLiteral("Проект"), QStringLiteral("Проект"), QStringLiteral("Мам"), QStringLiteral("Мам"),
                                 QStringLiteral("Мам"), QStringLiteral("жщъ"), QStringLiteral("жщъ"), QStringLiteral("жщъ")}) {
        const QString what = label + QStringLiteral(" %1 list search \"%2\", round %3").arg(chat, query).arg(++round);
        ui.click(search);
        ui.type(query);
        ui.settle();
        if (!ui.backend()->property("selected_conversation_id").toString().isEmpty()) {
            check_timeline_filled(ui, what + " typed");
            check_newest_in_view(ui, what + " typed");
        }
        QQuickItem* clear = ui.item("clearSearch");
        if (!clear) return;
        ui.click(clear);
        ui.settle();
        // The first round, and the first that comes back from no chat at all.
        if (round == 1 || round == 13) ui.shot(label + QStringLiteral("-list-search-%1-%2").arg(chat.left(4)).arg(round));
        check_timeline_filled(ui, what + " cleared");
        check_newest_in_view(ui, what + " cleared");
    }
    ui.check_window(label + " list search");
}

// Opening the in-chat search at the newest message keeps that message in view.
void check_search_keeps_newest(WindowDriver& ui, const QString& label) {
    ui.open_chat(QString::fromStdString(kRichChat));
    ui.settle();
    QQuickItem* list = ui.timeline();
    QMetaObject::invokeMethod(list, "jumpToLatest");
    ui.settle();
    check_newest_in_view(ui, label + " before the search");
    if (ui.root()->property("compactLayout").toBool()) {
        ui.click(ui.item("menuMouse"));
        ui.settle();
        QQuickItem* entry = find_item(ui.window(), QStringLiteral("menu_search"));
        if (!ui.findings().check(entry != nullptr, label + ": the chat menu has no search entry")) return;
        ui.click(entry);
    } else {
        ui.click(ui.item("headerSearchMouse"));
    }
    QQuickItem* bar = ui.item("chatSearchBar");
    ui.until([&] { return bar && bar->height() >= 55.5; }, 3000);
    ui.settle();
    ui.shot(label + "-search-opened");
    check_newest_in_view(ui, label + " in-chat search opened");
    ui.check_window(label + " in-chat search opened");
    // A query that finds nothing says so, and what the search covers.
    ui.type(QStringLiteral("жщъжщъ"));
    ui.settle();
    QQuickItem* empty = ui.item("messageSearchEmpty");
    QQuickItem* scope = ui.item("messageSearchScope");
    ui.findings().check(empty && shown(empty) && text_of(empty) == QStringLiteral("Ничего не найдено"),
                        label + ": a search that finds nothing does not say so");
    ui.findings().check(scope && shown(scope) && text_of(scope).contains(QStringLiteral("загруженным")),
                        label + ": the search does not say it covers the loaded messages only");
    ui.shot(label + "-search-nothing-found");
    ui.check_window(label + " in-chat search found nothing");
    ui.key(Qt::Key_Escape);
    ui.settle();
    check_newest_in_view(ui, label + " in-chat search closed");
}

// A query that leaves no chat: the composer shows as unusable, and what the person types after
// clicking it lands in neither the composer nor the conversation search.
void check_composer_without_chat(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    QQuickItem* search = ui.item("searchInput");
    ui.click(search);
    ui.type(QStringLiteral("жщъ"));
    ui.settle();
    f.check(backend->property("selected_conversation_id").toString().isEmpty(),
            label + ": a query that matches no chat still leaves a chat selected");
    QQuickItem* title = ui.item("headerTitle");
    f.check(title && text_of(title) == QStringLiteral("Нет чатов по запросу"),
            label + ": with no chat matching the header says \"" + (title ? text_of(title) : QString()) + "\"");
    QQuickItem* composer = ui.item("messageComposer");
    QQuickItem* surface = ui.item("composerSurface");
    if (!composer || !surface) return;
    ui.shot(label + "-no-chat");
    f.check(!composer->isEnabled(), label + ": with no chat selected the composer is enabled");
    f.check(surface->opacity() < 0.8 || !shown(surface),
            label + QStringLiteral(": with no chat selected the composer looks usable (opacity %1)").arg(surface->opacity()));
    ui.click(composer);
    ui.type(QStringLiteral("текст"));
    ui.settle();
    f.check(search->property("text").toString() == QStringLiteral("жщъ"),
            label + ": typing at the disabled composer changed the list search to \"" +
                search->property("text").toString() + "\"");
    f.check(composer->property("text").toString().isEmpty(), label + ": the disabled composer took the text");
    ui.check_window(label + " no chat");
    ui.click(ui.item("clearSearch"));
    ui.settle();
    f.check(!backend->property("selected_conversation_id").toString().isEmpty(), label + ": clearing the search selects no chat");
    f.check(composer->isEnabled(), label + ": the composer stays disabled with a chat selected");
}

// The day chip of a message written today says so in the window's language, at once after a
// change of language and back.
void check_day_chips_follow_language(WindowDriver& ui, const QString& label) {
    Findings& f = ui.findings();
    QObject* backend = ui.backend();
    ui.open_chat(QStringLiteral("Катя"));
    ui.click(ui.item("messageComposer"));
    ui.type(QStringLiteral("Напишу сегодня, чтобы был день"));
    QTest::keyClick(ui.window(), Qt::Key_Return);
    ui.settle();
    const auto chips = [&] {
        QStringList out;
        for (QQuickItem* i : find_items(ui.window(), [](QQuickItem* i) { return i->objectName() == "dateChip" && shown(i); }))
            for (QQuickItem* c : i->childItems())
                if (is_text(c)) out << text_of(c);
        return out;
    };
    f.check(chips().contains(QStringLiteral("Сегодня")), label + ": no chip says Сегодня: " + chips().join(", "));
    for (const auto& [language, today, other] : {std::tuple{"en", "Today", "Сегодня"}, std::tuple{"ru", "Сегодня", "Today"}}) {
        QMetaObject::invokeMethod(backend, "update_language", Q_ARG(QString, QString::fromLatin1(language)));
        ui.settle();
        const QStringList shown_chips = chips();
        f.check(shown_chips.contains(QString::fromUtf8(today)) && !shown_chips.contains(QString::fromUtf8(other)),
                label + " in " + language + ": the day chips say " + shown_chips.join(", "));
        if (QString::fromLatin1(language) == "en") {
            ui.shot(label + "-day-chips-en");
            ui.check_window(label + " day chips in English");
        }
    }
}

}  // namespace

void run_timeline_scenario(WindowDriver& ui) {
    QObject* backend = ui.backend();
    ui.until([&] { return backend->property("message_count").toInt() > 0; }, 10000);
    for (const Size size : kSizes) {
        ui.resize(size.width, size.height);
        const QString label = size_name(size);
        check_list_search_cycles(ui, label, QString::fromStdString(kLongChat));
        check_list_search_cycles(ui, label, QString::fromStdString(kRichChat));
        check_search_keeps_newest(ui, label);
        check_composer_without_chat(ui, label);
    }
    check_day_chips_follow_language(ui, size_name(kSizes[1]));
}

}  // namespace quoralin::testing

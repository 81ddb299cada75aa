#include "window_driver.hpp"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QVariant>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quoralin::testing {

namespace {

std::vector<QQuickItem*> descendants(QQuickItem* item) {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        out.push_back(i);
        for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(item);
    return out;
}

}  // namespace

namespace {
QElapsedTimer& clock() {
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}
}  // namespace

WindowDriver::WindowDriver(QQuickWindow* window, Findings& findings, QDir shots)
    : window_(window), findings_(findings), shots_(std::move(shots)) {
    QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [this] {
        const qint64 now = clock().elapsed();
        // Gaps as long as a caret's blink are two separate frames, not one animation.
        const qint64 gap = now - last_frame_ms_;
        if (last_frame_ms_ >= settle_start_ms_ && gap < 150) longest_gap_ms_ = std::max(longest_gap_ms_, gap);
        last_frame_ms_ = now;
        ++frames_;
    });
}

QObject* WindowDriver::backend() const { return root()->property("chatBackend").value<QObject*>(); }

void WindowDriver::wait(int ms) { QTest::qWait(ms); }

bool WindowDriver::until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return done();
        QTest::qWait(20);
    }
    return true;
}

void WindowDriver::settle() {
    // Quiet for three frames of 60 Hz; a slow machine only makes the wait longer. On a loaded
    // machine an animation's frames can come further apart than that, so the quiet also spans
    // three of the longest gaps seen between this settle's frames.
    static constexpr qint64 kQuietMs = 50;
    static constexpr qint64 kLongestQuietMs = 450;
    constexpr qint64 kLimitMs = 4000;
    const qint64 start = clock().elapsed();
    settle_start_ms_ = start;
    longest_gap_ms_ = 0;
    const auto quiet = [this] { return std::clamp(3 * longest_gap_ms_, kQuietMs, kLongestQuietMs); };
    // Whatever changed gets drawn first, so the quiet is counted from after it.
    window_->update();
    while (last_frame_ms_ < start && clock().elapsed() - start < kLimitMs) QTest::qWait(5);
    while (clock().elapsed() - start < kLimitMs) {
        QCoreApplication::processEvents();
        if (clock().elapsed() - std::max(last_frame_ms_, start) >= quiet()) return;
        QTest::qWait(5);
    }
}

QQuickItem* WindowDriver::item(const QString& object_name) {
    QQuickItem* found = find_item(window_, object_name);
    findings_.check(found != nullptr, "no item named " + object_name);
    return found;
}

void WindowDriver::click_at(QPointF scene, Qt::MouseButton button) {
    QTest::mouseMove(window_, scene.toPoint());
    QTest::mouseClick(window_, button, Qt::NoModifier, scene.toPoint());
    QCoreApplication::processEvents();
}

void WindowDriver::click(QQuickItem* item, Qt::MouseButton button) {
    if (!item) return;
    click_at(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)), button);
}

void WindowDriver::click_shown(QQuickItem* item, QQuickItem* view, Qt::MouseButton button) {
    if (!item || !view) return;
    const QRectF part = scene_rect(item) & scene_rect(view) & QRectF(0, 0, window_->width(), window_->height());
    if (!findings_.check(!part.isEmpty(), "nothing of " + item->objectName() + " is on screen to click")) return;
    click_at(part.center(), button);
}

void WindowDriver::hover(QQuickItem* item) {
    if (!item) return;
    QTest::mouseMove(window_, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

void WindowDriver::key(int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(window_, static_cast<Qt::Key>(key), modifiers);
    QTest::qWait(30);
}

void WindowDriver::type(const QString& text) {
    for (QChar c : text) {
        if (c == u'\n') QTest::keyClick(window_, Qt::Key_Return, Qt::ShiftModifier);
        else QTest::sendKeyEvent(QTest::Click, window_, Qt::Key_unknown, c, Qt::NoModifier);
    }
    QTest::qWait(30);
}

void WindowDriver::drag(QPointF from, QPointF to, int steps) {
    QTest::mousePress(window_, Qt::LeftButton, Qt::NoModifier, from.toPoint());
    for (int i = 1; i <= steps; ++i) {
        const QPointF p = from + (to - from) * (static_cast<qreal>(i) / steps);
        QTest::mouseMove(window_, p.toPoint(), 12);
    }
    QTest::mouseRelease(window_, Qt::LeftButton, Qt::NoModifier, to.toPoint(), 12);
    QTest::qWait(30);
}

void WindowDriver::wheel(QPointF at, int notches) {
    const QPoint global = window_->mapToGlobal(at.toPoint());
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent event(at, global, QPoint(), QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(window_, &event);
        QCoreApplication::processEvents();
    }
}

QString WindowDriver::shot(const QString& name) {
    const QString path = shots_.filePath(name + ".png");
    window_->grabWindow().save(path);
    return path;
}

void WindowDriver::resize(int width, int height) {
    window_->resize(width, height);
    // The window takes the new size when asked; its content follows when the display server
    // confirms it, which a loaded machine can hold back past a settle.
    until(
        [&] {
            const QQuickItem* content = window_->contentItem();
            return window_->width() == width && window_->height() == height && content->width() == width &&
                   content->height() == height;
        },
        4000);
    settle();
}

void WindowDriver::theme(const QString& name) {
    QMetaObject::invokeMethod(backend(), "update_theme", Q_ARG(QString, name));
    settle();
}

QQuickItem* WindowDriver::timeline() { return find_item(window_, QStringLiteral("messages")); }

QQuickItem* WindowDriver::conversation_list() { return find_item(window_, QStringLiteral("conversationList")); }

bool WindowDriver::open_chat(const QString& title) {
    QQuickItem* list = conversation_list();
    if (!list) return findings_.check(false, "no conversation list");
    const int count = list->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 1 /* Contain */));
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
        if (!row) continue;
        for (QQuickItem* d : descendants(row)) {
            if (d->objectName() == "rowTitle" && d->property("text").toString() == title) {
                click(row);
                settle();
                return findings_.check(backend()->property("selected_title").toString() == title,
                                       "could not open the chat " + title);
            }
        }
    }
    return findings_.check(false, "no chat titled " + title);
}

QQuickItem* WindowDriver::message_row(const QString& prefix) {
    QQuickItem* list = timeline();
    if (!list) return nullptr;
    for (QQuickItem* row : list_rows(list)) {
        QQuickItem* body = body_of(row);
        if (body && text_of(body).startsWith(prefix)) return row;
    }
    return nullptr;
}

QQuickItem* WindowDriver::bubble_of(QQuickItem* row) {
    for (QQuickItem* d : descendants(row))
        if (d->objectName() == "messageBubble") return d;
    return nullptr;
}

QQuickItem* WindowDriver::body_of(QQuickItem* row) {
    for (QQuickItem* d : descendants(row))
        if (d->objectName() == "messageBody") return d;
    return nullptr;
}

void WindowDriver::drawn(int frames) {
    const qint64 wanted = frames_ + frames;
    window_->update();
    until([&] { return frames_ >= wanted; }, 1000);
}

void WindowDriver::check_shown_state(Findings& into) {
    // The chat layout is made once the device is activated: before that its lists may not be.
    const bool activated = backend() && backend()->property("activated").toBool();
    const auto rows = [&](Findings& into) {
        if (activated || timeline()) check_rows(into, window_, timeline(), QStringLiteral("timeline"));
        if (activated || conversation_list())
            check_rows(into, window_, conversation_list(), QStringLiteral("conversation list"));
    };
    // A loaded machine can leave a list still placing a row it builds in the background: the
    // rows get a short while to come to rest before they are judged.
    until(
        [&] {
            Findings scratch;
            rows(scratch);
            return scratch.lines().isEmpty();
        },
        2000);
    rows(into);
    check_texts(into, window_);
    check_popups(into, window_, root());
    if (QObject* b = backend()) check_language(into, window_, b->property("language").toString(), typed_removed());
}

void WindowDriver::check_window(const QString& label) {
    const QString before = findings_.context();
    findings_.context(label);
    check_shown_state(findings_);
    check_other_language(label);
    findings_.context(before);
}

namespace {

// What a shown text looks like where it is: its words, its size, and its place across (and,
// outside scrolling views, down). A state whose texts all look as in a state already checked in
// both languages shows nothing new in the other one.
QStringList shown_text_looks(QQuickWindow* window) {
    QStringList looks;
    for (QQuickItem* item : all_items(window)) {
        if (!is_text(item) || !shown(item)) continue;
        const QString text = text_of(item);
        if (text.isEmpty()) continue;
        const QRectF r = scene_rect(item);
        bool scrolls = false;
        for (QQuickItem* p = item->parentItem(); p && !scrolls; p = p->parentItem())
            scrolls = p->inherits("QQuickFlickable");
        looks << QStringLiteral("%1 %2x%3 @%4,%5")
                     .arg(text)
                     .arg(qRound(r.width()))
                     .arg(qRound(r.height()))
                     .arg(qRound(r.x()))
                     .arg(scrolls ? QStringLiteral("-") : QString::number(qRound(r.y())));
    }
    return looks;
}

// Where each shown scrolling view stands, to tell that a switch of language moved none.
std::vector<std::pair<QPointer<QQuickItem>, QPointF>> scroll_places(QQuickWindow* window) {
    std::vector<std::pair<QPointer<QQuickItem>, QPointF>> places;
    for (QQuickItem* item : all_items(window))
        if (item->inherits("QQuickFlickable") && shown(item))
            places.emplace_back(item, QPointF(item->property("contentX").toReal(), item->property("contentY").toReal()));
    return places;
}

QString popup_label(QObject* popup) {
    return popup->objectName().isEmpty() ? QString::fromLatin1(popup->metaObject()->className()) : popup->objectName();
}

}  // namespace

void WindowDriver::set_language(const QString& language) {
    QObject* b = backend();
    b->setProperty("language", language);
    // The voice notes' transcript lines are read again on a new revision, as a switch in the
    // settings makes one.
    b->setProperty("transcript_revision", b->property("transcript_revision").toInt() + 1);
}

void WindowDriver::check_other_language(const QString& label) {
    QObject* b = backend();
    if (!b) return;
    const QString language = b->property("language").toString();
    const QString other = language == u"en" ? QStringLiteral("ru") : QStringLiteral("en");
    const QStringList looks = shown_text_looks(window_);
    if (std::all_of(looks.begin(), looks.end(), [&](const QString& l) { return both_languages_seen_.contains(l); })) {
        ++other_language_skipped_;
        return;
    }
    QElapsedTimer spent;
    spent.start();
    const QString conversation = b->property("selected_conversation_id").toString();
    // Tool tips come and go with the pointer's rest, not with the language.
    const auto lasting_popups = [this] {
        std::vector<QObject*> out = open_popups(root());
        std::erase_if(out, [](QObject* p) { return p->inherits("QQuickToolTip"); });
        return out;
    };
    const std::vector<QObject*> popups = lasting_popups();
    QPointer<QQuickItem> focus = window_->activeFocusItem();
    // Only views at rest are held to their place: one still moving (rows landing, a margin
    // placed late) would move without any switch.
    auto places = scroll_places(window_);
    drawn(1);
    const auto again = scroll_places(window_);
    std::erase_if(places, [&](const auto& place) {
        const auto same = std::find_if(again.begin(), again.end(), [&](const auto& a) { return a.first == place.first; });
        return same == again.end() || same->second != place.second || place.first->property("moving").toBool();
    });

    // A switch lays the window out again by the next frames; what still moves after them (a
    // row built late, a size that animates) is judged once the window has settled.
    const auto judged = [&](const std::function<void(Findings&)>& check) {
        Findings first;
        check(first);
        if (first.lines().isEmpty()) return;
        settle();
        check(findings_);
    };
    set_language(other);
    drawn(2);
    findings_.context(label + " in " + other);
    judged([&](Findings& into) { check_shown_state(into); });
    // Asked for, each such state is photographed in the other language too.
    static const bool kShoot = qEnvironmentVariableIsSet("QUORALIN_SHOTS_IN_OTHER_LANGUAGE");
    if (kShoot) {
        QString name = label + "-in-" + other;
        name.replace(QRegularExpression(QStringLiteral("[^\\w-]+")), QStringLiteral("-"));
        shot(name);
    }
    findings_.context(label);
    set_language(language);
    drawn(2);

    // Back in its language the window shows what it showed before.
    const QString back = "switching to " + other + " and back ";
    judged([&](Findings& into) {
        into.check(b->property("selected_conversation_id").toString() == conversation, back + "changed the open chat");
        const std::vector<QObject*> now = lasting_popups();
        for (QObject* p : popups)
            if (std::find(now.begin(), now.end(), p) == now.end()) into.add(back + "closed the popup " + popup_label(p));
        for (QObject* p : now)
            if (std::find(popups.begin(), popups.end(), p) == popups.end()) into.add(back + "opened the popup " + popup_label(p));
        const auto focus_name = [](QQuickItem* i) {
            return !i ? QStringLiteral("nothing")
                      : (i->objectName().isEmpty() ? QString::fromLatin1(i->metaObject()->className()) : i->objectName());
        };
        // Focus that nothing held may be taken by what asks for it (an open popup).
        into.check(!focus || window_->activeFocusItem() == focus, back + "moved the keyboard focus from " + focus_name(focus) +
                                                           " to " + focus_name(window_->activeFocusItem()));
    });
    // A list whose rows changed height and back comes to rest where its estimate of the rows it
    // had not made puts it, often a line or two off: no place is promised across a switch, and
    // the scenario goes on from exactly what it had.
    bool moved = false;
    for (const auto& [view, place] : places) {
        if (!view) continue;
        const QPointF now(view->property("contentX").toReal(), view->property("contentY").toReal());
        if ((now - place).manhattanLength() <= 0.5) continue;
        view->setProperty("contentX", place.x());
        view->setProperty("contentY", place.y());
        moved = true;
    }
    if (moved) settle();
    for (const QString& l : looks) both_languages_seen_.insert(l);
    ++other_language_checks_;
    other_language_ms_ += spent.elapsed();
}

WindowDriver::~WindowDriver() {
    std::fprintf(stderr, "other-language checks: %d done in %lld ms, %d skipped as already seen\n", other_language_checks_,
                 static_cast<long long>(other_language_ms_), other_language_skipped_);
}

std::function<QString(QQuickItem*, const QString&)> WindowDriver::typed_removed() {
    // What people wrote: names, titles, the profile, the devices' names, the file shown, the
    // message quoted in the composer, and in the timeline the messages themselves.
    QStringList typed;
    QObject* b = backend();
    // The link words read alike on both devices, whatever their languages.
    for (const char* name : {"display_name", "profile_username", "profile_bio", "selected_title", "device_link_sas",
                             "target_link_sas", "media_viewer_name"})
        typed << b->property(name).toString();
    const int count = b->property("conversation_count").toInt();
    for (int i = 0; i < count; ++i) {
        QString title;
        QMetaObject::invokeMethod(b, "conversation_title_at", Q_RETURN_ARG(QString, title), Q_ARG(int, i));
        typed << title;
        QString preview;
        QMetaObject::invokeMethod(b, "conversation_preview_at", Q_RETURN_ARG(QString, preview), Q_ARG(int, i));
        // A preview the catalogue does not know is a message's own text.
        QString english;
        QMetaObject::invokeMethod(b, "shown_text", Q_RETURN_ARG(QString, english), Q_ARG(QString, preview),
                                  Q_ARG(QString, QStringLiteral("en")));
        if (english == preview) typed << preview;
    }
    const int devices = b->property("account_device_count").toInt();
    for (int i = 0; i < devices; ++i) {
        QString entry;
        QMetaObject::invokeMethod(b, "account_device_at", Q_RETURN_ARG(QString, entry), Q_ARG(int, i));
        typed << QJsonDocument::fromJson(entry.toUtf8()).object().value(QStringLiteral("name")).toString();
    }
    if (QQuickItem* bar = find_item(window_, QStringLiteral("replyBar"))) typed << bar->property("preview").toString();
    // A file dialog shows the names of a person's files and folders, and the folders' path.
    for (QQuickItem* list : find_items(window_, [](QQuickItem* i) { return i->objectName() == u"fileDialogListView"; })) {
        auto* model = list->property("model").value<QObject*>();
        const QString folder = model ? model->property("folder").toUrl().toLocalFile() : QString();
        if (folder.isEmpty()) continue;
        typed << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        typed << folder.split(u'/', Qt::SkipEmptyParts);
    }
    // ... and the name of a picked file that has left its folder since.
    for (QObject* o : root()->findChildren<QObject*>())
        if (o->inherits("QQuickFileDialog") && o->property("pickedFile").isValid())
            typed << QFileInfo(o->property("pickedFile").toUrl().toLocalFile()).fileName();
    typed.removeAll(QString());
    // Longest first, so a name inside a longer title goes with it.
    std::sort(typed.begin(), typed.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QQuickItem* list = timeline();
    // In the timeline, the parts that hold what was written or said; the rest of a row (dates,
    // states, calls, sizes) is the window's own.
    static const QSet<QString> kWritten{QStringLiteral("messageBody"), QStringLiteral("replyExcerpt"),
                                        QStringLiteral("senderName"), QStringLiteral("fileName"),
                                        QStringLiteral("voiceTranscript")};
    return [typed, list](QQuickItem* item, const QString& text) -> QString {
        // A disabled field (a combo box's shown choice) holds no one's typing.
        const bool editable = !item->property("readOnly").toBool() && item->isEnabled() &&
                              (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput"));
        if (editable) return {};
        for (QQuickItem* p = item; p && p != list; p = p->parentItem())
            if (kWritten.contains(p->objectName()) && list && list->isAncestorOf(p)) return {};
        // An avatar's initials come from a name.
        if (text.size() <= 2)
            for (const QString& t : typed)
                if (t.left(2).toUpper() == text) return {};
        QString rest = text.simplified();
        for (const QString& t : typed) rest.remove(t.simplified());
        return rest;
    };
}

QQuickItem* WindowDriver::check_outcome(const QString& label, const QString& text, int timeout_ms) {
    QQuickItem* strip = nullptr;
    const auto showing = [&] {
        strip = nullptr;
        for (QQuickItem* item : find_items(window_, [](QQuickItem* i) { return i->objectName() == "outcomeNotice"; })) {
            auto* words = item->findChild<QQuickItem*>("outcomeText");
            if (shown(item) && words && text_of(words) == text) strip = item;
        }
        return strip != nullptr;
    };
    if (!findings_.check(until(showing, timeout_ms), label + ": no outcome shows \"" + text + "\"")) return nullptr;
    settle();
    if (!findings_.check(showing(), label + ": the outcome \"" + text + "\" went before it could be read")) return nullptr;
    const QRectF rect = scene_rect(strip);
    const QRectF window_rect(0, 0, window_->width(), window_->height());
    findings_.check(window_rect.contains(rect), label + ": the outcome strip lies outside the window");
    auto* words = strip->findChild<QQuickItem*>("outcomeText");
    findings_.check(scene_rect(words).height() <= rect.height() + 0.5 && words->property("lineCount").toInt() >= 1,
                    label + ": the outcome text does not fit its strip");
    // Nothing of the same view shows under it: the strip takes a place of its own.
    QQuickItem* view = strip->parentItem();
    while (view && view->parentItem() && view->parentItem() != window_->contentItem()) view = view->parentItem();
    const std::vector<QQuickItem*> strip_items = descendants(strip);
    for (QQuickItem* other : find_items(window_, [&](QQuickItem* i) {
             return shown(i) && i->childItems().isEmpty() && is_text(i) &&
                    std::find(strip_items.begin(), strip_items.end(), i) == strip_items.end();
         })) {
        const QRectF o = scene_rect(other);
        if (!o.intersects(rect)) continue;
        // Texts of a popup over the pane, or scrolled out of their list's viewport, are not under it.
        bool same_layer = false;
        for (QQuickItem* up = other; up; up = up->parentItem())
            if (up == view) same_layer = true;
        if (!same_layer) continue;
        bool clipped_away = false;
        for (QQuickItem* up = other->parentItem(); up && up != view; up = up->parentItem())
            if (up->clip() && !scene_rect(up).intersects(rect)) clipped_away = true;
        if (clipped_away) continue;
        findings_.add(label + ": the outcome strip covers \"" + text_of(other).left(40) + "\"");
    }
    check_texts(findings_, window_);
    return strip;
}

}  // namespace quoralin::testing

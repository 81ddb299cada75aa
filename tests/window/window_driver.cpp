#include "window_driver.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTest>
#include <QVariant>
#include <QWheelEvent>
#include <algorithm>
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

void WindowDriver::check_window(const QString& label) {
    const QString before = findings_.context();
    findings_.context(label);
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
    rows(findings_);
    check_texts(findings_, window_);
    check_popups(findings_, window_, root());
    if (QObject* b = backend()) check_language(findings_, window_, b->property("language").toString(), typed_removed());
    findings_.context(before);
}

std::function<QString(QQuickItem*, const QString&)> WindowDriver::typed_removed() {
    // What people wrote: names, titles, the profile, and the messages of the timeline.
    QStringList typed;
    QObject* b = backend();
    // The link words read alike on both devices, whatever their languages.
    for (const char* name : {"display_name", "profile_username", "profile_bio", "selected_title", "device_link_sas",
                             "target_link_sas"})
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
    typed.removeAll(QString());
    // Longest first, so a name inside a longer title goes with it.
    std::sort(typed.begin(), typed.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QQuickItem* list = timeline();
    return [typed, list](QQuickItem* item, const QString& text) -> QString {
        const bool editable = !item->property("readOnly").toBool() &&
                              (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput"));
        if (editable) return {};
        for (QQuickItem* p = item; p; p = p->parentItem())
            if (p == list) return {};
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

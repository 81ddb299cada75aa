#pragma once
// A person at the window: the pointer and the keyboard on the real window, the eyes on its
// item tree and its pixels. Waits are short and bounded.
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QString>
#include <functional>

#include "ui_probe.hpp"

namespace quoralin::testing {

// The window's sizes under test: its start size and its smallest.
struct Size {
    int width, height;
};
inline constexpr Size kSizes[] = {{1180, 760}, {780, 520}};
inline QString size_name(Size s) { return QString::number(s.width) + "x" + QString::number(s.height); }

class WindowDriver {
public:
    WindowDriver(QQuickWindow* window, Findings& findings, QDir shots);
    ~WindowDriver();

    QQuickWindow* window() const { return window_; }
    QObject* root() const { return window_; }
    QObject* backend() const;
    Findings& findings() { return findings_; }

    void wait(int ms);
    bool until(const std::function<bool()>& done, int timeout_ms);
    // Waits until the window is quiet: no frame drawn for a while (animations, fades and
    // queued reloads all draw), bounded by a few seconds.
    void settle();

    // Fails the check (and answers null) when the item is missing.
    QQuickItem* item(const QString& object_name);
    void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton);
    // Clicks the middle of the part of `item` that `view` shows: a tall bubble scrolled half
    // out of the list is still clicked on itself, not on the header above it.
    void click_shown(QQuickItem* item, QQuickItem* view, Qt::MouseButton button = Qt::LeftButton);
    void click_at(QPointF scene, Qt::MouseButton button = Qt::LeftButton);
    void hover(QQuickItem* item);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void type(const QString& text);
    // Drags with the left button from one scene point to another in steps, as a hand does.
    void drag(QPointF from, QPointF to, int steps = 12);
    // Turns the wheel by `notches` (up when positive) over a scene point.
    void wheel(QPointF at, int notches);
    QString shot(const QString& name);

    void resize(int width, int height);
    void theme(const QString& name);
    bool open_chat(const QString& title);
    QQuickItem* timeline();
    QQuickItem* conversation_list();
    // The timeline row (delegate) whose body shows text starting with `prefix`, or null.
    QQuickItem* message_row(const QString& prefix);
    QQuickItem* bubble_of(QQuickItem* row);
    QQuickItem* body_of(QQuickItem* row);

    // Every generic check, under a label: in the window's language, then in the other one
    // (unless every shown text looks as in a state already checked in both), and back.
    void check_window(const QString& label);
    // What is left of a shown text once what people wrote is taken out of it.
    std::function<QString(QQuickItem*, const QString&)> typed_removed();
    // Waits for an outcome strip (objectName "outcomeNotice") that shows `text` and checks that
    // a person can read it: whole, inside the window, covering no other shown item of its view
    // (the composer and the timeline's newest row above all). Answers the strip, or null.
    QQuickItem* check_outcome(const QString& label, const QString& text, int timeout_ms = 10000);

private:
    void check_shown_state(Findings& into);
    // Sets the language as the settings do, without waiting.
    void set_language(const QString& language);
    // Waits until the window has drawn this many more frames (bounded).
    void drawn(int frames);
    void check_other_language(const QString& label);

    QQuickWindow* window_;
    Findings& findings_;
    qint64 last_frame_ms_ = 0;
    qint64 settle_start_ms_ = 0;
    qint64 longest_gap_ms_ = 0;
    qint64 frames_ = 0;
    QDir shots_;
    QSet<QString> both_languages_seen_;
    int other_language_checks_ = 0;
    int other_language_skipped_ = 0;
    qint64 other_language_ms_ = 0;
};

}  // namespace quoralin::testing

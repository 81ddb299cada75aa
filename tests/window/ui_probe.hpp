#pragma once
// Reads the live item tree of a window the way a person sees it: what is on screen, where,
// and whether every text shows all of itself. Checks collect their findings as plain lines.
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace quoralin::testing {

// Findings of the checks, each line prefixed by the context it was found in.
class Findings {
public:
    void context(QString c) { context_ = std::move(c); }
    const QString& context() const { return context_; }
    void add(const QString& what);
    bool check(bool ok, const QString& what) {
        if (!ok) add(what);
        return ok;
    }
    const QStringList& lines() const { return lines_; }

private:
    QString context_;
    QStringList lines_;
};

// Everything in the window's item tree, depth first, popups included.
std::vector<QQuickItem*> all_items(QQuickWindow* window);
QQuickItem* find_item(QQuickWindow* window, const QString& object_name);
std::vector<QQuickItem*> find_items(QQuickWindow* window, const std::function<bool(QQuickItem*)>& match);
// Popups of the window's QML objects that are open.
std::vector<QObject*> open_popups(QObject* root);
QObject* find_object(QObject* root, const QString& object_name);

QRectF scene_rect(const QQuickItem* item);
// Shown at all: effectively visible, not fully transparent, with an area.
bool shown(const QQuickItem* item);
bool is_text(const QQuickItem* item);
QString text_of(const QQuickItem* item);
// The delegates a list view shows now, top to bottom.
std::vector<QQuickItem*> list_rows(QQuickItem* list_view);

// No two rows that show in the list's viewport overlap, every row lies inside the window
// horizontally, and every item of a row (texts above all) lies inside the row.
void check_rows(Findings& f, QQuickWindow* window, QQuickItem* list_view, const QString& name);
// Every text item on screen shows its whole content: its painted text fits its box unless it
// elides, it is not cut by a clipping parent that does not scroll, it lies inside the surface
// that holds it, and the part of it not scrolled away lies inside the window.
void check_texts(Findings& f, QQuickWindow* window);
// Every open popup lies inside the window.
void check_popups(Findings& f, QQuickWindow* window, QObject* root);
// The tool tips that show now: their popups, open or opening.
std::vector<QObject*> shown_tool_tips(QObject* root);
// No tool tip shows over an open popup its item is not inside, and while a modal popup is
// open only the items inside one show tool tips.
void check_tool_tips(Findings& f, QObject* root);

// Every text on screen is in the window's language, but what a person wrote (`untyped` gives
// what is left of a text without it): in English no text holds a Cyrillic letter; in Russian none is an English developer
// or system text (a known one, or one made only of Latin words, apart from the link words,
// link codes, E2EE, identifiers and the product's name).
void check_language(Findings& f, QQuickWindow* window, const QString& language,
                    const std::function<QString(QQuickItem*, const QString&)>& untyped);

}  // namespace quoralin::testing

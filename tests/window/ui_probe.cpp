#include "ui_probe.hpp"

#include <QRegularExpression>

#include <QMetaObject>
#include <QQmlEngine>
#include <QQuickTextDocument>
#include <QSet>
#include <QTextDocument>
#include <algorithm>

namespace quoralin::testing {

namespace {

constexpr qreal kSlack = 1.0;  // a pixel of rounding either way

bool inside(const QRectF& inner, const QRectF& outer) {
    return inner.left() >= outer.left() - kSlack && inner.top() >= outer.top() - kSlack &&
           inner.right() <= outer.right() + kSlack && inner.bottom() <= outer.bottom() + kSlack;
}

QString describe(const QQuickItem* item) {
    QString name = item->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(item->metaObject()->className());
    if (is_text(item)) {
        QString t = text_of(item).simplified();
        if (t.size() > 48) t = t.left(45) + "...";
        name += " \"" + t + "\"";
    }
    return name;
}

QString rect_text(const QRectF& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x(), 0, 'f', 0).arg(r.y(), 0, 'f', 0).arg(r.width(), 0, 'f', 0).arg(
        r.height(), 0, 'f', 0);
}

void collect(QQuickItem* item, std::vector<QQuickItem*>& out) {
    out.push_back(item);
    for (QQuickItem* child : item->childItems()) collect(child, out);
}

qreal effective_opacity(const QQuickItem* item) {
    qreal o = 1;
    for (const QQuickItem* i = item; i; i = i->parentItem()) o *= i->opacity();
    return o;
}

bool is_flickable(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }

// A read-only text that scrolls sideways in a view of its own may draw past its box, as far as
// the view scrolls: that is its extent.
QRectF drawn_rect(const QQuickItem* item) {
    QRectF box = scene_rect(item);
    const QQuickItem* view = item->parentItem() ? item->parentItem()->parentItem() : nullptr;
    if (item->inherits("QQuickTextEdit") && view && is_flickable(view))
        box.setWidth(std::max(box.width(), std::min(item->property("paintedWidth").toReal(),
                                                    view->property("contentWidth").toReal())));
    return box;
}

// The surfaces a text must stay inside: message bubbles, the composer, list rows and popups.
bool is_surface(const QQuickItem* item) {
    static const QSet<QString> named{QStringLiteral("messageBubble"), QStringLiteral("composerSurface"),
                                     QStringLiteral("replyBar")};
    if (named.contains(item->objectName())) return true;
    if (item->inherits("QQuickPopupItem")) return true;
    const QQuickItem* parent = item->parentItem();
    return parent && parent->parentItem() && parent->parentItem()->inherits("QQuickListView") &&
           parent == parent->parentItem()->property("contentItem").value<QQuickItem*>();
}

}  // namespace

void Findings::add(const QString& what) { lines_.push_back(context_.isEmpty() ? what : context_ + ": " + what); }

std::vector<QQuickItem*> all_items(QQuickWindow* window) {
    std::vector<QQuickItem*> out;
    if (window && window->contentItem()) collect(window->contentItem(), out);
    return out;
}

QQuickItem* find_item(QQuickWindow* window, const QString& object_name) {
    for (QQuickItem* item : all_items(window))
        if (item->objectName() == object_name) return item;
    return nullptr;
}

std::vector<QQuickItem*> find_items(QQuickWindow* window, const std::function<bool(QQuickItem*)>& match) {
    std::vector<QQuickItem*> out;
    for (QQuickItem* item : all_items(window))
        if (match(item)) out.push_back(item);
    return out;
}

std::vector<QObject*> open_popups(QObject* root) {
    std::vector<QObject*> out;
    QList<QObject*> all = root->findChildren<QObject*>();
    // Shared attached tool tips belong to the engine, not to the window.
    if (QQmlEngine* engine = qmlEngine(root)) all += engine->findChildren<QObject*>();
    for (QObject* o : all)
        if (o->inherits("QQuickPopup") && o->property("opened").toBool() &&
            std::find(out.begin(), out.end(), o) == out.end())
            out.push_back(o);
    return out;
}

QObject* find_object(QObject* root, const QString& object_name) {
    if (root->objectName() == object_name) return root;
    return root->findChild<QObject*>(object_name);
}

QRectF scene_rect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

bool shown(const QQuickItem* item) {
    return item->isVisible() && item->width() > 0 && item->height() > 0 && effective_opacity(item) > 0.01;
}

bool is_text(const QQuickItem* item) {
    return item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput");
}

QString text_of(const QQuickItem* item) {
    if (item->inherits("QQuickTextEdit")) {
        auto* doc = item->property("textDocument").value<QQuickTextDocument*>();
        return doc && doc->textDocument() ? doc->textDocument()->toPlainText() : item->property("text").toString();
    }
    return item->property("text").toString();
}

std::vector<QQuickItem*> list_rows(QQuickItem* list_view) {
    std::vector<QQuickItem*> rows;
    auto* content = list_view->property("contentItem").value<QQuickItem*>();
    if (!content) return rows;
    // Delegates only: headers, footers and stray children carry no row index. And only those
    // the view has placed: a cache row it is still creating in the background waits at the
    // content's origin, and a current row outside the laid-out range stays where it was; the
    // view culls both, so neither is drawn.
    for (QQuickItem* child : content->childItems()) {
        if (!shown(child) || !child->property("index").isValid()) continue;
        QQuickItem* placed = nullptr;
        QMetaObject::invokeMethod(list_view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, placed),
                                  Q_ARG(int, child->property("index").toInt()));
        if (placed == child) rows.push_back(child);
    }
    std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    return rows;
}

void check_rows(Findings& f, QQuickWindow* window, QQuickItem* list_view, const QString& name) {
    if (!list_view) {
        f.add(name + ": no list");
        return;
    }
    const QRectF window_rect(0, 0, window->width(), window->height());
    const auto rows = list_rows(list_view);
    // Only rows a person can see are checked against each other: beyond the viewport the view
    // keeps cached delegates, and after rows go in at the front some wait there at their old
    // places until it lays them out again.
    const QRectF viewport = scene_rect(list_view).intersected(window_rect);
    std::vector<QQuickItem*> seen;
    for (QQuickItem* row : rows)
        if (scene_rect(row).intersects(viewport)) seen.push_back(row);
    const qreal spacing = list_view->property("spacing").toReal();
    const int count = list_view->property("count").toInt();
    auto row_text = [](QQuickItem* row) { return row->property("index").toString() + " " + rect_text(scene_rect(row)); };
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        const QRectF r = scene_rect(seen[i]);
        const QRectF next = scene_rect(seen[i + 1]);
        f.check(r.bottom() <= next.top() + kSlack, name + " rows " + row_text(seen[i]) + " and " + row_text(seen[i + 1]) + " overlap");
        // Rows follow each other in the model's order with nothing between them: a gap or a
        // skipped index on screen is a message the reader cannot see.
        const int at = seen[i]->property("index").toInt();
        f.check(seen[i + 1]->property("index").toInt() == at + 1,
                name + " shows row " + row_text(seen[i + 1]) + " right after row " + row_text(seen[i]));
        f.check(next.top() <= r.bottom() + spacing + kSlack,
                name + " leaves a gap between rows " + row_text(seen[i]) + " and " + row_text(seen[i + 1]));
    }
    // Nor may the rows stop short of the viewport's edge while the model has more beyond it.
    // A bounce at the edge may still be settling its last pixels; a missing row is far taller.
    constexpr qreal kEdge = 4.0;
    if (!seen.empty()) {
        QQuickItem* first = seen.front();
        QQuickItem* last = seen.back();
        const bool dragged = list_view->property("moving").toBool();
        f.check(dragged || first->property("index").toInt() == 0 || scene_rect(first).top() <= viewport.top() + kEdge,
                name + " starts at row " + row_text(first) + " below the top of its view " + rect_text(viewport));
        f.check(dragged || last->property("index").toInt() == count - 1 ||
                    scene_rect(last).bottom() >= viewport.bottom() - kEdge,
                name + " ends at row " + row_text(last) + " above the bottom of its view " + rect_text(viewport) +
                    QStringLiteral(" with %1 rows").arg(count));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QRectF r = scene_rect(rows[i]);
        f.check(r.left() >= -kSlack && r.right() <= window_rect.right() + kSlack,
                name + " row " + QString::number(i) + " " + rect_text(r) + " runs out of the window");
        std::vector<QQuickItem*> inner;
        collect(rows[i], inner);
        for (QQuickItem* item : inner) {
            if (item == rows[i] || !shown(item) || !is_text(item) || text_of(item).isEmpty()) continue;
            // A part of the row that scrolls sideways counts by what its view shows.
            QRectF t = drawn_rect(item);
            for (QQuickItem* p = item->parentItem(); p && p != rows[i]; p = p->parentItem())
                if (is_flickable(p) && p->clip()) t = t.intersected(scene_rect(p));
            if (t.isEmpty()) continue;
            f.check(inside(t, r), name + " row " + QString::number(i) + " " + rect_text(r) + ": " + describe(item) +
                                      " " + rect_text(t) + " lies outside its row");
        }
    }
}

void check_texts(Findings& f, QQuickWindow* window) {
    const QRectF window_rect(0, 0, window->width(), window->height());
    for (QQuickItem* item : all_items(window)) {
        if (!is_text(item) || !shown(item) || text_of(item).isEmpty()) continue;
        const QRectF box = drawn_rect(item);
        const QString what = describe(item);
        const bool editable = !item->property("readOnly").toBool() &&
                              (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput"));

        // The painted text within the item's own box, unless the item elides.
        if (item->inherits("QQuickText")) {
            const bool elides = item->property("elide").toInt() != Qt::ElideNone;
            if (!elides) {
                f.check(item->property("paintedHeight").toReal() <= item->height() + kSlack,
                        what + " paints " + QString::number(item->property("paintedHeight").toReal()) +
                            " px of text in " + QString::number(item->height()) + " px");
                f.check(item->property("paintedWidth").toReal() <= item->width() + kSlack,
                        what + " paints " + QString::number(item->property("paintedWidth").toReal()) +
                            " px wide text in " + QString::number(item->width()) + " px");
                f.check(!item->property("truncated").toBool(), what + " is cut short without an ellipsis");
            }
        } else if (item->inherits("QQuickTextEdit") && !editable) {
            f.check(item->property("paintedHeight").toReal() <= item->height() + kSlack,
                    what + " paints " + QString::number(item->property("paintedHeight").toReal()) + " px of text in " +
                        QString::number(item->height()) + " px");
            const qreal room = drawn_rect(item).width();
            f.check(item->property("paintedWidth").toReal() <= room + kSlack,
                    what + " paints " + QString::number(item->property("paintedWidth").toReal()) +
                        " px wide text in " + QString::number(room) + " px");
        }

        // Parents: clipping ones that do not scroll must hold all of it; the nearest surface
        // must hold it; scrolling ones cut what the window has to hold.
        QRectF seen = box;
        bool surface_checked = false;
        for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
            const QRectF pr = scene_rect(p);
            if (is_flickable(p)) {
                if (p->clip()) seen = seen.intersected(pr);
                continue;
            }
            if (!surface_checked && is_surface(p)) {
                surface_checked = true;
                // A row of a scrolled list, or a long text in a scrolling field, is cut by what
                // scrolls it: only what shows counts.
                f.check(inside(seen, pr), what + " " + rect_text(seen) + " lies outside its " + describe(p) + " " +
                                              rect_text(pr));
            }
            if (p->clip() && !editable && p != window->contentItem())
                f.check(inside(box, pr), what + " " + rect_text(box) + " is clipped by " + describe(p) + " " +
                                             rect_text(pr));
        }
        if (!seen.isEmpty())
            f.check(inside(seen, window_rect), what + " " + rect_text(seen) + " lies outside the window");
    }
}

void check_popups(Findings& f, QQuickWindow* window, QObject* root) {
    const QRectF window_rect(0, 0, window->width(), window->height());
    for (QObject* popup : open_popups(root)) {
        auto* content = popup->property("contentItem").value<QQuickItem*>();
        QQuickItem* item = content ? content->parentItem() : nullptr;
        if (!item) continue;
        const QRectF r = scene_rect(item);
        QString name = popup->objectName();
        if (name.isEmpty()) name = QString::fromLatin1(popup->metaObject()->className());
        f.check(inside(r, window_rect), "popup " + name + " " + rect_text(r) + " lies outside the window");
    }
}

namespace {

QQuickItem* popup_item(QObject* popup) {
    auto* content = popup->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
}

QString popup_name(QObject* popup) {
    QString name = popup->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(popup->metaObject()->className());
    return name;
}

}  // namespace

std::vector<QObject*> shown_tool_tips(QObject* root) {
    QList<QObject*> all = root->findChildren<QObject*>();
    if (QQmlEngine* engine = qmlEngine(root)) all += engine->findChildren<QObject*>();
    // A loader's tool tip has no QObject parent in the tree.
    if (auto* window = qobject_cast<QQuickWindow*>(root))
        for (QQuickItem* item : all_items(window))
            if (item->inherits("QQuickLoader"))
                if (auto* loaded = item->property("item").value<QObject*>()) all += loaded;
    std::vector<QObject*> out;
    for (QObject* o : all) {
        QQuickItem* item = o->inherits("QQuickToolTip") && o->property("visible").toBool() ? popup_item(o) : nullptr;
        if (item && shown(item) && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
    }
    return out;
}

void check_tool_tips(Findings& f, QObject* root) {
    std::vector<QObject*> popups;
    for (QObject* popup : open_popups(root))
        if (!popup->inherits("QQuickToolTip") && popup_item(popup)) popups.push_back(popup);
    for (QObject* tip : shown_tool_tips(root)) {
        auto* owner = tip->property("parent").value<QQuickItem*>();
        const QRectF r = scene_rect(popup_item(tip));
        const QString what = "the tool tip \"" + tip->property("text").toString() + "\" " + rect_text(r);
        QObject* modal = nullptr;
        bool in_modal = false;
        for (QObject* popup : popups) {
            QQuickItem* item = popup_item(popup);
            const bool holds = owner && item->isAncestorOf(owner);
            if (popup->property("modal").toBool()) {
                modal = popup;
                in_modal = in_modal || holds;
            }
            if (!holds)
                f.check(!r.intersects(scene_rect(item)),
                        what + " shows over the popup " + popup_name(popup) + " " + rect_text(scene_rect(item)));
        }
        // A modal popup holds the input: an item outside every one is out of reach.
        if (modal) f.check(in_modal, what + " shows for an item under the modal " + popup_name(modal));
    }
}

namespace {

bool holds_cyrillic(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
    return false;
}

// Developer and system texts that reached the Russian window before.
const char* const kEnglishLeaks[] = {"device link rejected", "Operation not permitted", "No such file", "Permission denied",
                                     "No space left", "bytes", "Username", "username", "Windows"};

// Words that are the same in both languages: the link words, codes, names and abbreviations.
bool shared_word(const QString& word) {
    static const QRegularExpression kShared(QStringLiteral(
        "^(E2EE|Quoralin|VE1-.*|[0-9a-fA-F-]{8,}|Secret|Service|polkit|UUID|ID|SAS|SDP|ICE|STUN|TURN|Opus|HTTP|"
        "HTTPS|OK|PDF|PNG|JPEG|WebP|WAV|Markdown|Noise|Olm|MiB|KiB|MB|KB|GB|ASR|WebRTC|Ctrl|Shift|Enter|Esc)$"));
    return kShared.match(word).hasMatch();
}

}  // namespace

void check_language(Findings& f, QQuickWindow* window, const QString& language,
                    const std::function<QString(QQuickItem*, const QString&)>& untyped) {
    static const QRegularExpression kWord(QStringLiteral("^[A-Za-z][A-Za-z'-]*$"));
    // Not the dot: a file's name ("notes.txt") is one word of its own.
    static const QRegularExpression kSeparators(QStringLiteral("[\\s·,:;!?()«»\"…—–/]+|\\.(?=\\s|$)"));
    for (QQuickItem* item : all_items(window)) {
        if (!is_text(item) || !shown(item)) continue;
        const QString whole = text_of(item).trimmed();
        const QString text = untyped ? untyped(item, whole).trimmed() : whole;
        if (text.isEmpty()) continue;
        const QString what = describe(item);
        if (language == u"en") {
            f.check(!holds_cyrillic(text), what + " shows Russian in the English window: \"" + whole + "\"");
            continue;
        }
        for (const char* leak : kEnglishLeaks)
            f.check(!text.contains(QString::fromLatin1(leak)),
                    what + " shows an English text in the Russian window: \"" + whole + "\"");
        if (holds_cyrillic(text)) continue;
        int latin_words = 0;
        for (const QString& token : text.split(kSeparators, Qt::SkipEmptyParts))
            if (kWord.match(token).hasMatch() && !shared_word(token)) ++latin_words;
        f.check(latin_words < 2, what + " shows English words in the Russian window: \"" + whole + "\"");
    }
}

}  // namespace quoralin::testing

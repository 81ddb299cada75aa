/*
 * Holds the rows in a vector that views read through the list-model interface and scripts edit by
 * index. Script objects pass through assign, which copies the roles they name into a Row and
 * reports which ones changed. Edits that alter the order or number of rows happen between the
 * matching begin and end calls, so views stay in step, and countChanged follows when the number
 * changed. An edit with an index out of range warns and leaves the rows alone.
 */
#include "visual_row_model.hpp"

#include <QtQml/qqmlinfo.h>
#include <algorithm>
#include <iterator>

namespace quoralin::qml {

TimelineRows::TimelineRows(QObject* parent) : QAbstractListModel(parent) {}

int TimelineRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TimelineRows::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case EventId: return row.event_id;
    case SourceIndex: return row.source_index;
    case SourceIndices: return row.source_indices;
    case CallState: return row.call_state;
    case CallOwn: return row.call_own;
    case ContentStamp: return row.content_stamp;
    default: return {};
    }
}

// These names are also the keys of get() and must match the property names assign reads. A new
// role needs an entry here, in the enum, in data and in assign.
QHash<int, QByteArray> TimelineRows::roleNames() const {
    return {{EventId, "eventId"},         {SourceIndex, "sourceIndex"}, {SourceIndices, "sourceIndices"},
            {CallState, "callState"},     {CallOwn, "callOwn"},         {ContentStamp, "contentStamp"}};
}

QVariantMap TimelineRows::get(int index) const {
    QVariantMap out;
    if (index < 0 || index >= count()) return out;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        out.insert(QString::fromLatin1(it.value()), data(this->index(index), it.key()));
    return out;
}

QList<int> TimelineRows::assign(Row& row, const QJSValue& from) {
    QList<int> changed;
    // A second handle to the same script object, not a copy of it: setProperty through it changes
    // the object the caller holds.
    QJSValue object = from;
    const auto text = [&](const QString& name, QString& field, int role) {
        const QJSValue value = object.property(name);
        if (value.isUndefined()) return;
        const QString now = value.toString();
        if (now != field) {
            // A string JSON.parse made grew a character at a time and holds up to as much again
            // spare: the row keeps a copy of its length instead.
            field = now.capacity() > now.size() ? QString(now.constData(), now.size()) : now;
            changed.append(role);
        }
        // The caller's object (the pane keeps it in its snapshot) takes the row's string, so the
        // text is held once.
        if (!field.isEmpty() && now.constData() != field.constData()) object.setProperty(name, field);
    };
    static const QString event_id = QStringLiteral("eventId"), source_index = QStringLiteral("sourceIndex"),
                         source_indices = QStringLiteral("sourceIndices"), call_state = QStringLiteral("callState"),
                         call_own = QStringLiteral("callOwn"), content_stamp = QStringLiteral("contentStamp");
    text(event_id, row.event_id, EventId);
    text(source_indices, row.source_indices, SourceIndices);
    text(call_state, row.call_state, CallState);
    text(content_stamp, row.content_stamp, ContentStamp);
    if (const QJSValue value = from.property(source_index); !value.isUndefined() && value.toInt() != row.source_index) {
        row.source_index = value.toInt();
        changed.append(SourceIndex);
    }
    if (const QJSValue value = from.property(call_own); !value.isUndefined() && value.toBool() != row.call_own) {
        row.call_own = value.toBool();
        changed.append(CallOwn);
    }
    return changed;
}

void TimelineRows::warn_out_of_range(const char* what, int index) const {
    qmlWarning(this) << what << ": index " << index << " out of range";
}

void TimelineRows::set(int index, const QJSValue& row) {
    if (index == count()) {
        insert(index, row);
        return;
    }
    if (index < 0 || index > count()) {
        warn_out_of_range("set", index);
        return;
    }
    // An object that repeats the row's present values yields an empty list, and views are not told
    // to refresh.
    const QList<int> changed = assign(rows_[static_cast<std::size_t>(index)], row);
    if (!changed.isEmpty()) emit dataChanged(this->index(index), this->index(index), changed);
}

void TimelineRows::insert(int index, const QJSValue& rows) {
    if (index < 0 || index > count()) {
        warn_out_of_range("insert", index);
        return;
    }
    // A script array of rows, or one row.
    const int n = rows.isArray() ? rows.property(QStringLiteral("length")).toInt() : 1;
    // An empty array is a quiet no-op; going on would announce a range whose last row comes before
    // its first.
    if (n <= 0) return;
    // The new rows are filled before beginInsertRows, so between begin and end there is just the
    // one splice into the vector.
    std::vector<Row> added(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) assign(added[static_cast<std::size_t>(i)], rows.isArray() ? rows.property(static_cast<quint32>(i)) : rows);
    beginInsertRows(QModelIndex(), index, index + n - 1);
    rows_.insert(rows_.begin() + index, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    endInsertRows();
    emit countChanged();
}

void TimelineRows::remove(int index, int n) {
    if (n <= 0 || index < 0 || index + n > count()) {
        warn_out_of_range("remove", index);
        return;
    }
    beginRemoveRows(QModelIndex(), index, index + n - 1);
    rows_.erase(rows_.begin() + index, rows_.begin() + index + n);
    endRemoveRows();
    emit countChanged();
}

void TimelineRows::move(int from, int to, int n) {
    if (n <= 0 || from < 0 || to < 0 || from + n > count() || to + n > count()) {
        warn_out_of_range("move", from);
        return;
    }
    // beginMoveRows refuses a destination inside the moved range or right at its edge, and
    // endMoveRows may not follow a refused begin.
    if (from == to) return;
    // The destination names the row the moved ones go before, counted before the move.
    beginMoveRows(QModelIndex(), from, from + n - 1, QModelIndex(), to > from ? to + n : to);
    // Rotating swaps the moved block with the rows it passes. For A B C D E, moving 2 rows from 1
    // to 2 announces destination 4 and turns B C D into D B C, giving A D B C E with B at 2.
    // Moving 2 rows from 2 to 0 turns A B C D into C D A B.
    const auto first = rows_.begin() + from;
    if (to > from)
        std::rotate(first, first + n, rows_.begin() + to + n);
    else
        std::rotate(rows_.begin() + to, first, first + n);
    endMoveRows();
}

void TimelineRows::clear() {
    // The check keeps an empty model from reaching remove with n of 0, which would warn.
    if (!rows_.empty()) remove(0, count());
}

}  // namespace quoralin::qml

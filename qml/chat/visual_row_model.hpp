#pragma once
// TimelineRows: the timeline's rows, one per visual row, with the roles eventId, sourceIndex,
// sourceIndices, callState, callOwn and contentStamp. It takes the calls the reconciliation makes
// on a ListModel (count, get, set, insert, remove, move, clear) with the same meaning. A
// ListModel renumbers every row after the place of each row it inserts: a page of 50 rows in
// front of 10,000 held ones visited half a million rows. Here a run of rows goes in with one
// shift of the rows behind it. The objects given to set and insert get the rows' own strings
// for their text roles, the same text: a caller that keeps them holds each text once.
#include <QAbstractListModel>
#include <QJSValue>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace quoralin::qml {

class TimelineRows : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { EventId = Qt::UserRole + 1, SourceIndex, SourceIndices, CallState, CallOwn, ContentStamp };

    explicit TimelineRows(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(rows_.size()); }

    // A row as a plain object with its six roles; an empty one out of range.
    Q_INVOKABLE QVariantMap get(int index) const;
    // The roles the object names replace those of the row; the others stay.
    Q_INVOKABLE void set(int index, const QJSValue& row);
    // One row (an object) or a run of them (an array) before `index`; `index` may be count.
    Q_INVOKABLE void insert(int index, const QJSValue& rows);
    Q_INVOKABLE void remove(int index, int n = 1);
    // The n rows from `from` end up starting at `to`, as ListModel.move places them.
    Q_INVOKABLE void move(int from, int to, int n = 1);
    Q_INVOKABLE void clear();

signals:
    void countChanged();

private:
    struct Row {
        QString event_id;
        int source_index = 0;
        QString source_indices;
        QString call_state;
        bool call_own = false;
        QString content_stamp;
    };
    // Fills the roles the script object `from` names; returns the roles that changed. Read
    // straight off the object: a conversion to a variant map first costs twice the fill. The
    // object's text roles are set to the row's own strings (the same text).
    static QList<int> assign(Row& row, const QJSValue& from);
    void warn_out_of_range(const char* what, int index) const;

    std::vector<Row> rows_;
};

}  // namespace quoralin::qml

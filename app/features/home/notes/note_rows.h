#pragma once

#include "app/data/note_json.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimeZone>

namespace quillmere::app {

// One day of a notes list: its date key ("yyyy-MM-dd", local) and its notes, newest first.
struct NoteDay {
    QString key;
    QList<data::NoteDocument> notes;
};

// The notes in their order grouped by the local date of createdAt (a note without one is left out), the
// days in the order they first occur; with a query, only the notes whose content, fromNickname or
// toNickname holds it, letter case counting.
QList<NoteDay> groupByDateWithSearch(const QList<data::NoteDocument> &notes, const QString &query,
                                     const QTimeZone &zone = QTimeZone::systemTimeZone());
// Per date key, the notes not read yet, over every note whatever the search.
QHash<QString, int> calculateUnreadCountByDate(const QList<data::NoteDocument> &notes,
                                               const QTimeZone &zone = QTimeZone::systemTimeZone());

// The notes list's time: "방금", "N초 전", "N분 전", "N시간 전" on the same day of the month, else "HH:mm".
QString formatListTime(const QDateTime &time, const QDateTime &now);
// The note-detail window's: the same up to "N시간 전" under 24 hours whatever the day, else
// "yyyy.M.d H:m" without padding.
QString formatDetailTime(const QDateTime &time, const QDateTime &now);
// A sent note's read time: "MM-dd HH:mm" in local time.
QString readTimeText(qint64 readAtMs);

// The rows of one notes list: the notes that pass the search, day by day, each day a section of the list.
class NoteRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { NoteIdRole = Qt::UserRole + 0x500 };

    using QAbstractListModel::QAbstractListModel;

    // A new result or a new search: the days and rows again.
    void setNotes(const QList<data::NoteDocument> &notes, const QString &query);
    const QList<NoteDay> &days() const { return m_days; }
    const QList<data::NoteDocument> &allNotes() const { return m_all; }
    int unreadOf(const QString &dayKey) const { return m_unread.value(dayKey); }
    const data::NoteDocument *noteAt(int row) const;
    const data::NoteDocument *noteById(const QString &id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<data::NoteDocument> m_all;
    QList<NoteDay> m_days;
    QList<std::pair<int, int>> m_rows; // (day, index in day)
    QHash<QString, int> m_rowById;
    QHash<QString, int> m_unread;
};

} // namespace quillmere::app

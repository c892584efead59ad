/*
 * Turns a flat list of notes into the rows of a sectioned list and writes times as short texts.
 * Grouping and unread counting use the same date key, so a count can be looked up by a day's key.
 * NoteRowModel::setNotes runs both and lays the days out as flat rows, which the lookups resolve
 * back to notes. It rebuilds everything inside one model reset, so the row tables match the days
 * they index.
 */
#include "app/features/home/notes/note_rows.h"

#include "app/components/row_list.h"
#include "app/data/note_actions.h"

namespace quillmere::app {

QList<NoteDay> groupByDateWithSearch(const QList<data::NoteDocument> &notes, const QString &query,
                                     const QTimeZone &zone)
{
    QList<NoteDay> days;
    // Maps a date key to its place in `days`, so notes of one day need not be adjacent. Notes from
    // days A, B, A give two groups, A with two notes and then B with one.
    QHash<QString, int> at;
    for (const data::NoteDocument &note : notes) {
        if (!note.createdAt)
            continue;
        if (!query.isEmpty() && !note.content.contains(query) && !note.fromNickname.contains(query)
            && !note.toNickname.contains(query))
            continue;
        const QString key = data::dateKeyOf(*note.createdAt, zone);
        auto it = at.find(key);
        if (it == at.end()) {
            it = at.insert(key, int(days.size()));
            days.append({ key, {} });
        }
        // Reached by index, since appending a day can move the list's storage and leave a
        // reference dangling.
        days[*it].notes.append(note);
    }
    return days;
}

// A day with nothing unread gets no entry; unreadOf then returns 0, the default of value().
QHash<QString, int> calculateUnreadCountByDate(const QList<data::NoteDocument> &notes, const QTimeZone &zone)
{
    QHash<QString, int> counts;
    for (const data::NoteDocument &note : notes)
        if (note.createdAt && !note.isRead)
            ++counts[data::dateKeyOf(*note.createdAt, zone)];
    return counts;
}

namespace {

// The steps both time texts share; nothing from 24 hours on (or 1 hour on, when `sameDay` says no).
std::optional<QString> relativeTime(qint64 ms, bool hoursAllowed)
{
    // A negative age, from a time later than `now`, ends here as well.
    if (ms < 10'000)
        return QStringLiteral("방금");
    if (ms < 60'000)
        return QString::number(ms / 1000) + QStringLiteral("초 전");
    // Whole units, rounded down: 90 seconds give "1분 전".
    if (ms < 3'600'000)
        return QString::number(ms / 60'000) + QStringLiteral("분 전");
    if (ms < 86'400'000 && hoursAllowed)
        return QString::number(ms / 3'600'000) + QStringLiteral("시간 전");
    return std::nullopt;
}

} // namespace

QString formatListTime(const QDateTime &time, const QDateTime &now)
{
    const qint64 ms = time.msecsTo(now);
    const QDateTime local = time.toLocalTime();
    // Comparing the day of the month is enough, because hours are used only under 24 hours. A note
    // from 23:30 reads "40분 전" at 00:10, but "23:30" at 00:40, when it is 70 minutes old and the
    // day has changed.
    if (auto text = relativeTime(ms, local.date().day() == now.toLocalTime().date().day()))
        return *text;
    return local.toString(QStringLiteral("HH:mm"));
}

QString formatDetailTime(const QDateTime &time, const QDateTime &now)
{
    if (auto text = relativeTime(time.msecsTo(now), true))
        return *text;
    const QDateTime local = time.toLocalTime();
    return QStringLiteral("%1.%2.%3 %4:%5")
        .arg(local.date().year())
        .arg(local.date().month())
        .arg(local.date().day())
        .arg(local.time().hour())
        .arg(local.time().minute());
}

QString readTimeText(qint64 readAtMs)
{
    return QDateTime::fromMSecsSinceEpoch(readAtMs).toLocalTime().toString(QStringLiteral("MM-dd HH:mm"));
}

// The query narrows the days and rows, while m_all and the unread counts cover all notes. Pointers
// from noteAt and noteById point into m_days, so they must not be kept across this call.
void NoteRowModel::setNotes(const QList<data::NoteDocument> &notes, const QString &query)
{
    beginResetModel();
    m_all = notes;
    m_days = groupByDateWithSearch(notes, query);
    m_unread = calculateUnreadCountByDate(notes);
    m_rows.clear();
    m_rowById.clear();
    for (int d = 0; d < m_days.size(); ++d)
        for (int i = 0; i < m_days.at(d).notes.size(); ++i) {
            // The size before the append is the new row's number. Days with 2 and 3 notes give
            // rows 0 and 1 to the first and start the second at row 2. If an id occurs twice, the
            // later row wins.
            m_rowById.insert(m_days.at(d).notes.at(i).id, int(m_rows.size()));
            m_rows.append({ d, i });
        }
    endResetModel();
}

// Null for a row out of range, including the -1 of an invalid index, which is how data() comes to
// return an empty value for one.
const data::NoteDocument *NoteRowModel::noteAt(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    const auto [d, i] = m_rows.at(row);
    return &m_days.at(d).notes.at(i);
}

// A note hidden by the search has no row and gives null, even though allNotes() still holds it.
const data::NoteDocument *NoteRowModel::noteById(const QString &id) const
{
    const auto it = m_rowById.find(id);
    return it == m_rowById.end() ? nullptr : noteAt(*it);
}

int NoteRowModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant NoteRowModel::data(const QModelIndex &index, int role) const
{
    const data::NoteDocument *note = noteAt(index.row());
    if (!note)
        return {};
    switch (role) {
    case components::RowList::KeyRole:
    case NoteIdRole:
        return note->id;
    case components::RowList::SectionRole:
        // noteAt has already checked the row, so at() stays within range here.
        return m_days.at(m_rows.at(index.row()).first).key;
    case Qt::DisplayRole:
        return note->content;
    default:
        return {};
    }
}

} // namespace quillmere::app

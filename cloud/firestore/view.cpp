/*
 * Keeps sorted query results up to date and turns each batch of document updates into index-based
 * changes that a listener can replay on its earlier list. Updates enter through apply and reach
 * applyToAll; a limit then adds a comparison of the old and new visible rows, and a window over
 * the last documents adds trimming at the front. m_all, m_byName and m_pendingRows describe the
 * same rows and have to change together. Changed rows are replaced by new ones and not edited, so
 * lists handed out earlier keep their values, and comparing pointers quickly shows what stayed the
 * same.
 */
#include "cloud/firestore/view.h"

#include <QJsonDocument>

#include <algorithm>

namespace quillmere::cloud {

namespace {

constexpr qsizetype kMergeAdditions = 32; // more additions at once than this merge in one pass

} // namespace

ViewRowPtr makeRow(Document doc, bool pending)
{
    auto *row = new ViewRow;
    row->doc = std::move(doc);
    row->pending = pending;
    return ViewRowPtr(row);
}

// The limit is carried over by the copy, and with the order reversed it picks documents from the
// far end. The cursors trade places and flip their flag so that the same range stays covered: an
// endAt of 5 with before false, which includes 5, becomes a startAt of 5 with before true, which
// includes it too.
Query ListenQuery::wireQuery() const
{
    if (!limitToLast)
        return query;
    Query w = query;
    w.orderBy.clear();
    for (OrderBy o : query.normalizedOrderBy()) {
        o.descending = !o.descending;
        w.orderBy << o;
    }
    w.startAt.reset();
    w.endAt.reset();
    if (query.endAt)
        w.startAt = Cursor { query.endAt->values, !query.endAt->before };
    if (query.startAt)
        w.endAt = Cursor { query.startAt->values, !query.startAt->before };
    return w;
}

// The suffixes keep apart listens whose wire form is the same but whose views differ. Ascending
// order with limitToLast 5 goes out as descending with limit 5, just like a plain descending
// query, yet the two views sort opposite ways. keepLast is not part of the wire query at all, so a
// window of 50 adds "|keep50".
QString ListenQuery::canonicalKey() const
{
    Query w = wireQuery();
    w.orderBy = w.normalizedOrderBy();
    return w.parent + u'|' + QString::fromUtf8(QJsonDocument(w.toJson()).toJson(QJsonDocument::Compact))
        + (limitToLast ? QStringLiteral("|last") : QString())
        + (keepLast > 0 ? QStringLiteral("|keep%1").arg(keepLast) : QString());
}

TargetView::TargetView(ListenQuery query, bool documentTarget)
    : m_query(std::move(query))
    , m_documentTarget(documentTarget)
    , m_order(documentTarget ? QList<OrderBy> { OrderBy { FieldPath::documentId(), false } }
                             : m_query.query.normalizedOrderBy())
    , m_limited(!documentTarget && m_query.query.limit.has_value())
    , m_window(documentTarget || m_limited ? 0 : std::max(0, m_query.keepLast))
{
}

// m_limited and m_window stay at their defaults, so this view neither cuts nor trims what it is
// given. The rows must already be sorted by m_order, because the binary searches rely on it.
TargetView::TargetView(const TargetView &shape, QList<ViewRowPtr> rows)
    : m_query(shape.m_query)
    , m_documentTarget(shape.m_documentTarget)
    , m_order(shape.m_order)
    , m_all(std::move(rows))
{
    for (const ViewRowPtr &r : std::as_const(m_all)) {
        m_byName.insert(r->doc.name, r);
        m_pendingRows += r->pending ? 1 : 0;
    }
}

bool TargetView::matches(const Document &doc) const
{
    if (m_documentTarget)
        return true;
    return m_query.query.matches(doc) && m_query.query.afterStart(doc) && m_query.query.beforeEnd(doc);
}

bool TargetView::hasPendingWrites() const
{
    // m_pendingRows counts the rows of m_all. Under a limit some of those may be out of sight, so
    // the visible ones are asked instead.
    if (!m_limited)
        return m_pendingRows > 0;
    return std::any_of(m_visible.cbegin(), m_visible.cend(), [](const ViewRowPtr &r) { return r->pending; });
}

// Finds the first row that sorts after the document, so a document that ties with existing rows
// goes behind them.
qsizetype TargetView::insertionPoint(const Document &doc) const
{
    const auto it
        = std::upper_bound(m_all.cbegin(), m_all.cend(), doc, [this](const Document &d, const ViewRowPtr &r) {
              return Query::compare(d, r->doc, m_order) < 0;
          });
    return it - m_all.cbegin();
}

qsizetype TargetView::findRow(const ViewRowPtr &row) const
{
    auto it = std::lower_bound(
        m_all.cbegin(), m_all.cend(), row->doc,
        [this](const ViewRowPtr &r, const Document &d) { return Query::compare(r->doc, d, m_order) < 0; });
    // The search stops at the first row that does not sort before this one. Rows may compare
    // equal, so the name decides.
    for (; it != m_all.cend(); ++it) {
        if ((*it)->doc.name == row->doc.name)
            return it - m_all.cbegin();
    }
    // Not where its order puts it: only a row whose values changed in place could be; find it by name.
    for (qsizetype i = 0; i < m_all.size(); ++i) {
        if (m_all[i]->doc.name == row->doc.name)
            return i;
    }
    return -1;
}

QList<ViewChange> TargetView::apply(QList<Update> updates)
{
    if (m_window > 0)
        return trimToWindow(std::move(updates));
    if (!m_limited)
        return applyToAll(std::move(updates));
    // The changes of the full list are dropped here, because their indices count rows outside the
    // limit. recomputeVisible derives new ones from the visible rows.
    applyToAll(std::move(updates));
    QList<ViewChange> changes;
    recomputeVisible(changes);
    return changes;
}

QList<ViewChange> TargetView::clear()
{
    QList<Update> out;
    for (auto it = m_byName.cbegin(); it != m_byName.cend(); ++it)
        out.append(Update { it.key(), std::nullopt, false });
    // Without this reset, documents at or before the old floor would still be turned away when the
    // view fills again.
    m_floor.reset();
    return apply(std::move(out));
}

// Sorts the updates into removals, additions, data changes and metadata changes, then applies the
// groups in that order. Each index is taken from the list as it stands at that step, so the
// changes must be replayed in the order returned: removing a and b from [a, b, c] gives index 0
// twice.
QList<ViewChange> TargetView::applyToAll(QList<Update> updates)
{
    using Type = DocumentChange::Type;
    struct Move {
        ViewRowPtr old;
        ViewRowPtr fresh;
    };
    QList<ViewRowPtr> removed, added;
    QList<Move> modified, metadata;
    QSet<QString> seen;
    // The last update of a name wins.
    for (qsizetype i = updates.size() - 1; i >= 0; --i) {
        Update &u = updates[i];
        if (seen.contains(u.name))
            continue;
        seen.insert(u.name);
        const ViewRowPtr old = m_byName.value(u.name);
        if (!u.doc || !matches(*u.doc)) {
            if (old)
                removed << old;
            continue;
        }
        if (!old) {
            added << makeRow(std::move(*u.doc), u.pending);
            continue;
        }
        const bool dataChanged = old->doc.fields != u.doc->fields;
        const bool pendingChanged = old->pending != u.pending;
        // An identical document keeps its old row, which also lets diff match it by pointer. If
        // only updateTime differs, the row is still replaced below, but no change is reported.
        if (!dataChanged && !pendingChanged && old->doc.updateTime == u.doc->updateTime)
            continue;
        Move move { old, makeRow(std::move(*u.doc), u.pending) };
        if (dataChanged)
            modified << move;
        else
            metadata << move;
    }
    auto byOrder = [this](const ViewRowPtr &a, const ViewRowPtr &b) {
        return Query::compare(a->doc, b->doc, m_order) < 0;
    };
    auto byFresh = [this](const Move &a, const Move &b) {
        return Query::compare(a.fresh->doc, b.fresh->doc, m_order) < 0;
    };
    std::sort(removed.begin(), removed.end(), byOrder);
    std::sort(added.begin(), added.end(), byOrder);
    std::sort(modified.begin(), modified.end(), byFresh);
    std::sort(metadata.begin(), metadata.end(), byFresh);

    QList<ViewChange> changes;
    for (const ViewRowPtr &row : std::as_const(removed)) {
        const qsizetype at = findRow(row);
        m_all.removeAt(at);
        m_byName.remove(row->doc.name);
        m_pendingRows -= row->pending ? 1 : 0;
        changes << ViewChange { Type::Removed, row, int(at), -1, false };
    }
    if (added.size() > kMergeAdditions && modified.isEmpty() && metadata.isEmpty()) {
        // Many at once (a first load): one merge, each addition's index its place in the merged list.
        QList<ViewRowPtr> merged;
        merged.reserve(m_all.size() + added.size());
        qsizetype a = 0, b = 0;
        while (a < m_all.size() || b < added.size()) {
            // Equal keys: the row already there first, as an insertion after it would place the new one.
            if (b >= added.size() || (a < m_all.size() && !byOrder(added[b], m_all[a]))) {
                merged << m_all[a++];
            } else {
                // The index equals what one insertion after another would give: with b and d
                // present and a, c and e added, the merge yields 0, 2 and 4.
                changes << ViewChange { Type::Added, added[b], -1, int(merged.size()), false };
                m_byName.insert(added[b]->doc.name, added[b]);
                m_pendingRows += added[b]->pending ? 1 : 0;
                merged << added[b++];
            }
        }
        m_all = std::move(merged);
    } else {
        for (const ViewRowPtr &row : std::as_const(added)) {
            const qsizetype at = insertionPoint(row->doc);
            m_all.insert(at, row);
            m_byName.insert(row->doc.name, row);
            m_pendingRows += row->pending ? 1 : 0;
            changes << ViewChange { Type::Added, row, -1, int(at), false };
        }
    }
    for (const Move &m : std::as_const(modified)) {
        const qsizetype from = findRow(m.old);
        m_all.removeAt(from);
        // Measured after the old row is out, so the two indices refer to different lists: moving a
        // to the end of [a, b, c] reports 0 and 2, not 3.
        const qsizetype to = insertionPoint(m.fresh->doc);
        m_all.insert(to, m.fresh);
        m_byName.insert(m.fresh->doc.name, m.fresh);
        m_pendingRows += (m.fresh->pending ? 1 : 0) - (m.old->pending ? 1 : 0);
        changes << ViewChange { Type::Modified, m.fresh, int(from), int(to), false };
    }
    for (const Move &m : std::as_const(metadata)) {
        const qsizetype at = findRow(m.old);
        // The fields are equal here, so the new row takes its predecessor's place without a
        // search.
        m_all[at] = m.fresh;
        m_byName.insert(m.fresh->doc.name, m.fresh);
        m_pendingRows += (m.fresh->pending ? 1 : 0) - (m.old->pending ? 1 : 0);
        if (m.fresh->pending != m.old->pending)
            changes << ViewChange { Type::Modified, m.fresh, int(at), int(at), true };
    }
    return changes;
}

// Replays the difference between the old and new visible rows on a working copy, so that each
// index fits the step at which it is reported. With limit 2 and rows [a, b, c], deleting a gives
// Removed at 0 and then Added for c at 1, although c was in the full list all along. apply calls
// this only when m_limited is set, which guarantees the limit dereferenced here; a negative one
// counts as 0.
void TargetView::recomputeVisible(QList<ViewChange> &changes)
{
    using Type = DocumentChange::Type;
    const qsizetype limit = std::max<qint32>(0, *m_query.query.limit);
    QList<ViewRowPtr> next;
    if (m_all.size() <= limit)
        next = m_all;
    else if (m_query.limitToLast)
        next = m_all.mid(m_all.size() - limit);
    else
        next = m_all.mid(0, limit);

    QHash<QString, ViewRowPtr> before, after;
    for (const ViewRowPtr &r : std::as_const(m_visible))
        before.insert(r->doc.name, r);
    for (const ViewRowPtr &r : std::as_const(next))
        after.insert(r->doc.name, r);
    QList<ViewRowPtr> working = m_visible;
    auto indexOf = [&working](const QString &name) {
        for (qsizetype i = 0; i < working.size(); ++i) {
            if (working[i]->doc.name == name)
                return i;
        }
        return qsizetype(-1);
    };
    auto insertSorted = [this, &working](const ViewRowPtr &row) {
        const auto it = std::upper_bound(working.cbegin(), working.cend(), row->doc,
                                         [this](const Document &d, const ViewRowPtr &r) {
                                             return Query::compare(d, r->doc, m_order) < 0;
                                         });
        const qsizetype at = it - working.cbegin();
        working.insert(at, row);
        return at;
    };
    for (const ViewRowPtr &r : std::as_const(m_visible)) {
        if (after.contains(r->doc.name))
            continue;
        const qsizetype at = indexOf(r->doc.name);
        working.removeAt(at);
        changes << ViewChange { Type::Removed, r, int(at), -1, false };
    }
    for (const ViewRowPtr &r : std::as_const(next)) {
        if (before.contains(r->doc.name))
            continue;
        changes << ViewChange { Type::Added, r, -1, int(insertSorted(r)), false };
    }
    for (const ViewRowPtr &r : std::as_const(next)) {
        const ViewRowPtr old = before.value(r->doc.name);
        if (!old || old == r)
            continue;
        const bool dataChanged = old->doc.fields != r->doc.fields;
        // A row replaced for its updateTime alone is passed over without a change, yet still
        // becomes part of m_visible through next.
        if (!dataChanged && old->pending == r->pending)
            continue;
        const qsizetype from = indexOf(r->doc.name);
        working.removeAt(from);
        const qsizetype to = insertSorted(r);
        changes << ViewChange { Type::Modified, r, int(from), int(to), !dataChanged };
    }
    m_visible = std::move(next);
}

QList<ViewChange> TargetView::trimToWindow(QList<Update> updates)
{
    // The window's front only moves on: a document at or before the newest one pushed out is not taken
    // again.
    if (m_floor) {
        for (Update &u : updates) {
            // Without its document the update counts as a removal: a known row that moved to or
            // before the floor leaves as Removed, and an unknown one is ignored.
            if (u.doc && Query::compare(*u.doc, m_floor->doc, m_order) <= 0)
                u.doc.reset();
        }
    }
    // Only a list that may outgrow the window needs the rows as they were.
    if (m_all.size() + updates.size() <= m_window)
        return applyToAll(std::move(updates));
    const QList<ViewRowPtr> before = m_all;
    QList<ViewChange> changes = applyToAll(std::move(updates));
    const qsizetype excess = m_all.size() - m_window;
    if (excess <= 0)
        return changes;
    // The oldest rows leave without a change: the listener hears what happened inside the window, as if
    // the rows pushed out had left before. A row that came in this turn is always heard first: the
    // window gives way at its front only up to the oldest of them, and shrinks the rest of the way on a
    // later turn.
    QSet<QString> fresh;
    for (const ViewChange &c : std::as_const(changes)) {
        if (c.type == DocumentChange::Type::Added)
            fresh.insert(c.row->doc.name);
    }
    QSet<QString> gone;
    qsizetype cut = 0;
    // With a window of 3 and rows [a, b, c], adding d and e gives an excess of 2, so a and b go.
    // If a single new row sorts before a instead, nothing is cut and the view stays one over for
    // now.
    for (; cut < excess && !fresh.contains(m_all[cut]->doc.name); ++cut) {
        const ViewRowPtr &row = m_all[cut];
        gone.insert(row->doc.name);
        m_byName.remove(row->doc.name);
        m_pendingRows -= row->pending ? 1 : 0;
        m_trimmed << row->doc.name;
    }
    if (cut == 0)
        return changes;
    // The cut runs from the front, so the last row cut is the furthest in order. The whole row is
    // kept because later comparisons need its field values.
    m_floor = m_all[cut - 1];
    m_all.remove(0, cut);
    QList<ViewRowPtr> kept;
    kept.reserve(before.size());
    for (const ViewRowPtr &row : before) {
        if (!gone.contains(row->doc.name))
            kept << row;
    }
    // The indices from applyToAll still count the rows just cut. With window 3, adding d to [a, b,
    // c] was Added at 3; compared with the remaining [b, c] it becomes Added at 2.
    return diff(kept, m_all);
}

// The earlier rows must be in the view's order, or the search cannot find where the window now
// begins. Indices count from the first row kept.
QList<ViewChange> TargetView::changesSince(const QList<ViewRowPtr> &before) const
{
    if (!m_floor)
        return diff(before, rows());
    // In order: what a window pushed out is a front of the earlier rows.
    const auto inside = std::upper_bound(before.cbegin(), before.cend(), m_floor->doc,
                                         [this](const Document &floor, const ViewRowPtr &r) {
                                             return Query::compare(floor, r->doc, m_order) < 0;
                                         });
    return diff(before.mid(inside - before.cbegin()), rows());
}

// Only the unequal middle runs through applyToAll, on a temporary view. From [a, b, c, d] to [a,
// b, e, d] the front is 2 and the back 1, so c is removed and e added, both at index 0 there and
// at 2 once the front is added back. Rows reported as added or modified are new copies, not the
// ones in the list passed in.
QList<ViewChange> TargetView::diff(const QList<ViewRowPtr> &before, const QList<ViewRowPtr> &after) const
{
    // Rows shared at both ends are the same rows in the same places: only the part between them is
    // replayed, its indices moved by the shared front.
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype front = 0;
    while (front < shorter && before[front] == after[front])
        ++front;
    qsizetype back = 0;
    // Stopping at what the front left over keeps a row from counting on both sides, which could
    // make the middle's length negative.
    while (back < shorter - front && before[before.size() - 1 - back] == after[after.size() - 1 - back])
        ++back;
    if (front == before.size() && front == after.size())
        return {};
    TargetView replay(*this, before.mid(front, before.size() - front - back));
    const QList<ViewRowPtr> middle = after.mid(front, after.size() - front - back);
    QSet<QString> present;
    present.reserve(middle.size());
    QList<Update> updates;
    for (const ViewRowPtr &row : middle) {
        present.insert(row->doc.name);
        // A differing pointer only makes the row a candidate; applyToAll decides whether its
        // contents changed.
        if (replay.m_byName.value(row->doc.name) != row)
            updates.append(Update { row->doc.name, row->doc, row->pending });
    }
    for (const ViewRowPtr &row : std::as_const(replay.m_all)) {
        if (!present.contains(row->doc.name))
            updates.append(Update { row->doc.name, std::nullopt, false });
    }
    QList<ViewChange> changes = replay.applyToAll(std::move(updates));
    for (ViewChange &c : changes) {
        // An index of -1 says that the change has no place on that side, so it must not be
        // shifted.
        if (c.oldIndex >= 0)
            c.oldIndex += int(front);
        if (c.newIndex >= 0)
            c.newIndex += int(front);
    }
    return changes;
}

QList<ViewChange> TargetView::everythingAdded() const
{
    QList<ViewChange> out;
    const QList<ViewRowPtr> &r = rows();
    out.reserve(r.size());
    // Replayed on an empty list, each row is appended, so its index is its position.
    for (qsizetype i = 0; i < r.size(); ++i)
        out << ViewChange { DocumentChange::Type::Added, r[i], -1, int(i), false };
    return out;
}

} // namespace quillmere::cloud

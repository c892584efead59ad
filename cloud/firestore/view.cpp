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

QString ListenQuery::canonicalKey() const
{
    Query w = wireQuery();
    w.orderBy = w.normalizedOrderBy();
    return w.parent + u'|' + QString::fromUtf8(QJsonDocument(w.toJson()).toJson(QJsonDocument::Compact))
        + (limitToLast ? QStringLiteral("|last") : QString());
}

TargetView::TargetView(ListenQuery query, bool documentTarget)
    : m_query(std::move(query))
    , m_documentTarget(documentTarget)
    , m_order(documentTarget ? QList<OrderBy> { OrderBy { FieldPath::documentId(), false } }
                             : m_query.query.normalizedOrderBy())
    , m_limited(!documentTarget && m_query.query.limit.has_value())
{
}

bool TargetView::matches(const Document &doc) const
{
    if (m_documentTarget)
        return true;
    return m_query.query.matches(doc) && m_query.query.afterStart(doc) && m_query.query.beforeEnd(doc);
}

bool TargetView::hasPendingWrites() const
{
    if (!m_limited)
        return m_pendingRows > 0;
    return std::any_of(m_visible.cbegin(), m_visible.cend(), [](const ViewRowPtr &r) { return r->pending; });
}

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
    if (!m_limited)
        return applyToAll(std::move(updates));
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
    return apply(std::move(out));
}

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
        const qsizetype to = insertionPoint(m.fresh->doc);
        m_all.insert(to, m.fresh);
        m_byName.insert(m.fresh->doc.name, m.fresh);
        m_pendingRows += (m.fresh->pending ? 1 : 0) - (m.old->pending ? 1 : 0);
        changes << ViewChange { Type::Modified, m.fresh, int(from), int(to), false };
    }
    for (const Move &m : std::as_const(metadata)) {
        const qsizetype at = findRow(m.old);
        m_all[at] = m.fresh;
        m_byName.insert(m.fresh->doc.name, m.fresh);
        m_pendingRows += (m.fresh->pending ? 1 : 0) - (m.old->pending ? 1 : 0);
        if (m.fresh->pending != m.old->pending)
            changes << ViewChange { Type::Modified, m.fresh, int(at), int(at), true };
    }
    return changes;
}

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
        if (!dataChanged && old->pending == r->pending)
            continue;
        const qsizetype from = indexOf(r->doc.name);
        working.removeAt(from);
        const qsizetype to = insertSorted(r);
        changes << ViewChange { Type::Modified, r, int(from), int(to), !dataChanged };
    }
    m_visible = std::move(next);
}

QList<ViewChange> TargetView::everythingAdded() const
{
    QList<ViewChange> out;
    const QList<ViewRowPtr> &r = rows();
    out.reserve(r.size());
    for (qsizetype i = 0; i < r.size(); ++i)
        out << ViewChange { DocumentChange::Type::Added, r[i], -1, int(i), false };
    return out;
}

} // namespace quillmere::cloud

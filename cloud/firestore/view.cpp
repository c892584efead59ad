#include "cloud/firestore/view.h"

#include "cloud/firestore/mutation.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace quillmere::cloud {

namespace {

qsizetype indexOf(const QList<Document> &list, const QString &name)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].name == name)
            return i;
    }
    return -1;
}

qsizetype insertSorted(QList<Document> &list, const Document &doc, const Query &q)
{
    qsizetype pos = 0;
    while (pos < list.size() && q.compare(list[pos], doc) <= 0)
        ++pos;
    list.insert(pos, doc);
    return pos;
}

} // namespace

bool ViewState::hasPendingWrites() const
{
    return std::any_of(docs.cbegin(), docs.cend(), [](const ViewDoc &d) { return d.pending; });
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

QList<ViewDoc> computeQueryView(const ListenQuery &q, const LocalStore &store,
                                const QSet<QString> &candidates, const QSet<QString> &)
{
    QList<Document> docs;
    QSet<QString> pending = store.pendingNames();
    for (const QString &name : candidates) {
        auto doc = store.localView(name);
        if (doc)
            docs << *doc;
    }
    Query unlimited = q.query;
    unlimited.limit.reset();
    unlimited.select.reset();
    QList<Document> ordered = unlimited.run(docs);
    if (q.query.limit && ordered.size() > *q.query.limit) {
        if (q.limitToLast)
            ordered = ordered.mid(ordered.size() - *q.query.limit);
        else
            ordered = ordered.mid(0, *q.query.limit);
    }
    QList<ViewDoc> out;
    out.reserve(ordered.size());
    for (Document &d : ordered) {
        const bool p = pending.contains(d.name) && store.hasPendingWrites(d.name);
        out << ViewDoc { std::move(d), p };
    }
    return out;
}

bool sameDocuments(const ViewState &a, const ViewState &b)
{
    if (a.docs.size() != b.docs.size())
        return false;
    for (qsizetype i = 0; i < a.docs.size(); ++i) {
        if (a.docs[i].doc.name != b.docs[i].doc.name || a.docs[i].doc.fields != b.docs[i].doc.fields)
            return false;
    }
    return true;
}

bool sameMetadata(const ViewState &a, const ViewState &b)
{
    if (a.fromCache != b.fromCache || a.docs.size() != b.docs.size())
        return false;
    for (qsizetype i = 0; i < a.docs.size(); ++i) {
        if (a.docs[i].pending != b.docs[i].pending)
            return false;
    }
    return true;
}

DocumentSnapshot toSnapshot(Firestore *db, const ViewDoc &d, bool fromCache)
{
    return DocumentSnapshot(db, d.doc.name, d.doc, SnapshotMetadata { d.pending, fromCache });
}

QList<DocumentChange> diffViews(Firestore *db, const ListenQuery &q, const ViewState *previous,
                                const ViewState &next, bool includeMetadata)
{
    QList<DocumentChange> changes;
    if (!previous) {
        for (qsizetype i = 0; i < next.docs.size(); ++i)
            changes << DocumentChange { DocumentChange::Type::Added,
                                        toSnapshot(db, next.docs[i], next.fromCache), -1, int(i) };
        return changes;
    }
    QHash<QString, const ViewDoc *> before, after;
    for (const ViewDoc &d : previous->docs)
        before.insert(d.doc.name, &d);
    for (const ViewDoc &d : next.docs)
        after.insert(d.doc.name, &d);

    QList<Document> working;
    for (const ViewDoc &d : previous->docs)
        working << d.doc;
    for (const ViewDoc &d : previous->docs) {
        if (after.contains(d.doc.name))
            continue;
        const qsizetype at = indexOf(working, d.doc.name);
        working.removeAt(at);
        changes << DocumentChange { DocumentChange::Type::Removed, toSnapshot(db, d, next.fromCache), int(at),
                                    -1 };
    }
    for (const ViewDoc &d : next.docs) {
        if (before.contains(d.doc.name))
            continue;
        const qsizetype at = insertSorted(working, d.doc, q.query);
        changes << DocumentChange { DocumentChange::Type::Added, toSnapshot(db, d, next.fromCache), -1,
                                    int(at) };
    }
    for (const ViewDoc &d : next.docs) {
        const ViewDoc *old = before.value(d.doc.name);
        if (!old)
            continue;
        const bool dataChanged = old->doc.fields != d.doc.fields;
        if (!dataChanged && !(includeMetadata && old->pending != d.pending))
            continue;
        const qsizetype from = indexOf(working, d.doc.name);
        working.removeAt(from);
        const qsizetype to = insertSorted(working, d.doc, q.query);
        changes << DocumentChange { DocumentChange::Type::Modified, toSnapshot(db, d, next.fromCache),
                                    int(from), int(to) };
    }
    return changes;
}

} // namespace quillmere::cloud

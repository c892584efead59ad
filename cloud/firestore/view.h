#pragma once

#include "cloud/core/query.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/snapshot.h"

#include <QSet>

namespace quillmere::cloud {

// What a listener sees: documents in query order with their pending flags.
struct ViewDoc {
    Document doc;
    bool pending = false;
};

struct ViewState {
    QList<ViewDoc> docs;
    bool fromCache = true;
    bool hasPendingWrites() const;
};

// A query as a listener asked for it: the structured query in the caller's order plus whether the
// limit counts from the end.
struct ListenQuery {
    Query query;
    bool limitToLast = false;

    // The query as sent to the backend: limitToLast becomes a limit over the reversed order.
    Query wireQuery() const;
    // One key per distinct listen, so identical listens share a target.
    QString canonicalKey() const;
};

// Results of a query over candidate documents, each seen through the local writes.
QList<ViewDoc> computeQueryView(const ListenQuery &q, const LocalStore &store,
                                const QSet<QString> &candidates, const QSet<QString> &trustCache);

// docChanges between two raised states, in the hosted order: removed, then added, then modified, each by
// query position, with indices by replaying the changes on the old list. Metadata-only changes count
// as modified only when includeMetadata.
QList<DocumentChange> diffViews(Firestore *db, const ListenQuery &q, const ViewState *previous,
                                const ViewState &next, bool includeMetadata);

// Whether the documents (names, order or data) differ; whether any flag differs.
bool sameDocuments(const ViewState &a, const ViewState &b);
bool sameMetadata(const ViewState &a, const ViewState &b);

DocumentSnapshot toSnapshot(Firestore *db, const ViewDoc &d, bool fromCache);

} // namespace quillmere::cloud

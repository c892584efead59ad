#pragma once

#include "cloud/core/query.h"
#include "cloud/firestore/snapshot.h"

#include <QHash>
#include <QSet>

#include <utility>

namespace quillmere::cloud {

// A query as a listener asked for it: the structured query in the caller's order plus whether the
// limit counts from the end.
struct ListenQuery {
    Query query;
    bool limitToLast = false;
    // A listener's own window over a query without limit: the view keeps only the last this many
    // documents of the query's order (0: all). The server's target is the whole query, so it resumes
    // from its token; documents pushed out of the window by later ones leave it without a change, and
    // none at or before the newest of them is taken again.
    int keepLast = 0;

    // The query as sent to the backend: limitToLast becomes a limit over the reversed order.
    Query wireQuery() const;
    // One key per distinct listen, so identical listens share a target.
    QString canonicalKey() const;
};

// One change of a view, in the hosted order and with the indices of replaying the changes on the
// previous list. metadataOnly: only the pending flag changed (reported only with metadata changes).
struct ViewChange {
    DocumentChange::Type type = DocumentChange::Type::Added;
    ViewRowPtr row;
    int oldIndex = -1;
    int newIndex = -1;
    bool metadataOnly = false;
};

// The sorted result of one target, kept up to date by the documents that changed: each update moves one
// row by binary search, and the changes come out of those moves. A document target is a view of at most
// one document.
class TargetView {
public:
    // A document target's view takes any existing document; a query's only matching ones.
    explicit TargetView(ListenQuery query, bool documentTarget = false);

    // How one document stands now for this view: absent (missing, not matching, not a candidate) or
    // present with its local data and pending flag.
    struct Update {
        QString name;
        std::optional<Document> doc;
        bool pending = false;
    };

    // Applies the updates; the changes of the visible rows (after the limit).
    QList<ViewChange> apply(QList<Update> updates);
    // Every row out (another account, a reset); the changes.
    QList<ViewChange> clear();

    // The rows a listener sees, in query order; shared with the snapshots handed out.
    const QList<ViewRowPtr> &rows() const { return m_limited ? m_visible : m_all; }
    bool contains(const QString &name) const { return m_byName.contains(name); }
    QList<QString> names() const { return m_byName.keys(); }
    bool hasPendingWrites() const;
    // Whether a document belongs in this view by the query alone.
    bool matches(const Document &doc) const;

    // The first snapshot of a listener: every visible row added in order.
    QList<ViewChange> everythingAdded() const;
    // The changes that turn `before` (rows this view, or one of the same query, raised earlier) into the
    // visible rows as they are now, with the indices of replaying them on `before`. Rows of `before` that
    // a window has pushed out meanwhile leave without a change, as they did from the view.
    QList<ViewChange> changesSince(const QList<ViewRowPtr> &before) const;
    // The names pushed out of a window (keepLast) since the last call.
    QList<QString> takeTrimmed() { return std::exchange(m_trimmed, {}); }

private:
    // A view of the same query's order over these rows (sorted), unlimited: the ground of a replay.
    TargetView(const TargetView &shape, QList<ViewRowPtr> rows);
    QList<ViewChange> diff(const QList<ViewRowPtr> &before, const QList<ViewRowPtr> &after) const;
    QList<ViewChange> trimToWindow(QList<Update> updates);
    qsizetype findRow(const ViewRowPtr &row) const;
    qsizetype insertionPoint(const Document &doc) const;
    QList<ViewChange> applyToAll(QList<Update> updates);
    void recomputeVisible(QList<ViewChange> &changes);

    ListenQuery m_query;
    bool m_documentTarget = false;
    QList<OrderBy> m_order;
    bool m_limited = false;
    QList<ViewRowPtr> m_all; // every matching row, sorted
    QList<ViewRowPtr> m_visible; // the rows inside the limit
    QHash<QString, ViewRowPtr> m_byName;
    int m_pendingRows = 0;
    qsizetype m_window = 0; // keepLast, when it applies
    ViewRowPtr m_floor; // the newest row a window pushed out
    QList<QString> m_trimmed;
};

ViewRowPtr makeRow(Document doc, bool pending);

} // namespace quillmere::cloud

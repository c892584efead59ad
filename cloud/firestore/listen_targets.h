#pragma once

#include "cloud/firestore/firestore.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/view.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>

namespace quillmere::cloud {

// One listen target: a distinct query (or one document) that every listener of it shares.
struct ListenTarget {
    int id = 0;
    QString key;
    bool isDocument = false;
    QString docName;
    ListenQuery query;
    std::unique_ptr<TargetView> view;
    QSet<QString> members; // the server's result as of the last consistent point
    bool current = false; // CURRENT folded in on this connection
    bool everCurrent = false; // members are the server's view
    bool synced = false; // current at a consistent point
    // The read time of the server state the view is built on; acknowledged writes at or before it are
    // in that state already.
    LocalStore::Horizon syncedAt;
    QString resumeToken;
    // Current at the stream's consistent points: its read time and token are the stream's (see
    // ListenDriver), kept here again only once it stops being current.
    bool follows = false;
    quint64 tokenPoint = 0; // the consistent point that brought resumeToken, or that it began following at
    QList<int> listeners;
    QSet<QString> dirty; // names whose local state may have changed since the last flush
    bool dirtyAll = false;
    bool deliver = false; // listeners may have something to hear even without a document change
    QList<ViewChange> changes; // since the last delivery
    // Kept without listeners: which retirement it is (a late expiry of an earlier one is stale).
    quint64 retiredAs = 0;
    // Resumed after it was kept: its first listener hears it once the server has answered, not the kept
    // result before that (which may hold what went meanwhile), unless the client is offline.
    bool resumed = false;
};
using ListenTargetPtr = std::shared_ptr<ListenTarget>;

// The targets, the listeners on them and the views they raise. Keeps which targets cover which
// document, brings the touched views up to date in one flush from the event loop, and tells each
// listener what it asked to hear.
//
// A target whose last listener goes is kept for a while off the stream, with its result, view and resume
// token: a listener of the same query soon after (a restart after a dropped stream or a network off and
// on) resumes it from that token, and the server sends what changed since instead of the whole result.
// A listener that goes while the network is off is let go at once.
class ListenTargets {
public:
    static constexpr int kRetainedTargets = 16;
    static constexpr int kRetainedMs = 120000;

    explicit ListenTargets(Firestore::Private &d);

    const QHash<int, ListenTargetPtr> &all() const { return m_targets; }
    ListenTargetPtr target(int id) const { return m_targets.value(id); }

    // The target of key, made (and started on the network) when it is new.
    int ensure(const QString &key, bool isDocument, const QString &docName, const ListenQuery &query);
    // since: the rows a listener this one replaces last heard; its first snapshot tells only what differs.
    ListenerRegistration addListener(int targetId, bool includeMetadata, DocumentListener onDoc,
                                     QueryListener onQuery, std::optional<QList<ViewRowPtr>> since = {});
    // The target's listeners hear the error (from the event loop) and are gone.
    void fail(int targetId, const Status &status);

    // The targets whose result may hold name.
    QList<ListenTarget *> covering(const QString &name) const;
    void touch(const ListenTarget &t) { m_touched.insert(t.id); }
    void markDirty(const QString &name);
    void markDirty(const QSet<QString> &names);
    // Every listener looks at its metadata again (online, from-cache).
    void deliverAllMetadata();
    void addMember(ListenTarget &t, const QString &name);
    void removeMember(ListenTarget &t, const QString &name);

    // Documents read from the server enter the cache; the views that show them look again.
    void applyRead(const QList<std::pair<QString, std::optional<Document>>> &docs, Timestamp readTime,
                   bool collect = true);
    // An acknowledged write leaves the overlay once every target that covers the document has seen the
    // server at or after it (or none covers it).
    void settleCovered();
    void collectGarbage();
    // Each unsettled name again in the views: a new horizon may have stopped their overlays.
    void markUnsettledDirty();

    // Another account signed in: every view starts over empty.
    void resetForAccount();
    // The client closes: no listener is called again.
    void closeListeners();
    void scheduleFlush();

private:
    struct Listener {
        int id = 0;
        int target = 0;
        bool includeMetadata = false;
        DocumentListener onDocument;
        QueryListener onQuery;
        bool raised = false;
        bool lastFromCache = true;
        bool lastPending = false;
        std::optional<QList<ViewRowPtr>> since; // until the first snapshot
    };

    bool covers(const ListenTarget &t, const QString &name) const;
    void index(const ListenTarget &t);
    void unindex(const ListenTarget &t);
    void removeListener(int id);
    void drop(const ListenTargetPtr &t);
    // Keeps a target whose last listener went; false when it could not resume (never current, no token,
    // polling), so it goes at once.
    bool retire(const ListenTargetPtr &t);
    void releaseRetired(const QString &key);
    TargetView::Update updateFor(const ListenTarget &t, const QString &name) const;
    QSet<QString> allCandidates(const ListenTarget &t) const;
    bool targetPending(const ListenTarget &t) const;
    void flush();
    void deliver(int listenerId, ListenTarget &t, const QList<ViewChange> &changes);

    Firestore::Private &m_d;
    QHash<int, ListenTargetPtr> m_targets;
    QHash<QString, ListenTargetPtr> m_retired; // by key, off the stream, holding their results
    QList<QString> m_retiredOrder; // oldest first
    quint64 m_retirements = 0;
    QHash<QString, int> m_byKey;
    QHash<QString, QSet<int>> m_docTargets;
    QHash<QString, QSet<int>> m_collectionTargets;
    QSet<int> m_groupTargets;
    int m_nextTargetId = 1;
    QHash<int, Listener> m_listeners;
    int m_nextListenerId = 1;
    QSet<int> m_touched; // targets the next flush looks at
    QList<std::function<void()>> m_errors; // listener errors waiting for the next flush
    bool m_flushScheduled = false;
};

} // namespace quillmere::cloud

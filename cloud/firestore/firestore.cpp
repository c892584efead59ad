#include "cloud/firestore/firestore.h"

#include "cloud/core/codec.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/view.h"
#include "cloud/firestore/watch_stream.h"

#include <QJsonArray>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace quillmere::cloud {

// Completion of one queued write batch (or of a wait for them). Finished from the event loop, so the
// waiting caller never runs inside the client's own code.
class WriteWaiter : public QObject {
    Q_OBJECT
public:
    Status status;
    bool done = false;
    void finishLater(Status s)
    {
        QMetaObject::invokeMethod(
            this,
            [this, s] {
                if (done)
                    return;
                status = s;
                done = true;
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
    }
Q_SIGNALS:
    void finished();
};

namespace {

// How long an acknowledged write may wait for the listen stream to confirm it before it is read back.
constexpr int kSettleGraceMs = 1000;
constexpr int kSettleAttempts = 5;

bool retryableInTransaction(StatusCode code)
{
    return code == StatusCode::Aborted || code == StatusCode::FailedPrecondition
        || code == StatusCode::AlreadyExists || FirestoreError::isTransient(code);
}

QString collectionKey(const QString &parent, const QString &collectionId)
{
    return parent + u'|' + collectionId;
}

QString collectionKeyOf(const QString &documentName)
{
    return collectionKey(documentName.section(u'/', 0, -3), documentName.section(u'/', -2, -2));
}

QSet<QString> namesOf(const QList<Mutation> &ms)
{
    QSet<QString> names;
    for (const Mutation &m : ms) {
        if (m.kind != Mutation::Kind::Verify)
            names.insert(m.name);
    }
    return names;
}

QCoro::Task<void> awaitWaiter(std::shared_ptr<WriteWaiter> waiter)
{
    if (!waiter->done)
        co_await qCoro(waiter.get(), &WriteWaiter::finished);
    if (!waiter->status.ok())
        throw FirestoreError(waiter->status);
}

const Status kClosed { StatusCode::Cancelled, QStringLiteral("The client was closed.") };

} // namespace

class Firestore::Private {
public:
    struct Target {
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
        // Current at the stream's consistent points: its read time and token are the stream's (syncedAt()
        // and resumeToken() below), kept here again only once it stops being current.
        bool follows = false;
        quint64 tokenPoint
            = 0; // the consistent point that brought resumeToken, or that it began following at
        QList<int> listeners;
        QSet<QString> dirty; // names whose local state may have changed since the last flush
        bool dirtyAll = false;
        bool deliver = false; // listeners may have something to hear even without a document change
        QList<ViewChange> changes; // since the last delivery
    };
    using TargetPtr = std::shared_ptr<Target>;
    struct Listener {
        int id = 0;
        int target = 0;
        bool includeMetadata = false;
        DocumentListener onDocument;
        QueryListener onQuery;
        bool raised = false;
        bool lastFromCache = true;
        bool lastPending = false;
    };
    struct PendingWrite {
        int batchId = 0;
        QString uid;
        QList<Mutation> mutations;
        std::shared_ptr<WriteWaiter> waiter;
    };
    struct HeldWrites {
        QList<LocalStore::Batch> batches;
        QList<PendingWrite> writes;
    };
    struct PendingWaiter {
        int upTo = 0;
        std::shared_ptr<WriteWaiter> waiter;
    };
    struct Buffer {
        QHash<QString, std::pair<std::optional<Document>, Timestamp>> docs;
        QHash<int, QSet<QString>> added, removed;
        QSet<int> reset, current;
        QHash<int, QString> tokens;
        void clear() { *this = Buffer {}; }
    };

    Private(Firestore *owner, FirestoreSettings s, TokenProvider tokens)
        : m_q(owner)
        , m_settings(std::move(s))
        , m_rest(m_settings.endpoint, m_settings.projectId, m_settings.apiKey, tokens, m_settings.network,
                 m_settings.requestTimeoutMs)
        , m_followsAccounts(tokens.followsAccounts())
        , m_uid(tokens.uid())
    {
        m_polling = m_settings.listen == FirestoreSettings::Listen::Polling
            || (m_settings.listen == FirestoreSettings::Listen::Auto
                && m_settings.endpoint.host().endsWith(QLatin1String("googleapis.com")));
        m_stream = new WatchStream(
            m_rest,
            WatchStream::Handler { [this] { onStreamOpened(); },
                                   [this](const QJsonObject &m) { onStreamMessage(m); },
                                   [this] { onStreamClosed(); }, [this] { switchToPolling(); },
                                   [this](const Status &s) { onStreamRefused(s); } },
            m_q);
        m_pollTimer.setInterval(std::max(100, m_settings.pollIntervalMs));
        QObject::connect(&m_pollTimer, &QTimer::timeout, m_q, [this] { pollAll(); });
        m_writeRetry.setSingleShot(true);
        QObject::connect(&m_writeRetry, &QTimer::timeout, m_q, [this] { pumpWrites(); });
        if (TokenSource *source = tokens.source()) {
            QObject::connect(source, &TokenSource::authStateChanged, m_q,
                             [this](const QString &uid) { onAccountChanged(uid); });
        }
        if (m_polling) {
            qDebug().noquote() << "firestore: listeners poll their queries every" << m_pollTimer.interval()
                               << "ms";
            m_pollTimer.start();
        }
    }

    Firestore *m_q;
    FirestoreSettings m_settings;
    RestClient m_rest;
    LocalStore m_store;
    WatchStream *m_stream = nullptr;
    // Coroutines of this object check it after every suspension: false once the client is being destroyed.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_closing = false;
    bool m_networkEnabled = true;
    bool m_polling = false;
    bool m_pollFailed = false;
    QTimer m_pollTimer;

    QHash<int, TargetPtr> m_targets;
    QHash<QString, int> m_byKey;
    QHash<QString, QSet<int>> m_docTargets;
    QHash<QString, QSet<int>> m_collectionTargets;
    QSet<int> m_groupTargets;
    int m_nextTargetId = 1;
    QHash<int, Listener> m_listeners;
    QSet<int> m_touched; // targets the next flush looks at
    LocalStore::Horizon m_streamAt; // the read time of the stream's last consistent point
    QString m_streamToken; // the last resume token a consistent point brought
    quint64 m_points = 0; // consistent points so far
    quint64 m_streamTokenPoint = 0; // the one that brought m_streamToken
    int m_nextListenerId = 1;
    QList<std::function<void()>> m_errors; // listener errors waiting for the next flush
    bool m_flushScheduled = false;
    Buffer m_buf;

    QList<PendingWrite> m_writes; // the current account's writes not yet answered, in order
    QHash<QString, HeldWrites> m_held; // other accounts' writes, until they sign in again
    QList<PendingWaiter> m_pendingWaiters;
    bool m_writing = false;
    int m_pumpGeneration = 0; // a commit in flight from an older pump is stale: its outcome is ignored
    QTimer m_writeRetry;
    int m_writeBackoffMs = 0;

    bool m_followsAccounts = false;
    QString m_uid;
    int m_accountGeneration = 0;

    // ---- the stream's consistent point, which every current target follows ----

    LocalStore::Horizon syncedAt(const Target &t) const { return t.follows ? m_streamAt : t.syncedAt; }

    QString resumeToken(const Target &t) const
    {
        return t.follows && m_streamTokenPoint >= t.tokenPoint ? m_streamToken : t.resumeToken;
    }

    // Before a target's read time, token or currency change by themselves: it keeps the stream's last ones.
    void unfollow(Target &t)
    {
        if (!t.follows)
            return;
        t.syncedAt = m_streamAt;
        t.resumeToken = resumeToken(t);
        t.follows = false;
    }

    // The target has something for the next flush.
    void touch(const Target &t) { m_touched.insert(t.id); }

    bool online() const
    {
        if (!m_networkEnabled)
            return false;
        if (m_polling)
            return !m_pollFailed;
        return m_stream->isOpen() || !m_stream->lastAttemptFailed();
    }

    CallOptions callOptions(const QString &uid) const
    {
        CallOptions o;
        if (m_followsAccounts)
            o.asUid = uid;
        return o;
    }

    // ---- targets and listeners ----

    QList<Target *> coveringTargets(const QString &name) const
    {
        QList<Target *> out;
        if (auto it = m_docTargets.constFind(name); it != m_docTargets.cend()) {
            for (int id : *it)
                out << m_targets.value(id).get();
        }
        if (auto it = m_collectionTargets.constFind(collectionKeyOf(name));
            it != m_collectionTargets.cend()) {
            for (int id : *it)
                out << m_targets.value(id).get();
        }
        for (int id : m_groupTargets) {
            Target *t = m_targets.value(id).get();
            if (t->query.query.inScope(name))
                out << t;
        }
        out.removeAll(nullptr);
        return out;
    }

    bool covers(const Target &t, const QString &name) const
    {
        return t.isDocument ? name == t.docName : t.query.query.inScope(name);
    }

    void markDirty(const QString &name)
    {
        for (Target *t : coveringTargets(name)) {
            t->dirty.insert(name);
            touch(*t);
        }
        scheduleFlush();
    }

    void markDirty(const QSet<QString> &names)
    {
        for (const QString &n : names)
            markDirty(n);
    }

    void deliverAllMetadata()
    {
        for (const TargetPtr &t : std::as_const(m_targets)) {
            t->deliver = true;
            touch(*t);
        }
        scheduleFlush();
    }

    void index(const Target &t)
    {
        if (t.isDocument)
            m_docTargets[t.docName].insert(t.id);
        else if (t.query.query.allDescendants)
            m_groupTargets.insert(t.id);
        else
            m_collectionTargets[collectionKey(t.query.query.parent, t.query.query.collectionId)].insert(t.id);
    }

    void unindex(const Target &t)
    {
        auto drop = [&t](QHash<QString, QSet<int>> &map, const QString &key) {
            auto it = map.find(key);
            if (it == map.end())
                return;
            it->remove(t.id);
            if (it->isEmpty())
                map.erase(it);
        };
        if (t.isDocument)
            drop(m_docTargets, t.docName);
        else if (t.query.query.allDescendants)
            m_groupTargets.remove(t.id);
        else
            drop(m_collectionTargets, collectionKey(t.query.query.parent, t.query.query.collectionId));
    }

    int ensureTarget(const QString &key, bool isDocument, const QString &docName, const ListenQuery &query)
    {
        if (auto it = m_byKey.constFind(key); it != m_byKey.cend())
            return *it;
        auto t = std::make_shared<Target>();
        t->id = m_nextTargetId++;
        t->key = key;
        t->isDocument = isDocument;
        t->docName = docName;
        t->query = query;
        t->view = std::make_unique<TargetView>(query, isDocument);
        t->dirtyAll = true;
        t->deliver = true;
        touch(*t);
        m_targets.insert(t->id, t);
        m_byKey.insert(key, t->id);
        index(*t);
        if (isDocument)
            m_store.hold(docName); // a document target keeps even the knowledge that it is missing
        if (m_networkEnabled) {
            if (m_polling)
                pollTarget(t->id);
            else if (m_stream->isOpen())
                sendAddTarget(*t);
            else
                m_stream->start();
        }
        scheduleFlush();
        return t->id;
    }

    ListenerRegistration addListener(int targetId, bool includeMetadata, DocumentListener onDoc,
                                     QueryListener onQuery)
    {
        Listener l;
        l.id = m_nextListenerId++;
        l.target = targetId;
        l.includeMetadata = includeMetadata;
        l.onDocument = std::move(onDoc);
        l.onQuery = std::move(onQuery);
        m_listeners.insert(l.id, l);
        const TargetPtr t = m_targets.value(targetId);
        t->listeners << l.id;
        t->deliver = true;
        touch(*t);
        scheduleFlush();
        QPointer<Firestore> guard(m_q);
        return ListenerRegistration([alive = m_alive, guard, id = l.id] {
            if (*alive && guard)
                guard->d->removeListener(id);
        });
    }

    // The target leaves: its holds go, and the writes it kept from settling may settle now.
    void dropTarget(const TargetPtr &t)
    {
        unindex(*t);
        m_byKey.remove(t->key);
        m_targets.remove(t->id);
        for (const QString &m : std::as_const(t->members))
            m_store.release(m);
        t->members.clear();
        if (t->isDocument)
            m_store.release(t->docName);
        settleCovered();
        collectGarbage();
    }

    void removeListener(int id)
    {
        auto it = m_listeners.find(id);
        if (it == m_listeners.end())
            return;
        const int targetId = it->target;
        m_listeners.erase(it);
        const TargetPtr t = m_targets.value(targetId);
        if (!t)
            return;
        t->listeners.removeAll(id);
        if (!t->listeners.isEmpty())
            return;
        if (m_stream->isOpen())
            m_stream->send({ { QStringLiteral("database"), m_rest.databaseName() },
                             { QStringLiteral("removeTarget"), targetId } });
        dropTarget(t);
    }

    // The target's listeners hear the error (from the event loop) and are gone.
    void failTarget(int targetId, const Status &status)
    {
        const TargetPtr t = m_targets.value(targetId);
        if (!t)
            return;
        const FirestoreError error(status);
        for (int id : std::as_const(t->listeners)) {
            auto l = m_listeners.find(id);
            if (l == m_listeners.end())
                continue;
            const DocumentListener onDocument = l->onDocument;
            const QueryListener onQuery = l->onQuery;
            m_listeners.erase(l);
            m_errors << [onDocument, onQuery, error] {
                if (onDocument)
                    onDocument(DocumentSnapshot(), &error);
                else if (onQuery)
                    onQuery(QuerySnapshot(), &error);
            };
        }
        t->listeners.clear();
        dropTarget(t);
        scheduleFlush();
    }

    QJsonObject targetJson(const Target &t) const
    {
        QJsonObject target { { QStringLiteral("targetId"), t.id } };
        if (t.isDocument) {
            target.insert(QStringLiteral("documents"),
                          QJsonObject { { QStringLiteral("documents"), QJsonArray { t.docName } } });
        } else {
            const Query w = t.query.wireQuery();
            target.insert(QStringLiteral("query"),
                          QJsonObject { { QStringLiteral("parent"), w.parent },
                                        { QStringLiteral("structuredQuery"), w.toJson() } });
        }
        if (const QString token = resumeToken(t); !token.isEmpty())
            target.insert(QStringLiteral("resumeToken"), token);
        return target;
    }

    void sendAddTarget(const Target &t)
    {
        m_stream->send({ { QStringLiteral("database"), m_rest.databaseName() },
                         { QStringLiteral("addTarget"), targetJson(t) } });
    }

    // ---- views ----

    // How one document stands for a target now.
    TargetView::Update updateFor(const Target &t, const QString &name) const
    {
        TargetView::Update u { name, std::nullopt, false };
        if (!covers(t, name))
            return u;
        const LocalStore::Horizon horizon = syncedAt(t);
        const bool pending = m_store.hasPendingWrites(name, horizon);
        const bool known = t.everCurrent ? t.members.contains(name) : m_store.entry(name) != nullptr;
        if (!known && !pending)
            return u;
        u.doc = m_store.localView(name, horizon);
        u.pending = pending;
        return u;
    }

    QSet<QString> allCandidates(const Target &t) const
    {
        QSet<QString> names;
        for (const QString &n : t.view->names())
            names.insert(n);
        if (t.isDocument) {
            names.insert(t.docName);
            return names;
        }
        if (t.everCurrent) {
            names.unite(t.members);
        } else {
            for (const QString &n : m_store.cachedNames()) {
                if (t.query.query.inScope(n))
                    names.insert(n);
            }
        }
        for (auto it = m_store.touched().cbegin(); it != m_store.touched().cend(); ++it) {
            if (t.query.query.inScope(it.key()))
                names.insert(it.key());
        }
        return names;
    }

    bool targetPending(const Target &t) const
    {
        if (t.isDocument)
            return m_store.hasPendingWrites(t.docName, syncedAt(t));
        return t.view->hasPendingWrites();
    }

    void scheduleFlush()
    {
        if (m_flushScheduled || m_closing)
            return;
        m_flushScheduled = true;
        QMetaObject::invokeMethod(
            m_q,
            [this, alive = m_alive] {
                if (*alive)
                    flush();
            },
            Qt::QueuedConnection);
    }

    // Brings every changed view up to date, then tells the listeners, one at a time.
    void flush()
    {
        m_flushScheduled = false;
        // Only the targets something happened to, oldest first.
        QList<int> touched = std::exchange(m_touched, {}).values();
        std::sort(touched.begin(), touched.end());
        QList<TargetPtr> work;
        for (int id : std::as_const(touched)) {
            const TargetPtr t = m_targets.value(id);
            if (!t)
                continue;
            if (!t->dirtyAll && t->dirty.isEmpty() && !t->deliver && t->changes.isEmpty())
                continue;
            QSet<QString> names = t->dirtyAll ? allCandidates(*t) : t->dirty;
            t->dirtyAll = false;
            t->dirty.clear();
            t->deliver = false;
            if (!names.isEmpty()) {
                QList<TargetView::Update> updates;
                updates.reserve(names.size());
                for (const QString &n : std::as_const(names))
                    updates << updateFor(*t, n);
                t->changes << t->view->apply(std::move(updates));
            }
            work << t;
        }
        const std::shared_ptr<bool> alive = m_alive;
        for (const TargetPtr &t : std::as_const(work)) {
            if (!*alive)
                return;
            if (!m_targets.contains(t->id))
                continue;
            const QList<ViewChange> changes = std::exchange(t->changes, {});
            const QList<int> ids = t->listeners;
            for (int id : ids) {
                if (!*alive)
                    return;
                deliver(id, *t, changes);
            }
        }
        const QList<std::function<void()>> errors = std::exchange(m_errors, {});
        for (const auto &call : errors) {
            if (!*alive)
                return;
            guarded(call);
        }
    }

    static void guarded(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const std::exception &e) {
            qWarning("firestore: a snapshot listener threw: %s", e.what());
        } catch (...) {
            qWarning("firestore: a snapshot listener threw");
        }
    }

    void deliver(int listenerId, const Target &t, const QList<ViewChange> &changes)
    {
        auto it = m_listeners.find(listenerId);
        if (it == m_listeners.end())
            return;
        Listener &l = *it;
        const bool fromCache = !(t.synced && online());
        const bool pending = targetPending(t);
        const QList<ViewRowPtr> rows = t.view->rows();
        QList<ViewChange> chosen;
        if (!l.raised) {
            // A first snapshot from the cache only when it has something to show, or the client is offline.
            if (fromCache && rows.isEmpty() && online())
                return;
            chosen = t.view->everythingAdded();
        } else {
            bool metadataChanged = fromCache != l.lastFromCache || pending != l.lastPending;
            QList<ViewChange> data;
            for (const ViewChange &c : changes) {
                if (c.metadataOnly)
                    metadataChanged = true;
                else
                    data << c;
            }
            if (data.isEmpty() && !(metadataChanged && l.includeMetadata))
                return;
            chosen = l.includeMetadata ? changes : data;
        }
        l.raised = true;
        l.lastFromCache = fromCache;
        l.lastPending = pending;
        const SnapshotMetadata meta { pending, fromCache };
        if (l.onDocument) {
            const DocumentListener callback = l.onDocument;
            const std::optional<Document> doc
                = rows.isEmpty() ? std::nullopt : std::optional<Document>(rows.first()->doc);
            const DocumentSnapshot snapshot(m_q, t.docName, doc, meta);
            guarded([&] { callback(snapshot, nullptr); });
            return;
        }
        QList<DocumentChange> docChanges;
        docChanges.reserve(chosen.size());
        for (const ViewChange &c : std::as_const(chosen)) {
            docChanges << DocumentChange {
                c.type, DocumentSnapshot(m_q, c.row->doc.name, c.row->doc, { c.row->pending, fromCache }),
                c.oldIndex, c.newIndex
            };
        }
        const QueryListener callback = l.onQuery;
        const QuerySnapshot snapshot(m_q, rows, std::move(docChanges), meta);
        guarded([&] { callback(snapshot, nullptr); });
    }

    // ---- settling acknowledged writes ----

    // An acknowledged write leaves the overlay once every target that covers the document has seen the
    // server at or after it (or none covers it).
    void settleCovered()
    {
        for (const auto &[batchId, name] : m_store.unsettled()) {
            const LocalStore::Batch *b = m_store.batch(batchId);
            if (!b)
                continue;
            const Timestamp version = b->unsettled.value(name);
            bool all = true;
            for (Target *t : coveringTargets(name)) {
                const LocalStore::Horizon at = syncedAt(*t);
                if (!at || *at < version) {
                    all = false;
                    break;
                }
            }
            if (all) {
                m_store.settle(batchId, name);
                markDirty(name);
            }
        }
        checkPendingWaiters();
    }

    void collectGarbage()
    {
        for (const QString &name : m_store.collectGarbage())
            markDirty(name);
    }

    // Each unsettled name again in the views: a new horizon may have stopped their overlays.
    void markUnsettledDirty()
    {
        for (const auto &[batchId, name] : m_store.unsettled())
            markDirty(name);
    }

    // ---- the listen stream ----

    void onStreamOpened()
    {
        m_buf.clear();
        for (const TargetPtr &t : std::as_const(m_targets))
            sendAddTarget(*t);
        Q_EMIT m_q->streamOpened();
    }

    void onStreamClosed()
    {
        if (m_closing)
            return;
        m_buf.clear();
        for (const TargetPtr &t : std::as_const(m_targets)) {
            unfollow(*t);
            t->current = false;
            t->synced = false;
        }
        deliverAllMetadata();
        Q_EMIT m_q->streamClosed();
    }

    void onStreamRefused(const Status &status)
    {
        const QList<int> ids = m_targets.keys();
        for (int id : ids)
            failTarget(id, status);
        if (m_targets.isEmpty())
            m_stream->stop();
    }

    void switchToPolling()
    {
        m_polling = true;
        if (m_networkEnabled)
            startPolling();
    }

    void onStreamMessage(const QJsonObject &m)
    {
        if (m.contains(QLatin1String("targetChange"))) {
            const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
            const QString type
                = tc.value(QLatin1String("targetChangeType")).toString(QStringLiteral("NO_CHANGE"));
            QList<int> ids;
            for (const QJsonValue &v : tc.value(QLatin1String("targetIds")).toArray())
                ids << v.toInt();
            const QString token = tc.value(QLatin1String("resumeToken")).toString();
            if (type == QLatin1String("NO_CHANGE")) {
                if (ids.isEmpty() && tc.contains(QLatin1String("readTime")))
                    consistentPoint(readTimeOf(tc), token);
                else if (!token.isEmpty())
                    for (int id : ids)
                        m_buf.tokens.insert(id, token);
            } else if (type == QLatin1String("CURRENT")) {
                for (int id : ids) {
                    m_buf.current.insert(id);
                    if (!token.isEmpty())
                        m_buf.tokens.insert(id, token);
                }
            } else if (type == QLatin1String("RESET")) {
                for (int id : ids) {
                    m_buf.reset.insert(id);
                    m_buf.added.remove(id);
                    m_buf.removed.remove(id);
                    m_buf.current.remove(id);
                    if (const TargetPtr t = m_targets.value(id)) {
                        unfollow(*t);
                        t->resumeToken.clear();
                    }
                }
            } else if (type == QLatin1String("REMOVE")) {
                const QJsonObject cause = tc.value(QLatin1String("cause")).toObject();
                if (!cause.isEmpty()) {
                    const int code = cause.value(QLatin1String("code")).toInt(int(StatusCode::Unknown));
                    const Status status { StatusCode(code),
                                          cause.value(QLatin1String("message")).toString() };
                    for (int id : ids)
                        failTarget(id, status);
                }
            }
            return;
        }
        auto moveTo = [this](const QJsonObject &o, const QString &name) {
            for (const QJsonValue &v : o.value(QLatin1String("targetIds")).toArray()) {
                m_buf.added[v.toInt()].insert(name);
                m_buf.removed[v.toInt()].remove(name);
            }
            for (const QJsonValue &v : o.value(QLatin1String("removedTargetIds")).toArray()) {
                m_buf.removed[v.toInt()].insert(name);
                m_buf.added[v.toInt()].remove(name);
            }
        };
        if (m.contains(QLatin1String("documentChange"))) {
            const QJsonObject dc = m.value(QLatin1String("documentChange")).toObject();
            auto doc = decodeDocument(dc.value(QLatin1String("document")).toObject());
            if (!doc)
                return;
            m_buf.docs.insert(doc->name, { *doc, doc->updateTime });
            moveTo(dc, doc->name);
        } else if (m.contains(QLatin1String("documentDelete"))) {
            const QJsonObject dd = m.value(QLatin1String("documentDelete")).toObject();
            const QString name = dd.value(QLatin1String("document")).toString();
            m_buf.docs.insert(name, { std::nullopt, readTimeOf(dd) });
            moveTo(dd, name);
        } else if (m.contains(QLatin1String("documentRemove"))) {
            const QJsonObject dr = m.value(QLatin1String("documentRemove")).toObject();
            moveTo(dr, dr.value(QLatin1String("document")).toString());
        }
    }

    void addMember(Target &t, const QString &name)
    {
        if (t.members.contains(name))
            return;
        t.members.insert(name);
        m_store.hold(name);
        t.dirty.insert(name);
        touch(t);
    }

    void removeMember(Target &t, const QString &name)
    {
        if (!t.members.remove(name))
            return;
        m_store.release(name);
        t.dirty.insert(name);
        touch(t);
    }

    void consistentPoint(Timestamp readTime, const QString &token)
    {
        const quint64 point = ++m_points;
        // Only the targets the buffer names need a look; the others, current or not, stay as they are
        // (current ones follow the stream's read time and token, set below).
        QSet<int> named = m_buf.reset;
        named.unite(m_buf.current);
        for (auto it = m_buf.added.cbegin(); it != m_buf.added.cend(); ++it)
            named.insert(it.key());
        for (auto it = m_buf.removed.cbegin(); it != m_buf.removed.cend(); ++it)
            named.insert(it.key());
        for (auto it = m_buf.tokens.cbegin(); it != m_buf.tokens.cend(); ++it)
            named.insert(it.key());
        QList<int> ids = named.values();
        std::sort(ids.begin(), ids.end());
        // Memberships first, so the documents they bring are held when they enter the cache.
        for (int id : std::as_const(ids)) {
            const TargetPtr t = m_targets.value(id);
            if (!t)
                continue;
            if (m_buf.reset.contains(id)) {
                unfollow(*t);
                const QSet<QString> old = t->members;
                for (const QString &n : old)
                    removeMember(*t, n);
                t->current = false;
            }
            if (auto a = m_buf.added.constFind(id); a != m_buf.added.cend()) {
                for (const QString &n : *a)
                    addMember(*t, n);
            }
            if (auto r = m_buf.removed.constFind(id); r != m_buf.removed.cend()) {
                for (const QString &n : *r)
                    removeMember(*t, n);
            }
            if (m_buf.current.contains(id)) {
                t->current = true;
                if (!t->everCurrent) {
                    // From now on the server's result decides, not whatever the cache held.
                    t->everCurrent = true;
                    t->dirtyAll = true;
                    touch(*t);
                }
            }
            if (auto tok = m_buf.tokens.constFind(id); tok != m_buf.tokens.cend()) {
                t->resumeToken = *tok;
                t->tokenPoint = point;
            }
            if (t->current && !t->follows) {
                // The read time and token of this point on are the stream's.
                t->follows = true;
                t->tokenPoint = point;
                if (!t->synced) {
                    t->synced = true;
                    t->deliver = true;
                    touch(*t);
                }
            }
        }
        if (!token.isEmpty()) {
            m_streamToken = token;
            m_streamTokenPoint = point;
        }
        if (readTime != Timestamp {})
            m_streamAt = readTime;
        for (auto it = m_buf.docs.cbegin(); it != m_buf.docs.cend(); ++it) {
            const bool touched = m_store.touched().contains(it.key());
            if (m_store.applyRemote(it.key(), it->first, it->second) || touched)
                markDirty(it.key());
        }
        m_buf.clear();
        markUnsettledDirty();
        settleCovered();
        collectGarbage();
        scheduleFlush();
    }

    // ---- polling ----

    void startPolling()
    {
        m_stream->stop();
        m_pollTimer.start();
        pollAll();
    }

    void pollAll()
    {
        for (auto it = m_targets.cbegin(); it != m_targets.cend(); ++it)
            pollTarget(it.key());
    }

    void pollTarget(int id)
    {
        [](Private *self, std::shared_ptr<bool> alive, int id, int generation) -> QCoro::Task<void> {
            const TargetPtr t = self->m_targets.value(id);
            if (!t)
                co_return;
            const bool isDocument = t->isDocument;
            const QString docName = t->docName;
            const Query wire = t->query.wireQuery();
            const CallOptions options = self->callOptions(self->m_uid);
            QList<std::pair<QString, std::optional<Document>>> docs;
            Timestamp readTime;
            try {
                if (isDocument) {
                    const QStringList names(docName);
                    BatchGetResult r = co_await self->m_rest.batchGet(names, {}, options);
                    docs = r.documents;
                    readTime = r.readTime;
                } else {
                    QueryResult r = co_await self->m_rest.runQuery(wire.parent, wire.toJson(), {}, options);
                    for (const Document &d : r.documents)
                        docs.append({ d.name, d });
                    readTime = r.readTime;
                }
            } catch (const FirestoreError &e) {
                if (!*alive || generation != self->m_accountGeneration)
                    co_return;
                if (!FirestoreError::isTransient(e.statusCode())) {
                    self->failTarget(id, Status { e.statusCode(), e.message() });
                    co_return;
                }
                if (!self->m_pollFailed) {
                    self->m_pollFailed = true;
                    for (const TargetPtr &target : std::as_const(self->m_targets)) {
                        self->unfollow(*target);
                        target->synced = false;
                    }
                    self->deliverAllMetadata();
                }
                co_return;
            }
            if (!*alive || generation != self->m_accountGeneration || !self->m_networkEnabled)
                co_return;
            const TargetPtr target = self->m_targets.value(id);
            if (!target)
                co_return;
            self->m_pollFailed = false;
            QSet<QString> members;
            for (const auto &[name, doc] : docs) {
                if (doc)
                    members.insert(name);
            }
            QSet<QString> gone = target->members;
            gone.subtract(members);
            for (const QString &n : std::as_const(gone))
                self->removeMember(*target, n);
            for (const QString &n : std::as_const(members))
                self->addMember(*target, n);
            for (const auto &[name, doc] : docs) {
                const bool touched = self->m_store.touched().contains(name);
                if (self->m_store.applyRemote(name, doc, doc ? doc->updateTime : readTime) || touched)
                    self->markDirty(name);
            }
            if (!target->everCurrent)
                target->dirtyAll = true;
            if (!target->synced)
                target->deliver = true;
            self->touch(*target);
            self->unfollow(*target);
            target->current = target->everCurrent = target->synced = true;
            target->syncedAt = readTime;
            self->markUnsettledDirty();
            self->settleCovered();
            self->collectGarbage();
            self->scheduleFlush();
        }(this, m_alive, id, m_accountGeneration);
    }

    // ---- writes ----

    void pumpWrites()
    {
        if (m_writing || !m_networkEnabled || m_writes.isEmpty() || m_closing)
            return;
        m_writing = true;
        [](Private *self, std::shared_ptr<bool> alive, int generation) -> QCoro::Task<void> {
            const PendingWrite w = self->m_writes.first();
            try {
                CommitResult r = co_await self->m_rest.commit(w.mutations, {}, self->callOptions(w.uid));
                // The network went off and on, or another account signed in (its handler took the write
                // aside): a newer pump owns the queue now.
                if (!*alive || generation != self->m_pumpGeneration)
                    co_return;
                self->m_writing = false;
                self->m_writeBackoffMs = 0;
                self->m_writes.removeFirst();
                self->onCommitted(w.batchId, r);
                w.waiter->finishLater(Status {});
            } catch (const FirestoreError &e) {
                if (!*alive || generation != self->m_pumpGeneration)
                    co_return;
                self->m_writing = false;
                // Time-outs, aborted calls and the other passing failures: the same write again, in order.
                if (FirestoreError::isTransient(e.statusCode())
                    && e.statusCode() != StatusCode::Unauthenticated) {
                    self->m_writeBackoffMs
                        = self->m_writeBackoffMs == 0 ? 100 : std::min(self->m_writeBackoffMs * 2, 5000);
                    if (self->m_networkEnabled)
                        self->m_writeRetry.start(self->m_writeBackoffMs);
                    co_return;
                }
                self->m_writes.removeFirst();
                self->m_store.reject(w.batchId);
                self->markDirty(namesOf(w.mutations));
                self->checkPendingWaiters();
                self->collectGarbage();
                w.waiter->finishLater(Status { e.statusCode(), e.message() });
            }
            self->pumpWrites();
        }(this, m_alive, m_pumpGeneration);
    }

    // Whatever commit is in flight no longer owns the queue (it was aborted, or belongs to another account).
    void resetPump()
    {
        ++m_pumpGeneration;
        m_writing = false;
        m_writeRetry.stop();
    }

    // The commit of a batch answered: its documents stay overlaid until the server's copy is known.
    void onCommitted(int batchId, const CommitResult &r)
    {
        QSet<QString> names;
        if (const LocalStore::Batch *b = m_store.batch(batchId))
            names = b->names();
        m_store.acknowledge(batchId, r.writeResults, r.commitTime);
        markDirty(names);
        settleCovered();
        if (const LocalStore::Batch *b = m_store.batch(batchId)) {
            markDirty(b->names());
            // The stream tells nothing about a write that changed nothing it shows: read it back.
            QTimer::singleShot(kSettleGraceMs, m_q, [this, alive = m_alive, batchId] {
                if (*alive)
                    fetchToSettle(batchId);
            });
        }
        checkPendingWaiters();
        collectGarbage();
    }

    void fetchToSettle(int batchId)
    {
        const LocalStore::Batch *b = m_store.batch(batchId);
        if (!b)
            return;
        const QStringList names = b->unsettled.keys();
        [](Private *self, std::shared_ptr<bool> alive, int generation, int batchId,
           QStringList names) -> QCoro::Task<void> {
            for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
                try {
                    BatchGetResult r
                        = co_await self->m_rest.batchGet(names, {}, self->callOptions(self->m_uid));
                    if (!*alive || generation != self->m_accountGeneration)
                        co_return;
                    self->applyRead(r.documents, r.readTime, false);
                    break;
                } catch (const FirestoreError &) {
                    if (!*alive || generation != self->m_accountGeneration)
                        co_return;
                }
                co_await QCoro::sleepFor(std::chrono::milliseconds(200 << attempt));
                if (!*alive || generation != self->m_accountGeneration)
                    co_return;
            }
            // Read after the commit (or given up): the overlay no longer holds these documents.
            for (const QString &n : names) {
                self->m_store.settle(batchId, n);
                self->markDirty(n);
            }
            self->checkPendingWaiters();
            self->collectGarbage();
        }(this, m_alive, m_accountGeneration, batchId, names);
    }

    void applyRead(const QList<std::pair<QString, std::optional<Document>>> &docs, Timestamp readTime,
                   bool collect = true)
    {
        for (const auto &[name, doc] : docs) {
            const bool touched = m_store.touched().contains(name);
            if (m_store.applyRemote(name, doc, doc ? doc->updateTime : readTime) || touched)
                markDirty(name);
        }
        if (collect)
            collectGarbage();
    }

    void checkPendingWaiters()
    {
        for (qsizetype i = 0; i < m_pendingWaiters.size();) {
            const int upTo = m_pendingWaiters[i].upTo;
            const bool waiting = std::any_of(m_writes.cbegin(), m_writes.cend(),
                                             [upTo](const PendingWrite &w) { return w.batchId <= upTo; });
            if (waiting) {
                ++i;
                continue;
            }
            m_pendingWaiters.takeAt(i).waiter->finishLater(Status {});
        }
    }

    // ---- accounts ----

    void onAccountChanged(const QString &uid)
    {
        if (uid == m_uid || m_closing)
            return;
        ++m_accountGeneration;
        // Calls of the previous account end; their answers, if any, are dropped.
        m_rest.abortAll();
        resetPump();
        HeldWrites held { m_store.takeAll(), std::exchange(m_writes, {}) };
        if (!held.writes.isEmpty())
            m_held.insert(m_uid, held);
        for (const PendingWaiter &w : std::exchange(m_pendingWaiters, {}))
            w.waiter->finishLater(
                Status { StatusCode::Cancelled, QStringLiteral("The signed-in account changed.") });
        // Nothing of the previous account stays in view or in the cache.
        for (const TargetPtr &t : std::as_const(m_targets)) {
            for (const QString &m : std::as_const(t->members))
                m_store.release(m);
            t->members.clear();
            t->current = t->everCurrent = t->synced = t->follows = false;
            t->syncedAt.reset();
            t->resumeToken.clear();
            t->dirty.clear();
            t->changes << t->view->clear();
            t->dirtyAll = true;
            t->deliver = true;
            touch(*t);
        }
        m_buf.clear();
        m_store.clearCache();
        m_uid = uid;
        if (auto it = m_held.find(uid); it != m_held.end()) {
            HeldWrites back = std::move(*it);
            m_held.erase(it);
            m_store.restore(std::move(back.batches));
            m_writes = std::move(back.writes);
        }
        scheduleFlush();
        // Outside the account service's signal: the stream asks it for the new account's token.
        QTimer::singleShot(0, m_q, [this, alive = m_alive, generation = m_accountGeneration] {
            if (!*alive || generation != m_accountGeneration)
                return;
            if (m_polling) {
                if (m_networkEnabled)
                    pollAll();
            } else if (m_stream->isStarted()) {
                m_stream->restart();
            }
            pumpWrites();
        });
    }
};

// ---- Firestore ----

Firestore::Firestore(FirestoreSettings settings, TokenProvider tokens, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(settings), std::move(tokens)))
{
}

Firestore::~Firestore()
{
    // Listeners go first: closing the stream calls none of them.
    d->m_closing = true;
    d->m_listeners.clear();
    d->m_errors.clear();
    d->m_stream->stop();
    d->m_rest.abortAll();
    *d->m_alive = false;
    for (const auto &w : std::as_const(d->m_writes))
        w.waiter->finishLater(kClosed);
    for (const auto &held : std::as_const(d->m_held)) {
        for (const auto &w : held.writes)
            w.waiter->finishLater(kClosed);
    }
    for (const auto &w : std::as_const(d->m_pendingWaiters))
        w.waiter->finishLater(kClosed);
}

CollectionReference Firestore::collection(const QString &path)
{
    return CollectionReference(this, path);
}

DocumentReference Firestore::doc(const QString &path)
{
    return DocumentReference(this, path);
}

WriteBatch Firestore::batch()
{
    return WriteBatch(this);
}

const FirestoreSettings &Firestore::settings() const
{
    return d->m_settings;
}

QString Firestore::documentsRoot() const
{
    return d->m_rest.documentsRoot();
}

RestClient &Firestore::rest()
{
    return d->m_rest;
}

bool Firestore::isNetworkEnabled() const
{
    return d->m_networkEnabled;
}

bool Firestore::isPolling() const
{
    return d->m_polling;
}

bool Firestore::isStreamOpen() const
{
    return d->m_stream->isOpen();
}

QCoro::Task<void> Firestore::disableNetwork()
{
    if (!d->m_networkEnabled)
        co_return;
    d->m_networkEnabled = false;
    d->resetPump();
    // A hung call (a write behind it waits) ends now; the write stays queued for enableNetwork().
    d->m_rest.abortAll();
    d->m_pollTimer.stop();
    d->m_stream->stop();
    for (const auto &t : std::as_const(d->m_targets)) {
        d->unfollow(*t);
        t->current = false;
        t->synced = false;
    }
    d->deliverAllMetadata();
    co_return;
}

QCoro::Task<void> Firestore::enableNetwork()
{
    if (d->m_networkEnabled)
        co_return;
    d->m_networkEnabled = true;
    d->m_pollFailed = false;
    if (d->m_polling)
        d->startPolling();
    else if (!d->m_targets.isEmpty())
        d->m_stream->start();
    d->pumpWrites();
    d->deliverAllMetadata();
    co_return;
}

QCoro::Task<void> Firestore::write(QList<Mutation> mutations)
{
    if (mutations.isEmpty())
        co_return;
    auto waiter = std::make_shared<WriteWaiter>();
    const int batchId = d->m_store.addBatch(mutations, Timestamp::now(), d->m_uid);
    d->m_writes << Private::PendingWrite { batchId, d->m_uid, mutations, waiter };
    d->markDirty(namesOf(mutations));
    d->pumpWrites();
    co_await awaitWaiter(waiter);
}

QCoro::Task<void> Firestore::waitForPendingWrites()
{
    if (d->m_writes.isEmpty())
        co_return;
    auto waiter = std::make_shared<WriteWaiter>();
    d->m_pendingWaiters << Private::PendingWaiter { d->m_writes.last().batchId, waiter };
    co_await awaitWaiter(waiter);
}

void Firestore::noteServerDocuments(const QList<std::pair<QString, std::optional<Document>>> &docs,
                                    Timestamp readTime)
{
    d->applyRead(docs, readTime);
}

QCoro::Task<DocumentSnapshot> Firestore::getDocument(QString name, Source source)
{
    auto fromCache = [this, name]() {
        const bool pending = d->m_store.hasPendingWrites(name, std::nullopt);
        if (!d->m_store.entry(name) && !pending)
            throw FirestoreError(StatusCode::Unavailable,
                                 QStringLiteral("Failed to get document from cache: it is not held here."));
        return DocumentSnapshot(this, name, d->m_store.localView(name, std::nullopt), { pending, true });
    };
    if (source == Source::Cache || (source == Source::Default && !d->online()))
        co_return fromCache();
    if (!d->m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    QPointer<Firestore> guard(this);
    const int generation = d->m_accountGeneration;
    BatchGetResult r;
    try {
        const QStringList names(name);
        r = co_await d->m_rest.batchGet(names, {}, d->callOptions(d->m_uid));
    } catch (const FirestoreError &e) {
        if (!guard || source != Source::Default || e.statusCode() != StatusCode::Unavailable)
            throw;
        co_return fromCache();
    }
    if (!guard)
        throw FirestoreError(kClosed);
    if (generation != d->m_accountGeneration)
        throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The signed-in account changed."));
    if (r.documents.isEmpty())
        r.documents.append({ name, std::nullopt });
    d->applyRead(r.documents, r.readTime, false);
    // The server's answer with the writes not yet answered on top; acknowledged ones are in the answer.
    const DocumentSnapshot out(this, name, d->m_store.localView(name, r.readTime),
                               { d->m_store.hasPendingWrites(name, r.readTime), false });
    d->collectGarbage();
    co_return out;
}

QCoro::Task<QuerySnapshot> Firestore::getQuery(ListenQuery query, Source source)
{
    // The query's result over candidates, each seen as of the horizon.
    auto build = [this, query](const QSet<QString> &known, LocalStore::Horizon horizon, bool cached) {
        QSet<QString> names = known;
        for (auto it = d->m_store.touched().cbegin(); it != d->m_store.touched().cend(); ++it) {
            if (query.query.inScope(it.key()))
                names.insert(it.key());
        }
        QList<TargetView::Update> updates;
        for (const QString &n : std::as_const(names)) {
            const bool pending = d->m_store.hasPendingWrites(n, horizon);
            if (!known.contains(n) && !pending)
                continue;
            updates << TargetView::Update { n, d->m_store.localView(n, horizon), pending };
        }
        TargetView view(query);
        view.apply(std::move(updates));
        QList<DocumentChange> changes;
        for (const ViewChange &c : view.everythingAdded())
            changes << DocumentChange {
                c.type, DocumentSnapshot(this, c.row->doc.name, c.row->doc, { c.row->pending, cached }),
                c.oldIndex, c.newIndex
            };
        return QuerySnapshot(this, view.rows(), std::move(changes), { view.hasPendingWrites(), cached });
    };
    auto fromCache = [this, query, build]() {
        QSet<QString> known;
        for (const QString &n : d->m_store.cachedNames()) {
            if (query.query.inScope(n))
                known.insert(n);
        }
        return build(known, std::nullopt, true);
    };
    if (source == Source::Cache || (source == Source::Default && !d->online()))
        co_return fromCache();
    if (!d->m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    QPointer<Firestore> guard(this);
    const int generation = d->m_accountGeneration;
    QueryResult r;
    try {
        const Query wire = query.wireQuery();
        r = co_await d->m_rest.runQuery(wire.parent, wire.toJson(), {}, d->callOptions(d->m_uid));
    } catch (const FirestoreError &e) {
        if (!guard || source != Source::Default || e.statusCode() != StatusCode::Unavailable)
            throw;
        co_return fromCache();
    }
    if (!guard)
        throw FirestoreError(kClosed);
    if (generation != d->m_accountGeneration)
        throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The signed-in account changed."));
    QList<std::pair<QString, std::optional<Document>>> docs;
    QSet<QString> names;
    for (const Document &doc : r.documents) {
        docs.append({ doc.name, doc });
        names.insert(doc.name);
    }
    d->applyRead(docs, r.readTime, false);
    QuerySnapshot out = build(names, r.readTime, false);
    d->collectGarbage();
    co_return out;
}

ListenerRegistration Firestore::listenDocument(const QString &name, DocumentListener listener,
                                               bool includeMetadata)
{
    const int target = d->ensureTarget(QStringLiteral("doc|") + name, true, name, {});
    return d->addListener(target, includeMetadata, std::move(listener), nullptr);
}

ListenerRegistration Firestore::listenQuery(const ListenQuery &query, QueryListener listener,
                                            bool includeMetadata)
{
    const int target = d->ensureTarget(query.canonicalKey(), false, QString(), query);
    return d->addListener(target, includeMetadata, nullptr, std::move(listener));
}

QCoro::Task<void> Firestore::runTransaction(std::function<QCoro::Task<void>(Transaction &)> fn,
                                            int maxAttempts)
{
    if (!d->m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable,
                             QStringLiteral("Transactions need the network, and it is turned off."));
    QPointer<Firestore> guard(this);
    const QString uid = d->m_uid;
    const CallOptions options = d->callOptions(uid);
    QByteArray previous;
    int delayMs = 100;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= maxAttempts;
        QByteArray id;
        std::optional<FirestoreError> failure;
        try {
            id = co_await d->m_rest.beginTransaction(previous, options);
            Transaction tx(this, id, options);
            co_await fn(tx);
            if (!guard)
                throw FirestoreError(kClosed);
            if (tx.writes().isEmpty()) {
                co_await d->m_rest.rollback(id, options);
                co_return;
            }
            CommitResult r = co_await d->m_rest.commit(tx.writes(), id, options);
            if (!guard || uid != d->m_uid)
                co_return;
            const int batch = d->m_store.addBatch(tx.writes(), Timestamp::now(), uid);
            d->onCommitted(batch, r);
            co_return;
        } catch (const FirestoreError &e) {
            failure = e;
        } catch (...) {
            // Not ours to retry: abandon the transaction and hand the failure on.
            if (!id.isEmpty() && guard)
                d->m_rest.rollback(id, options);
            throw;
        }
        if (!guard)
            throw *failure;
        if (!id.isEmpty()) {
            try {
                co_await d->m_rest.rollback(id, options);
            } catch (const FirestoreError &) {
            }
        }
        if (last || !retryableInTransaction(failure->statusCode()))
            throw *failure;
        previous = id;
        // Contention backs off with jitter so that competing clients do not collide again.
        const int jitter = int(QRandomGenerator::global()->bounded(delayMs / 2 + 1));
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs + jitter));
        delayMs = std::min(delayMs * 3 / 2, 2000);
        if (!guard)
            throw *failure;
    }
}

// ---- WriteBatch and Transaction ----

WriteBatch &WriteBatch::set(const DocumentReference &ref, const MapFieldValue &data,
                            const SetOptions &options)
{
    m_writes << parseSetData(ref.name(), data, options.merge, options.mergeFields);
    return *this;
}

WriteBatch &WriteBatch::create(const DocumentReference &ref, const MapFieldValue &data)
{
    Mutation m = parseSetData(ref.name(), data, false, {});
    m.precondition = Precondition::mustExist(false);
    m_writes << m;
    return *this;
}

WriteBatch &WriteBatch::update(const DocumentReference &ref, const MapFieldValue &dottedFields)
{
    m_writes << parseUpdateData(ref.name(), dottedFields);
    return *this;
}

WriteBatch &WriteBatch::update(const DocumentReference &ref,
                               const QList<std::pair<FieldPath, FieldValue>> &fields)
{
    m_writes << parseUpdateData(ref.name(), fields);
    return *this;
}

WriteBatch &WriteBatch::remove(const DocumentReference &ref)
{
    m_writes << deleteMutation(ref.name());
    return *this;
}

QCoro::Task<void> WriteBatch::commit()
{
    const QList<Mutation> writes = std::exchange(m_writes, {});
    co_await m_db->write(writes);
}

QCoro::Task<DocumentSnapshot> Transaction::get(const DocumentReference &ref)
{
    if (!m_writes.isEmpty())
        throw FirestoreError(StatusCode::InvalidArgument,
                             QStringLiteral("Every read of a transaction must come before its writes."));
    const QString name = ref.name();
    const QStringList names(name);
    Firestore *db = m_db;
    QPointer<Firestore> guard(db);
    BatchGetResult r = co_await db->rest().batchGet(names, m_id, m_options);
    if (!guard)
        throw FirestoreError(kClosed);
    std::optional<Document> found;
    for (const auto &[n, doc] : r.documents) {
        if (n == name)
            found = doc;
    }
    db->noteServerDocuments({ { name, found } }, r.readTime);
    co_return DocumentSnapshot(db, name, found, { false, false });
}

Transaction &Transaction::set(const DocumentReference &ref, const MapFieldValue &data,
                              const SetOptions &options)
{
    m_writes << parseSetData(ref.name(), data, options.merge, options.mergeFields);
    return *this;
}

Transaction &Transaction::update(const DocumentReference &ref, const MapFieldValue &dottedFields)
{
    m_writes << parseUpdateData(ref.name(), dottedFields);
    return *this;
}

Transaction &Transaction::remove(const DocumentReference &ref)
{
    m_writes << deleteMutation(ref.name());
    return *this;
}

} // namespace quillmere::cloud

#include "firestore.moc"

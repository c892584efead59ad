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

// Completion of one queued write batch.
class WriteWaiter : public QObject {
    Q_OBJECT
public:
    Status status;
    bool done = false;
    void finish(Status s)
    {
        status = std::move(s);
        done = true;
        Q_EMIT finished();
    }
Q_SIGNALS:
    void finished();
};

namespace {

bool retryableInTransaction(StatusCode code)
{
    return code == StatusCode::Aborted || code == StatusCode::FailedPrecondition
        || code == StatusCode::AlreadyExists || FirestoreError::isTransient(code);
}

} // namespace

class Firestore::Private {
public:
    struct Target {
        int id = 0;
        QString key;
        bool isDocument = false;
        QString docName;
        ListenQuery query;
        QSet<QString> members;
        bool current = false; // CURRENT folded in on this connection
        bool everCurrent = false; // members are the server's view
        bool synced = false; // current at a consistent point
        QString resumeToken;
        QList<int> listeners;
    };
    struct Listener {
        int id = 0;
        int target = 0;
        bool includeMetadata = false;
        DocumentListener onDocument;
        QueryListener onQuery;
        std::optional<ViewState> last;
    };
    struct PendingWrite {
        int batchId = 0;
        QList<Mutation> mutations;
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
        : q(owner)
        , settings(std::move(s))
        , rest(settings.endpoint, settings.projectId, settings.apiKey, std::move(tokens), settings.network,
               settings.requestTimeoutMs)
    {
        polling = settings.listen == FirestoreSettings::Listen::Polling
            || (settings.listen == FirestoreSettings::Listen::Auto
                && settings.endpoint.host().endsWith(QLatin1String("googleapis.com")));
        stream = new WatchStream(rest,
                                 WatchStream::Handler { [this] { onStreamOpened(); },
                                                        [this](const QJsonObject &m) { onStreamMessage(m); },
                                                        [this] { onStreamClosed(); },
                                                        [this] { switchToPolling(); } },
                                 q);
        pollTimer.setInterval(std::max(100, settings.pollIntervalMs));
        QObject::connect(&pollTimer, &QTimer::timeout, q, [this] { pollAll(); });
        writeRetry.setSingleShot(true);
        QObject::connect(&writeRetry, &QTimer::timeout, q, [this] { pumpWrites(); });
        if (polling) {
            qDebug().noquote() << "firestore: listeners poll their queries every" << pollTimer.interval()
                               << "ms";
            pollTimer.start();
        }
    }

    Firestore *q;
    FirestoreSettings settings;
    RestClient rest;
    LocalStore store;
    WatchStream *stream = nullptr;
    bool networkEnabled = true;
    bool polling = false;
    bool pollFailed = false;
    QTimer pollTimer;
    QHash<int, Target> targets;
    QHash<QString, int> byKey;
    int nextTargetId = 1;
    QHash<int, Listener> listeners;
    int nextListenerId = 1;
    Buffer buf;
    QList<PendingWrite> writes;
    bool writing = false;
    QTimer writeRetry;
    int writeBackoffMs = 0;
    bool raising = false;
    QSet<int> pendingRaise;

    bool online() const
    {
        if (!networkEnabled)
            return false;
        if (polling)
            return !pollFailed;
        return stream->isOpen() || !stream->lastAttemptFailed();
    }

    // ---- targets and listeners ----

    int ensureTarget(const QString &key, bool isDocument, const QString &docName, const ListenQuery &query)
    {
        if (auto it = byKey.constFind(key); it != byKey.cend())
            return *it;
        Target t;
        t.id = nextTargetId++;
        t.key = key;
        t.isDocument = isDocument;
        t.docName = docName;
        t.query = query;
        targets.insert(t.id, t);
        byKey.insert(key, t.id);
        if (networkEnabled) {
            if (polling)
                pollTarget(t.id);
            else if (stream->isOpen())
                sendAddTarget(targets[t.id]);
            else
                stream->start();
        }
        return t.id;
    }

    ListenerRegistration addListener(int targetId, bool includeMetadata, DocumentListener onDoc,
                                     QueryListener onQuery)
    {
        Listener l;
        l.id = nextListenerId++;
        l.target = targetId;
        l.includeMetadata = includeMetadata;
        l.onDocument = std::move(onDoc);
        l.onQuery = std::move(onQuery);
        listeners.insert(l.id, l);
        targets[targetId].listeners << l.id;
        const int id = l.id;
        QPointer<Firestore> guard(q);
        QTimer::singleShot(0, q, [this, guard, targetId] {
            if (guard)
                raise({ targetId });
        });
        return ListenerRegistration([guard, id] {
            if (guard)
                guard->d->removeListener(id);
        });
    }

    void removeListener(int id)
    {
        auto it = listeners.find(id);
        if (it == listeners.end())
            return;
        const int targetId = it->target;
        listeners.erase(it);
        auto t = targets.find(targetId);
        if (t == targets.end())
            return;
        t->listeners.removeAll(id);
        if (!t->listeners.isEmpty())
            return;
        if (stream->isOpen())
            stream->send({ { QStringLiteral("database"), rest.databaseName() },
                           { QStringLiteral("removeTarget"), targetId } });
        byKey.remove(t->key);
        targets.erase(t);
    }

    void failTarget(int targetId, const Status &status)
    {
        auto t = targets.find(targetId);
        if (t == targets.end())
            return;
        const QList<int> ids = t->listeners;
        byKey.remove(t->key);
        targets.erase(t);
        const FirestoreError error(status);
        for (int id : ids) {
            auto l = listeners.find(id);
            if (l == listeners.end())
                continue;
            Listener copy = *l;
            listeners.erase(l);
            if (copy.onDocument)
                copy.onDocument(DocumentSnapshot(), &error);
            else if (copy.onQuery)
                copy.onQuery(QuerySnapshot(), &error);
        }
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
        if (!t.resumeToken.isEmpty())
            target.insert(QStringLiteral("resumeToken"), t.resumeToken);
        return target;
    }

    void sendAddTarget(const Target &t)
    {
        stream->send({ { QStringLiteral("database"), rest.databaseName() },
                       { QStringLiteral("addTarget"), targetJson(t) } });
    }

    // ---- views ----

    ViewState computeState(const Target &t) const
    {
        ViewState state;
        state.fromCache = !(t.synced && online());
        if (t.isDocument) {
            const bool trusted
                = !t.everCurrent || t.members.contains(t.docName) || store.ackedNames().contains(t.docName);
            if (auto doc = store.localView(t.docName, trusted))
                state.docs << ViewDoc { *doc, store.hasPendingWrites(t.docName) };
            return state;
        }
        QSet<QString> candidates;
        if (t.everCurrent) {
            candidates = t.members;
        } else {
            for (const QString &n : store.cachedNames()) {
                if (t.query.query.inScope(n))
                    candidates.insert(n);
            }
        }
        for (const QString &n : store.pendingNames()) {
            if (t.query.query.inScope(n))
                candidates.insert(n);
        }
        for (const QString &n : store.ackedNames()) {
            if (t.query.query.inScope(n))
                candidates.insert(n);
        }
        state.docs = computeQueryView(t.query, store, candidates, {});
        return state;
    }

    bool affects(const Target &t, const QSet<QString> &names) const
    {
        for (const QString &n : names) {
            if (t.isDocument ? n == t.docName : t.query.query.inScope(n))
                return true;
        }
        return false;
    }

    void raiseFor(const QSet<QString> &names)
    {
        QSet<int> ids;
        for (const Target &t : std::as_const(targets)) {
            if (affects(t, names))
                ids.insert(t.id);
        }
        raise(ids);
    }

    void raiseAll()
    {
        QSet<int> ids;
        for (auto it = targets.cbegin(); it != targets.cend(); ++it)
            ids.insert(it.key());
        raise(ids);
    }

    void raise(QSet<int> ids)
    {
        if (raising) {
            pendingRaise.unite(ids);
            return;
        }
        raising = true;
        while (!ids.isEmpty()) {
            for (int targetId : std::as_const(ids)) {
                auto t = targets.constFind(targetId);
                if (t == targets.cend())
                    continue;
                const ViewState state = computeState(*t);
                const QList<int> ls = t->listeners;
                for (int lid : ls)
                    deliver(lid, state);
            }
            ids = std::exchange(pendingRaise, {});
        }
        raising = false;
    }

    void deliver(int listenerId, const ViewState &state)
    {
        auto it = listeners.find(listenerId);
        if (it == listeners.end())
            return;
        Listener &l = *it;
        if (!l.last) {
            if (state.fromCache && state.docs.isEmpty() && online())
                return;
        } else {
            const bool docsChanged = !sameDocuments(*l.last, state);
            const bool metaChanged = !sameMetadata(*l.last, state);
            if (!docsChanged && !(metaChanged && l.includeMetadata))
                return;
        }
        const SnapshotMetadata meta { state.hasPendingWrites(), state.fromCache };
        if (l.onDocument) {
            const auto target = targets.constFind(l.target);
            const QString name = target != targets.cend() ? target->docName : QString();
            l.last = state;
            DocumentListener cb = l.onDocument;
            const DocumentSnapshot snap(
                q, name, state.docs.isEmpty() ? std::nullopt : std::optional<Document>(state.docs[0].doc),
                meta);
            cb(snap, nullptr);
            return;
        }
        const auto target = targets.constFind(l.target);
        if (target == targets.cend())
            return;
        QList<DocumentSnapshot> docs;
        docs.reserve(state.docs.size());
        for (const ViewDoc &d : state.docs)
            docs << toSnapshot(q, d, state.fromCache);
        QList<DocumentChange> changes
            = diffViews(q, target->query, l.last ? &*l.last : nullptr, state, l.includeMetadata);
        l.last = state;
        QueryListener cb = l.onQuery;
        cb(QuerySnapshot(std::move(docs), std::move(changes), meta), nullptr);
    }

    // ---- the listen stream ----

    void onStreamOpened()
    {
        buf.clear();
        for (Target &t : targets)
            sendAddTarget(t);
        Q_EMIT q->streamOpened();
    }

    void onStreamClosed()
    {
        buf.clear();
        for (Target &t : targets) {
            t.current = false;
            t.synced = false;
        }
        raiseAll();
        Q_EMIT q->streamClosed();
    }

    void switchToPolling()
    {
        polling = true;
        if (networkEnabled)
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
                    consistentPoint(token);
                else if (!token.isEmpty())
                    for (int id : ids)
                        buf.tokens.insert(id, token);
            } else if (type == QLatin1String("CURRENT")) {
                for (int id : ids) {
                    buf.current.insert(id);
                    if (!token.isEmpty())
                        buf.tokens.insert(id, token);
                }
            } else if (type == QLatin1String("RESET")) {
                for (int id : ids) {
                    buf.reset.insert(id);
                    buf.added.remove(id);
                    buf.removed.remove(id);
                    buf.current.remove(id);
                    if (auto t = targets.find(id); t != targets.end())
                        t->resumeToken.clear();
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
                buf.added[v.toInt()].insert(name);
                buf.removed[v.toInt()].remove(name);
            }
            for (const QJsonValue &v : o.value(QLatin1String("removedTargetIds")).toArray()) {
                buf.removed[v.toInt()].insert(name);
                buf.added[v.toInt()].remove(name);
            }
        };
        if (m.contains(QLatin1String("documentChange"))) {
            const QJsonObject dc = m.value(QLatin1String("documentChange")).toObject();
            auto doc = decodeDocument(dc.value(QLatin1String("document")).toObject());
            if (!doc)
                return;
            buf.docs.insert(doc->name, { *doc, doc->updateTime });
            moveTo(dc, doc->name);
        } else if (m.contains(QLatin1String("documentDelete"))) {
            const QJsonObject dd = m.value(QLatin1String("documentDelete")).toObject();
            const QString name = dd.value(QLatin1String("document")).toString();
            buf.docs.insert(name, { std::nullopt, readTimeOf(dd) });
            moveTo(dd, name);
        } else if (m.contains(QLatin1String("documentRemove"))) {
            const QJsonObject dr = m.value(QLatin1String("documentRemove")).toObject();
            moveTo(dr, dr.value(QLatin1String("document")).toString());
        }
    }

    void consistentPoint(const QString &token)
    {
        QSet<QString> changed;
        for (auto it = buf.docs.cbegin(); it != buf.docs.cend(); ++it) {
            if (store.applyRemote(it.key(), it->first, it->second))
                changed.insert(it.key());
        }
        QSet<int> touched;
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            Target &t = *it;
            const int id = t.id;
            bool dirty = false;
            if (buf.reset.contains(id)) {
                t.members.clear();
                t.current = false;
                dirty = true;
            }
            if (auto a = buf.added.constFind(id); a != buf.added.cend() && !a->isEmpty()) {
                t.members.unite(*a);
                dirty = true;
            }
            if (auto r = buf.removed.constFind(id); r != buf.removed.cend() && !r->isEmpty()) {
                t.members.subtract(*r);
                dirty = true;
            }
            if (buf.current.contains(id)) {
                t.current = true;
                t.everCurrent = true;
            }
            if (auto tok = buf.tokens.constFind(id); tok != buf.tokens.cend())
                t.resumeToken = *tok;
            if (t.current) {
                if (!token.isEmpty())
                    t.resumeToken = token;
                if (!t.synced) {
                    t.synced = true;
                    dirty = true;
                }
            }
            if (dirty || affects(t, changed))
                touched.insert(id);
        }
        buf.clear();
        raise(touched);
    }

    // ---- polling ----

    void startPolling()
    {
        stream->stop();
        pollTimer.start();
        pollAll();
    }

    void pollAll()
    {
        for (auto it = targets.cbegin(); it != targets.cend(); ++it)
            pollTarget(it.key());
    }

    void pollTarget(int id)
    {
        QPointer<Firestore> guard(q);
        [](Private *self, QPointer<Firestore> guard, int id) -> QCoro::Task<void> {
            auto t = self->targets.constFind(id);
            if (t == self->targets.cend())
                co_return;
            const bool isDocument = t->isDocument;
            const QString docName = t->docName;
            const Query wire = t->query.wireQuery();
            QList<std::pair<QString, std::optional<Document>>> docs;
            Timestamp readTime;
            try {
                if (isDocument) {
                    const QStringList names(docName);
                    BatchGetResult r = co_await self->rest.batchGet(names);
                    docs = r.documents;
                    readTime = r.readTime;
                } else {
                    QueryResult r = co_await self->rest.runQuery(wire.parent, wire.toJson());
                    for (const Document &d : r.documents)
                        docs.append({ d.name, d });
                    readTime = r.readTime;
                }
            } catch (const FirestoreError &e) {
                if (!guard)
                    co_return;
                if (!FirestoreError::isTransient(e.statusCode())) {
                    self->failTarget(id, Status { e.statusCode(), e.message() });
                    co_return;
                }
                if (!self->pollFailed) {
                    self->pollFailed = true;
                    for (Target &target : self->targets)
                        target.synced = false;
                    self->raiseAll();
                }
                co_return;
            }
            if (!guard || !self->networkEnabled)
                co_return;
            auto target = self->targets.find(id);
            if (target == self->targets.end())
                co_return;
            self->pollFailed = false;
            QSet<QString> changed, members;
            for (const auto &[name, doc] : docs) {
                if (self->store.applyRemote(name, doc, doc ? doc->updateTime : readTime))
                    changed.insert(name);
                if (doc)
                    members.insert(name);
            }
            const bool dirty = members != target->members || !target->synced;
            target->members = members;
            target->current = target->everCurrent = target->synced = true;
            if (dirty || self->affects(*target, changed))
                self->raise(QSet<int> { id });
        }(this, guard, id);
    }

    // ---- writes ----

    void pumpWrites()
    {
        if (writing || !networkEnabled || writes.isEmpty())
            return;
        writing = true;
        QPointer<Firestore> guard(q);
        [](Private *self, QPointer<Firestore> guard) -> QCoro::Task<void> {
            const PendingWrite w = self->writes.first();
            try {
                CommitResult r = co_await self->rest.commit(w.mutations);
                if (!guard)
                    co_return;
                self->writing = false;
                self->writeBackoffMs = 0;
                self->writes.removeFirst();
                const QStringList unknown = self->store.acknowledge(w.batchId, r.writeResults, r.commitTime);
                self->raiseFor(namesOf(w.mutations));
                w.waiter->finish(Status {});
                if (!unknown.isEmpty())
                    self->fetchUnknown(unknown);
            } catch (const FirestoreError &e) {
                if (!guard)
                    co_return;
                self->writing = false;
                if (FirestoreError::isTransient(e.statusCode())
                    && e.statusCode() != StatusCode::Unauthenticated) {
                    self->writeBackoffMs
                        = self->writeBackoffMs == 0 ? 100 : std::min(self->writeBackoffMs * 2, 5000);
                    if (self->networkEnabled)
                        self->writeRetry.start(self->writeBackoffMs);
                    co_return;
                }
                self->writes.removeFirst();
                self->store.reject(w.batchId);
                self->raiseFor(namesOf(w.mutations));
                w.waiter->finish(Status { e.statusCode(), e.message() });
            }
            if (guard)
                self->pumpWrites();
        }(this, guard);
    }

    static QSet<QString> namesOf(const QList<Mutation> &ms)
    {
        QSet<QString> names;
        for (const Mutation &m : ms)
            names.insert(m.name);
        return names;
    }

    void fetchUnknown(const QStringList &names)
    {
        QPointer<Firestore> guard(q);
        [](Private *self, QPointer<Firestore> guard, QStringList names) -> QCoro::Task<void> {
            for (int attempt = 0; attempt < 5; ++attempt) {
                try {
                    BatchGetResult r = co_await self->rest.batchGet(names);
                    if (!guard)
                        co_return;
                    self->applyRead(r.documents, r.readTime);
                    co_return;
                } catch (const FirestoreError &) {
                    if (!guard)
                        co_return;
                }
                co_await QCoro::sleepFor(std::chrono::milliseconds(200 << attempt));
                if (!guard)
                    co_return;
            }
            // Give up waiting: show the cache and drop the writes' hold on these documents.
            for (const QString &n : names)
                self->store.forget(n);
            self->applyRead({}, Timestamp::now());
        }(this, guard, names);
    }

    void applyRead(const QList<std::pair<QString, std::optional<Document>>> &docs, Timestamp readTime)
    {
        QSet<QString> changed;
        for (const auto &[name, doc] : docs) {
            store.applyRemote(name, doc, doc ? doc->updateTime : readTime);
            changed.insert(name);
        }
        raiseFor(changed);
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
    d->stream->stop();
    for (auto &w : d->writes) {
        if (!w.waiter->done)
            w.waiter->finish(Status { StatusCode::Cancelled, QStringLiteral("The client was closed.") });
    }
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
    return d->settings;
}

QString Firestore::documentsRoot() const
{
    return d->rest.documentsRoot();
}

RestClient &Firestore::rest()
{
    return d->rest;
}

bool Firestore::isNetworkEnabled() const
{
    return d->networkEnabled;
}

bool Firestore::isPolling() const
{
    return d->polling;
}

bool Firestore::isStreamOpen() const
{
    return d->stream->isOpen();
}

QCoro::Task<void> Firestore::disableNetwork()
{
    if (!d->networkEnabled)
        co_return;
    d->networkEnabled = false;
    d->writeRetry.stop();
    // A hung call (a write behind it waits) ends now; the write stays queued for enableNetwork().
    d->rest.abortAll();
    d->pollTimer.stop();
    d->stream->stop();
    for (auto &t : d->targets) {
        t.current = false;
        t.synced = false;
    }
    d->raiseAll();
    co_return;
}

QCoro::Task<void> Firestore::enableNetwork()
{
    if (d->networkEnabled)
        co_return;
    d->networkEnabled = true;
    d->pollFailed = false;
    if (d->polling)
        d->startPolling();
    else if (!d->targets.isEmpty())
        d->stream->start();
    d->pumpWrites();
    d->raiseAll();
    co_return;
}

QCoro::Task<void> Firestore::write(QList<Mutation> mutations)
{
    if (mutations.isEmpty())
        co_return;
    auto waiter = std::make_shared<WriteWaiter>();
    const int batchId = d->store.addBatch(mutations, Timestamp::now());
    d->writes << Private::PendingWrite { batchId, mutations, waiter };
    d->raiseFor(Private::namesOf(mutations));
    d->pumpWrites();
    if (!waiter->done)
        co_await qCoro(waiter.get(), &WriteWaiter::finished);
    if (!waiter->status.ok())
        throw FirestoreError(waiter->status);
}

void Firestore::noteServerDocuments(const QList<std::pair<QString, std::optional<Document>>> &docs,
                                    Timestamp readTime)
{
    d->applyRead(docs, readTime);
}

QCoro::Task<DocumentSnapshot> Firestore::getDocument(QString name, Source source)
{
    auto fromCache = [this, name]() {
        const auto *entry = d->store.entry(name);
        if (!entry && !d->store.hasPendingWrites(name))
            throw FirestoreError(StatusCode::Unavailable,
                                 QStringLiteral("Failed to get document from cache: it is not held here."));
        return DocumentSnapshot(this, name, d->store.localView(name),
                                { d->store.hasPendingWrites(name), true });
    };
    if (source == Source::Cache || (source == Source::Default && !d->online()))
        co_return fromCache();
    if (!d->networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    QPointer<Firestore> guard(this);
    try {
        const QStringList names(name);
        BatchGetResult r = co_await d->rest.batchGet(names);
        if (!guard)
            throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The client was closed."));
        if (r.documents.isEmpty())
            r.documents.append({ name, std::nullopt });
        d->applyRead(r.documents, r.readTime);
    } catch (const FirestoreError &e) {
        if (!guard || source != Source::Default || e.statusCode() != StatusCode::Unavailable)
            throw;
        co_return fromCache();
    }
    co_return DocumentSnapshot(this, name, d->store.localView(name),
                               { d->store.hasPendingWrites(name), false });
}

QCoro::Task<QuerySnapshot> Firestore::getQuery(ListenQuery query, Source source)
{
    auto build = [this, query](QSet<QString> candidates, bool cached) {
        for (const QString &n : d->store.pendingNames() + d->store.ackedNames()) {
            if (query.query.inScope(n))
                candidates.insert(n);
        }
        ViewState state;
        state.docs = computeQueryView(query, d->store, candidates, {});
        state.fromCache = cached;
        QList<DocumentSnapshot> docs;
        for (const ViewDoc &v : state.docs)
            docs << toSnapshot(this, v, cached);
        return QuerySnapshot(docs, diffViews(this, query, nullptr, state, false),
                             { state.hasPendingWrites(), cached });
    };
    auto fromCache = [this, query, build]() {
        QSet<QString> candidates;
        for (const QString &n : d->store.cachedNames()) {
            if (query.query.inScope(n))
                candidates.insert(n);
        }
        return build(candidates, true);
    };
    if (source == Source::Cache || (source == Source::Default && !d->online()))
        co_return fromCache();
    if (!d->networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    QPointer<Firestore> guard(this);
    QSet<QString> names;
    try {
        const Query wire = query.wireQuery();
        QueryResult r = co_await d->rest.runQuery(wire.parent, wire.toJson());
        if (!guard)
            throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The client was closed."));
        QList<std::pair<QString, std::optional<Document>>> docs;
        for (const Document &doc : r.documents) {
            docs.append({ doc.name, doc });
            names.insert(doc.name);
        }
        d->applyRead(docs, r.readTime);
    } catch (const FirestoreError &e) {
        if (!guard || source != Source::Default || e.statusCode() != StatusCode::Unavailable)
            throw;
        co_return fromCache();
    }
    co_return build(names, false);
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
    QPointer<Firestore> guard(this);
    QByteArray previous;
    int delayMs = 100;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= maxAttempts;
        QByteArray id;
        std::optional<FirestoreError> failure;
        try {
            id = co_await d->rest.beginTransaction(previous);
            Transaction tx(this, id);
            co_await fn(tx);
            if (!guard)
                throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The client was closed."));
            if (tx.writes().isEmpty()) {
                co_await d->rest.rollback(id);
                co_return;
            }
            CommitResult r = co_await d->rest.commit(tx.writes(), id);
            if (!guard)
                co_return;
            const int batch = d->store.addBatch(tx.writes(), Timestamp::now());
            const QStringList unknown = d->store.acknowledge(batch, r.writeResults, r.commitTime);
            d->raiseFor(Private::namesOf(tx.writes()));
            if (!unknown.isEmpty())
                d->fetchUnknown(unknown);
            co_return;
        } catch (const FirestoreError &e) {
            failure = e;
        } catch (...) {
            // Not ours to retry: abandon the transaction and hand the failure on.
            if (!id.isEmpty() && guard)
                d->rest.rollback(id);
            throw;
        }
        if (!guard)
            throw *failure;
        if (!id.isEmpty()) {
            try {
                co_await d->rest.rollback(id);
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

WriteBatch &WriteBatch::update(const DocumentReference &ref, const MapFieldValue &dottedFields)
{
    m_writes << parseUpdateData(ref.name(), dottedFields);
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
    BatchGetResult r = co_await m_db->rest().batchGet(names, m_id);
    std::optional<Document> found;
    for (const auto &[n, doc] : r.documents) {
        if (n == name)
            found = doc;
    }
    m_db->noteServerDocuments({ { name, found } }, r.readTime);
    co_return DocumentSnapshot(m_db, name, found, { false, false });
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

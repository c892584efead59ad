/*
 * Reads targets and one-off gets over REST and feeds the answers into the same store and targets
 * that the listen stream serves. Requests go through guarded(), which records whether the client
 * closed or the account changed during the wait; that must be checked before anything else is
 * touched. A usable answer is applied to the store first, and results are then built from the
 * local view, so writes still pending show on top. Polling repeats this for each target on a
 * timer, while gets can fall back to the cache.
 */
#include "cloud/firestore/rest_fallbacks.h"

#include "cloud/firestore/firestore_p.h"

namespace quillmere::cloud {

namespace {

// The answer of a get may be used (true), or the get is answered from the cache instead (false);
// anything else ends the get.
template<typename R> bool answered(const RestOutcome<R> &r, Source source)
{
    // Closing and account changes are tested before the error, because a call that outlived its
    // account must not lead to a cache read, whatever it failed with.
    if (r.closed)
        throw FirestoreError(Firestore::Private::closedStatus());
    if (r.accountChanged)
        throw FirestoreError(StatusCode::Cancelled, QStringLiteral("The signed-in account changed."));
    if (!r.error)
        return true;
    // Only a default get that failed as Unavailable falls back. An Unauthenticated error, or any
    // error with another source, is thrown to the caller.
    if (source == Source::Default && r.error->statusCode() == StatusCode::Unavailable)
        return false;
    throw *r.error;
}

// A target's query (or its one document) read once.
QCoro::Task<BatchGetResult> readTarget(RestClient &rest, bool isDocument, QString docName, Query wire,
                                       CallOptions options)
{
    // Both kinds of target yield the same result type. A missing document arrives as a nullopt
    // entry, whereas a query lists only its matches, so pollTarget has to find departures by
    // comparison.
    if (isDocument)
        co_return co_await rest.batchGet(QStringList(docName), {}, options);
    const QueryResult r = co_await rest.runQuery(wire.parent, wire.toJson(), {}, options);
    BatchGetResult out;
    for (const Document &d : r.documents)
        out.documents.append({ d.name, d });
    out.readTime = r.readTime;
    co_return out;
}

} // namespace

RestFallbacks::RestFallbacks(Firestore::Private &d)
    : m_d(d)
{
    const FirestoreSettings &s = m_d.m_settings;
    // Auto chooses polling by host name alone; for other hosts polling begins only if
    // switchToPolling() is called.
    m_polling = s.listen == FirestoreSettings::Listen::Polling
        || (s.listen == FirestoreSettings::Listen::Auto
            && s.endpoint.host().endsWith(QLatin1String("googleapis.com")));
    // The interval never drops below 100 ms: a setting of 20 gives 100, and 5000 stays 5000.
    m_pollTimer.setInterval(std::max(100, s.pollIntervalMs));
    QObject::connect(&m_pollTimer, &QTimer::timeout, m_d.m_q, [this] { pollAll(); });
    if (m_polling) {
        qDebug().noquote() << "firestore: listeners poll their queries every" << m_pollTimer.interval()
                           << "ms";
        m_pollTimer.start();
    }
}

// Notes the account generation before waiting and compares it afterwards: 4 before and 5 after
// sets accountChanged. The alive flag is copied because m_d may be gone by then, and the
// generation is read again only if the client is still open. Only FirestoreError is caught; other
// exceptions pass through.
template<typename R> QCoro::Task<RestOutcome<R>> RestFallbacks::guarded(QCoro::Task<R> call)
{
    const std::shared_ptr<bool> alive = m_d.m_alive;
    const int generation = m_d.m_accountGeneration;
    RestOutcome<R> out;
    try {
        out.value = co_await std::move(call);
    } catch (const FirestoreError &e) {
        out.error = e;
    }
    out.closed = !*alive;
    out.accountChanged = !out.closed && generation != m_d.m_accountGeneration;
    co_return out;
}

// The template body is in this source file, so other files can link only against the
// instantiations named here. Another result type needs its own line.
template QCoro::Task<RestOutcome<BatchGetResult>> RestFallbacks::guarded(QCoro::Task<BatchGetResult>);
template QCoro::Task<RestOutcome<QueryResult>> RestFallbacks::guarded(QCoro::Task<QueryResult>);

// ---- polling ----

void RestFallbacks::switchToPolling()
{
    // The mode is recorded even while the network is disabled; only the start of the timer depends
    // on it.
    m_polling = true;
    if (m_d.m_networkEnabled)
        startPolling();
}

void RestFallbacks::startPolling()
{
    m_d.m_listen.stop();
    m_pollTimer.start();
    // Polls at once, since the timer would first fire a whole interval later.
    pollAll();
}

void RestFallbacks::pollAll()
{
    for (auto it = m_d.m_targets.all().cbegin(); it != m_d.m_targets.all().cend(); ++it)
        pollTarget(it.key());
}

void RestFallbacks::pollTarget(int id)
{
    // The lambda captures nothing and takes its values as parameters. Captures would die with the
    // temporary lambda at the first suspension, while parameters live in the coroutine's frame.
    // Nobody awaits the task, so failures are dealt with inside.
    [](RestFallbacks *self, int id) -> QCoro::Task<void> {
        Firestore::Private &d = self->m_d;
        const ListenTargetPtr t = d.m_targets.target(id);
        if (!t)
            co_return;
        const RestOutcome<BatchGetResult> r = co_await self->guarded(
            readTarget(d.m_rest, t->isDocument, t->docName, t->query.wireQuery(), d.callOptions(d.m_uid)));
        // Must come first after the wait: if the client closed, neither self nor d may be touched.
        if (r.stale())
            co_return;
        ListenTargets &targets = d.m_targets;
        if (r.error) {
            // A lasting error ends this target only. A passing one leaves it in place for the next
            // poll.
            if (!FirestoreError::isTransient(r.error->statusCode())) {
                targets.fail(id, Status { r.error->statusCode(), r.error->message() });
                co_return;
            }
            // Only the first failure in a row marks the targets unsynced and tells the listeners.
            // Further failures stay quiet until a poll succeeds and clears the flag.
            if (!self->m_pollFailed) {
                self->m_pollFailed = true;
                for (const ListenTargetPtr &target : targets.all()) {
                    d.m_listen.unfollow(*target);
                    target->synced = false;
                }
                targets.deliverAllMetadata();
            }
            co_return;
        }
        // The network may have been disabled during the wait; the answer is then dropped.
        if (!d.m_networkEnabled)
            co_return;
        // Looked up again because the target may have been removed while the request was out.
        const ListenTargetPtr target = targets.target(id);
        if (!target)
            co_return;
        self->m_pollFailed = false;
        const auto &docs = r.value->documents;
        const Timestamp readTime = r.value->readTime;
        QSet<QString> members;
        for (const auto &[name, doc] : docs) {
            if (doc)
                members.insert(name);
        }
        // With members {a, b} and an answer of {b, c}, a is removed and addMember runs for b and
        // c. A document reported missing is not in the new set, so it leaves as well.
        QSet<QString> gone = target->members;
        gone.subtract(members);
        for (const QString &n : std::as_const(gone))
            targets.removeMember(*target, n);
        for (const QString &n : std::as_const(members))
            targets.addMember(*target, n);
        targets.applyRead(docs, readTime, false);
        // These two tests need the old flags, so they must stay above the line that sets
        // everCurrent and synced. The first answer marks everything dirty; an unsynced target is
        // delivered even if its documents are unchanged.
        if (!target->everCurrent)
            target->dirtyAll = true;
        if (!target->synced)
            target->deliver = true;
        targets.touch(*target);
        d.m_listen.unfollow(*target);
        target->current = target->everCurrent = target->synced = true;
        target->syncedAt = readTime;
        targets.markUnsettledDirty();
        targets.settleCovered();
        targets.collectGarbage();
        targets.scheduleFlush();
    }(this, id);
}

// ---- one-off reads ----

QCoro::Task<DocumentSnapshot> RestFallbacks::getDocument(QString name, Source source)
{
    Firestore::Private &d = m_d;
    Firestore *db = d.m_q;
    auto fromCache = [&d, db, name]() {
        // A pending write is enough for a cache answer, even if the document itself was never
        // stored.
        const bool pending = d.m_store.hasPendingWrites(name, std::nullopt);
        if (!d.m_store.entry(name) && !pending)
            throw FirestoreError(StatusCode::Unavailable,
                                 QStringLiteral("Failed to get document from cache: it is not held here."));
        return DocumentSnapshot(db, name, d.m_store.localView(name, std::nullopt), { pending, true });
    };
    if (source == Source::Cache || (source == Source::Default && !d.online()))
        co_return fromCache();
    // Reached with the network disabled when the source does not allow a cache answer.
    if (!d.m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    RestOutcome<BatchGetResult> r
        = co_await guarded(d.m_rest.batchGet(QStringList(name), {}, d.callOptions(d.m_uid)));
    if (!answered(r, source))
        co_return fromCache();
    // An empty answer is recorded as a missing document, so the store learns of the absence too.
    if (r.value->documents.isEmpty())
        r.value->documents.append({ name, std::nullopt });
    const Timestamp readTime = r.value->readTime;
    d.m_targets.applyRead(r.value->documents, readTime, false);
    // The server's answer with the writes not yet answered on top; acknowledged ones are in the answer.
    const DocumentSnapshot out(db, name, d.m_store.localView(name, readTime),
                               { d.m_store.hasPendingWrites(name, readTime), false });
    // Comes after the snapshot is built, so the snapshot does not depend on what the collection
    // keeps.
    d.m_targets.collectGarbage();
    co_return out;
}

QCoro::Task<QuerySnapshot> RestFallbacks::getQuery(ListenQuery query, Source source)
{
    Firestore::Private &d = m_d;
    Firestore *db = d.m_q;
    // The query's result over candidates, each seen as of the horizon.
    auto build = [&d, db, query](const QSet<QString> &known, LocalStore::Horizon horizon, bool cached) {
        QSet<QString> names = known;
        // Local writes can bring in documents that the known set lacks, so touched names in the
        // query's scope are candidates too.
        for (auto it = d.m_store.touched().cbegin(); it != d.m_store.touched().cend(); ++it) {
            if (query.query.inScope(it.key()))
                names.insert(it.key());
        }
        QList<TargetView::Update> updates;
        for (const QString &n : std::as_const(names)) {
            const bool pending = d.m_store.hasPendingWrites(n, horizon);
            // A name from outside the known set counts only while its write is pending as of the
            // horizon. If the server's answer already covers the write and still omits the
            // document, the document stays out.
            if (!known.contains(n) && !pending)
                continue;
            updates << TargetView::Update { n, d.m_store.localView(n, horizon), pending };
        }
        TargetView view(query);
        view.apply(std::move(updates));
        // A one-off get has no earlier snapshot to compare with, so its rows are reported as
        // added.
        QList<DocumentChange> changes;
        for (const ViewChange &c : view.everythingAdded())
            changes << DocumentChange {
                c.type, DocumentSnapshot(db, c.row->doc.name, c.row->doc, { c.row->pending, cached }),
                c.oldIndex, c.newIndex
            };
        return QuerySnapshot(db, view.rows(), std::move(changes), { view.hasPendingWrites(), cached });
    };
    auto fromCache = [&d, query, build]() {
        QSet<QString> known;
        // Candidates are chosen by scope alone; the view in build() applies the rest of the query.
        for (const QString &n : d.m_store.cachedNames()) {
            if (query.query.inScope(n))
                known.insert(n);
        }
        return build(known, std::nullopt, true);
    };
    if (source == Source::Cache || (source == Source::Default && !d.online()))
        co_return fromCache();
    if (!d.m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The client is offline."));
    const Query wire = query.wireQuery();
    const RestOutcome<QueryResult> r
        = co_await guarded(d.m_rest.runQuery(wire.parent, wire.toJson(), {}, d.callOptions(d.m_uid)));
    if (!answered(r, source))
        co_return fromCache();
    QList<std::pair<QString, std::optional<Document>>> docs;
    QSet<QString> names;
    for (const Document &doc : r.value->documents) {
        docs.append({ doc.name, doc });
        names.insert(doc.name);
    }
    d.m_targets.applyRead(docs, r.value->readTime, false);
    // Must follow applyRead, because build() reads the documents from the store and not from the
    // answer.
    QuerySnapshot out = build(names, r.value->readTime, false);
    d.m_targets.collectGarbage();
    co_return out;
}

} // namespace quillmere::cloud

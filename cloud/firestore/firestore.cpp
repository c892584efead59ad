/*
 * Ties the client's parts together: most calls go straight to the targets, the listen stream, the
 * write queue or the fallbacks, and the steps that involve several of them are put in order here.
 * Those steps are construction, a change of account, switching the network off and on, and
 * destruction. The parts share one Private object and reach its account, network and closing state
 * through it. Batches and transactions only collect mutations: a batch hands its list over on
 * commit, a transaction exposes its list through writes().
 */
#include "cloud/firestore/firestore.h"

#include "cloud/firestore/firestore_p.h"

#include <QPointer>
#include <QTimer>

namespace quillmere::cloud {

// Members are built in the order firestore_p.h declares them, not in the order of this list.
// m_rest reads m_settings, and the listen driver's constructor already uses m_rest and m_q, so
// these must stay declared ahead of it. A part's constructor must not use a part declared after
// it.
Firestore::Private::Private(Firestore *owner, FirestoreSettings s, TokenProvider tokens)
    : m_q(owner)
    , m_settings(std::move(s))
    , m_rest(m_settings.endpoint, m_settings.projectId, m_settings.apiKey, tokens, m_settings.network,
             m_settings.requestTimeoutMs)
    , m_followsAccounts(tokens.followsAccounts())
    , m_uid(tokens.uid())
    , m_targets(*this)
    , m_listen(*this)
    , m_writes(*this)
    , m_fallbacks(*this)
{
    if (TokenSource *source = tokens.source()) {
        QObject::connect(source, &TokenSource::authStateChanged, m_q,
                         [this](const QString &uid) { onAccountChanged(uid); });
    }
}

// While polling, the last poll decides and the stream is not asked. Otherwise a stream that is not
// open still counts as online until its last attempt is reported as failed, so connecting alone
// does not mean offline.
bool Firestore::Private::online() const
{
    if (!m_networkEnabled)
        return false;
    if (m_fallbacks.isPolling())
        return !m_fallbacks.pollFailed();
    return m_listen.isOpen() || !m_listen.lastAttemptFailed();
}

CallOptions Firestore::Private::callOptions(const QString &uid) const
{
    CallOptions o;
    if (m_followsAccounts)
        o.asUid = uid;
    return o;
}

void Firestore::Private::onAccountChanged(const QString &uid)
{
    if (uid == m_uid || m_closing)
        return;
    ++m_accountGeneration;
    // Calls of the previous account end; their answers, if any, are dropped.
    m_rest.abortAll();
    // m_uid still names the previous account here; it is overwritten only after that account's
    // writes are set aside under it.
    m_writes.holdAside(m_uid);
    // Nothing of the previous account stays in view or in the cache.
    m_targets.resetForAccount();
    m_listen.clearBuffer();
    m_store.clearCache();
    m_uid = uid;
    // A refusal of the previous account (or of none) is not the network's: until the new account's
    // stream or poll answers, reads ask the server first.
    m_listen.forgetLastAttempt();
    m_fallbacks.clearPollFailure();
    m_writes.restore(uid);
    m_targets.scheduleFlush();
    // Outside the account service's signal: the stream asks it for the new account's token.
    QTimer::singleShot(0, m_q, [this, alive = m_alive, generation = m_accountGeneration] {
        // Two quick changes queue two timers: with generations 1 and 2, the first timer finds 1 !=
        // 2 and returns, so only the latest account reconnects. alive is tested first because the
        // generation is read through this.
        if (!*alive || generation != m_accountGeneration)
            return;
        if (m_fallbacks.isPolling()) {
            if (m_networkEnabled)
                m_fallbacks.pollAll();
        } else if (m_listen.isStarted()) {
            m_listen.restart();
        }
        m_writes.pump();
    });
}

// ---- Firestore ----

Firestore::Firestore(FirestoreSettings settings, TokenProvider tokens, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(settings), std::move(tokens)))
{
}

// With m_closing set first, onClosed() returns at once if stopping the stream reports a close.
// m_alive turns false before closeAll(), so a coroutine resumed from there sees the client as
// gone.
Firestore::~Firestore()
{
    // Listeners go first: closing the stream calls none of them.
    d->m_closing = true;
    d->m_targets.closeListeners();
    d->m_listen.stop();
    d->m_rest.abortAll();
    *d->m_alive = false;
    d->m_writes.closeAll();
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
    return d->m_fallbacks.isPolling();
}

void Firestore::holdListenStream(bool held)
{
    d->m_listen.setHeld(held);
}

bool Firestore::isStreamOpen() const
{
    return d->m_listen.isOpen();
}

QCoro::Task<void> Firestore::disableNetwork()
{
    if (!d->m_networkEnabled)
        co_return;
    // Cleared before the rest so that online() already answers false when the metadata goes out at
    // the end.
    d->m_networkEnabled = false;
    d->m_writes.resetPump();
    // A hung call (a write behind it waits) ends now; the write stays queued for enableNetwork().
    d->m_rest.abortAll();
    d->m_fallbacks.stopPolling();
    d->m_listen.stop();
    // Each target keeps the stream's last read time and token for a later resume. If a close has
    // already done this, unfollow() skips the targets that no longer follow.
    d->m_listen.loseSync();
    d->m_targets.deliverAllMetadata();
    co_return;
}

QCoro::Task<void> Firestore::enableNetwork()
{
    if (d->m_networkEnabled)
        co_return;
    d->m_networkEnabled = true;
    d->m_fallbacks.clearPollFailure();
    // Without targets the stream stays down here; a later addTarget() starts it.
    if (d->m_fallbacks.isPolling())
        d->m_fallbacks.startPolling();
    else if (!d->m_targets.all().isEmpty())
        d->m_listen.start();
    d->m_writes.pump();
    d->m_targets.deliverAllMetadata();
    co_return;
}

QCoro::Task<void> Firestore::write(QList<Mutation> mutations)
{
    return d->m_writes.write(std::move(mutations));
}

QCoro::Task<void> Firestore::waitForPendingWrites()
{
    return d->m_writes.waitForPendingWrites();
}

void Firestore::noteServerDocuments(const QList<std::pair<QString, std::optional<Document>>> &docs,
                                    Timestamp readTime)
{
    d->m_targets.applyRead(docs, readTime);
}

QCoro::Task<DocumentSnapshot> Firestore::getDocument(QString name, Source source)
{
    return d->m_fallbacks.getDocument(std::move(name), source);
}

QCoro::Task<QuerySnapshot> Firestore::getQuery(ListenQuery query, Source source)
{
    return d->m_fallbacks.getQuery(std::move(query), source);
}

ListenerRegistration Firestore::listenDocument(const QString &name, DocumentListener listener,
                                               bool includeMetadata)
{
    const int target = d->m_targets.ensure(QStringLiteral("doc|") + name, true, name, {});
    return d->m_targets.addListener(target, includeMetadata, std::move(listener), nullptr);
}

ListenerRegistration Firestore::listenQuery(const ListenQuery &query, QueryListener listener,
                                            bool includeMetadata, std::optional<QList<ViewRowPtr>> since)
{
    const int target = d->m_targets.ensure(query.canonicalKey(), false, QString(), query);
    return d->m_targets.addListener(target, includeMetadata, nullptr, std::move(listener), std::move(since));
}

QCoro::Task<void> Firestore::runTransaction(std::function<QCoro::Task<void>(Transaction &)> fn,
                                            int maxAttempts)
{
    return d->m_writes.runTransaction(std::move(fn), maxAttempts);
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
    // The list is emptied before the write is awaited: a second commit() does not send these
    // writes again, and a failed one does not put them back. Nothing after the await touches the
    // batch.
    const QList<Mutation> writes = std::exchange(m_writes, {});
    co_await m_db->write(writes);
}

QCoro::Task<DocumentSnapshot> Transaction::get(const DocumentReference &ref)
{
    if (!m_writes.isEmpty())
        throw FirestoreError(StatusCode::InvalidArgument,
                             QStringLiteral("Every read of a transaction must come before its writes."));
    // The name and the client pointer are copied into the coroutine before it suspends, so neither
    // ref nor this is needed after the call.
    const QString name = ref.name();
    const QStringList names(name);
    Firestore *db = m_db;
    // The guard turns null if the client is destroyed during the call; the read then ends as
    // cancelled instead of using it.
    QPointer<Firestore> guard(db);
    BatchGetResult r = co_await db->rest().batchGet(names, m_id, m_options);
    if (!guard)
        throw FirestoreError(Firestore::Private::closedStatus());
    // Stays empty when the answer holds no document of that name, which gives a snapshot without a
    // document rather than an error.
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

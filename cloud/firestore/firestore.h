#pragma once

#include "cloud/firestore/error.h"
#include "cloud/firestore/field_value.h"
#include "cloud/firestore/mutation.h"
#include "cloud/firestore/references.h"
#include "cloud/firestore/rest_client.h"
#include "cloud/firestore/snapshot.h"

#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quillmere::cloud {

struct FirestoreSettings {
    QUrl endpoint = QUrl(QStringLiteral("http://127.0.0.1:9400")); // the documents REST base (without /v1)
    QString projectId = QStringLiteral("quillmere-local");
    QString apiKey;
    // Auto: the listen socket, or polling when the endpoint has none (the hosted service).
    enum class Listen { Auto, Socket, Polling };
    Listen listen = Listen::Auto;
    int pollIntervalMs = 5000;
    // The deadline of every documents call (a call may set its own); a write past it is sent again.
    int requestTimeoutMs = 30000;
    QNetworkAccessManager *network = nullptr; // nullptr: the process's shared one
};

class WriteBatch;
class Transaction;

// The document database client: references, reads, writes, transactions and live listeners over one
// multiplexed listen stream, with an in-memory cache and a queue of local writes. Listeners are called
// from the event loop, never from inside a call of this class. Given a TokenProvider that follows an
// account (Auth::tokenProvider()), the client starts over for every change of account: the cache is
// dropped and the queued writes of the previous account wait until it signs in again.
class Firestore : public QObject {
    Q_OBJECT
public:
    Firestore(FirestoreSettings settings, TokenProvider tokens, QObject *parent = nullptr);
    ~Firestore() override;

    CollectionReference collection(const QString &path);
    DocumentReference doc(const QString &path);
    WriteBatch batch();

    // Runs fn inside a server transaction and commits what it wrote; on contention (aborted and the
    // other retryable codes) the whole function runs again, at most maxAttempts times in all.
    QCoro::Task<void> runTransaction(std::function<QCoro::Task<void>(Transaction &)> fn, int maxAttempts = 5);

    // Ends when every write queued before the call has been answered (written or refused); fails with
    // "cancelled" when the account changes meanwhile.
    QCoro::Task<void> waitForPendingWrites();

    // Offline: the listen stream closes, calls in flight end, queued writes wait, every listener reports
    // from-cache.
    QCoro::Task<void> disableNetwork();
    // Online again: listeners resume from their tokens and the queued writes go out in order.
    QCoro::Task<void> enableNetwork();
    bool isNetworkEnabled() const;
    // Holds the listen stream's socket back while held (listeners wait as for a stream that connects;
    // reads and writes go on): a process's first web socket loads and sets up the TLS library, which a
    // window about to paint for the first time should not wait for.
    void holdListenStream(bool held);
    // Listeners poll their queries because the endpoint has no listen socket.
    bool isPolling() const;
    // The listen stream is open (for tests and diagnostics).
    bool isStreamOpen() const;

    const FirestoreSettings &settings() const;
    QString documentsRoot() const;
    RestClient &rest();

    // Used by the references.
    QCoro::Task<void> write(QList<Mutation> mutations);
    QCoro::Task<DocumentSnapshot> getDocument(QString name, Source source);
    QCoro::Task<QuerySnapshot> getQuery(ListenQuery query, Source source);
    ListenerRegistration listenDocument(const QString &name, DocumentListener listener, bool includeMetadata);
    ListenerRegistration listenQuery(const ListenQuery &query, QueryListener listener, bool includeMetadata,
                                     std::optional<QList<ViewRowPtr>> since = {});
    // Feeds documents read elsewhere (transactions) into the cache.
    void noteServerDocuments(const QList<std::pair<QString, std::optional<Document>>> &docs,
                             Timestamp readTime);

Q_SIGNALS:
    void streamOpened();
    void streamClosed();

public:
    // The client's insides (firestore_p.h): its parts reach each other through it.
    class Private;

private:
    std::unique_ptr<Private> d;
};

// Writes applied together in one commit.
class WriteBatch {
public:
    explicit WriteBatch(Firestore *db)
        : m_db(db)
    {
    }
    WriteBatch &set(const DocumentReference &ref, const MapFieldValue &data, const SetOptions &options = {});
    // A set that fails the whole batch when the document exists already.
    WriteBatch &create(const DocumentReference &ref, const MapFieldValue &data);
    WriteBatch &update(const DocumentReference &ref, const MapFieldValue &dottedFields);
    // Field paths by segment: a segment is never split at its dots.
    WriteBatch &update(const DocumentReference &ref, const QList<std::pair<FieldPath, FieldValue>> &fields);
    WriteBatch &remove(const DocumentReference &ref);
    QCoro::Task<void> commit();

private:
    Firestore *m_db;
    QList<Mutation> m_writes;
};

// The handle a transaction function reads and writes through. Reads come first; writes are sent
// together at the end.
class Transaction {
public:
    Transaction(Firestore *db, QByteArray id, CallOptions options = {})
        : m_db(db)
        , m_id(std::move(id))
        , m_options(std::move(options))
    {
    }
    QCoro::Task<DocumentSnapshot> get(const DocumentReference &ref);
    Transaction &set(const DocumentReference &ref, const MapFieldValue &data, const SetOptions &options = {});
    Transaction &update(const DocumentReference &ref, const MapFieldValue &dottedFields);
    Transaction &remove(const DocumentReference &ref);

    const QByteArray &id() const { return m_id; }
    const QList<Mutation> &writes() const { return m_writes; }

private:
    Firestore *m_db;
    QByteArray m_id;
    CallOptions m_options;
    QList<Mutation> m_writes;
};

} // namespace quillmere::cloud

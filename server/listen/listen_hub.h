#pragma once

#include "cloud/core/document.h"
#include "cloud/core/query.h"
#include "cloud/core/status.h"
#include "server/rules/access_rules.h"
#include "server/store/document_store.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace quillmere::server {

// The listen side of the server: every connection's targets, matched against each committed change and
// answered with the listen messages (documentChange / documentDelete / documentRemove, then one
// consistent point per connection). Resume tokens are change-log sequence numbers.
class ListenHub : public QObject {
    Q_OBJECT
public:
    // What the hub needs of a connection: a way to send one message (its compact JSON text; false means
    // the connection is gone or over its send budget, and the hub then forgets it), and the bytes sent
    // that the network has not taken yet. The owner calls writable() when some of those went out.
    struct Transport {
        std::function<bool(const QByteArray &message)> send;
        std::function<qint64()> queued;
    };

    struct Limits {
        int changeLogSize = 10000; // commits kept for resumes
        qint64 changeLogBytes = 16 * 1024 * 1024; // and at most about this much of their documents
        int maxTargetsPerConnection = 10000;
        // Over all of one account's streams; a documents target counts once per document. The
        // server's own service tokens are not counted.
        int maxTargetsPerUser = 10000;
        int tokenIntervalMs = 60000; // a quiet connection's resume token refresh; 0: never
        // A target's first state goes out while the connection has less than this waiting for the
        // network, the rest as the reader takes it.
        qint64 snapshotQueueBytes = 1024 * 1024;
        // While a first state goes out, a resume point (a token the reader can resume the rest from)
        // follows about every this many bytes of it.
        qint64 snapshotTokenBytes = 256 * 1024;
    };

    // Targets are checked against the access rules when they are added, and every document pushed later
    // again (a reader who lost access, a kicked member, has the target removed with PERMISSION_DENIED).
    // The hub reads through a reader of its own, so it may live on a thread other than the store's; the
    // store's commits reach it in commit order on whichever thread it lives.
    ListenHub(DocumentStore &store, std::unique_ptr<StoreReader> reader, QString projectId, Limits limits,
              const rules::AccessRules &rules, QObject *parent = nullptr);
    ~ListenHub() override;

    // connection: a number the caller picks, unique among the open ones.
    void openConnection(int connection, Transport transport, rules::Caller caller);
    void closeConnection(int connection);
    // Some of what the connection was sent has gone out: a first state that waits for room goes on.
    void writable(int connection);
    // One ListenRequest ({"addTarget": ...} or {"removeTarget": n}); answers through the sender.
    void handleRequest(int connection, const QJsonObject &request);

    void onCommitted(const QList<CommitRecord> &commits);

    qsizetype targetCount() const;
    // A resume token: the change-log sequence the reader's state is at and, for a first state that
    // was cut short, the query position up to which the reader holds it (the ordered fields' values of
    // the last document it was sent).
    struct Token {
        qint64 sequence = 0;
        std::optional<cloud::Array> after;
    };
    static QString tokenFor(qint64 sequence);
    static QString tokenFor(qint64 sequence, const cloud::Array &after);
    static std::optional<Token> parseToken(const QString &token);

private:
    struct Target;
    struct Connection;

    void addTarget(Connection &c, const QJsonObject &target);
    void removeTarget(Connection &c, int targetId);
    void failTarget(Connection &c, int targetId, const cloud::Status &status);
    void index(Target *t);
    void unindex(Target *t);
    bool matches(const Target &t, const std::optional<cloud::Document> &doc) const;
    bool allowed(const Connection &c, const Target &t) const;
    bool mayRead(const Connection &c, const cloud::Document &doc) const;
    // The target's results now, in query order; on a store failure status says why and they are empty.
    QList<cloud::Document> currentResults(const Target &t, cloud::Timestamp *readTime, cloud::Status &status);
    void remember(Target &t, const QList<cloud::Document> &results, cloud::Timestamp readTime);
    void keep(const CommitRecord &record);
    // Sends what one change means for a target; rerun is set when only a fresh read can tell.
    bool applyChange(Connection &c, Target &t, const DocumentChange &change, cloud::Timestamp commitTime,
                     bool &rerun);
    // A message of one committed change for one target, held until every target has seen the change;
    // flush sends what was gathered (encoded keeps the changed document's encoding and the commit time's
    // text across connections).
    void post(Connection &c, const QString &kind, const QString &name, const cloud::Document *document,
              cloud::Timestamp readTime, int targetId);
    struct Encoded {
        const cloud::Document *document = nullptr;
        QByteArray json; // compact text, spliced into every connection's message
        cloud::Timestamp readTime;
        QByteArray readTimeText; // as a JSON string
    };
    void flush(Connection &c, Encoded &encoded);
    bool rerunTarget(Connection &c, Target &t);
    // Queues the target's state (beyond token.after when given; none of it for a token without a position,
    // whose changes the log brings), read when its turn comes, to go out as the reader takes it; meanwhile
    // the target hears no commits, the change log brings them at the end.
    void startSnapshot(Connection &c, Target &t, const std::optional<Token> &resume);
    void restartSnapshot(Connection &c, Target &t);
    bool loadSnapshot(Connection &c, Target &t);
    // The commit the snapshot's read saw is known: a resumed one brings the part the reader holds up to
    // date first. False when the target failed or started over.
    bool resolveSnapshot(Connection &c, Target &t);
    void pump(Connection &c);
    void finishSnapshot(Connection &c, Target &t);
    // Every commit after the sequence is in the log (0: the state the hub started from).
    bool logCovers(qint64 sequence) const;
    std::optional<qint64> sequenceAt(cloud::Timestamp commitTime) const;
    // Sends the net change of the commits in (from, to] for the documents the reader holds or should
    // hold, up to `after` in query order when given. False when a document may not be read (the
    // target has failed then) or the connection is gone.
    bool replayRange(Connection &c, Target &t, qint64 from, qint64 to,
                     const std::optional<cloud::Array> &after);
    void finishTarget(Connection &c, Target &t, cloud::Timestamp readTime);
    void forget(Connection &c, Target &t);
    bool send(Connection &c, const QJsonObject &message);
    bool sendText(Connection &c, const QByteArray &message);
    void sendConsistentPoint(Connection &c, cloud::Timestamp readTime);
    QList<Target *> affectedTargets(const QString &name) const;

    std::unique_ptr<StoreReader> m_reads;
    const rules::AccessRules &m_rules;
    QString m_projectId;
    QString m_database;
    struct Logged {
        CommitRecord record;
        qint64 bytes = 0;
    };
    Limits m_limits;
    std::deque<Logged> m_log;
    qint64 m_logBytes = 0;
    QTimer m_tokenTimer { this }; // a child: it moves with the hub to the hub's thread
    qint64 m_lastSequence = 0; // 0: nothing committed since start
    cloud::Timestamp m_lastCommitTime;
    // The last consistent point's message, the same for every connection at that point.
    struct {
        cloud::Timestamp readTime;
        qint64 sequence = -1;
        QByteArray text;
    } m_point;
    bool m_logDropped = false; // the log has let commits go: it no longer reaches back to the start
    bool m_pumping = false;
    QHash<int, std::shared_ptr<Connection>> m_connections;
    QSet<int> m_snapshotting; // connections with a first state still to send
    QHash<QString, int> m_userTargets; // uid → targets counted against its limit
    QSet<int> m_held; // connections whose consistent point waits for commits still on their way
    QHash<QString, QSet<Target *>> m_byCollection; // "parent|collectionId"
    QHash<QString, QSet<Target *>> m_byDocument;
    QSet<Target *> m_groupTargets; // collection-group queries
};

} // namespace quillmere::server

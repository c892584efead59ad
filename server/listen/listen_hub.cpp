#include "server/listen/listen_hub.h"

#include "cloud/core/codec.h"
#include "cloud/core/path.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace quillmere::server {

using namespace cloud;

struct ListenHub::Target {
    Connection *connection = nullptr;
    int id = 0;
    bool isDocuments = false;
    QStringList documents;
    Query query;
    QList<OrderBy> order; // query.normalizedOrderBy(), kept: incremental targets compare on every change
    bool limited = false; // limit or offset: membership depends on the other documents too
    // A limit without offset or projection is kept up to date from the changes alone; the others re-run
    // their query when a change touches them.
    bool incremental = false;
    // Limited targets: name → update time in µs as last sent. Other targets are told apart by the
    // documents' versions before and after each commit and keep this only while their first state goes out.
    QHash<QString, qint64> members;
    QList<Document> ordered; // incremental targets: the members in query order
    // Commits at or before the target's last read are already in what it sent; their records are skipped
    // when they reach the hub later.
    Timestamp readAt;
    bool refused = false; // lost access; removed once the commit at hand is handled
    int units = 1; // what the target counts against its account's limit
    // The first state, while it goes out: the read's documents in query order, whole (a projection is
    // applied as each is sent). The target hears no commits meanwhile; at the end the change log brings
    // what they changed since the read.
    struct Snapshot {
        bool loaded = false;
        QList<Document> docs;
        qsizetype next = 0;
        Timestamp readTime;
        std::optional<qint64> sequence; // the read's commit, once the hub has had it
        std::optional<ListenHub::Token> resume; // the reader holds the target up to resume->after
        qint64 sinceToken = 0; // bytes sent since the last resume point
    };
    std::unique_ptr<Snapshot> snapshot;
    // The reader can resume a first state that was cut short: a query without limit or offset.
    bool resumablePart() const { return !isDocuments && !limited; }
};

struct ListenHub::Connection {
    int id = 0;
    Transport transport;
    rules::Caller caller;
    QHash<int, std::shared_ptr<Target>> targets;
    QList<int> snapshots; // targets whose first state goes out, in the order they were added
    Timestamp lastReadTime;
    qint64 sentSequence = 0; // the newest resume token this connection was given
    // A target read the store past the last commit the hub has had: the connection's other targets have
    // not been sent the commits in between yet, so its consistent points wait until they have.
    Timestamp heldUntil;
    bool dead = false;
    // What one committed change means for this connection's targets, gathered over all of them: one
    // message per document and kind, with every target id it concerns, instead of one per target.
    struct Grouped {
        QString kind;
        QString name;
        const Document *document = nullptr; // documentChange only
        Timestamp readTime; // documentDelete and documentRemove
        QJsonArray ids;
    };
    QList<Grouped> outbox;
    QMultiHash<QString, qsizetype> outboxIndex; // name → position in outbox
};

namespace {

QJsonArray ids(int id)
{
    return QJsonArray { id };
}

QJsonObject targetChange(const QString &type, int id)
{
    return { { QStringLiteral("targetChange"),
               QJsonObject { { QStringLiteral("targetChangeType"), type },
                             { QStringLiteral("targetIds"), ids(id) } } } };
}

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Target ids as a JSON array of numbers.
QByteArray idList(const QJsonArray &targetIds)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < targetIds.size(); ++i) {
        if (i > 0)
            out += ',';
        out += QByteArray::number(targetIds.at(i).toInt());
    }
    return out + ']';
}

// A documentChange around a document already written out: a change that many connections get is
// encoded once, not once per connection.
QByteArray documentChangeText(const QByteArray &document, const QJsonArray &targetIds)
{
    return "{\"documentChange\":{\"document\":" + document + ",\"targetIds\":" + idList(targetIds) + "}}";
}

QByteArray documentChange(const Document &doc, int id)
{
    return documentChangeText(compact(encodeDocument(doc)), ids(id));
}

QString goneKind(bool deleted)
{
    return deleted ? QStringLiteral("documentDelete") : QStringLiteral("documentRemove");
}

// A JSON string: names are plain printable ASCII nearly always, and need no more than quotes then.
QByteArray jsonString(const QString &text)
{
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar ch) {
        return ch.unicode() >= 0x20 && ch.unicode() < 0x7F && ch != u'"' && ch != u'\\';
    });
    if (plain)
        return '"' + text.toLatin1() + '"';
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Written out directly: a change to a full page pushes a different document out of each limited target,
// so there is one of these per target and commit.
QByteArray documentGone(bool deleted, const QString &name, const QJsonArray &targetIds,
                        const QByteArray &readTimeJson)
{
    return "{\"" + goneKind(deleted).toLatin1() + "\":{\"document\":" + jsonString(name)
        + ",\"removedTargetIds\":" + idList(targetIds) + ",\"readTime\":" + readTimeJson + "}}";
}

QByteArray documentGone(bool deleted, const QString &name, int id, Timestamp readTime)
{
    return documentGone(deleted, name, ids(id), jsonString(formatTimestamp(readTime)));
}

QString collectionKey(const QString &parent, const QString &collectionId)
{
    return parent + u'|' + collectionId;
}

QString collectionKeyOf(const QString &documentName)
{
    return collectionKey(documentName.section(u'/', 0, -3), documentName.section(u'/', -2, -2));
}

} // namespace

ListenHub::ListenHub(DocumentStore &store, std::unique_ptr<StoreReader> reader, QString projectId,
                     Limits limits, const rules::AccessRules &rules, QObject *parent)
    : QObject(parent)
    , m_reads(std::move(reader))
    , m_rules(rules)
    , m_projectId(std::move(projectId))
    , m_database(QStringLiteral("projects/%1/databases/(default)").arg(m_projectId))
    , m_limits(limits)
{
    m_limits.changeLogSize = std::max(1, m_limits.changeLogSize);
    // Reads see the commits made before this start; no record of them comes any more.
    m_lastCommitTime = m_reads->lastCommitTime();
    connect(&store, &DocumentStore::committed, this, &ListenHub::onCommitted);
    // Quiet connections still learn the newest resume token, so a resume never starts from a point
    // the change log has long dropped.
    connect(&m_tokenTimer, &QTimer::timeout, this, [this] {
        for (const auto &c : std::as_const(m_connections)) {
            if (!c->dead && c->sentSequence < m_lastSequence)
                sendConsistentPoint(*c, m_lastCommitTime);
        }
    });
    if (m_limits.tokenIntervalMs > 0)
        m_tokenTimer.start(m_limits.tokenIntervalMs);
}

ListenHub::~ListenHub() = default;

QString ListenHub::tokenFor(qint64 sequence)
{
    return QString::fromLatin1(QByteArray::number(sequence).toBase64());
}

QString ListenHub::tokenFor(qint64 sequence, const Array &after)
{
    QJsonArray values;
    for (const Value &v : after)
        values.append(encodeValue(v));
    const QByteArray raw
        = QByteArray::number(sequence) + ':' + QJsonDocument(values).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(raw.toBase64());
}

std::optional<ListenHub::Token> ListenHub::parseToken(const QString &token)
{
    const QByteArray raw = QByteArray::fromBase64(token.toLatin1());
    const qsizetype colon = raw.indexOf(':');
    bool ok = false;
    Token out;
    out.sequence = raw.left(colon < 0 ? raw.size() : colon).toLongLong(&ok);
    if (!ok || out.sequence <= 0)
        return std::nullopt;
    if (colon < 0)
        return out;
    QJsonParseError error;
    const QJsonDocument values = QJsonDocument::fromJson(raw.mid(colon + 1), &error);
    if (error.error != QJsonParseError::NoError || !values.isArray() || values.array().isEmpty())
        return std::nullopt;
    Array after;
    for (const QJsonValue &v : values.array()) {
        auto value = decodeValue(v);
        if (!value)
            return std::nullopt;
        after << *value;
    }
    out.after = std::move(after);
    return out;
}

qsizetype ListenHub::targetCount() const
{
    qsizetype n = 0;
    for (const auto &c : m_connections)
        n += c->targets.size();
    return n;
}

void ListenHub::openConnection(int connection, Transport transport, rules::Caller caller)
{
    auto c = std::make_shared<Connection>();
    c->id = connection;
    c->transport = std::move(transport);
    c->caller = std::move(caller);
    m_connections.insert(c->id, c);
}

void ListenHub::closeConnection(int connection)
{
    auto c = m_connections.take(connection);
    if (!c)
        return;
    for (const auto &t : std::as_const(c->targets))
        forget(*c, *t);
    c->targets.clear();
    c->snapshots.clear();
    m_snapshotting.remove(connection);
    c->dead = true;
}

void ListenHub::forget(Connection &c, Target &t)
{
    unindex(&t);
    t.snapshot.reset();
    if (c.caller.service)
        return;
    auto it = m_userTargets.find(c.caller.uid);
    if (it != m_userTargets.end() && (*it -= t.units) <= 0)
        m_userTargets.erase(it);
}

void ListenHub::writable(int connection)
{
    if (auto c = m_connections.value(connection); c && !c->dead && !c->snapshots.isEmpty())
        pump(*c);
}

bool ListenHub::send(Connection &c, const QJsonObject &message)
{
    return sendText(c, compact(message));
}

bool ListenHub::sendText(Connection &c, const QByteArray &message)
{
    if (c.dead)
        return false;
    if (!c.transport.send(message))
        c.dead = true;
    return !c.dead;
}

void ListenHub::handleRequest(int connection, const QJsonObject &request)
{
    auto c = m_connections.value(connection);
    if (!c || c->dead)
        return;
    const QString database = request.value(QLatin1String("database")).toString();
    if (request.contains(QLatin1String("addTarget"))) {
        const QJsonObject target = request.value(QLatin1String("addTarget")).toObject();
        if (!database.isEmpty() && database != m_database) {
            send(
                *c,
                { { QStringLiteral("targetChange"),
                    QJsonObject {
                        { QStringLiteral("targetChangeType"), QStringLiteral("REMOVE") },
                        { QStringLiteral("targetIds"), ids(target.value(QLatin1String("targetId")).toInt()) },
                        { QStringLiteral("cause"),
                          QJsonObject {
                              { QStringLiteral("code"), int(StatusCode::NotFound) },
                              { QStringLiteral("message"),
                                QStringLiteral("Database %1 is not served here.").arg(database) } } } } } });
            return;
        }
        addTarget(*c, target);
    } else if (request.contains(QLatin1String("removeTarget"))) {
        removeTarget(*c, request.value(QLatin1String("removeTarget")).toInt());
    }
}

void ListenHub::failTarget(Connection &c, int targetId, const Status &status)
{
    if (auto t = c.targets.take(targetId))
        forget(c, *t);
    send(c,
         { { QStringLiteral("targetChange"),
             QJsonObject { { QStringLiteral("targetChangeType"), QStringLiteral("REMOVE") },
                           { QStringLiteral("targetIds"), ids(targetId) },
                           { QStringLiteral("cause"),
                             QJsonObject { { QStringLiteral("code"), int(status.code) },
                                           { QStringLiteral("message"), status.message } } } } } });
}

void ListenHub::addTarget(Connection &c, const QJsonObject &json)
{
    const int id = json.value(QLatin1String("targetId")).toInt();
    if (id <= 0) {
        failTarget(c, id,
                   Status::error(StatusCode::InvalidArgument,
                                 QStringLiteral("A target needs a positive targetId.")));
        return;
    }
    if (c.targets.contains(id)) {
        failTarget(c, id,
                   Status::error(StatusCode::InvalidArgument,
                                 QStringLiteral("Target id %1 is already in use on this stream.").arg(id)));
        return;
    }
    if (c.targets.size() >= m_limits.maxTargetsPerConnection) {
        failTarget(
            c, id,
            Status::error(
                StatusCode::ResourceExhausted,
                QStringLiteral("A stream holds at most %1 targets.").arg(m_limits.maxTargetsPerConnection)));
        return;
    }
    auto t = std::make_shared<Target>();
    t->connection = &c;
    t->id = id;
    QString error;
    if (json.contains(QLatin1String("query"))) {
        const QJsonObject q = json.value(QLatin1String("query")).toObject();
        const QString parent = q.value(QLatin1String("parent")).toString();
        const auto parsedParent = ResourceName::parse(parent, m_projectId, &error);
        if (!parsedParent || !(parsedParent->isRoot() || parsedParent->isDocument())) {
            failTarget(c, id,
                       Status::error(StatusCode::InvalidArgument,
                                     error.isEmpty() ? QStringLiteral("Invalid query parent: %1").arg(parent)
                                                     : error));
            return;
        }
        auto query = Query::fromJson(q.value(QLatin1String("structuredQuery")).toObject(), parent, &error);
        if (!query) {
            failTarget(c, id, Status::error(StatusCode::InvalidArgument, error));
            return;
        }
        t->query = *query;
        t->order = t->query.normalizedOrderBy();
        t->limited = query->limit.has_value() || query->offset > 0;
        t->incremental
            = query->limit.has_value() && *query->limit > 0 && query->offset == 0 && !query->select;
    } else if (json.contains(QLatin1String("documents"))) {
        t->isDocuments = true;
        for (const QJsonValue &v :
             json.value(QLatin1String("documents")).toObject().value(QLatin1String("documents")).toArray()) {
            const auto name = ResourceName::parse(v.toString(), m_projectId, &error);
            if (!name || !name->isDocument()) {
                failTarget(c, id,
                           Status::error(StatusCode::InvalidArgument,
                                         error.isEmpty()
                                             ? QStringLiteral("Invalid document name: %1").arg(v.toString())
                                             : error));
                return;
            }
            t->documents << name->fullName();
        }
        if (t->documents.isEmpty()) {
            failTarget(c, id,
                       Status::error(StatusCode::InvalidArgument,
                                     QStringLiteral("A documents target needs a document.")));
            return;
        }
    } else {
        failTarget(c, id,
                   Status::error(StatusCode::InvalidArgument,
                                 QStringLiteral("A target needs a query or documents.")));
        return;
    }
    t->units = t->isDocuments ? int(t->documents.size()) : 1;
    if (!c.caller.service && m_userTargets.value(c.caller.uid) + t->units > m_limits.maxTargetsPerUser) {
        failTarget(c, id,
                   Status::error(StatusCode::ResourceExhausted,
                                 QStringLiteral("An account listens to at most %1 targets at once.")
                                     .arg(m_limits.maxTargetsPerUser)));
        return;
    }
    if (!allowed(c, *t)) {
        failTarget(c, id, rules::AccessRules::denied());
        return;
    }
    c.targets.insert(id, t);
    index(t.get());
    if (!c.caller.service)
        m_userTargets[c.caller.uid] += t->units;
    if (!send(c, targetChange(QStringLiteral("ADD"), id)))
        return;
    const QString text = json.value(QLatin1String("resumeToken")).toString();
    if (text.isEmpty()) {
        startSnapshot(c, *t, std::nullopt);
        return;
    }
    // A resume: what changed since the token, when the log still reaches back to it; a first state cut
    // short goes on where it stopped. Anything else starts over.
    const std::optional<Token> token = parseToken(text);
    const bool usable = token && token->sequence <= m_lastSequence && logCovers(token->sequence)
        && (token->after ? t->resumablePart() : !t->limited);
    if (!usable) {
        restartSnapshot(c, *t);
        return;
    }
    // The store answers a writer before its commit reaches the hub's thread, so the reader may know of
    // commits the hub has not had yet: then the answer waits for them, like a first state whose read was
    // ahead of the hub, and the change log brings them before CURRENT.
    if (token->after || m_reads->lastCommitTime() > m_lastCommitTime) {
        startSnapshot(c, *t, token);
        return;
    }
    if (!replayRange(c, *t, token->sequence, m_lastSequence, std::nullopt))
        return;
    t->readAt = m_lastCommitTime;
    finishTarget(c, *t, m_lastCommitTime);
}

void ListenHub::removeTarget(Connection &c, int targetId)
{
    auto t = c.targets.take(targetId);
    if (!t)
        return;
    forget(c, *t);
    send(c, targetChange(QStringLiteral("REMOVE"), targetId));
}

void ListenHub::index(Target *t)
{
    if (t->isDocuments) {
        for (const QString &n : std::as_const(t->documents))
            m_byDocument[n].insert(t);
    } else if (t->query.allDescendants) {
        m_groupTargets.insert(t);
    } else {
        m_byCollection[collectionKey(t->query.parent, t->query.collectionId)].insert(t);
    }
}

void ListenHub::unindex(Target *t)
{
    auto drop = [t](QHash<QString, QSet<Target *>> &map, const QString &key) {
        auto it = map.find(key);
        if (it == map.end())
            return;
        it->remove(t);
        if (it->isEmpty())
            map.erase(it);
    };
    if (t->isDocuments) {
        for (const QString &n : std::as_const(t->documents))
            drop(m_byDocument, n);
    } else if (t->query.allDescendants) {
        m_groupTargets.remove(t);
    } else {
        drop(m_byCollection, collectionKey(t->query.parent, t->query.collectionId));
    }
}

bool ListenHub::allowed(const Connection &c, const Target &t) const
{
    const rules::StoreLookup lookup(*m_reads);
    if (!t.isDocuments)
        return m_rules.canQuery(c.caller, t.query, lookup);
    Status status;
    const QList<std::optional<Document>> docs = m_reads->getAll(t.documents, status);
    if (!status.ok())
        return false; // unreadable: refused like anything the rules cannot decide
    for (qsizetype i = 0; i < t.documents.size(); ++i) {
        if (!m_rules.canRead(c.caller, t.documents[i], docs[i], lookup))
            return false;
    }
    return true;
}

bool ListenHub::mayRead(const Connection &c, const Document &doc) const
{
    return m_rules.canRead(c.caller, doc.name, doc, rules::StoreLookup(*m_reads));
}

bool ListenHub::matches(const Target &t, const std::optional<Document> &doc) const
{
    if (!doc)
        return false;
    if (t.isDocuments)
        return t.documents.contains(doc->name);
    return t.query.matches(*doc) && t.query.afterStart(*doc) && t.query.beforeEnd(*doc);
}

QList<Document> ListenHub::currentResults(const Target &t, Timestamp *readTime, Status &status)
{
    if (!t.isDocuments)
        return m_reads->runQuery(t.query, status, readTime);
    QList<Document> out;
    for (const auto &d : m_reads->getAll(t.documents, status, readTime)) {
        if (d)
            out << *d;
    }
    return out;
}

void ListenHub::remember(Target &t, const QList<Document> &results, Timestamp readTime)
{
    t.members.clear();
    for (const Document &d : results)
        t.members.insert(d.name, d.updateTime.toMicros());
    if (t.incremental)
        t.ordered = results;
    t.readAt = readTime;
}

void ListenHub::restartSnapshot(Connection &c, Target &t)
{
    t.snapshot.reset();
    c.snapshots.removeAll(t.id);
    if (send(c, targetChange(QStringLiteral("RESET"), t.id)))
        startSnapshot(c, t, std::nullopt);
}

void ListenHub::startSnapshot(Connection &c, Target &t, const std::optional<Token> &resume)
{
    // Read when its turn comes: a stream adding many targets holds one first state at a time.
    t.snapshot = std::make_unique<Target::Snapshot>();
    t.snapshot->resume = resume;
    c.snapshots << t.id;
    m_snapshotting.insert(c.id);
    pump(c);
}

bool ListenHub::loadSnapshot(Connection &c, Target &t)
{
    Target::Snapshot &s = *t.snapshot;
    Status status;
    if (s.resume && !s.resume->after) {
        // A resume from a consistent point reads no documents: the change log brings what changed since
        // the token, up to the commit the store is at now.
        s.readTime = m_reads->lastCommitTime();
    } else if (t.isDocuments) {
        for (const auto &d : m_reads->getAll(t.documents, status, &s.readTime)) {
            if (d)
                s.docs << *d;
        }
    } else {
        // Whole documents: a resume point needs the ordered fields of the last one sent.
        Query q = t.query;
        q.select.reset();
        if (s.resume && s.resume->after)
            q.startAt = Cursor { *s.resume->after, false };
        s.docs = m_reads->runQuery(q, status, &s.readTime);
    }
    if (!status.ok()) {
        failTarget(c, t.id, status);
        return false;
    }
    s.loaded = true;
    t.members.clear();
    for (const Document &d : std::as_const(s.docs))
        t.members.insert(d.name, d.updateTime.toMicros());
    if (t.incremental)
        t.ordered = s.docs;
    t.readAt = s.readTime;
    return true;
}

bool ListenHub::resolveSnapshot(Connection &c, Target &t)
{
    Target::Snapshot &s = *t.snapshot;
    s.sequence = sequenceAt(s.readTime);
    if (!s.sequence) {
        restartSnapshot(c, t);
        return false;
    }
    if (!s.resume)
        return true;
    // The reader holds the target up to the token's position as of the token's commit: the commits
    // since, up to the read's, for that part; the read brings the rest.
    if (!logCovers(s.resume->sequence)) {
        restartSnapshot(c, t);
        return false;
    }
    return replayRange(c, t, s.resume->sequence, *s.sequence, s.resume->after);
}

bool ListenHub::logCovers(qint64 sequence) const
{
    if (sequence >= m_lastSequence)
        return true;
    if (sequence == 0)
        return !m_logDropped;
    return !m_log.empty() && m_log.front().record.sequence <= sequence + 1;
}

std::optional<qint64> ListenHub::sequenceAt(Timestamp commitTime) const
{
    if (commitTime >= m_lastCommitTime)
        return m_lastSequence;
    for (auto it = m_log.crbegin(); it != m_log.crend(); ++it) {
        if (it->record.commitTime <= commitTime)
            return it->record.sequence;
    }
    if (!m_logDropped)
        return 0; // before every commit the hub has had
    return std::nullopt;
}

void ListenHub::pump(Connection &c)
{
    if (m_pumping)
        return; // a send from inside the loop below
    m_pumping = true;
    const std::shared_ptr<Connection> keep = m_connections.value(c.id);
    while (!c.dead && !c.snapshots.isEmpty()) {
        const std::shared_ptr<Target> t = c.targets.value(c.snapshots.first());
        if (!t || !t->snapshot) {
            c.snapshots.removeFirst();
            continue;
        }
        if (!t->snapshot->loaded && !loadSnapshot(c, *t))
            continue;
        if (!t->snapshot->sequence) {
            if (m_lastCommitTime < t->snapshot->readTime)
                break; // its read saw commits the hub has not had yet
            if (!resolveSnapshot(c, *t))
                continue; // failed, or queued again from the start
        }
        Target::Snapshot &s = *t->snapshot;
        bool full = false;
        while (s.next < s.docs.size()) {
            if (c.transport.queued() >= m_limits.snapshotQueueBytes) {
                full = true;
                break;
            }
            const Document &d = s.docs[s.next++];
            const QByteArray text
                = t->query.select ? documentChange(t->query.project(d), t->id) : documentChange(d, t->id);
            if (!sendText(c, text))
                break;
            s.sinceToken += text.size();
            if (t->resumablePart() && *s.sequence > 0 && s.sinceToken >= m_limits.snapshotTokenBytes
                && s.next < s.docs.size()) {
                // The reader holds everything up to this document as of the read's commit.
                s.sinceToken = 0;
                Array after;
                for (const OrderBy &o : std::as_const(t->order))
                    after << queryFieldValue(d, o.field).value_or(Value::null());
                send(c,
                     { { QStringLiteral("targetChange"),
                         QJsonObject { { QStringLiteral("targetIds"), ids(t->id) },
                                       { QStringLiteral("resumeToken"), tokenFor(*s.sequence, after) } } } });
                sendConsistentPoint(c, c.lastReadTime);
            }
        }
        if (full || c.dead)
            break;
        c.snapshots.removeFirst();
        finishSnapshot(c, *t);
    }
    if (c.snapshots.isEmpty())
        m_snapshotting.remove(c.id);
    m_pumping = false;
}

void ListenHub::finishSnapshot(Connection &c, Target &t)
{
    const std::unique_ptr<Target::Snapshot> s = std::move(t.snapshot);
    // The query again, against what was sent, and the target current from there.
    const auto rerunAndFinish = [&](bool forgetMembers) {
        rerunTarget(c, t);
        if (forgetMembers)
            t.members.clear();
        if (t.refused) {
            t.refused = false;
            failTarget(c, t.id, rules::AccessRules::denied());
            return;
        }
        finishTarget(c, t, t.readAt);
    };
    if (t.limited) {
        // Membership hangs on the documents around.
        rerunAndFinish(false);
        return;
    }
    if (!logCovers(*s->sequence)) {
        if (s->resume) {
            restartSnapshot(c, t);
            return;
        }
        // More was committed meanwhile than the log keeps.
        rerunAndFinish(true);
        return;
    }
    t.members.clear();
    if (!replayRange(c, t, *s->sequence, m_lastSequence, std::nullopt))
        return;
    t.readAt = m_lastCommitTime;
    finishTarget(c, t, m_lastCommitTime);
}

bool ListenHub::replayRange(Connection &c, Target &t, qint64 from, qint64 to,
                            const std::optional<Array> &after)
{
    std::optional<Query> beyond; // documents past the reader's position
    if (after) {
        beyond = t.query;
        beyond->startAt = Cursor { *after, false };
    }
    auto held = [&](const std::optional<Document> &d) {
        return matches(t, d) && !(beyond && beyond->afterStart(*d));
    };
    QHash<QString, std::pair<std::optional<Document>, std::optional<Document>>> net;
    QStringList order;
    for (const Logged &logged : m_log) {
        const CommitRecord &r = logged.record;
        if (r.sequence <= from)
            continue;
        if (r.sequence > to)
            break;
        for (const DocumentChange &ch : r.changes) {
            auto it = net.find(ch.name);
            if (it == net.end()) {
                net.insert(ch.name, { ch.before, ch.after });
                order << ch.name;
            } else {
                it->second = ch.after;
            }
        }
    }
    const QByteArray readTime = jsonString(formatTimestamp(m_lastCommitTime));
    for (const QString &name : std::as_const(order)) {
        const auto &[before, now] = net[name];
        if (held(now)) {
            if (!mayRead(c, *now)) {
                failTarget(c, t.id, rules::AccessRules::denied());
                return false;
            }
            if (!sendText(c, documentChange(t.query.select ? t.query.project(*now) : *now, t.id)))
                return false;
        } else if (held(before) && !(beyond && matches(t, now))) {
            // Gone from the target (a document that only moved past the position comes with the read).
            if (!sendText(c, documentGone(!now.has_value(), name, ids(t.id), readTime)))
                return false;
        }
    }
    return !c.dead;
}

void ListenHub::finishTarget(Connection &c, Target &t, Timestamp readTime)
{
    QJsonObject current { { QStringLiteral("targetChangeType"), QStringLiteral("CURRENT") },
                          { QStringLiteral("targetIds"), ids(t.id) } };
    if (m_lastSequence > 0)
        current.insert(QStringLiteral("resumeToken"), tokenFor(m_lastSequence));
    if (!send(c, { { QStringLiteral("targetChange"), current } }))
        return;
    sendConsistentPoint(c, readTime);
}

void ListenHub::sendConsistentPoint(Connection &c, Timestamp readTime)
{
    c.heldUntil = std::max(c.heldUntil, readTime);
    if (c.heldUntil > m_lastCommitTime) {
        m_held.insert(c.id);
        return;
    }
    c.lastReadTime = std::max({ c.lastReadTime, readTime, m_lastCommitTime });
    if (m_point.readTime != c.lastReadTime || m_point.sequence != m_lastSequence) {
        QJsonObject tc { { QStringLiteral("readTime"), formatTimestamp(c.lastReadTime) } };
        if (m_lastSequence > 0)
            tc.insert(QStringLiteral("resumeToken"), tokenFor(m_lastSequence));
        m_point = { c.lastReadTime, m_lastSequence, compact({ { QStringLiteral("targetChange"), tc } }) };
    }
    c.sentSequence = m_lastSequence;
    sendText(c, m_point.text);
}

QList<ListenHub::Target *> ListenHub::affectedTargets(const QString &name) const
{
    QList<Target *> out;
    if (auto it = m_byDocument.constFind(name); it != m_byDocument.cend())
        out << it->values();
    if (auto it = m_byCollection.constFind(collectionKeyOf(name)); it != m_byCollection.cend())
        out << it->values();
    for (Target *t : m_groupTargets) {
        if (t->query.inScope(name))
            out << t;
    }
    return out;
}

void ListenHub::keep(const CommitRecord &record)
{
    qint64 bytes = 64;
    for (const DocumentChange &ch : record.changes) {
        bytes += ch.name.size() * 2;
        for (const auto *doc : { &ch.before, &ch.after }) {
            if (*doc)
                bytes += Value::map((*doc)->fields).approximateSize();
        }
    }
    m_log.push_back({ record, bytes });
    m_logBytes += bytes;
    // Bounded by commits and by bytes: a few large documents rewritten often must not pile up.
    while (!m_log.empty()
           && (int(m_log.size()) > m_limits.changeLogSize || m_logBytes > m_limits.changeLogBytes)) {
        m_logBytes -= m_log.front().bytes;
        m_log.pop_front();
        m_logDropped = true;
    }
}

void ListenHub::onCommitted(const QList<CommitRecord> &commits)
{
    QSet<Connection *> touched;
    QList<Target *> rerun;
    QSet<Target *> toRerun;
    QList<QPair<int, int>> refused; // connection, target
    for (const CommitRecord &r : commits) {
        keep(r);
        m_lastSequence = std::max(m_lastSequence, r.sequence);
        m_lastCommitTime = std::max(m_lastCommitTime, r.commitTime);
        for (const DocumentChange &ch : r.changes) {
            QList<Connection *> posted;
            for (Target *t : affectedTargets(ch.name)) {
                Connection &c = *t->connection;
                if (c.dead || t->refused || t->snapshot || r.commitTime <= t->readAt || toRerun.contains(t))
                    continue;
                bool again = false;
                const bool wasEmpty = c.outbox.isEmpty();
                if (applyChange(c, *t, ch, r.commitTime, again))
                    touched.insert(&c);
                if (wasEmpty && !c.outbox.isEmpty())
                    posted << &c;
                if (t->refused) {
                    refused << qMakePair(c.id, t->id);
                    continue;
                }
                if (again) {
                    toRerun.insert(t);
                    rerun << t;
                }
            }
            // Sent before the next change: the client applies a target's changes in order.
            Encoded encoded; // the changed document, encoded once for every connection
            for (Connection *c : std::as_const(posted))
                flush(*c, encoded);
        }
    }
    // Only the targets whose boundary a change may have moved read their query again, each once.
    for (Target *t : std::as_const(rerun)) {
        Connection &c = *t->connection;
        if (c.dead || t->refused)
            continue;
        if (rerunTarget(c, *t))
            touched.insert(&c);
        if (t->refused)
            refused << qMakePair(c.id, t->id);
    }
    // And the connections whose point waited for these commits.
    for (auto it = m_held.begin(); it != m_held.end();) {
        auto c = m_connections.value(*it);
        if (c && c->heldUntil > m_lastCommitTime) {
            ++it;
            continue;
        }
        if (c)
            touched.insert(c.get());
        it = m_held.erase(it);
    }
    for (Connection *c : std::as_const(touched)) {
        if (!c->dead)
            sendConsistentPoint(*c, m_lastCommitTime);
    }
    // Removed only now: the loops above hold plain pointers to the targets.
    for (const auto &[connection, target] : std::as_const(refused)) {
        if (auto c = m_connections.value(connection); c && !c->dead)
            failTarget(*c, target, rules::AccessRules::denied());
    }
    // First states whose read was ahead of the hub go out once the hub has caught up with it.
    const QList<int> sending = m_snapshotting.values();
    for (int id : sending) {
        const std::shared_ptr<Connection> c = m_connections.value(id);
        if (!c || c->dead || c->snapshots.isEmpty())
            continue;
        pump(*c);
    }
}

bool ListenHub::applyChange(Connection &c, Target &t, const DocumentChange &ch, Timestamp commitTime,
                            bool &rerun)
{
    // Without a limit a document is in the target exactly when it matches, so its version before the
    // commit says whether the reader holds it.
    const bool wasIn = t.limited ? t.members.contains(ch.name) : matches(t, ch.before);
    const bool nowIn = matches(t, ch.after);
    if (!wasIn && !nowIn)
        return false;
    auto gone = [&] {
        if (t.limited)
            t.members.remove(ch.name);
        post(c, goneKind(!ch.after.has_value()), ch.name, nullptr, commitTime, t.id);
        return true;
    };
    auto changed = [&] {
        if (!mayRead(c, *ch.after)) {
            t.refused = true;
            return false;
        }
        if (t.limited)
            t.members.insert(ch.name, ch.after->updateTime.toMicros());
        post(c, QStringLiteral("documentChange"), ch.name, &*ch.after, commitTime, t.id);
        return true;
    };
    if (!t.limited)
        return nowIn ? changed() : gone();
    if (!t.incremental) {
        rerun = true;
        return false;
    }
    const qsizetype limit = *t.query.limit;
    const bool wasFull = t.ordered.size() >= limit;
    if (wasIn) {
        t.ordered.removeIf([&](const Document &d) { return d.name == ch.name; });
        if (!nowIn) {
            // A full page that loses a member may take in one from beyond its end.
            rerun = wasFull;
            return gone();
        }
    }
    const auto at = std::upper_bound(
        t.ordered.begin(), t.ordered.end(), *ch.after,
        [&](const Document &a, const Document &b) { return Query::compare(a, b, t.order) < 0; });
    const qsizetype index = at - t.ordered.begin();
    if (wasFull && index >= limit - (wasIn ? 1 : 0)) {
        if (!wasIn)
            return false; // beyond the end of a full page
        // A member that moved to the end of a full page may now sort after a document beyond it.
        t.ordered.insert(index, *ch.after);
        rerun = true;
        return changed();
    }
    t.ordered.insert(index, *ch.after);
    if (t.ordered.size() > limit) {
        const Document pushed = t.ordered.takeLast();
        t.members.remove(pushed.name);
        post(c, goneKind(false), pushed.name, nullptr, commitTime, t.id);
    }
    return changed();
}

void ListenHub::post(Connection &c, const QString &kind, const QString &name, const Document *document,
                     Timestamp readTime, int targetId)
{
    // Found by name: a change to full pages pushes a different document out of each, so a connection
    // with many targets gathers as many groups.
    for (auto it = c.outboxIndex.constFind(name); it != c.outboxIndex.cend() && it.key() == name; ++it) {
        Connection::Grouped &g = c.outbox[*it];
        if (g.kind == kind) {
            g.ids.append(targetId);
            return;
        }
    }
    c.outboxIndex.insert(name, c.outbox.size());
    c.outbox.append({ kind, name, document, readTime, QJsonArray { targetId } });
}

void ListenHub::flush(Connection &c, Encoded &encoded)
{
    const QList<Connection::Grouped> outbox = std::exchange(c.outbox, {});
    c.outboxIndex.clear();
    for (const Connection::Grouped &g : outbox) {
        if (!g.document) {
            if (encoded.readTimeText.isEmpty() || encoded.readTime != g.readTime) {
                encoded.readTime = g.readTime;
                encoded.readTimeText = jsonString(formatTimestamp(g.readTime));
            }
            sendText(
                c,
                documentGone(g.kind == QLatin1String("documentDelete"), g.name, g.ids, encoded.readTimeText));
            continue;
        }
        if (encoded.document != g.document) {
            encoded.document = g.document;
            encoded.json = compact(encodeDocument(*g.document));
        }
        sendText(c, documentChangeText(encoded.json, g.ids));
    }
}

bool ListenHub::rerunTarget(Connection &c, Target &t)
{
    Timestamp readTime;
    Status status;
    const QList<Document> results = currentResults(t, &readTime, status);
    if (!status.ok()) {
        failTarget(c, t.id, status);
        return true;
    }
    QList<const Document *> changed;
    QSet<QString> now;
    for (const Document &d : results) {
        now.insert(d.name);
        const auto it = t.members.constFind(d.name);
        if (it == t.members.cend() || *it != d.updateTime.toMicros())
            changed << &d;
    }
    if (std::any_of(changed.cbegin(), changed.cend(), [&](const Document *d) { return !mayRead(c, *d); })) {
        t.refused = true;
        return false;
    }
    bool sent = false;
    for (const Document *d : std::as_const(changed)) {
        sendText(c, documentChange(*d, t.id));
        sent = true;
    }
    for (auto it = t.members.cbegin(); it != t.members.cend(); ++it) {
        if (now.contains(it.key()))
            continue;
        // The read may be ahead of the commits this hub has seen: ask the store whether it is gone.
        Status lookup;
        const bool exists = m_reads->get(it.key(), lookup).has_value() || !lookup.ok();
        sendText(c, documentGone(!exists, it.key(), t.id, readTime));
        sent = true;
    }
    remember(t, results, readTime);
    // A read past the commits the hub has had: the connection's next point waits for them.
    c.heldUntil = std::max(c.heldUntil, readTime);
    return sent;
}

} // namespace quillmere::server

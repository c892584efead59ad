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
    QHash<QString, qint64> members; // name → update time in µs as last sent
    QList<Document> ordered; // incremental targets: the members in query order
    // Commits at or before the target's last read are already in what it sent; their records are skipped
    // when they reach the hub later.
    Timestamp readAt;
    bool refused = false; // lost access; removed once the commit at hand is handled
};

struct ListenHub::Connection {
    int id = 0;
    Sender sender;
    rules::Caller caller;
    QHash<int, std::shared_ptr<Target>> targets;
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

std::optional<qint64> ListenHub::sequenceOf(const QString &token)
{
    bool ok = false;
    const qint64 s = QByteArray::fromBase64(token.toLatin1()).toLongLong(&ok);
    if (!ok || s < 0)
        return std::nullopt;
    return s;
}

qsizetype ListenHub::targetCount() const
{
    qsizetype n = 0;
    for (const auto &c : m_connections)
        n += c->targets.size();
    return n;
}

void ListenHub::openConnection(int connection, Sender sender, rules::Caller caller)
{
    auto c = std::make_shared<Connection>();
    c->id = connection;
    c->sender = std::move(sender);
    c->caller = std::move(caller);
    m_connections.insert(c->id, c);
}

void ListenHub::closeConnection(int connection)
{
    auto c = m_connections.take(connection);
    if (!c)
        return;
    for (const auto &t : std::as_const(c->targets))
        unindex(t.get());
    c->targets.clear();
    c->dead = true;
}

bool ListenHub::send(Connection &c, const QJsonObject &message)
{
    return sendText(c, compact(message));
}

bool ListenHub::sendText(Connection &c, const QByteArray &message)
{
    if (c.dead)
        return false;
    if (!c.sender(message))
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
        unindex(t.get());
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
    const QString root = documentsRoot(m_projectId);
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
    if (!allowed(c, *t)) {
        failTarget(c, id, rules::AccessRules::denied());
        return;
    }
    c.targets.insert(id, t);
    index(t.get());
    if (!send(c, targetChange(QStringLiteral("ADD"), id)))
        return;
    const QString token = json.value(QLatin1String("resumeToken")).toString();
    if (!token.isEmpty()) {
        const auto sequence = sequenceOf(token);
        if (sequence && replay(c, *t, *sequence))
            return;
        sendFullState(c, *t, true);
        return;
    }
    sendFullState(c, *t, false);
}

void ListenHub::removeTarget(Connection &c, int targetId)
{
    auto t = c.targets.take(targetId);
    if (!t)
        return;
    unindex(t.get());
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

void ListenHub::sendFullState(Connection &c, Target &t, bool reset)
{
    if (reset && !send(c, targetChange(QStringLiteral("RESET"), t.id)))
        return;
    Timestamp readTime;
    Status status;
    const QList<Document> results = currentResults(t, &readTime, status);
    if (!status.ok())
        return failTarget(c, t.id, status);
    remember(t, results, readTime);
    for (const Document &d : results) {
        if (!sendText(c, documentChange(d, t.id)))
            return;
    }
    finishTarget(c, t, readTime);
}

bool ListenHub::replay(Connection &c, Target &t, qint64 fromSequence)
{
    // Only a gapless log since the token can say what the client missed; limit targets always start over.
    if (t.limited || m_lastSequence == 0 || fromSequence > m_lastSequence)
        return false;
    if (fromSequence < m_lastSequence && (m_log.empty() || m_log.front().record.sequence > fromSequence + 1))
        return false;
    Timestamp readTime;
    Status status;
    const QList<Document> list = currentResults(t, &readTime, status);
    if (!status.ok()) {
        failTarget(c, t.id, status);
        return true;
    }
    QHash<QString, Document> results;
    for (const Document &d : list)
        results.insert(d.name, d);
    // A read that already sees commits the hub has not been told of cannot be lined up with the log.
    if (readTime > m_lastCommitTime)
        return false;
    QHash<QString, std::pair<std::optional<Document>, std::optional<Document>>> net;
    QStringList order;
    for (const Logged &logged : m_log) {
        const CommitRecord &r = logged.record;
        if (r.sequence <= fromSequence)
            continue;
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
    remember(t, list, readTime);
    for (const QString &name : std::as_const(order)) {
        const auto &[before, after] = net[name];
        if (auto it = results.constFind(name); it != results.cend()) {
            if (!sendText(c, documentChange(*it, t.id)))
                return true;
        } else if (matches(t, before)) {
            if (!sendText(c, documentGone(!after.has_value(), name, t.id, readTime)))
                return true;
        }
    }
    finishTarget(c, t, readTime);
    return true;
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
                if (c.dead || t->refused || r.commitTime <= t->readAt || toRerun.contains(t))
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
}

bool ListenHub::applyChange(Connection &c, Target &t, const DocumentChange &ch, Timestamp commitTime,
                            bool &rerun)
{
    const bool wasIn = t.members.contains(ch.name);
    const bool nowIn = matches(t, ch.after);
    if (!wasIn && !nowIn)
        return false;
    auto gone = [&] {
        t.members.remove(ch.name);
        post(c, goneKind(!ch.after.has_value()), ch.name, nullptr, commitTime, t.id);
        return true;
    };
    auto changed = [&] {
        if (!mayRead(c, *ch.after)) {
            t.refused = true;
            return false;
        }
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

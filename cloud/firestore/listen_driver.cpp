/*
 * Turns the messages of the listen stream into changes of the targets and the cache. Between
 * consistent points onMessage() buffers document versions and membership moves, while resets and
 * failures also act on their targets at once; consistentPoint() then applies the buffer in one go
 * and schedules the flush. Opening the stream sends every known target with its resume token, if
 * it has one, and closing it drops the buffer and takes every target out of sync. Current targets
 * share the stream's read time and token, which unfollow() copies into a target that stops
 * following.
 */
#include "cloud/firestore/listen_driver.h"

#include "cloud/core/codec.h"
#include "cloud/firestore/firestore_p.h"
#include "cloud/firestore/watch_stream.h"

#include <QJsonArray>

namespace quillmere::cloud {

// The handlers are positional: opened, message, closed, switch to polling, refused. m_fallbacks is
// built after this driver, so its handler may run only once the client is complete.
ListenDriver::ListenDriver(Firestore::Private &d)
    : m_d(d)
{
    m_stream = new WatchStream(
        m_d.m_rest,
        WatchStream::Handler { [this] { onOpened(); }, [this](const QJsonObject &m) { onMessage(m); },
                               [this] { onClosed(); }, [this] { m_d.m_fallbacks.switchToPolling(); },
                               [this](const Status &s) { onRefused(s); } },
        m_d.m_q);
}

bool ListenDriver::isOpen() const
{
    return m_stream->isOpen();
}

bool ListenDriver::isStarted() const
{
    return m_stream->isStarted();
}

bool ListenDriver::lastAttemptFailed() const
{
    return m_stream->lastAttemptFailed();
}

void ListenDriver::forgetLastAttempt()
{
    m_stream->forgetLastAttempt();
}

void ListenDriver::start()
{
    m_stream->start();
}

void ListenDriver::setHeld(bool held)
{
    m_stream->setHeld(held);
}

void ListenDriver::stop()
{
    m_stream->stop();
}

void ListenDriver::restart()
{
    m_stream->restart();
}

// ---- the stream's consistent point, which every current target follows ----

LocalStore::Horizon ListenDriver::syncedAt(const ListenTarget &t) const
{
    return t.follows ? m_streamAt : t.syncedAt;
}

QString ListenDriver::resumeToken(const ListenTarget &t) const
{
    // The stream's token serves only if it came at or after the target's own point. With the last
    // stream token from point 5 and a target that began to follow at point 7, 5 >= 7 fails and the
    // target's own token is used; a stream token at point 8 takes over.
    return t.follows && m_streamTokenPoint >= t.tokenPoint ? m_streamToken : t.resumeToken;
}

void ListenDriver::unfollow(ListenTarget &t)
{
    if (!t.follows)
        return;
    t.syncedAt = m_streamAt;
    // The token must be taken while follows is still set; afterwards resumeToken() would return
    // the target's own, possibly older one.
    t.resumeToken = resumeToken(t);
    t.follows = false;
}

void ListenDriver::loseSync()
{
    for (const ListenTargetPtr &t : m_d.m_targets.all()) {
        // Members and everCurrent stay as they are. Clearing synced makes the target deliver again
        // once it is current after a reconnect.
        unfollow(*t);
        t->current = false;
        t->synced = false;
    }
}

// ---- targets on the stream ----

QJsonObject ListenDriver::targetJson(const ListenTarget &t) const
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
    // An empty token is left out, so the server sends the target's full state instead of resuming.
    if (const QString token = resumeToken(t); !token.isEmpty())
        target.insert(QStringLiteral("resumeToken"), token);
    return target;
}

void ListenDriver::send(const ListenTarget &t)
{
    m_stream->send({ { QStringLiteral("database"), m_d.m_rest.databaseName() },
                     { QStringLiteral("addTarget"), targetJson(t) } });
}

void ListenDriver::addTarget(const ListenTarget &t)
{
    // With the stream closed nothing is sent here: onOpened() sends whatever m_targets holds, so
    // the target has to be registered there by then. For the same reason removeTarget() can do
    // nothing while the stream is closed.
    if (m_stream->isOpen())
        send(t);
    else
        m_stream->start();
}

void ListenDriver::removeTarget(int targetId)
{
    if (m_stream->isOpen())
        m_stream->send({ { QStringLiteral("database"), m_d.m_rest.databaseName() },
                         { QStringLiteral("removeTarget"), targetId } });
}

// ---- what the stream says ----

void ListenDriver::onOpened()
{
    clearBuffer();
    for (const ListenTargetPtr &t : m_d.m_targets.all())
        send(*t);
    Q_EMIT m_d.m_q->streamOpened();
}

void ListenDriver::onClosed()
{
    if (m_d.m_closing)
        return;
    clearBuffer();
    // Sync is lost before the metadata goes out, so that listeners are told the new state.
    loseSync();
    m_d.m_targets.deliverAllMetadata();
    Q_EMIT m_d.m_q->streamClosed();
}

void ListenDriver::onRefused(const Status &status)
{
    const QList<int> ids = m_d.m_targets.all().keys();
    for (int id : ids)
        m_d.m_targets.fail(id, status);
    if (m_d.m_targets.all().isEmpty())
        m_stream->stop();
}

void ListenDriver::onMessage(const QJsonObject &m)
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
            // A read time without target ids concerns the whole stream and ends the buffering; a
            // token with ids is kept for those targets until that point.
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
                // Moves seen before the reset are void, while those that follow it are buffered
                // anew. The target's token is cleared after unfollow(), which would otherwise
                // write the stream's token back into it.
                m_buf.added.remove(id);
                m_buf.removed.remove(id);
                m_buf.current.remove(id);
                if (const ListenTargetPtr t = m_d.m_targets.target(id)) {
                    unfollow(*t);
                    t->resumeToken.clear();
                }
            }
        } else if (type == QLatin1String("REMOVE")) {
            const QJsonObject cause = tc.value(QLatin1String("cause")).toObject();
            if (!cause.isEmpty()) {
                const int code = cause.value(QLatin1String("code")).toInt(int(StatusCode::Unknown));
                const Status status { StatusCode(code), cause.value(QLatin1String("message")).toString() };
                for (int id : ids)
                    m_d.m_targets.fail(id, status);
            }
        }
        return;
    }
    auto moveTo = [this](const QJsonObject &o, const QString &name) {
        // The last move wins, so a name is in at most one of a target's two sets: a document added
        // to target 4 and removed again before the next point is left only in removed[4].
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
        // A deletion has no document to take an update time from, so its read time serves as the
        // version.
        m_buf.docs.insert(name, { std::nullopt, readTimeOf(dd) });
        moveTo(dd, name);
    } else if (m.contains(QLatin1String("documentRemove"))) {
        const QJsonObject dr = m.value(QLatin1String("documentRemove")).toObject();
        moveTo(dr, dr.value(QLatin1String("document")).toString());
    }
}

void ListenDriver::consistentPoint(Timestamp readTime, const QString &token)
{
    ListenTargets &targets = m_d.m_targets;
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
        const ListenTargetPtr t = targets.target(id);
        if (!t)
            continue;
        // A reset empties the target before the buffered additions go in: members {A, B}, a reset
        // and then additions {B, C} give {B, C}. The loop runs over a copy because removeMember()
        // works on the target's own set.
        if (m_buf.reset.contains(id)) {
            unfollow(*t);
            const QSet<QString> old = t->members;
            for (const QString &n : old)
                targets.removeMember(*t, n);
            t->current = false;
        }
        if (auto a = m_buf.added.constFind(id); a != m_buf.added.cend()) {
            for (const QString &n : *a)
                targets.addMember(*t, n);
        }
        if (auto r = m_buf.removed.constFind(id); r != m_buf.removed.cend()) {
            for (const QString &n : *r)
                targets.removeMember(*t, n);
        }
        if (m_buf.current.contains(id)) {
            t->current = true;
            if (!t->everCurrent) {
                // From now on the server's result decides, not whatever the cache held.
                t->everCurrent = true;
                t->dirtyAll = true;
                targets.touch(*t);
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
            // In this driver only loseSync() clears synced, so a target that is reset and then
            // current again does not set deliver here, while one back from a closed stream does.
            if (!t->synced) {
                t->synced = true;
                t->deliver = true;
                targets.touch(*t);
            }
        }
    }
    if (!token.isEmpty()) {
        m_streamToken = token;
        m_streamTokenPoint = point;
    }
    if (readTime != Timestamp {})
        m_streamAt = readTime;
    LocalStore &store = m_d.m_store;
    for (auto it = m_buf.docs.cbegin(); it != m_buf.docs.cend(); ++it) {
        // Taken before applyRemote() runs, so it reflects the store as it stood before this
        // version. A touched name is marked dirty even when applyRemote() returns false.
        const bool touched = store.touched().contains(it.key());
        if (store.applyRemote(it.key(), it->first, it->second) || touched)
            targets.markDirty(it.key());
    }
    clearBuffer();
    // These steps need the finished state: memberships, read time and cache are in place before
    // garbage is collected and the flush is scheduled.
    targets.markUnsettledDirty();
    targets.settleCovered();
    targets.collectGarbage();
    targets.scheduleFlush();
}

} // namespace quillmere::cloud

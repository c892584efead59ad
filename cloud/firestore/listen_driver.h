#pragma once

#include "cloud/firestore/firestore.h"
#include "cloud/firestore/listen_targets.h"
#include "cloud/firestore/local_store.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>

namespace quillmere::cloud {

class WatchStream;

// Drives the one listen stream: sends the targets, buffers what the server says between consistent
// points and folds it into the targets and the cache at each point. Targets that are current follow the
// stream's read time and resume token; the others keep their own.
class ListenDriver {
public:
    explicit ListenDriver(Firestore::Private &d);

    bool isOpen() const;
    bool isStarted() const;
    bool lastAttemptFailed() const;
    void forgetLastAttempt();
    void start();
    void stop();
    // Connects again with a fresh token (another account signed in).
    void restart();
    void setHeld(bool held);

    // The target on the stream: sent now when it is open, else when it opens.
    void addTarget(const ListenTarget &t);
    void removeTarget(int targetId);

    // The read time of the server state the target's view is built on.
    LocalStore::Horizon syncedAt(const ListenTarget &t) const;
    QString resumeToken(const ListenTarget &t) const;
    // Before a target's read time, token or currency change by themselves: it keeps the stream's last ones.
    void unfollow(ListenTarget &t);
    // Every target stops being current (the stream closed, or the network went off).
    void loseSync();
    // What the stream said since its last consistent point is dropped.
    void clearBuffer() { m_buf = {}; }

private:
    struct Buffer {
        QHash<QString, std::pair<std::optional<Document>, Timestamp>> docs;
        QHash<int, QSet<QString>> added, removed;
        QSet<int> reset, current;
        QHash<int, QString> tokens;
    };

    void onOpened();
    void onClosed();
    void onRefused(const Status &status);
    void onMessage(const QJsonObject &m);
    void consistentPoint(Timestamp readTime, const QString &token);
    QJsonObject targetJson(const ListenTarget &t) const;
    void send(const ListenTarget &t);

    Firestore::Private &m_d;
    WatchStream *m_stream = nullptr;
    Buffer m_buf;
    LocalStore::Horizon m_streamAt; // the read time of the stream's last consistent point
    QString m_streamToken; // the last resume token a consistent point brought
    quint64 m_points = 0; // consistent points so far
    quint64 m_streamTokenPoint = 0; // the one that brought m_streamToken
};

} // namespace quillmere::cloud

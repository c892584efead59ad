#pragma once

#include "app/data/records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;

// What the hub knows about each window's connection and each room, one record per entity. Rooms hold their
// windows by PeerId and every lookup goes through the registry, so a connection that is gone is simply not
// found. Records are reached by pointer only between suspensions: after a co_await, look them up again.
namespace quillmere::app::hub {

using PeerId = quint64;

// One window's connection.
struct Peer {
    PeerId id = 0;
    QPointer<QWebSocket> socket;
    QPointer<QTcpSocket> transport; // its TCP socket, for the bytes still queued to it
    // The room and user it joined with ("join"); empty before.
    QString room;
    QString joinedAs;
    // The user it identified as (join or note_ready); empty: nobody.
    QString uid;
    quint64 identifiedAt = 0;
    QSet<QString> rooms; // every room whose list holds it
    bool kicked = false; // a kick or refused presence already released its presence
    bool leaving = false; // leave_room already released its presence
    bool initialHistoryInFlight = false;
    QString joining; // the room a join of this peer is working through; empty when none is
    QString preparing; // the room a join of this peer waits on the main window for, before it sends its state
    bool closing = false; // the hub is closing it; nothing more is written
    // When its TCP socket last handed queued bytes on to the system (or it was accepted): a window whose
    // queue has grown is closed only when this stopped moving.
    QElapsedTimer sinceDrained;

    bool isOpen() const;
};

// One room that has windows or caches.
struct Room {
    QString id;
    QList<PeerId> peers; // in the order they entered
    QStringList members; // ordered, no duplicates
    QList<data::ChatMessage> messages;
    QSet<QString> messageIds; // the ids in messages, so a fan-out never scans them
    std::optional<data::RoomMeta> meta;
    bool membersRefreshScheduled = false;
};

class HubRegistry {
public:
    // ---- Peers ----
    Peer &addPeer(QWebSocket *socket, QTcpSocket *transport);
    // Forgets the peer (its identity included); the caller has taken it out of its rooms.
    void removePeer(PeerId id);
    Peer *peer(PeerId id);
    const Peer *peer(PeerId id) const;
    Peer *peerOf(const QWebSocket *socket);
    const Peer *peerOf(const QWebSocket *socket) const;
    QList<PeerId> peerIds() const;

    // The user a peer identified as; the latest peer of a user is where notes and friend pages go.
    void identify(Peer &peer, const QString &uid);
    // When the user's latest peer goes, the user's next most recent live peer takes its place.
    void forgetIdentity(Peer &peer);
    Peer *latestOf(const QString &uid);
    const Peer *latestOf(const QString &uid) const;

    // ---- Rooms ----
    Room *room(const QString &id);
    const Room *room(const QString &id) const;
    Room &ensureRoom(const QString &id);
    void eraseRoom(const QString &id);
    QStringList roomIds() const;

    // A room's list of peers. enter() appends a peer not yet listed and tells whether it did.
    bool enter(Peer &peer, const QString &roomId);
    void leave(Peer &peer, const QString &roomId);
    QList<Peer *> peersIn(const QString &roomId);
    QList<const Peer *> peersIn(const QString &roomId) const;
    bool hasPeers(const QString &roomId) const;
    // Whether a window of the user is open in the room and neither leaving nor kicked.
    bool hasLiveConnection(const QString &roomId, const QString &uid) const;

private:
    std::map<PeerId, std::unique_ptr<Peer>> m_peers;
    QHash<const QWebSocket *, PeerId> m_bySocket;
    QHash<QString, PeerId> m_latestByUid;
    std::map<QString, std::unique_ptr<Room>> m_rooms;
    PeerId m_nextPeerId = 1;
    quint64 m_identifySeq = 0;
};

} // namespace quillmere::app::hub

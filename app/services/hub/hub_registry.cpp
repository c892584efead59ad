/*
 * Keeps the peers and rooms and the links between them. Membership is stored on both sides, as
 * room ids in the peer and peer ids in the room, so entering, leaving and removal update the two
 * together. Two indexes lead to a peer id, one from the socket and one from the user's latest
 * identification, and the id is then looked up in the peer map, where a removed peer gives null.
 */
#include "app/services/hub/hub_registry.h"

#include <QWebSocket>

namespace quillmere::app::hub {

bool Peer::isOpen() const
{
    // The QPointer turns null when the socket is destroyed, so this can be asked at any time while
    // the Peer exists.
    return socket && !closing && socket->state() == QAbstractSocket::ConnectedState;
}

Peer &HubRegistry::addPeer(QWebSocket *socket, QTcpSocket *transport)
{
    auto peer = std::make_unique<Peer>();
    // Ids count up from 1 and are not handed out again, so a stale id can't reach a newer peer.
    peer->id = m_nextPeerId++;
    peer->socket = socket;
    peer->transport = transport;
    peer->sinceDrained.start();
    // Bound before the move: the Peer stays where it is on the heap while its owner goes into the
    // map.
    Peer &added = *peer;
    m_bySocket.insert(socket, added.id);
    m_peers.emplace(added.id, std::move(peer));
    return added;
}

void HubRegistry::removePeer(PeerId id)
{
    const auto it = m_peers.find(id);
    if (it == m_peers.end())
        return;
    Peer &peer = *it->second;
    // Done while the peer is still in the map, so its user's place can pass to another connection.
    forgetIdentity(peer);
    for (const QString &roomId : std::as_const(peer.rooms)) {
        if (Room *r = room(roomId))
            r->peers.removeAll(id);
    }
    // By value: the socket may already be gone, and its pointer with it.
    for (auto s = m_bySocket.begin(); s != m_bySocket.end();) {
        if (s.value() == id)
            s = m_bySocket.erase(s);
        else
            ++s;
    }
    m_peers.erase(it);
}

Peer *HubRegistry::peer(PeerId id)
{
    const auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

const Peer *HubRegistry::peer(PeerId id) const
{
    const auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

Peer *HubRegistry::peerOf(const QWebSocket *socket)
{
    const auto it = m_bySocket.constFind(socket);
    return it == m_bySocket.constEnd() ? nullptr : peer(*it);
}

const Peer *HubRegistry::peerOf(const QWebSocket *socket) const
{
    const auto it = m_bySocket.constFind(socket);
    return it == m_bySocket.constEnd() ? nullptr : peer(*it);
}

QList<PeerId> HubRegistry::peerIds() const
{
    // A copy, so a caller may remove peers while walking it.
    QList<PeerId> ids;
    ids.reserve(static_cast<qsizetype>(m_peers.size()));
    for (const auto &[id, peer] : m_peers)
        ids.append(id);
    return ids;
}

void HubRegistry::identify(Peer &peer, const QString &uid)
{
    // Switching user gives up the old one first. If peers 1 and 2 are both "a" and 2 becomes "b",
    // the latest of "a" falls back to 1. Identifying again as the same user just renews the peer's
    // sequence number.
    if (!peer.uid.isEmpty() && peer.uid != uid)
        forgetIdentity(peer);
    peer.uid = uid;
    peer.identifiedAt = ++m_identifySeq;
    m_latestByUid.insert(uid, peer.id);
}

void HubRegistry::forgetIdentity(Peer &peer)
{
    // Copied because the peer's own uid is cleared next, which also keeps this peer out of the
    // search below.
    const QString uid = peer.uid;
    peer.uid.clear();
    peer.identifiedAt = 0;
    // An unknown uid yields 0, which is no peer's id. If a later peer holds the user's place, it
    // stays there.
    if (uid.isEmpty() || m_latestByUid.value(uid) != peer.id)
        return;
    m_latestByUid.remove(uid);
    const Peer *next = nullptr;
    for (const auto &[id, other] : m_peers) {
        // The highest identifiedAt wins, that is the most recent identification, not the newest
        // connection.
        if (other->uid == uid && (!next || other->identifiedAt > next->identifiedAt))
            next = other.get();
    }
    if (next)
        m_latestByUid.insert(uid, next->id);
}

Peer *HubRegistry::latestOf(const QString &uid)
{
    const auto it = m_latestByUid.constFind(uid);
    return it == m_latestByUid.constEnd() ? nullptr : peer(*it);
}

const Peer *HubRegistry::latestOf(const QString &uid) const
{
    const auto it = m_latestByUid.constFind(uid);
    return it == m_latestByUid.constEnd() ? nullptr : peer(*it);
}

Room *HubRegistry::room(const QString &id)
{
    const auto it = m_rooms.find(id);
    return it == m_rooms.end() ? nullptr : it->second.get();
}

const Room *HubRegistry::room(const QString &id) const
{
    const auto it = m_rooms.find(id);
    return it == m_rooms.end() ? nullptr : it->second.get();
}

Room &HubRegistry::ensureRoom(const QString &id)
{
    // Indexing creates an empty slot for an unknown id, filled just below. Rooms live on the heap,
    // so the returned reference holds until eraseRoom, whatever other rooms come and go.
    auto &slot = m_rooms[id];
    if (!slot) {
        slot = std::make_unique<Room>();
        slot->id = id;
    }
    return *slot;
}

void HubRegistry::eraseRoom(const QString &id)
{
    const auto it = m_rooms.find(id);
    if (it == m_rooms.end())
        return;
    // The peers outlive the room, so its id is taken out of their sets first.
    for (const PeerId peerId : std::as_const(it->second->peers)) {
        if (Peer *p = peer(peerId))
            p->rooms.remove(id);
    }
    m_rooms.erase(it);
}

QStringList HubRegistry::roomIds() const
{
    QStringList ids;
    for (const auto &[id, room] : m_rooms)
        ids.append(id);
    return ids;
}

bool HubRegistry::enter(Peer &peer, const QString &roomId)
{
    Room &r = ensureRoom(roomId);
    peer.rooms.insert(roomId);
    // Entering twice keeps the peer's first position, and the false tells the caller it was
    // already listed.
    if (r.peers.contains(peer.id))
        return false;
    r.peers.append(peer.id);
    return true;
}

void HubRegistry::leave(Peer &peer, const QString &roomId)
{
    peer.rooms.remove(roomId);
    // A room left empty stays, with its caches, until eraseRoom.
    if (Room *r = room(roomId))
        r->peers.removeAll(peer.id);
}

QList<Peer *> HubRegistry::peersIn(const QString &roomId)
{
    // Follows the order of entry, so the first element is the peer listed longest.
    QList<Peer *> out;
    if (const Room *r = room(roomId)) {
        for (const PeerId id : r->peers) {
            if (Peer *p = peer(id))
                out.append(p);
        }
    }
    return out;
}

QList<const Peer *> HubRegistry::peersIn(const QString &roomId) const
{
    QList<const Peer *> out;
    if (const Room *r = room(roomId)) {
        for (const PeerId id : r->peers) {
            if (const Peer *p = peer(id))
                out.append(p);
        }
    }
    return out;
}

bool HubRegistry::hasPeers(const QString &roomId) const
{
    // Counts listed peers whatever their state, kicked or leaving ones included; hasLiveConnection
    // is the stricter question.
    const Room *r = room(roomId);
    return r && !r->peers.isEmpty();
}

bool HubRegistry::hasLiveConnection(const QString &roomId, const QString &uid) const
{
    const QList<const Peer *> peers = peersIn(roomId);
    // One matching window is enough: if a user has two and one is leaving, the other still makes
    // this true.
    return std::any_of(peers.cbegin(), peers.cend(), [&](const Peer *peer) {
        return peer->uid == uid && !peer->leaving && !peer->kicked && peer->socket
            && peer->socket->state() == QAbstractSocket::ConnectedState;
    });
}

} // namespace quillmere::app::hub

// The document listeners of the open rooms: a group room's document (members and meta) and one profile
// document per participant.
#include "app/data/fields.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/room_listeners.h"

#include "cloud/firestore/error.h"

#include <QDebug>
#include <QTimer>

namespace quillmere::app::hub {

using cloud::DocumentSnapshot;
using cloud::FirestoreError;

namespace {
// Order does not count: held [a, b] and stored [b, a] are the same members, so a mere reordering
// is not broadcast. The size check is needed because the search runs one way only; without it,
// held [a, b, c] would match stored [a, b] and a removed member would go unnoticed.
bool sameMembers(const QStringList &held, const QStringList &stored)
{
    if (held.size() != stored.size())
        return false;
    return std::all_of(stored.cbegin(), stored.cend(),
                       [&](const QString &uid) { return held.contains(uid); });
}
} // namespace

int RoomListenerService::roomDocumentListenerCount() const
{
    int count = 0;
    // A failed listener keeps its entry while it waits for its retry, so the size of the map would
    // count too many.
    for (const auto &[id, doc] : m_roomDocs)
        count += doc.registration.isActive() ? 1 : 0;
    return count;
}

void RoomListenerService::attachRoomDocument(const QString &roomId)
{
    if (!isGroupRoom(roomId))
        return;
    // A listener that ended with an error is replaced by the next attach.
    if (const auto it = m_roomDocs.find(roomId);
        it != m_roomDocs.end() && (it->second.registration.isActive() || it->second.retry))
        return;
    listenRoomDocument(roomId);
}

// Starts or replaces the room's listener. The entry is made when missing, so callers that must not
// bring back a detached room check for it first.
void RoomListenerService::listenRoomDocument(const QString &roomId)
{
    DocumentFeed &doc = m_roomDocs[roomId];
    // This start takes the place of a retry that is still pending.
    doc.retry.reset();
    // A new number on every start lets the handlers tell a late callback of a replaced listener
    // from one of the current listener.
    doc.subscription = ++m_nextNumber;
    // The throttle counts from the start of a listener, not from its failure.
    doc.lastStartUs = m_clock.nowUs();
    const quint64 subscription = doc.subscription;
    const std::weak_ptr<const int> alive = m_life;
    doc.registration = m_feeds.groupRoom(
        roomId,
        [this, alive, roomId, subscription](const DocumentSnapshot &snapshot, const FirestoreError *error) {
            // Checked before anything is reached through `this`, because a callback may arrive
            // after the service is gone.
            if (alive.expired())
                return;
            if (error)
                onRoomDocumentError(roomId, subscription, *error);
            else
                runDetached(onRoomDocument(roomId, subscription, snapshot));
        });
}

// Takes its arguments by value because it suspends, and the references of the listener callback
// would not outlive that. Members are handled first, then meta, which is worked out only for rooms
// with connections.
QCoro::Task<void> RoomListenerService::onRoomDocument(QString roomId, quint64 subscription,
                                                      DocumentSnapshot snapshot)
{
    const std::weak_ptr<const int> alive = m_life;
    // Asked again after each wait: meanwhile the service may have been destroyed, the room
    // detached or its listener replaced. The life token comes first, since the other tests read
    // members of the service.
    const auto current = [this, alive, roomId, subscription] {
        if (alive.expired() || !m_host)
            return false;
        const auto it = m_roomDocs.find(roomId);
        return it != m_roomDocs.end() && it->second.subscription == subscription
            && it->second.registration.isActive();
    };
    // A document that does not exist leaves the held members and meta as they are.
    if (!current() || !snapshot.exists())
        co_return;
    const QVariantMap fields = data::plainMap(snapshot.data());
    const QStringList members = textListOf(fields.value(keys::members));
    if (!sameMembers(m_host->members(roomId), members)) {
        // Stored before the broadcast suspends, so a snapshot that arrives meanwhile is compared
        // with the new list.
        m_host->setMembers(roomId, members);
        co_await m_host->broadcastMembers(roomId);
    }
    if (!current() || !m_host->hasConnections(roomId))
        co_return;
    data::RoomMeta meta = data::RoomMeta::summaryOf(fields);
    // With no meta held yet, the old host counts as empty and the old sub admins as none.
    const std::optional<data::RoomMeta> old = m_host->roomMeta(roomId);
    const QString &newHost = meta.hostUid;
    const bool hostChanged = (old ? old->hostUid : QString()) != newHost;
    const QStringList oldAdmins = old ? old->subAdmins : QStringList {};
    const QStringList &newAdmins = meta.subAdmins;
    const bool subAdminsChanged = oldAdmins.size() != newAdmins.size()
        || !std::all_of(newAdmins.cbegin(), newAdmins.cend(),
                        [&](const QString &uid) { return oldAdmins.contains(uid); });
    // A host change that did not write the new host's name and picture would show the former host's.
    const bool staleHostProfile = old && hostChanged && meta.hostNickname == old->hostNickname
        && meta.hostAvatarUrl == old->hostAvatarUrl;
    // Example: the host goes from u1 to u2 while name and picture stay those of u1, so the profile
    // of u2 is read. An empty name also leads to the read, even when the host is unchanged; a room
    // without a host never does.
    if (!newHost.isEmpty() && (staleHostProfile || meta.hostNickname.isEmpty())) {
        const QVariantMap profile = co_await m_host->userMeta(newHost);
        if (!current() || !m_host->hasConnections(roomId))
            co_return;
        meta.hostNickname = textOf(profile, keys::nickname);
        meta.hostAvatarUrl = textOf(profile, keys::profileImageUrl);
    }
    // Cached on every pass that gets here, but sent only for a first meta, a new host or changed
    // sub admins. A changed host name alone updates the cache without a frame.
    m_host->cacheRoomMeta(roomId, meta);
    if (hostChanged || subAdminsChanged || !old)
        m_host->sendMetaToRoom(roomId, meta);
}

void RoomListenerService::onRoomDocumentError(const QString &roomId, quint64 subscription,
                                              const FirestoreError &error)
{
    const auto it = m_roomDocs.find(roomId);
    // An error of a replaced listener must not take down its successor.
    if (it == m_roomDocs.end() || it->second.subscription != subscription)
        return;
    qWarning() << "listeners: room document listener failed room=" << roomId << error.what();
    // Dropped now; listened to again after the throttle or by the next reconnect, so members and meta do
    // not freeze.
    auto held = std::make_shared<cloud::ListenerRegistration>(std::move(it->second.registration));
    // This runs inside the listener's own callback, so the removal waits for the next turn of the
    // event loop; the shared pointer keeps the registration until then.
    QTimer::singleShot(0, [held] { held->remove(); });
    runDetached(m_recovery ? m_recovery->streamFailed(error.code(),
                                                      [this, roomId] { return relistenLater(true, roomId); })
                           : relistenLater(true, roomId));
}

// Brings the profile listeners in line with the list. Going from [a, b] to [b, c] drops a, leaves
// b running and starts c.
void RoomListenerService::syncProfiles(const QStringList &uids)
{
    for (auto it = m_profiles.begin(); it != m_profiles.end();) {
        if (!uids.contains(it->first))
            it = m_profiles.erase(it);
        else
            ++it;
    }
    for (const QString &uid : uids) {
        // An entry waiting for its retry counts as present, so a repeated sync does not get round
        // the throttle. A uid listed twice is started once.
        if (!uid.isEmpty() && !m_profiles.contains(uid))
            listenProfile(uid);
    }
}

void RoomListenerService::listenProfile(const QString &uid)
{
    DocumentFeed &profile = m_profiles[uid];
    profile.retry.reset();
    profile.subscription = ++m_nextNumber;
    profile.lastStartUs = m_clock.nowUs();
    const quint64 subscription = profile.subscription;
    const std::weak_ptr<const int> alive = m_life;
    profile.registration = m_feeds.user(
        uid, [this, alive, uid, subscription](const DocumentSnapshot &snapshot, const FirestoreError *error) {
            if (alive.expired())
                return;
            if (error)
                onProfileError(uid, subscription, *error);
            else
                onProfile(uid, subscription, snapshot);
        });
}

void RoomListenerService::onProfile(const QString &uid, quint64 subscription,
                                    const DocumentSnapshot &snapshot)
{
    const auto it = m_profiles.find(uid);
    // Needs no later check, as nothing here suspends.
    if (it == m_profiles.end() || it->second.subscription != subscription || !snapshot.exists() || !m_host)
        return;
    const QVariantMap fields = data::plainMap(snapshot.data());
    m_host->profileChanged(uid, textOf(fields, keys::nickname), textOf(fields, keys::profileImageUrl));
}

void RoomListenerService::onProfileError(const QString &uid, quint64 subscription,
                                         const FirestoreError &error)
{
    const auto it = m_profiles.find(uid);
    if (it == m_profiles.end() || it->second.subscription != subscription)
        return;
    qWarning() << "listeners: profile listener failed uid=" << uid << error.what();
    auto held = std::make_shared<cloud::ListenerRegistration>(std::move(it->second.registration));
    QTimer::singleShot(0, [held] { held->remove(); });
    runDetached(
        m_recovery ? m_recovery->streamFailed(error.code(), [this, uid] { return relistenLater(false, uid); })
                   : relistenLater(false, uid));
}

// The task completes once the retry is scheduled, not when the new listener runs.
QCoro::Task<void> RoomListenerService::relistenLater(bool roomDocument, QString key)
{
    // One start per listener per throttle period, as for the messages listeners.
    const auto schedule = [this](auto &entry, std::function<void()> again) {
        // Another path may have restarted the listener or set a retry already; a second timer
        // would start it twice.
        if (entry.registration.isActive() || entry.retry)
            return;
        const qint64 now = m_clock.nowUs();
        // Example with the 30 s throttle: a listener started at 10 s that fails at 15 s is due in
        // 25 s; one that fails at 50 s is overdue and starts with no delay.
        const qint64 dueUs = entry.lastStartUs ? *entry.lastStartUs + m_timings.retryThrottleUs - now : 0;
        // Rounded up to whole milliseconds, so that 1 µs left gives 1 ms and the start never comes
        // before the throttle has passed.
        const int delayMs = dueUs > 0 ? int((dueUs + 999) / 1000) : 0;
        entry.retry = m_clock.after(delayMs, std::move(again));
    };
    const std::weak_ptr<const int> alive = m_life;
    if (roomDocument) {
        if (const auto it = m_roomDocs.find(key); it != m_roomDocs.end())
            schedule(it->second, [this, alive, key] {
                // The room may have been detached while the timer ran, and listening would create
                // its entry anew.
                if (!alive.expired() && m_roomDocs.contains(key))
                    listenRoomDocument(key);
            });
    } else if (const auto it = m_profiles.find(key); it != m_profiles.end()) {
        schedule(it->second, [this, alive, key] {
            if (!alive.expired() && m_profiles.contains(key))
                listenProfile(key);
        });
    }
    co_return;
}

// Passes over the throttle: each inactive listener starts at once, and its pending retry is
// dropped by that start.
void RoomListenerService::rebuildDeadDocumentListeners()
{
    QStringList rooms;
    for (const auto &[id, doc] : m_roomDocs)
        if (!doc.registration.isActive())
            rooms << id;
    // The ids are gathered first, so no listener is started while the map is being walked.
    for (const QString &id : std::as_const(rooms))
        listenRoomDocument(id);
    QStringList uids;
    for (const auto &[uid, profile] : m_profiles)
        if (!profile.registration.isActive())
            uids << uid;
    for (const QString &uid : std::as_const(uids))
        listenProfile(uid);
}

} // namespace quillmere::app::hub

/*
 * Decides which user a frame may act for, by comparing uids with the peer's own, the main window's
 * account or a room's host.
 */
#include "app/services/hub/hub_context.h"

#include "app/services/hub/hub_keys.h"

namespace quillmere::app::hub {

bool HubContext::signedInAs(const QString &uid) const
{
    const QString signedIn = services.mainWindow->signedInUid();
    // Without the empty check, an empty uid would match while nobody is signed in.
    return !signedIn.isEmpty() && uid == signedIn;
}

QString HubContext::actingUser(const Peer *peer, const QVariantMap &frame, const QString &key,
                               bool keyOptional) const
{
    const QString own = peer ? peer->uid : QString();
    if (own.isEmpty())
        return {};
    if (!isPresent(frame, key))
        return keyOptional ? own : QString();
    return textOf(frame, key) == own ? own : QString();
}

bool HubContext::isRoomHost(const QVariantMap &roomDoc, const Peer *peer)
{
    return peer && !peer->uid.isEmpty() && textOf(roomDoc, keys::hostUid) == peer->uid;
}

} // namespace quillmere::app::hub

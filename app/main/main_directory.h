#pragma once

#include "app/data/repositories.h"
#include "app/data/room_list_entry.h"
#include "app/services/hub/hub_services.h"
#include "app/services/presence/forward_target_source.h"

#include <chrono>

namespace quillmere::app {

class ChatConnectionRecovery;

// What windows ask the main window for about people and rooms: profiles, friend pages, room lists and the
// places a message can be forwarded to.
class MainDirectory final : public hub::Directory {
public:
    // The forward targets are read over `source`; everything else through the repositories.
    MainDirectory(const data::UserRepository &users, const data::RoomRepository &rooms,
                  presence::ForwardTargetSource source, ChatConnectionRecovery &recovery);

    // How long each of the forward list's loads may take.
    void setLoadLimit(std::chrono::milliseconds limit) { m_loadLimit = limit; }

    // {nickname, profileImageUrl}: "익명" and the empty text where the profile has none. A read that hangs
    // or meets a passing cloud failure recovers the connection and is tried once more.
    QCoro::Task<std::optional<QVariantMap>> userProfile(QString uid) override;
    // A page of users by nickname with each one's favourite group: {friends, lastDocId, hasMore}. The page
    // and its cursor count the user's own document; the user is not listed.
    QCoro::Task<std::optional<QVariantMap>> friends(QString uid, std::optional<QString> lastDocId,
                                                    int limit) override;
    // The user's group rooms (at most 50) and one-to-one rooms, unsorted.
    QCoro::Task<std::optional<QVariantList>> rooms(QString myUid) override;
    // Group rooms, recent one-to-one rooms, the summary with the friend groups and the failed loads, then
    // every other user as a friend target.
    QCoro::Task<std::optional<QVariantList>> forwardTargets(QString myUid) override;

    // The same lists as records.
    QCoro::Task<QList<data::RoomListEntry>> loadForwardTargets(QString myUid);
    QCoro::Task<QList<data::RoomListEntry>> loadRooms(QString myUid);

private:
    data::UserRepository m_users;
    data::RoomRepository m_rooms;
    presence::ForwardTargetSource m_source;
    ChatConnectionRecovery &m_recovery;
    std::chrono::milliseconds m_loadLimit { 12000 };
};

} // namespace quillmere::app

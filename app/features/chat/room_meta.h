#pragma once

#include "app/core/picture_source.h"
#include "app/data/records.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

// What the window shows of its room is kept from the hub's room-meta updates by these rules: a missing or
// blank name never replaces a known one, a name equal to the host's nickname does not replace a different
// known name, and the pictures keep their last known values when an update lacks them.
QVariantMap mergeRoomMeta(const std::optional<QVariantMap> &current, const QVariantMap &event);

inline bool isDirectRoomId(const QString &roomId)
{
    return roomId.startsWith(QStringLiteral("dm_"));
}

// What the app bar shows, from the room, the command-line title, the meta and the member list.
struct AppBarValues {
    QString title;
    bool isDm = false;
    bool showMemberCount = false; // a group room with a room number
    int memberCount = 0;
    int maxMembers = 0;
    bool showSecretChip = false;
    QString pictureReference; // the room picture or, in a one-to-one room, the other participant's avatar
};

AppBarValues appBarValues(const QString &roomId, const QString &fallbackTitle, const QString &myUid,
                          const std::optional<QVariantMap> &meta, const QList<data::ChatMemberLite> &members);

} // namespace quillmere::app

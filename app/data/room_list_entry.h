#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quillmere::app::data {

// One element of a "rooms_list" frame: a place a message can go (a group room, a one-to-one room, a friend
// with the one-to-one room the two would share), or, with the empty id, the forward list's summary (the
// friend groups and the loads that failed) or the hub's marker of a list that could not be loaded. Keys
// that are none are left out of the map.
struct RoomListEntry {
    struct Group {
        QString id;
        QString name;
    };

    QString id;
    bool isDm = false;
    std::optional<bool> isFriend;
    QString title;
    std::optional<qint64> roomNo;
    std::optional<bool> isSecret;
    std::optional<QString> otherUid;
    std::optional<QString> otherUserNickname;
    std::optional<qint64> updatedAtMs;
    std::optional<QString> groupId;
    QString avatarUrl;

    // The summary (empty id): the friend groups in their order and the failed loads' labels.
    std::optional<QList<Group>> forwardGroups;
    std::optional<QStringList> forwardErrors;
    // The marker (empty id): the list could not be loaded.
    bool forwardError = false;

    bool isTarget() const { return !id.isEmpty(); }

    static RoomListEntry summary(QList<Group> groups, QStringList errors);
    static RoomListEntry failureMarker();

    // Read leniently: a key of the wrong type reads as absent.
    static RoomListEntry fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
};

} // namespace quillmere::app::data

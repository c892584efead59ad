#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The application's cloud records as typed values. fromMap reads leniently (a missing field or one of the
// wrong type takes the default below; times are epoch milliseconds); toMap gives the plain map back, with
// times as epoch milliseconds and absent times as null.
namespace quillmere::app::data {

// chatRooms/{roomId}/messages/{id} or privateChats/{roomId}/messages/{id}.
struct ChatMessage {
    QString id;
    QString kind = QStringLiteral("text"); // "text", "image" or "file"; a message without kind reads its type
    QString text;
    QString imageUrl;
    QString fileUrl;
    QString fileName;
    QString tempId;
    QVariant replyTo; // as stored, null when absent
    QVariant replyPreview;
    QVariant replySenderNickname;
    QString senderUid;
    QVariant senderNickname; // as stored
    QVariant senderAvatarUrl;
    QStringList readBy;
    std::optional<qint64> createdAt;
    bool isDeleted = false;
    std::optional<qint64> deletedAt;

    static ChatMessage fromMap(const QVariantMap &map, const QString &id = {});
    QVariantMap toMap() const;
};

// chatRooms/{roomId}: a group room.
struct ChatRoom {
    QString id;
    QString name;
    qint64 roomNo = 0;
    bool isSecret = false;
    std::optional<QString> password; // present only for secret rooms
    QStringList members;
    QString hostUid;
    QString hostNickname;
    QString hostAvatarUrl;
    QStringList subAdmins;
    QStringList bannedUsers;
    qint64 maxMembers = 0; // 0: no limit
    QString roomImageUrl;
    std::optional<qint64> createdAt;
    std::optional<qint64> updatedAt;

    static ChatRoom fromMap(const QVariantMap &map, const QString &id = {});
    QVariantMap toMap() const;
};

// privateChats/{dm id}: a one-to-one room.
struct DirectRoom {
    QString id;
    QStringList users;
    std::optional<qint64> createdAt;
    std::optional<qint64> updatedAt;
    QString lastMessage;
    QHash<QString, std::optional<qint64>> lastReadMap; // uid → time read, none when never
    QHash<QString, qint64> unreadCountMap; // uid → messages not read

    static DirectRoom fromMap(const QVariantMap &map, const QString &id = {});
    QVariantMap toMap() const;
    // The first user that is not `uid` (the receiver of what `uid` sends), empty when none.
    QString otherUser(const QString &uid) const;
    qint64 unreadCountOf(const QString &uid) const { return unreadCountMap.value(uid, 0); }
};

// users/{uid}.
struct UserProfile {
    QString uid;
    QString email;
    QString nickname;
    QString profileImageUrl;
    QString statusMessage;
    bool isDeleted = false;
    bool isOnline = false;
    QString sessionToken;
    QString themeMode = QStringLiteral("system"); // "light", "dark" or "system"; anything else is "system"
    QStringList friends;
    std::optional<qint64> createdAt;
    std::optional<qint64> lastLoginAt;
    std::optional<qint64> lastOfflineAt;
    std::optional<qint64> lastLogoutAt;

    static UserProfile fromMap(const QVariantMap &map, const QString &uid = {});
    QVariantMap toMap() const;
};

struct NoteImage {
    QString url;
    QString path;
};

struct NoteFile {
    QString name;
    QString url;
    QString path;
    qint64 size = 0;
    QString ext;
};

// users/{toUid}/notes/{id} and sent_notes/{id}: the two copies of one note.
struct Note {
    QString id;
    QString fromUid;
    QString toUid;
    QString fromNickname;
    QString toNickname;
    QString fromProfile;
    QString toProfile;
    QString content;
    QString htmlContent;
    std::optional<qint64> createdAt;
    bool isRead = false;
    std::optional<qint64> readAt;
    bool isSecret = false;
    qint64 expireAt = 0;
    QList<NoteImage> imageUrls;
    QList<NoteFile> files;

    static Note fromMap(const QVariantMap &map, const QString &id = {});
    QVariantMap toMap() const;
};

// users/{uid}/room_settings/{roomId}: one user's switches for one room. A missing document reads as both off.
struct RoomSettings {
    bool mute = false;
    bool popupMuted = false;
    std::optional<qint64> updatedAt;

    static RoomSettings fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
};

} // namespace quillmere::app::data

#pragma once

#include "cloud/core/value.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The application's cloud records as typed values. fromMap reads leniently (a missing field or one of the
// wrong type takes the default below; times are epoch milliseconds); toMap gives the plain map back, with
// times as epoch milliseconds and absent times as null.
namespace quillmere::app::data {

// One chat message: a stored message document (chatRooms/{roomId}/messages/{id} or
// privateChats/{roomId}/messages/{id}) as the hub reads it, and the "message" the hub carries to its windows.
struct ChatMessage {
    QString id;
    QString kind = QStringLiteral("text"); // "text", "image" or "file"; a message without kind reads its type
    QString text;
    QString imageUrl;
    QString fileUrl;
    QString fileName;
    QString tempId; // a file upload's placeholder id, kept by the stored message that replaces it
    QVariant replyTo; // as stored, null when absent
    QVariant replyPreview;
    QVariant replySenderNickname;
    QString senderUid; // senderUid, else the older senderId
    QVariant senderNickname; // as stored
    QVariant senderAvatarUrl;
    QStringList readBy;
    std::optional<qint64> createdAt; // none while a write of this process waits for the server's time
    bool isDeleted = false;
    std::optional<qint64> deletedAt;
    bool forwarded = false; // "forwarded" or the older "isForwarded"
    QString fromRoomId; // where a forwarded message came from
    bool isUploading = false; // a file still being uploaded: a placeholder, never stored
    QString historySortKey; // the journal order of a group room's message (see historySortKey())

    // Reads a message map leniently: a stored document's plain fields (see plainMap), a frame's message
    // or a journal entry. Times in any form timeOf accepts.
    static ChatMessage fromMap(const QVariantMap &map, const QString &id = {});
    // The stored document `id` as the room's listener reports it.
    static ChatMessage fromDocument(const QString &id, const cloud::Map &fields);
    // The message as frames carry it: id, isDeleted, kind, the sender's three fields, readBy, createdAt
    // (null while none), the three reply fields as stored, then the kind's own fields (imageUrl; fileUrl
    // and fileName; text for every other kind), and tempId, isUploading, forwarded with fromRoomId and
    // _historySortKey only when set. A deleted message carries an empty text in place of its content, no
    // reply fields, and deletedAt when it has one.
    QVariantMap toMap() const;

    // The sender's nickname when it is stored as text; empty otherwise.
    QString senderNicknameText() const;

    // A deleted message keeps no content: its text is empty, its picture, file and reply are gone.
    void makeTombstone();

    // A message the windows list: it has a sender and a text, picture or file (or a kind saying so).
    bool isChat() const;
    // The history sort key of this message; empty while it has no time or no id.
    QString sortKey() const;
};

// Messages as frames carry them, in order; and back (entries that are not maps are skipped).
QVariantList messageMaps(const QList<ChatMessage> &messages);
QList<ChatMessage> messagesOf(const QVariantList &maps);

// Creation time (epoch ms), 16 digits zero-padded, "_", message id: string order is time order.
QString historySortKey(qint64 createdAtMs, const QString &messageId);

// One participant of a room as the hub lists it.
struct ChatMemberLite {
    QString uid;
    QString nickname = QStringLiteral("익명"); // an empty or missing nickname reads as "익명"
    QString avatarUrl;

    static ChatMemberLite fromMap(const QVariantMap &map);
    QVariantMap toMap() const; // {uid, nickname, avatarUrl}
    bool operator==(const ChatMemberLite &) const = default;
};

// A group room as the hub shows it to the room's windows ("room_meta"). The summary form is read from the
// room document; the full form adds the banned users with their profiles. myUid is each receiving window's
// own. No form carries the room's password: only the cloud's password function keeps it, as a hash.
struct RoomMeta {
    QString name;
    qint64 roomNo = 0;
    QString roomImageUrl;
    QString hostUid;
    QString hostNickname;
    QString hostAvatarUrl;
    QStringList subAdmins;
    qint64 maxMembers = 0; // 0: no limit
    bool isSecret = false;
    bool full = false; // carries bannedUsers and bannedUsersInfo
    QStringList bannedUsers;
    QList<ChatMemberLite> bannedUsersInfo;
    std::optional<QString> myUid;
    // None: the meta carries every summary field. A list: only these summary keys, an update the windows
    // merge into what they know (read from a map that lacks some, or made with only()).
    std::optional<QStringList> partialKeys;

    // Reads a "meta" map or a group room document (the summary fields; the full ones when present).
    static RoomMeta fromMap(const QVariantMap &map);
    // The summary form of a group room document.
    static RoomMeta summaryOf(const QVariantMap &roomDocument);
    // The summary fields, the full form's when full, myUid when set.
    QVariantMap toMap() const;
    // The copy one window is sent: with its user's uid as myUid.
    RoomMeta forConnection(const QString &uid) const;
    // The same meta carrying only these summary keys.
    RoomMeta only(const QStringList &keys) const;
    // Marks a summary field set in code as carried (a partial meta gains the key).
    void carry(const QString &key);
    // The summary keys, in the order a meta lists them.
    static const QStringList &summaryKeys();
};

// chatRooms/{roomId}: a group room.
struct ChatRoom {
    QString id;
    QString name;
    qint64 roomNo = 0;
    bool isSecret = false;
    // Whether the cloud keeps a password for the room (the password itself is never in the document).
    bool hasPassword = false;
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

// One picture of a note.
struct NoteImageEntry {
    QString url; // download URL of the stored picture
    QString path; // note_images/{fromUid}/{name}
    bool operator==(const NoteImageEntry &) const = default;
};

// One attached file of a note.
struct NoteFileEntry {
    QString name; // as picked or dropped
    QString url;
    QString path; // note_files/{fromUid}/{name}
    qint64 size = 0;
    QString ext; // the text after the last "." of name, the whole name when it has none

    // The ext of a file name.
    static QString extOf(const QString &name);
    bool operator==(const NoteFileEntry &) const = default;
};

// users/{toUid}/notes/{id} and sent_notes/{id}: the two copies of one note.
struct NoteDocument {
    QString id;
    QString path; // the document's full path, when the read knew it
    QVariantMap stored; // the fields as read (plain values), which the note JSON carries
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
    QList<NoteImageEntry> imageUrls;
    QList<NoteFileEntry> files;

    // Reads leniently; createdAt and readAt also as a timestamp map ({seconds, nanoseconds}).
    static NoteDocument fromMap(const QVariantMap &map, const QString &id = {}, const QString &path = {});
    QVariantMap toMap() const;
};

// users/{uid}/favoriteFriendIndex/{friendUid}: which favourite group shows the friend.
struct FavoriteIndexEntry {
    QString friendUid; // the "friendUid" field, else the document id
    std::optional<QString> groupId; // none: in no group (missing or null)
    QString groupName;
    std::optional<qint64> updatedAt;

    static FavoriteIndexEntry fromMap(const QVariantMap &map, const QString &id = {});
};

// users/{uid}/friendGroups/{groupId}: one favourite group.
struct FriendGroup {
    QString id;
    QString name;
    qint64 order = 0;
    std::optional<qint64> createdAt;

    static FriendGroup fromMap(const QVariantMap &map, const QString &id = {});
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

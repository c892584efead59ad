/*
 * Defines the strings that hub frames are built from and matched against, in three groups: a
 * string from frames goes under keys::type, the other keys name the entries beside it, and values
 * holds words that some entries take. Matching is on the string, so an identifier can be renamed
 * freely, while a changed literal breaks any reader that still expects the old one. Each constant
 * is one inline object shared by the whole program. Being a runtime QString it cannot be a case
 * label, so dispatch needs comparisons or a lookup table.
 */
#pragma once

#include <QString>

// Every name of the hub's wire format, written once: the frame types windows send and receive, the keys of
// frames and of the messages and room meta they carry, and the few fixed values some keys take. The hub, its
// handlers and the hub client all read and write frames through these.
namespace quillmere::app::hub {

namespace frames {
// Sent by windows.
inline const QString join = QStringLiteral("join");
// Frame types travel in snake_case although their identifiers are camelCase: noteReady is
// "note_ready" on the wire. QString comparison is exact and case-sensitive, so a frame typed
// "noteReady" would not match.
inline const QString noteReady = QStringLiteral("note_ready");
inline const QString roomOpen = QStringLiteral("room_open");
inline const QString roomClose = QStringLiteral("room_close");
inline const QString roomFocus = QStringLiteral("room_focus");
inline const QString leaveRoom = QStringLiteral("leave_room");
inline const QString retryGroupHistory = QStringLiteral("retry_group_history");
// The request and the page sent back have different types: a window sends "load_older_messages"
// and the hub sends "older_messages". Code that waits for the page must compare with
// olderMessages, not with this constant.
inline const QString loadOlderMessages = QStringLiteral("load_older_messages");
inline const QString membersAck = QStringLiteral("members_ack");
inline const QString send = QStringLiteral("send");
inline const QString forwardMessage = QStringLiteral("forward_message");
// Has a handler of its own, separate from the one for forwardMessage, so a frame with several
// targets must carry this type; the choice is made by type and not by counting targets.
inline const QString forwardMessageMulti = QStringLiteral("forward_message_multi");
inline const QString deleteMessage = QStringLiteral("delete_message");
// The handler is a plain function, so it returns before the marking is done. The outcome comes
// later in a frame of its own, and ids asked for meanwhile by the same user in the same room join
// the run in flight.
inline const QString markRead = QStringLiteral("mark_read");
inline const QString kickUser = QStringLiteral("kick_user");
inline const QString transferHost = QStringLiteral("transfer_host");
inline const QString assignSubAdmin = QStringLiteral("assign_sub_admin");
inline const QString removeSubAdmin = QStringLiteral("remove_sub_admin");
inline const QString unbanUser = QStringLiteral("unban_user");
inline const QString clearRoom = QStringLiteral("clear_room");
inline const QString updateRoomSettings = QStringLiteral("update_room_settings");
inline const QString getRoomMute = QStringLiteral("get_room_mute");
inline const QString toggleRoomMute = QStringLiteral("toggle_room_mute");
inline const QString toggleRoomPopup = QStringLiteral("toggle_room_popup");
inline const QString requestMembers = QStringLiteral("request_members");
inline const QString requestRoomMeta = QStringLiteral("request_room_meta");
inline const QString getRoomHostInfo = QStringLiteral("get_room_host_info");
inline const QString requestRooms = QStringLiteral("request_rooms");
inline const QString requestFriends = QStringLiteral("request_friends");
inline const QString requestPresetReceivers = QStringLiteral("request_preset_receivers");
inline const QString recallNote = QStringLiteral("recall_note");
// Windows send "theme_change" and the hub sends "theme". The two directions stay distinct, so a
// window that listens for its own request type would miss the broadcast.
inline const QString themeChange = QStringLiteral("theme_change");
inline const QString openFriendSelector = QStringLiteral("open_friend_selector");
inline const QString sendNote = QStringLiteral("send_note");
inline const QString openNoteDetail = QStringLiteral("open_note_detail");
// Sent by the hub.
inline const QString joinDenied = QStringLiteral("join_denied");
inline const QString history = QStringLiteral("history");
inline const QString groupHistoryError = QStringLiteral("group_history_error");
inline const QString leaveAck = QStringLiteral("leave_ack");
inline const QString olderMessages = QStringLiteral("older_messages");
// The same string as keys::message. Here it is the value under "type"; there it is the name of an
// entry. Code that imports both namespaces cannot write the bare name message, because the lookup
// is ambiguous and does not compile.
inline const QString message = QStringLiteral("message");
inline const QString sendAck = QStringLiteral("send_ack");
inline const QString sendFailed = QStringLiteral("send_failed");
inline const QString markReadAck = QStringLiteral("mark_read_ack");
inline const QString markReadFailed = QStringLiteral("mark_read_failed");
// Separate from the acknowledgement above: markReadAck answers a request to mark, while this one
// reports changed readers of a message, which also concerns windows that asked for nothing.
inline const QString messageReadUpdated = QStringLiteral("message_read_updated");
inline const QString messageDeleted = QStringLiteral("message_deleted");
// Not interchangeable with messageDeleted: the strings differ, so a window that handles only one
// of the two types ignores the other.
inline const QString messageRemoved = QStringLiteral("message_removed");
inline const QString forceClose = QStringLiteral("force_close");
inline const QString memberManageUpdated = QStringLiteral("member_manage_updated");
inline const QString memberManageError = QStringLiteral("member_manage_error");
inline const QString clearRoomDone = QStringLiteral("clear_room_done");
inline const QString clearRoomError = QStringLiteral("clear_room_error");
inline const QString recallNoteDone = QStringLiteral("recall_note_done");
inline const QString recallNoteFailed = QStringLiteral("recall_note_failed");
inline const QString roomSettingsUpdated = QStringLiteral("room_settings_updated");
inline const QString roomMuteResult = QStringLiteral("room_mute_result");
inline const QString roomMuteUpdated = QStringLiteral("room_mute_updated");
inline const QString roomPopupUpdated = QStringLiteral("room_popup_updated");
inline const QString roomHostInfo = QStringLiteral("room_host_info");
// A file's upload under way, under the id its stored message will have (the main window's upload).
inline const QString file = QStringLiteral("file");
inline const QString roomsList = QStringLiteral("rooms_list");
inline const QString friendsList = QStringLiteral("friends_list");
inline const QString presetReceivers = QStringLiteral("preset_receivers");
inline const QString theme = QStringLiteral("theme");
// Equal to keys::members, so one frame can hold "members" twice in different roles: as the value
// of "type" and as the name of the entry with the list.
inline const QString members = QStringLiteral("members");
// The type is "room_meta", while the entry for the content is keys::meta, "meta". Frames of this
// type for one room may differ between windows, since each window gets only what its user may see;
// one built for one user must not be reused for another.
inline const QString roomMeta = QStringLiteral("room_meta");
inline const QString noteReceived = QStringLiteral("note_received");
inline const QString flashTaskbar = QStringLiteral("flash_taskbar");
// Reported by the hub client to its window, never on the wire.
inline const QString connectFailed = QStringLiteral("connect_failed");
// Belongs to the local events like connectFailed, so the hub needs no handler for it and a window
// must not expect it from the hub.
inline const QString sendNotConfirmed = QStringLiteral("send_not_confirmed");
} // namespace frames

namespace keys {
// Every frame
inline const QString type = QStringLiteral("type");
// A QVariantMap gives an invalid QVariant for an absent key, which reads as an empty string or 0.
// A misspelt or missing key therefore raises no error by itself, and a reader that needs the entry
// has to test for it.
inline const QString roomId = QStringLiteral("roomId");
inline const QString uid = QStringLiteral("uid");
// Together with room and sender this identifies a send. A retry must carry the id of the first try
// to write the same document again; under a fresh id it counts as a new message.
inline const QString requestId = QStringLiteral("requestId");
inline const QString payload = QStringLiteral("payload");

// Join, leave and members
inline const QString reason = QStringLiteral("reason");
inline const QString members = QStringLiteral("members");
// The plural is a key of its own, one letter away from uid. The same holds for messageId and
// messageIds, imageUrl and imageUrls, and targetRoomId and targetRoomIds: reading one never finds
// the other.
inline const QString uids = QStringLiteral("uids");
inline const QString nickname = QStringLiteral("nickname");
inline const QString avatarUrl = QStringLiteral("avatarUrl");
// Cached user profiles hold the picture under this key and not under avatarUrl. Looking up
// avatarUrl in such a map yields an empty value, so the entry has to be copied under the other
// name where a frame uses that.
inline const QString profileImageUrl = QStringLiteral("profileImageUrl");
inline const QString focused = QStringLiteral("focused");
inline const QString myUid = QStringLiteral("myUid");

// Messages
inline const QString id = QStringLiteral("id");
inline const QString kind = QStringLiteral("kind");
inline const QString text = QStringLiteral("text");
inline const QString imageUrls = QStringLiteral("imageUrls");
inline const QString files = QStringLiteral("files");
inline const QString imageUrl = QStringLiteral("imageUrl");
inline const QString imagePath = QStringLiteral("imagePath");
inline const QString fileUrl = QStringLiteral("fileUrl");
inline const QString filePath = QStringLiteral("filePath");
inline const QString fileName = QStringLiteral("fileName");
// Only in the frames of a file upload in progress (the placeholder shown until the file is stored).
inline const QString isUploading = QStringLiteral("isUploading");
// The last frame of an upload that failed: the windows drop what they showed of it; nothing was stored.
inline const QString uploadFailed = QStringLiteral("uploadFailed");
inline const QString senderUid = QStringLiteral("senderUid");
// A different key from senderUid. A map that holds only one of them gives nothing for the other,
// so a reader that may meet both forms must look up both.
inline const QString senderId = QStringLiteral("senderId");
inline const QString senderNickname = QStringLiteral("senderNickname");
inline const QString senderAvatarUrl = QStringLiteral("senderAvatarUrl");
inline const QString createdAt = QStringLiteral("createdAt");
inline const QString replyTo = QStringLiteral("replyTo");
inline const QString replyPreview = QStringLiteral("replyPreview");
inline const QString replySenderNickname = QStringLiteral("replySenderNickname");
inline const QString forwarded = QStringLiteral("forwarded");
inline const QString fromRoomId = QStringLiteral("fromRoomId");
inline const QString forwardedAt = QStringLiteral("forwardedAt");
inline const QString targetRoomId = QStringLiteral("targetRoomId");
inline const QString targetRoomIds = QStringLiteral("targetRoomIds");
inline const QString messageId = QStringLiteral("messageId");
// Set by the hub on a send repeated under its request id: the store writes nothing when it has the message.
inline const QString repeatedSend = QStringLiteral("repeatedSend");
// Set by the hub on a text or picture sent into a one-to-one room: the message's commit also raises the
// other user's unread count.
inline const QString countsUnread = QStringLiteral("countsUnread");
inline const QString messageIds = QStringLiteral("messageIds");
inline const QString readBy = QStringLiteral("readBy");
inline const QString isDeleted = QStringLiteral("isDeleted");
inline const QString messages = QStringLiteral("messages");
inline const QString items = QStringLiteral("items");
inline const QString initial = QStringLiteral("initial");
inline const QString limit = QStringLiteral("limit");
inline const QString hasMore = QStringLiteral("hasMore");
// This key and the three after it name separate entries for the position before which older
// messages are wanted. beforeMessageId and beforeId are distinct despite their likeness, so writer
// and reader have to agree on the exact one.
inline const QString beforeCreatedAt = QStringLiteral("beforeCreatedAt");
inline const QString beforeMessageId = QStringLiteral("beforeMessageId");
inline const QString beforeId = QStringLiteral("beforeId");
inline const QString beforeHistoryKey = QStringLiteral("beforeHistoryKey");

// Room meta and the room documents it is read from
inline const QString meta = QStringLiteral("meta");
inline const QString hostUid = QStringLiteral("hostUid");
inline const QString hostNickname = QStringLiteral("hostNickname");
inline const QString hostAvatarUrl = QStringLiteral("hostAvatarUrl");
inline const QString subAdmins = QStringLiteral("subAdmins");
inline const QString roomNo = QStringLiteral("roomNo");
inline const QString name = QStringLiteral("name");
inline const QString roomImageUrl = QStringLiteral("roomImageUrl");
inline const QString maxMembers = QStringLiteral("maxMembers");
inline const QString isSecret = QStringLiteral("isSecret");
inline const QString password = QStringLiteral("password");
inline const QString hasPassword = QStringLiteral("hasPassword");
inline const QString bannedUsers = QStringLiteral("bannedUsers");
inline const QString bannedUsersInfo = QStringLiteral("bannedUsersInfo");
inline const QString users = QStringLiteral("users");

// Administration and room switches
inline const QString targetUid = QStringLiteral("targetUid");
inline const QString by = QStringLiteral("by");
// Distinct from by: a frame that sets one does not thereby answer a lookup of the other.
inline const QString byUid = QStringLiteral("byUid");
inline const QString action = QStringLiteral("action");
inline const QString message = QStringLiteral("message");
inline const QString error = QStringLiteral("error");
inline const QString mute = QStringLiteral("mute");
inline const QString popupMuted = QStringLiteral("popupMuted");

// Requests of the main window
inline const QString host = QStringLiteral("host");
inline const QString rooms = QStringLiteral("rooms");
inline const QString forForward = QStringLiteral("forForward");
inline const QString forwardError = QStringLiteral("forwardError");
inline const QString friends = QStringLiteral("friends");
inline const QString groups = QStringLiteral("groups");
inline const QString groupId = QStringLiteral("groupId");
inline const QString groupName = QStringLiteral("groupName");
inline const QString lastDocId = QStringLiteral("lastDocId");
// Goes with the theme modes in values: a theme set to dark is {"mode": "dark"}.
inline const QString mode = QStringLiteral("mode");
inline const QString receivers = QStringLiteral("receivers");
inline const QString receiverNames = QStringLiteral("receiverNames");

// Notes
inline const QString noteId = QStringLiteral("noteId");
inline const QString fromUid = QStringLiteral("fromUid");
// Decides where a note frame goes: the fan-out looks up the latest peer of this user. A user with
// two windows gets the frame in the later one only, and with no peer nothing is sent.
inline const QString toUid = QStringLiteral("toUid");
inline const QString deleteAfter = QStringLiteral("deleteAfter");
inline const QString expireAt = QStringLiteral("expireAt");
inline const QString data = QStringLiteral("data");

// The hub client's own events
inline const QString uncertain = QStringLiteral("uncertain");
// The journal order the hub gives a group message (see historySortKey).
inline const QString historySortKey = QStringLiteral("_historySortKey");
} // namespace keys

namespace values {
// join_denied reasons
inline const QString banned = QStringLiteral("banned");
inline const QString presenceFailed = QStringLiteral("presence_failed");
inline const QString messagesUnavailable = QStringLiteral("messages_unavailable");
// theme modes
inline const QString light = QStringLiteral("light");
inline const QString dark = QStringLiteral("dark");
inline const QString system = QStringLiteral("system");
// message kinds of a send
inline const QString kindText = QStringLiteral("text");
// A value for keys::kind, spelled "image_path", while the entry named keys::imagePath is
// "imagePath". Swapping the two constants still compiles, but the comparison or lookup then fails.
inline const QString kindImagePath = QStringLiteral("image_path");
inline const QString kindFilePath = QStringLiteral("file_path");
inline const QString kindImage = QStringLiteral("image");
// Equal to frames::file, yet this one stands under "kind" and that one under "type"; which is
// meant depends on the key it is read from.
inline const QString kindFile = QStringLiteral("file");
inline const QString kindForward = QStringLiteral("forward");
// connect_failed reasons
inline const QString unreachable = QStringLiteral("unreachable");
inline const QString refused = QStringLiteral("refused");
// A connect_failed reason is compared as an exact string like the frame types, so a window needs a
// fallback branch for a reason it does not know.
inline const QString noUid = QStringLiteral("no_uid");
} // namespace values

} // namespace quillmere::app::hub

// The storage table. Reading an object's metadata hands out its download tokens, so it is allowed only
// to those who could see the link anyway; a download with a token needs no rule (whoever holds the link
// may fetch it, as on the hosted service). Objects no pattern matches are refused.
#include "server/rules/access_rules.h"
#include "server/rules/rule_values.h"

#include <QRegularExpression>

namespace quillmere::server::rules {

namespace {

// chat_images/{roomId}/… and chat_files/{roomId}/…: the room's readers read, list and add (under new
// names only); the host or a sub-admin of a group room deletes them when clearing it.
bool roomFolder(const RuleContext &c, ObjectAccess access)
{
    const QString roomId = c.var(QStringLiteral("roomId"));
    switch (access) {
    case ObjectAccess::Read:
    case ObjectAccess::List:
    case ObjectAccess::Create:
        return readsRoom(c, roomId, false);
    case ObjectAccess::Delete: {
        if (isDirectRoomId(roomId))
            return false;
        const std::optional<cloud::Map> room = c.before(QStringLiteral("chatRooms/") + roomId);
        return room && (isHost(&*room, c.uid()) || isSubAdmin(&*room, c.uid()));
    }
    case ObjectAccess::Overwrite:
        return false;
    }
    return false;
}

// note_images/{fromUid}/… and note_files/{fromUid}/…: the sender's; receivers fetch them by the links.
bool senderFolder(const RuleContext &c, ObjectAccess)
{
    return c.var(QStringLiteral("fromUid")) == c.uid();
}

QList<StorageRule> buildTable()
{
    return {
        { QStringLiteral("chat_images/{roomId}/{rest=**}"), roomFolder },
        { QStringLiteral("chat_files/{roomId}/{rest=**}"), roomFolder },
        { QStringLiteral("note_images/{fromUid}/{rest=**}"), senderFolder },
        { QStringLiteral("note_files/{fromUid}/{rest=**}"), senderFolder },
        // Profile pictures: their owner's; everyone reads them (the link is in the public profile).
        { QStringLiteral("profile_images/{file}"),
          [](const RuleContext &c, ObjectAccess access) {
              if (access == ObjectAccess::Read)
                  return true;
              return access != ObjectAccess::List
                  && c.var(QStringLiteral("file")) == c.uid() + QStringLiteral(".jpg");
          } },
        // Room pictures are uploaded before their room exists, each under its uploader's folder as
        // {ms}_{random}.jpg: added once under a new name, never replaced or removed; everyone reads them
        // (the link is in the room document).
        { QStringLiteral("room_images/{uid}/{file}"),
          [](const RuleContext &c, ObjectAccess access) {
              if (access == ObjectAccess::Read)
                  return true;
              static const QRegularExpression kName(QStringLiteral("^[0-9]{1,16}_[A-Za-z0-9]{6,64}\\.jpg$"));
              return access == ObjectAccess::Create && c.var(QStringLiteral("uid")) == c.uid()
                  && kName.match(c.var(QStringLiteral("file"))).hasMatch();
          } },
    };
}

} // namespace

const QList<StorageRule> &storageRules()
{
    static const QList<StorageRule> table = buildTable();
    return table;
}

} // namespace quillmere::server::rules

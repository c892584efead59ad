// Requests windows make of the main window: members, meta, host, rooms, friends, notes and the theme.
#include "app/services/hub/chat_ipc_server.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

namespace {
// Answers requests from windows: a handler settles which room or user is meant, loads data through
// a service, and sends a typed reply to the asking socket or passes the request on to the main
// window. Where the user comes back empty, the request ends without a reply. The socket can vanish
// while a load is waiting, so replies that follow a load test it first. Some handlers turn a
// failed load into a placeholder, an error entry or a log line, while others let the exception
// reach whoever awaits them.
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
} // namespace

QCoro::Task<void> ChatIpcServer::_onRequestMembers(Connection socket, QVariantMap frame)
{
    // The presence of the key decides, not its content: a frame with an empty roomId does not fall
    // back to the bound room, and the request ends just below.
    const QString room = frame.contains(kRoomId) ? textOf(frame, kRoomId) : _bindingOf(socket).room;
    if (room.isEmpty())
        co_return;
    co_await _broadcastMembersAsync(room);
}

QCoro::Task<void> ChatIpcServer::_onRequestRoomMeta(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    if (room.isEmpty())
        co_return;
    try {
        const QVariantMap meta = co_await _loadFullRoomMeta(room);
        // The loaded meta is cached even if the asker has gone in the meantime; only the reply
        // depends on the socket. When the load throws, this line is skipped and the cached entry
        // stays as it was.
        _roomMeta.insert(room, meta);
        if (socket)
            _sendMetaTo(socket, room, meta);
    } catch (const std::exception &error) {
        qDebug() << "hub: room meta load failed room=" << room << error.what();
    }
}

QCoro::Task<void> ChatIpcServer::_onGetRoomHostInfo(Connection socket, QVariantMap frame)
{
    const QString room = frame.contains(kRoomId) ? textOf(frame, kRoomId) : _bindingOf(socket).room;
    if (room.isEmpty())
        co_return;
    // Both fallbacks share this shape with an empty uid. A room without a host and a failed load
    // differ only in the nickname passed in, so the window receives the same keys either way.
    const auto placeholder = [](const QString &nickname) {
        return QVariantMap { { QStringLiteral("uid"), QString() },
                             { QStringLiteral("nickname"), nickname },
                             { QStringLiteral("profileImageUrl"), QString() } };
    };
    QVariantMap host;
    try {
        std::optional<QVariantMap> loaded;
        loaded = co_await _services.rooms->roomHost(room);
        host = loaded.value_or(placeholder(QStringLiteral("방장")));
    } catch (const std::exception &error) {
        qDebug() << "hub: host info load failed room=" << room << error.what();
        host = placeholder(QStringLiteral("오류"));
    }
    if (socket)
        _sendTo(socket,
                QVariantMap { { kType, QStringLiteral("room_host_info") },
                              { kRoomId, room },
                              { QStringLiteral("host"), host } });
}

QCoro::Task<void> ChatIpcServer::_onRequestRooms(Connection socket, QVariantMap frame)
{
    const QString myUid = _actingUser(socket, frame, QStringLiteral("myUid"), false);
    if (myUid.isEmpty())
        co_return;
    // Runs on after the dispatcher returns, so a slow room list never holds later frames' replies.
    _requestRoomsAndReply(socket, flagOf(frame, QStringLiteral("forForward")), myUid);
}

// Loads the forward targets or the ordinary room list and answers with rooms_list. The parameters
// are taken by value because _onRequestRooms does not await this coroutine and may be finished
// while it is still waiting; references would dangle. For the same reason errors are caught here,
// as no caller is there to receive them.
QCoro::Task<void> ChatIpcServer::_requestRoomsAndReply(Connection socket, bool forForward, QString myUid)
{
    QVariantList rooms;
    try {
        std::optional<QVariantList> loaded;
        if (forForward)
            loaded = co_await _services.directory->forwardTargets(myUid);
        else
            loaded = co_await _services.directory->rooms(myUid);
        rooms = loaded.value_or(QVariantList {});
    } catch (const std::exception &error) {
        qDebug() << "hub: Forward targets load failed:" << error.what();
        // A failure travels inside the usual rooms_list as a single entry with an empty id and
        // forwardError set, for the ordinary list as well as for forwarding. An empty list
        // therefore means that the load did not throw.
        rooms = QVariantList { QVariantMap { { QStringLiteral("id"), QString() },
                                             { QStringLiteral("forwardError"), true } } };
    }
    try {
        if (socket)
            _sendTo(
                socket,
                QVariantMap { { kType, QStringLiteral("rooms_list") }, { QStringLiteral("rooms"), rooms } });
    } catch (const std::exception &error) {
        qDebug() << "hub: rooms_list not delivered:" << error.what();
    }
}

QCoro::Task<void> ChatIpcServer::_onRequestFriends(Connection socket, QVariantMap frame)
{
    // Used when the frame gives no limit. A limit that is present but not an integer throws
    // instead of falling back to 30.
    int limit = 30;
    if (isPresent(frame, QStringLiteral("limit"))) {
        const auto given = integerOf(frame.value(QStringLiteral("limit")));
        if (!given)
            throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("limit is not an integer"));
        limit = static_cast<int>(*given);
    }
    const QString uid = _actingUser(socket, frame, QStringLiteral("uid"), false);
    if (uid.isEmpty())
        co_return;
    // An empty id is passed on as nullopt below, so the directory sees "no cursor" rather than an
    // id with no text.
    const QString lastDocId = textOf(frame, QStringLiteral("lastDocId"));
    std::optional<QVariantMap> result;
    result = co_await _services.directory->friends(
        uid, lastDocId.isEmpty() ? std::nullopt : std::optional<QString>(lastDocId), limit);
    const QVariantMap page = result.value_or(QVariantMap {});
    QVariantList friends = listOf(page, QStringLiteral("friends"));
    // QHash keeps no order, so this list records the order in which groups first appear. Friends
    // with group ids g2, ungrouped, g2 produce the groups g2, ungrouped.
    QStringList groupOrder;
    QHash<QString, QString> groupNames;
    for (QVariant &entry : friends) {
        QVariantMap person = entry.toMap();
        // A friend without a group is moved to the ungrouped one, and any groupName it had is
        // replaced. person is a copy, so it must be written back to entry for the change to reach
        // the reply.
        if (textOf(person, QStringLiteral("groupId")).isEmpty()) {
            person.insert(QStringLiteral("groupId"), QStringLiteral("ungrouped"));
            person.insert(QStringLiteral("groupName"), QStringLiteral("그룹 미지정"));
            entry = person;
        }
        const QString id = textOf(person, QStringLiteral("groupId"));
        const QString name = isPresent(person, QStringLiteral("groupName"))
            ? textOf(person, QStringLiteral("groupName"))
            : QStringLiteral("그룹 미지정");
        if (!groupOrder.contains(id))
            groupOrder.append(id);
        // The last name wins: if two friends carry different names for one group id, the later one
        // is shown.
        groupNames.insert(id, name);
    }
    QVariantList groups;
    for (const QString &id : groupOrder)
        groups.append(
            QVariantMap { { QStringLiteral("id"), id }, { QStringLiteral("name"), groupNames.value(id) } });
    // A page without a cursor is answered with an explicit null, so the lastDocId key is still
    // part of the reply.
    const QVariant cursor = page.value(QStringLiteral("lastDocId"));
    if (socket)
        _sendTo(socket,
                QVariantMap {
                    { kType, QStringLiteral("friends_list") },
                    { QStringLiteral("groups"), groups },
                    { QStringLiteral("friends"), friends },
                    { QStringLiteral("lastDocId"), cursor.isValid() ? cursor : QVariant::fromValue(nullptr) },
                    { QStringLiteral("hasMore"), flagOf(page, QStringLiteral("hasMore")) } });
}

QCoro::Task<void> ChatIpcServer::_onRequestPresetReceivers(Connection socket, QVariantMap)
{
    const QString uid = _userOf(socket);
    if (uid.isEmpty() || _presetReceivers.value(uid).isEmpty()) {
        qDebug() << "hub: no preset receivers for this connection";
        co_return;
    }
    // take removes the entries, so the receivers are handed out once and a second request ends in
    // the branch above. _onNoteReady only reads them, which leaves them available here.
    const QStringList receivers = _presetReceivers.take(uid);
    const QStringList names = _presetReceiverNames.take(uid);
    _sendTo(socket,
            QVariantMap { { kType, QStringLiteral("preset_receivers") },
                          { QStringLiteral("receivers"), receivers },
                          { QStringLiteral("receiverNames"), names } });
}

QCoro::Task<void> ChatIpcServer::_onThemeChange(Connection, QVariantMap frame)
{
    QString mode = textOf(frame, QStringLiteral("mode"));
    if (mode.isEmpty())
        co_return;
    // Other text falls back to system, and the comparison is case-sensitive, so "Dark" becomes
    // system too. An empty mode has already returned and changes nothing.
    if (mode != QLatin1String("light") && mode != QLatin1String("dark") && mode != QLatin1String("system"))
        mode = QStringLiteral("system");
    _currentThemeMode = mode;
    _services.mainWindow->themeChanged(mode);
    _broadcastTheme(mode);
    co_return;
}

QCoro::Task<void> ChatIpcServer::_onOpenFriendSelector(Connection socket, QVariantMap frame)
{
    // Checked before the user is resolved, so a missing uid throws as well, since its QVariant
    // holds no string. An empty string passes this test.
    if (frame.value(QStringLiteral("uid")).typeId() != QMetaType::QString)
        throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("uid is not a text"));
    const QString uid = _actingUser(socket, frame, QStringLiteral("uid"), false);
    if (uid.isEmpty())
        co_return;
    _services.mainWindow->openFriendSelector(uid);
}

QCoro::Task<void> ChatIpcServer::_onSendNote(Connection socket, QVariantMap frame)
{
    // A frame whose payload is not a map is ignored without a reply.
    if (frame.value(QStringLiteral("payload")).typeId() != QMetaType::QVariantMap)
        co_return;
    const QVariantMap payload = frame.value(QStringLiteral("payload")).toMap();
    const QString toUid = textOf(payload, QStringLiteral("toUid"));
    const QString text = textOf(payload, QStringLiteral("text"));
    // The sender is resolved from the payload, where this frame carries its uids, and not from the
    // outer frame.
    const QString fromUid = _actingUser(socket, payload, QStringLiteral("fromUid"), false);
    if (fromUid.isEmpty() || toUid.isEmpty() || text.isEmpty())
        co_return;
    {
        // createdAt is the local clock in milliseconds since the epoch, whatever the payload says.
        // deleteAfter and expireAt are passed on as given.
        const QVariantMap note { { QStringLiteral("fromUid"), fromUid },
                                 { QStringLiteral("toUid"), toUid },
                                 { QStringLiteral("text"), text },
                                 { QStringLiteral("isSecret"), flagOf(payload, QStringLiteral("isSecret")) },
                                 { QStringLiteral("deleteAfter"),
                                   payload.value(QStringLiteral("deleteAfter")) },
                                 { QStringLiteral("expireAt"), payload.value(QStringLiteral("expireAt")) },
                                 { QStringLiteral("createdAt"), QDateTime::currentMSecsSinceEpoch() } };
        co_await _services.notes->sendNote(note);
    }
    // Reached only when sendNote has finished without throwing, so the note window is not told
    // about a note that failed to go out.
    sendToNoteWindow(QVariantMap { { kType, QStringLiteral("note_received") },
                                   { QStringLiteral("fromUid"), fromUid },
                                   { QStringLiteral("toUid"), toUid },
                                   { QStringLiteral("text"), text } });
}

QCoro::Task<void> ChatIpcServer::_onRecallNote(Connection, QVariantMap frame)
{
    const QString noteId = textOf(frame, QStringLiteral("noteId"));
    const QString toUid = textOf(frame, QStringLiteral("toUid"));
    if (noteId.isEmpty() || toUid.isEmpty()) {
        qDebug() << "hub: ❌ recall_note invalid data";
        co_return;
    }
    try {
        // Only the signed-in user's own sent notes can be recalled, whoever asks.
        const auto sent = co_await _services.notes->sentNote(noteId);
        // A note that does not exist and a note by somebody else end alike, with no recall and no
        // log line. The sender is read from the stored note, not from the frame.
        if (!sent || !_signedInAs(textOf(*sent, QStringLiteral("fromUid"))))
            co_return;
        co_await _services.notes->recall(noteId, toUid);
        qDebug() << "hub: note recalled" << noteId;
    } catch (const std::exception &error) {
        qDebug() << "hub: ❌ NOTE RECALL ERROR" << error.what();
    }
}

QCoro::Task<void> ChatIpcServer::_onOpenNoteDetail(Connection, QVariantMap frame)
{
    const QVariant data = frame.value(QStringLiteral("data"));
    // Missing or null data is passed on as the text null, because QJsonDocument would turn it into
    // an empty string, which is not JSON.
    const QString json = (data.isValid() && !data.isNull())
        ? QString::fromUtf8(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact))
        : QStringLiteral("null");
    co_await _services.mainWindow->openNoteDetail(json);
}

} // namespace quillmere::app

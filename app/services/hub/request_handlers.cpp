// Requests windows make of the main window: members, meta, host, rooms, friends, notes and the theme.
#include "app/core/spawn.h"
#include "app/data/repositories.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>

namespace quillmere::app::hub {

RequestHandlers::RequestHandlers(HubContext &context)
    : m_ctx(context)
{
}

// The frame is taken by value, as in the other coroutines here: a reference could dangle once the
// coroutine has suspended.
QCoro::Task<void> RequestHandlers::onRequestMembers(PeerId id, QVariantMap frame)
{
    const Peer *peer = m_ctx.registry.peer(id);
    // The bound room stands in only when the frame has no roomId key at all. A roomId that is
    // there but empty ends the request.
    const QString room
        = frame.contains(keys::roomId) ? textOf(frame, keys::roomId) : (peer ? peer->room : QString());
    if (room.isEmpty())
        co_return;
    co_await m_ctx.fanout->broadcastMembersAsync(room);
}

QCoro::Task<void> RequestHandlers::onRequestRoomMeta(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    if (room.isEmpty())
        co_return;
    // Taken before the wait, because the hub can be destroyed while the load is under way. After
    // each wait it must be checked before m_ctx is touched again.
    const HubAlive alive = m_ctx.alive();
    try {
        const data::RoomMeta meta = co_await m_ctx.fanout->loadFullRoomMeta(room);
        if (!alive)
            co_return;
        // The room's cached meta is refreshed even when the asker has closed meanwhile; only the
        // reply depends on the peer. A failed load changes nothing and sends no reply.
        m_ctx.registry.ensureRoom(room).meta = meta;
        if (m_ctx.registry.peer(id))
            m_ctx.fanout->sendMetaTo(id, room, meta);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: room meta load failed room=" << room << error.what();
    }
}

QCoro::Task<void> RequestHandlers::onGetRoomHostInfo(PeerId id, QVariantMap frame)
{
    // This pointer is used only before the wait. Afterwards the peer is looked up again by id,
    // since the connection may have closed and taken the object with it.
    const Peer *peer = m_ctx.registry.peer(id);
    const QString room
        = frame.contains(keys::roomId) ? textOf(frame, keys::roomId) : (peer ? peer->room : QString());
    if (room.isEmpty())
        co_return;
    // Has the same fields whatever the cause, with an empty uid, so the reply keeps one shape when
    // there is no real host to name.
    const auto placeholder = [](const QString &nickname) {
        return QVariantMap { { keys::uid, QString() },
                             { keys::nickname, nickname },
                             { keys::profileImageUrl, QString() } };
    };
    const HubAlive alive = m_ctx.alive();
    QVariantMap host;
    try {
        const std::optional<QVariantMap> loaded = co_await m_ctx.services.rooms->roomHost(room);
        // A room without a host is answered with the name "방장" (room host), a failed load with
        // "오류" (error), so the asker gets a reply in both cases.
        host = loaded.value_or(placeholder(QStringLiteral("방장")));
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: host info load failed room=" << room << error.what();
        host = placeholder(QStringLiteral("오류"));
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id,
                             QVariantMap { { keys::type, frames::roomHostInfo },
                                           { keys::roomId, room },
                                           { keys::host, host } });
}

void RequestHandlers::onRequestRooms(PeerId id, const QVariantMap &frame)
{
    // An empty result means there is nobody to act for, and the request ends without a reply.
    const QString myUid = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::myUid, false);
    if (myUid.isEmpty())
        return;
    // Runs on after the dispatcher returns, so a slow room list never holds later frames' replies.
    spawn(m_ctx.owner, requestRoomsAndReply(id, flagOf(frame, keys::forForward), myUid));
}

QCoro::Task<void> RequestHandlers::requestRoomsAndReply(PeerId id, bool forForward, QString myUid)
{
    const HubAlive alive = m_ctx.alive();
    QVariantList rooms;
    try {
        std::optional<QVariantList> loaded;
        // Without a directory, or when it returns nothing, the window still gets a rooms list, an
        // empty one.
        if (!m_ctx.services.directory)
            loaded = std::nullopt;
        else if (forForward)
            loaded = co_await m_ctx.services.directory->forwardTargets(myUid);
        else
            loaded = co_await m_ctx.services.directory->rooms(myUid);
        rooms = loaded.value_or(QVariantList {});
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: Forward targets load failed:" << error.what();
        // A failure is sent as a single entry with an empty id and forwardError set, which the
        // window can tell apart from an empty list. This happens for both kinds of request.
        rooms = QVariantList { QVariantMap { { keys::id, QString() }, { keys::forwardError, true } } };
    }
    if (!alive || !m_ctx.registry.peer(id))
        co_return;
    // The caller spawned this coroutine and does not await it, so a failing send is caught and
    // logged here.
    try {
        m_ctx.fanout->sendTo(id, QVariantMap { { keys::type, frames::roomsList }, { keys::rooms, rooms } });
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: rooms_list not delivered:" << error.what();
    }
}

QCoro::Task<void> RequestHandlers::onRequestFriends(PeerId id, QVariantMap frame)
{
    int limit = 30;
    if (isPresent(frame, keys::limit)) {
        // Checked before the user is resolved and before anything is loaded: a limit that is
        // present but not an integer throws, while an absent one leaves the default of 30.
        const auto given = integerOf(frame.value(keys::limit));
        if (!given)
            throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("limit is not an integer"));
        limit = static_cast<int>(*given);
    }
    const QString uid = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::uid, false);
    if (uid.isEmpty())
        co_return;
    // An empty lastDocId asks for the first page and becomes an empty optional, not a cursor with
    // empty text.
    const QString lastDocId = textOf(frame, keys::lastDocId);
    const HubAlive alive = m_ctx.alive();
    // Locals, not temporaries of the awaited call (GCC 12 destroys those twice).
    const std::optional<QString> cursor
        = lastDocId.isEmpty() ? std::nullopt : std::optional<QString>(lastDocId);
    std::optional<QVariantMap> result;
    // Without a directory the result stays empty, and the window gets a friends list with no
    // friends, no groups and hasMore taken from an empty page.
    if (hub::Directory *directory = m_ctx.services.directory) {
        QCoro::Task<std::optional<QVariantMap>> load = directory->friends(uid, cursor, limit);
        result = co_await std::move(load);
    }
    if (!alive || !m_ctx.registry.peer(id))
        co_return;
    const QVariantMap page = result.value_or(QVariantMap {});
    const QString ungroupedName = QStringLiteral("그룹 미지정");
    QVariantList friends = listOf(page, keys::friends);
    // The groups are derived from this page's friends. The list keeps the order of first
    // appearance, which a QHash does not, and the hash holds the names. Friends in g1 "A", no
    // group, then g1 "B" give g1 named "B" followed by ungrouped.
    QStringList groupOrder;
    QHash<QString, QString> groupNames;
    for (QVariant &entry : friends) {
        QVariantMap person = entry.toMap();
        // A friend without a group is moved to "ungrouped", and any group name it carried is
        // replaced.
        if (textOf(person, keys::groupId).isEmpty()) {
            person.insert(keys::groupId, QStringLiteral("ungrouped"));
            person.insert(keys::groupName, ungroupedName);
            // person is a copy, so it has to be written back for the friends sent to carry the
            // same group ids as the groups list.
            entry = person;
        }
        const QString groupId = textOf(person, keys::groupId);
        const QString name
            = isPresent(person, keys::groupName) ? textOf(person, keys::groupName) : ungroupedName;
        if (!groupOrder.contains(groupId))
            groupOrder.append(groupId);
        // Overwrites an earlier name, so the last friend of a group decides what it is called.
        groupNames.insert(groupId, name);
    }
    QVariantList groups;
    for (const QString &groupId : groupOrder)
        groups.append(QVariantMap { { keys::id, groupId }, { keys::name, groupNames.value(groupId) } });
    // A page without a cursor is sent with an explicit null, so the reply has the lastDocId key
    // either way.
    const QVariant pageEnd = page.value(keys::lastDocId);
    m_ctx.fanout->sendTo(
        id,
        QVariantMap { { keys::type, frames::friendsList },
                      { keys::groups, groups },
                      { keys::friends, friends },
                      { keys::lastDocId, pageEnd.isValid() ? pageEnd : QVariant::fromValue(nullptr) },
                      { keys::hasMore, flagOf(page, keys::hasMore) } });
}

void RequestHandlers::onRequestPresetReceivers(PeerId id, const QVariantMap &)
{
    const Peer *peer = m_ctx.registry.peer(id);
    const QString uid = peer ? peer->uid : QString();
    // value only reads, so a request that finds no receivers changes nothing. The user is the one
    // this connection is identified as; the frame is not consulted.
    if (uid.isEmpty() || m_ctx.presets.value(uid).uids.isEmpty()) {
        qCDebug(lcHub) << "hub: no preset receivers for this connection";
        return;
    }
    // take removes the preset, so it is handed out once here and a second request finds none.
    // onNoteReady in the room handlers reads the same presets without removing them.
    const PresetReceivers preset = m_ctx.presets.take(uid);
    m_ctx.fanout->sendTo(id,
                         QVariantMap { { keys::type, frames::presetReceivers },
                                       { keys::receivers, preset.uids },
                                       { keys::receiverNames, preset.names } });
}

void RequestHandlers::onThemeChange(PeerId, const QVariantMap &frame)
{
    QString mode = textOf(frame, keys::mode);
    if (mode.isEmpty())
        return;
    // An unknown mode falls back to system, while an empty one was already ignored above. The
    // corrected value is what gets stored, told to the main window and broadcast.
    if (mode != values::light && mode != values::dark && mode != values::system)
        mode = values::system;
    m_ctx.themeMode = mode;
    m_ctx.services.mainWindow->themeChanged(mode);
    m_ctx.fanout->broadcastTheme(mode);
}

void RequestHandlers::onOpenFriendSelector(PeerId id, const QVariantMap &frame)
{
    // A missing uid is an invalid QVariant and throws as well, just like a number.
    if (frame.value(keys::uid).typeId() != QMetaType::QString)
        throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("uid is not a text"));
    const QString uid = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::uid, false);
    if (uid.isEmpty())
        return;
    m_ctx.services.mainWindow->openFriendSelector(uid);
}

QCoro::Task<void> RequestHandlers::onSendNote(PeerId id, QVariantMap frame)
{
    if (frame.value(keys::payload).typeId() != QMetaType::QVariantMap)
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    const QString toUid = textOf(payload, keys::toUid);
    const QString text = textOf(payload, keys::text);
    // The sender is resolved from the payload, where the note's fields are, and not from the outer
    // frame.
    const QString fromUid = m_ctx.actingUser(m_ctx.registry.peer(id), payload, keys::fromUid, false);
    if (fromUid.isEmpty() || toUid.isEmpty() || text.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    // Built completely before the wait. createdAt comes from this machine's clock in epoch
    // milliseconds, whatever time the payload names, and optional fields the payload lacks go in
    // as invalid values.
    const QVariantMap note { { keys::fromUid, fromUid },
                             { keys::toUid, toUid },
                             { keys::text, text },
                             { keys::isSecret, flagOf(payload, keys::isSecret) },
                             { keys::deleteAfter, payload.value(keys::deleteAfter) },
                             { keys::expireAt, payload.value(keys::expireAt) },
                             { keys::createdAt, QDateTime::currentMSecsSinceEpoch() },
                             { keys::imageUrls, payload.value(keys::imageUrls) },
                             { keys::files, payload.value(keys::files) } };
    // If this throws, the exception leaves the handler and the note window is told nothing.
    co_await m_ctx.services.notes->sendNote(note);
    if (!alive)
        co_return;
    // Only sender, receiver and text are passed on; attachments, the secret flag and the expiry
    // fields are left out.
    m_ctx.fanout->sendToNoteWindow(QVariantMap { { keys::type, frames::noteReceived },
                                                 { keys::fromUid, fromUid },
                                                 { keys::toUid, toUid },
                                                 { keys::text, text } });
}

QCoro::Task<void> RequestHandlers::onRecallNote(PeerId id, QVariantMap frame)
{
    const QString noteId = textOf(frame, keys::noteId);
    const QString toUid = textOf(frame, keys::toUid);
    const HubAlive alive = m_ctx.alive();
    // Every recall is answered: done once the note is gone, failed when it stays.
    bool done = false;
    // Falls through to the reply at the end instead of returning, so incomplete requests are
    // answered as failed.
    if (noteId.isEmpty() || toUid.isEmpty()) {
        qCDebug(lcHub) << "hub: ❌ recall_note invalid data";
    } else {
        try {
            // Only the signed-in user's own sent notes can be recalled, whoever asks.
            const std::optional<QVariantMap> sent = co_await m_ctx.services.notes->sentNote(noteId);
            // The one way out without an answer: with the hub gone there is nothing left to send
            // through.
            if (!alive)
                co_return;
            // The receiver's copy is the one the sent note names; the frame's toUid may name anyone.
            const QString receiver = sent ? textOf(*sent, keys::toUid) : QString();
            if (!sent) {
                done = true; // nothing of it is left
            } else if (!data::isDocumentId(receiver)) {
                // done stays false, because without a usable receiver id there is no copy to name
                // in the recall.
                qCDebug(lcHub) << "hub: ❌ recall_note: the sent note names no receiver";
            } else if (m_ctx.signedInAs(textOf(*sent, keys::fromUid))) {
                // done is set only after this returns, so an exception from it leads to the failed
                // reply. A note whose sender is not the signed-in user skips this branch and is
                // answered as failed too.
                co_await m_ctx.services.notes->recall(noteId, receiver);
                done = true;
                qCDebug(lcHub) << "hub: note recalled" << noteId;
            }
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: ❌ NOTE RECALL ERROR" << error.what();
        }
    }
    // Checked again because the recall was another wait, and an exception from it also ends up
    // here.
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(
            id,
            QVariantMap { { keys::type, done ? frames::recallNoteDone : frames::recallNoteFailed },
                          { keys::noteId, noteId } });
}

QCoro::Task<void> RequestHandlers::onOpenNoteDetail(PeerId, QVariantMap frame)
{
    const QVariant data = frame.value(keys::data);
    // Missing and null data are spelled out as the text "null", since a QJsonDocument holds only
    // an object or an array and would give empty text for them.
    const QString json = (data.isValid() && !data.isNull())
        ? QString::fromUtf8(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact))
        : QStringLiteral("null");
    co_await m_ctx.services.mainWindow->openNoteDetail(json);
}

} // namespace quillmere::app::hub

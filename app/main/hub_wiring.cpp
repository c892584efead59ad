/*
 * Builds the objects behind the hub's service interfaces, owns them and hands them out as plain
 * pointers. Small adapter classes sit between the hub and the data layer: they turn typed results
 * into QVariantMaps, keep an absent document as nullopt, and turn an unsuccessful note call into
 * an exception. The HubWiring constructor creates the parts in dependency order and then sets the
 * links that run the other way. The expected sequence is to construct it, build the hub over
 * services(), and then call attachHub, since the message fan-out and the watch host learn of the
 * hub only there.
 */
#include "app/main/hub_wiring.h"

#include "app/main/main_directory.h"

#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/note_actions.h"
#include "app/services/history/group_chat_history.h"
#include "app/services/history/group_history_pages.h"
#include "app/services/history/receive_watches.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_clock.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/room_listeners.h"
#include "app/services/messages/chat_clock.h"
#include "app/services/messages/chat_message_store.h"
#include "app/services/messages/room_storage.h"
#include "app/services/presence/hub_room_presence.h"
#include "app/services/presence/presence_clock.h"
#include "app/services/presence/room_kick.h"
#include "app/services/presence/room_presence_service.h"
#include "app/services/rooms/room_passwords.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"

#include <QJsonArray>

namespace quillmere::app {

namespace {

// Builds the host map with the same three keys in every case, so a reader need not test for them.
// An empty nickname becomes the placeholder, while an empty uid or picture stays an empty string:
// hostInfo({}, {}, {}) gives uid "", the placeholder name and picture "".
QVariantMap hostInfo(const QString &uid, const QString &nickname, const QString &picture)
{
    return { { QStringLiteral("uid"), uid },
             { QStringLiteral("nickname"), nickname.isEmpty() ? QStringLiteral("방장") : nickname },
             { QStringLiteral("profileImageUrl"), picture } };
}

} // namespace

// Every coroutine below copies what it needs before its first suspension and touches nothing of its object
// afterwards: the repositories are small handles onto the documents client.

class HubWiring::Rooms final : public hub::RoomStore {
public:
    // The repositories are copied, but presenceCloud carries pointers to the auth object, the REST
    // client and the presence clock, so those must outlive this store.
    Rooms(const data::RoomRepository &rooms, const data::UserRepository &users,
          const cloud::Functions &functions, presence::PresenceCloud presenceCloud)
        : m_rooms(rooms)
        , m_users(users)
        , m_passwords(functions)
        , m_presenceCloud(presenceCloud)
    {
    }

    QCoro::Task<std::optional<QVariantMap>> groupRoom(QString roomId) override
    {
        const auto room = co_await m_rooms.groupRoom(roomId);
        // The optional is spelled out because the two branches of the conditional need a common
        // type, and a bare QVariantMap has none with nullopt.
        co_return room ? std::optional<QVariantMap>(room->toMap()) : std::nullopt;
    }
    QCoro::Task<std::optional<QVariantMap>> directRoom(QString roomId) override
    {
        const auto room = co_await m_rooms.directRoom(roomId);
        co_return room ? std::optional<QVariantMap>(room->toMap()) : std::nullopt;
    }
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override
    {
        const auto settings = co_await m_rooms.roomSettings(uid, roomId);
        co_return settings ? std::optional<QVariantMap>(settings->toMap()) : std::nullopt;
    }
    QCoro::Task<void> writeRoomSetting(QString uid, QString roomId, QString field, bool value) override
    {
        // Not a coroutine itself: it passes on the repository's task, so nothing of this object is
        // used once the call has returned.
        return m_rooms.setRoomSetting(uid, roomId, field, value);
    }
    // The host's profile with its defaults; a room without a host gives the placeholder host.
    QCoro::Task<std::optional<QVariantMap>> roomHost(QString roomId) override
    {
        // Copied before the first wait because the profile is read only after the room has
        // arrived. m_rooms needs no copy, as it is used before the coroutine first suspends.
        const data::UserRepository users = m_users;
        const auto room = co_await m_rooms.groupRoom(roomId);
        // A room that does not exist and a room without a host are answered alike, and neither
        // costs a profile read.
        if (!room || room->hostUid.isEmpty())
            co_return hostInfo({}, {}, {});
        const QString hostUid = room->hostUid;
        const auto profile = co_await users.profile(hostUid);
        // A host without a profile keeps the uid and gets the placeholder name. For example,
        // hostUid "u7" with no profile gives uid "u7", the placeholder and an empty picture.
        co_return hostInfo(hostUid, profile ? profile->nickname : QString(),
                           profile ? profile->profileImageUrl : QString());
    }

    // The kick's document edit runs as a presence transaction, so devices joining or leaving meanwhile
    // are not lost.
    QCoro::Task<void> kick(QString roomId, QString targetUid) override
    {
        return presence::kickFromRoom(m_presenceCloud, roomId, targetUid);
    }
    // The new host's name and picture go with the role, so windows never show the former host's.
    QCoro::Task<void> transferHost(QString roomId, QString targetUid) override
    {
        // Both handles are copied up front; rooms is needed only after the profile has been
        // awaited, when this object must no longer be touched.
        const data::RoomRepository rooms = m_rooms;
        const data::UserRepository users = m_users;
        const auto profile = co_await users.profile(targetUid);
        // A target without a profile does not stop the transfer: the role is then written with an
        // empty name and picture.
        const QString nickname = profile ? profile->nickname : QString();
        const QString picture = profile ? profile->profileImageUrl : QString();
        co_await rooms.setRoomHost(roomId, targetUid, nickname, picture);
    }
    QCoro::Task<void> assignSubAdmin(QString roomId, QString targetUid) override
    {
        return m_rooms.addSubAdmin(roomId, targetUid);
    }
    QCoro::Task<void> removeSubAdmin(QString roomId, QString targetUid) override
    {
        return m_rooms.removeSubAdmin(roomId, targetUid);
    }
    QCoro::Task<void> unban(QString roomId, QString targetUid) override
    {
        return m_rooms.unban(roomId, targetUid);
    }
    QCoro::Task<void> updateSettings(QString roomId, QVariantMap settings) override
    {
        // value() gives an invalid QVariant for an absent key, which is how a setting the caller
        // left out is told from one that was given. With isSecret true and maxMembers 30 but no
        // name, the call passes true, 30 and nullopt. isSecret has no such third state: an absent
        // key is passed on as false.
        const QVariant limit = settings.value(QStringLiteral("maxMembers"));
        const QVariant name = settings.value(QStringLiteral("name"));
        return m_rooms.updateGroupRoomSettings(
            roomId, settings.value(QStringLiteral("isSecret")).toBool(),
            limit.isValid() ? std::optional<qint64>(limit.toLongLong()) : std::nullopt,
            name.isValid() ? std::optional<QString>(name.toString()) : std::nullopt);
    }
    QCoro::Task<bool> setPassword(QString roomId, QString password) override
    {
        return m_passwords.setPassword(roomId, password);
    }

private:
    data::RoomRepository m_rooms;
    data::UserRepository m_users;
    RoomPasswordService m_passwords;
    presence::PresenceCloud m_presenceCloud;
};

// Older pages of a one-to-one room come from the stored messages, room clearing from RoomClearing. The
// message store (ChatMessageStore) hands both on to it and does the rest itself.
class HubWiring::Messages final : public messages::HandedOnMessages {
public:
    explicit Messages(const data::MessagePages &pages)
        : m_pages(pages)
    {
    }
    // RoomClearing is created after this object, so it cannot be a constructor argument.
    // HubWiring's constructor sets it in its body, before services() can hand out the store that
    // leads here, and clearRoom relies on that.
    void setClearing(const messages::RoomClearing *clearing) { m_clearing = clearing; }

    QCoro::Task<void> clearRoom(QString roomId, QString byUid) override
    {
        return m_clearing->onClearRoom(roomId, byUid);
    }
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                              QString beforeId, int limit) override
    {
        return m_pages.olderThan(roomId, beforeCreatedAt, beforeId, limit);
    }

private:
    data::MessagePages m_pages;
    // Not owned: HubWiring holds the clearing object, and the pointer is null until setClearing.
    const messages::RoomClearing *m_clearing = nullptr;
};

// Three routes for one kind of data: sent notes are read from the repository, new ones go out
// through a cloud function, and recalls go through NoteActions under the uid signed in at that
// moment.
class HubWiring::Notes final : public hub::NoteStore {
public:
    Notes(const data::NoteRepository &notes, const cloud::Functions &functions, cloud::Firestore &db,
          cloud::Storage &storage, cloud::Auth &auth)
        : m_notes(notes)
        , m_functions(&functions)
        , m_actions(db, [&storage] { return &storage; })
        , m_auth(auth)
    {
    }

    QCoro::Task<std::optional<QVariantMap>> sentNote(QString noteId) override
    {
        const auto note = co_await m_notes.sentNote(noteId);
        co_return note ? std::optional<QVariantMap>(note->toMap()) : std::nullopt;
    }
    // One note to one receiver through the note function, which writes the receiver's copy and the
    // sender's copy in one commit (or neither) and names the sender from the verified token.
    QCoro::Task<void> sendNote(QVariantMap note) override
    {
        // The pointer is copied into the coroutine's own frame, in keeping with the rule that
        // members are not used after a suspension.
        const cloud::Functions *functions = m_functions;
        const QString fromUid = data::textOf(note, QStringLiteral("fromUid"));
        const QString toUid = data::textOf(note, QStringLiteral("toUid"));
        // Both ids are checked ahead of building the request, so the function is not called before
        // the check has run.
        data::requireDocumentIds({ &fromUid, &toUid });
        // Takes a value only when it really is a QVariantList. A missing key or a value of another
        // type becomes an empty array, so the body carries arrays for imageUrls and files in every
        // case.
        const auto listOf = [&note](const char *key) {
            const QVariant value = note.value(QLatin1String(key));
            return value.typeId() == QMetaType::QVariantList ? QJsonArray::fromVariantList(value.toList())
                                                             : QJsonArray {};
        };
        const QVariant expireAt = note.value(QStringLiteral("expireAt"));
        // The keys differ from the note's own: "text" goes out as "content", and the single
        // receiver is wrapped in an array because the function takes a list. An expireAt that is
        // not an integer is sent as an explicit null instead of being left out. A JSON number is a
        // double here, which is exact for whole numbers up to 2^53.
        const QJsonObject body { { QStringLiteral("fromUid"), fromUid },
                                 { QStringLiteral("toUids"), QJsonArray { toUid } },
                                 { QStringLiteral("content"), data::textOf(note, QStringLiteral("text")) },
                                 { QStringLiteral("isSecret"),
                                   data::flagOf(note, QStringLiteral("isSecret")) },
                                 { QStringLiteral("expireAt"),
                                   data::integerOf(expireAt) ? QJsonValue(double(*data::integerOf(expireAt)))
                                                             : QJsonValue(QJsonValue::Null) },
                                 { QStringLiteral("imageUrls"), listOf("imageUrls") },
                                 { QStringLiteral("files"), listOf("files") } };
        // Locals, not temporaries of the awaited call (GCC 12 destroys those twice).
        const QString name = QStringLiteral("sendBulkNote");
        QCoro::Task<cloud::FunctionResponse> call = functions->postJson(name, body);
        const cloud::FunctionResponse answer = co_await std::move(call);
        // Only 200 counts as sent; other success codes such as 202 or 204 throw as well. The error
        // text carries the status and not the answer's body.
        if (answer.status != 200)
            throw hub::HubError(QStringLiteral("NoteNotSent"),
                                QStringLiteral("The note function answered %1").arg(answer.status));
    }
    // The same recall as the notes tab's: the receiver's copy the sent note names, whatever the frame said.
    QCoro::Task<void> recall(QString noteId, QString) override
    {
        // The uid is read when the recall starts, so it is that of the account signed in now, not
        // of the one present when this store was made.
        const data::NoteActions::Recall done = co_await m_actions.recall(m_auth.uid(), noteId);
        // Each outcome other than Recalled becomes an exception, so a caller whose await ends
        // normally can take the note as recalled.
        if (done != data::NoteActions::Recall::Recalled)
            throw std::runtime_error("not a note of the signed-in user");
    }

private:
    data::NoteRepository m_notes;
    const cloud::Functions *m_functions;
    data::NoteActions m_actions;
    cloud::Auth &m_auth;
};

// Presence keeps its device id and recovery journal in the user's preferences.
class HubWiring::PresenceStore final : public presence::PresencePreferences {
public:
    explicit PresenceStore(const Preferences &preferences)
        : m_preferences(preferences)
    {
    }
    std::optional<QString> getString(const QString &key) override { return m_preferences.getString(key); }
    bool setString(const QString &key, const QString &value) override
    {
        return m_preferences.setString(key, value);
    }

private:
    // Held by reference, so the preferences given to HubWiring must outlive it.
    const Preferences &m_preferences;
};

// The receive watches over the room listeners (watermarks, and the seen set a recovered message passes) and
// the hub (which windows a room has).
class HubWiring::WatchHost final : public history::ReceiveWatchHost {
public:
    explicit WatchHost(hub::RoomListeners &listeners)
        : m_listeners(listeners)
    {
    }
    // Called from attachHub, because the hub is built over services() and so exists only after
    // this host.
    void setHub(hub::HubServer *hub) { m_hub = hub; }

    std::optional<cloud::Timestamp> receiveWatermark(const QString &roomId) const override
    {
        // An absent watermark stays absent instead of turning into time zero, so "nothing received
        // yet" can be told from a real time. The conversion goes through epoch milliseconds.
        const std::optional<QDateTime> at = m_listeners.receiveWatermark(roomId);
        if (!at)
            return std::nullopt;
        return cloud::Timestamp::fromMillis(at->toMSecsSinceEpoch());
    }
    bool hasWindowOf(const QString &roomId, const QString &uid) const override
    {
        // Answers false until attachHub has run, and again once the hub is destroyed, because the
        // QPointer then reads as null.
        return m_hub && m_hub->hasLocalRoomConnection(roomId, uid);
    }
    void deliverRecovered(const QString &roomId, data::ChatMessage message) override
    {
        m_listeners.deliverRecovered(roomId, std::move(message));
    }

private:
    hub::RoomListeners &m_listeners;
    QPointer<hub::HubServer> m_hub;
};

// Members are initialised in the order the header declares them, and this list follows that order.
// Many take a reference or pointer to an earlier one, such as the listeners to m_recovery or
// m_clearing to m_roomStorage, so moving a declaration can hand out an object that does not exist
// yet. The uid callbacks ask auth at each call and so follow a change of account. section(u'/', 1,
// 1) takes the second part of the database name: "projects/demo/databases/(default)" gives "demo".
HubWiring::HubWiring(const data::RoomRepository &rooms, const data::UserRepository &users,
                     const data::NoteRepository &notes, const data::MessagePages &pages, cloud::Auth &auth,
                     cloud::RestClient &rest, const Preferences &preferences, cloud::Firestore &db,
                     cloud::Storage &storage, const cloud::Functions &functions)
    : m_hubClock(std::make_unique<hub::SystemHubClock>())
    , m_recovery(std::make_unique<ChatConnectionRecovery>(*m_hubClock))
    , m_feeds(std::make_unique<data::CloudRoomFeeds>(db))
    , m_listeners(std::make_unique<hub::RoomListenerService>(*m_feeds, *m_hubClock, m_recovery.get(),
                                                             [&auth] { return auth.uid(); }))
    , m_presenceClock(std::make_unique<presence::SystemPresenceClock>())
    , m_presenceStore(std::make_unique<PresenceStore>(preferences))
    , m_presenceService(std::make_unique<presence::RoomPresenceService>(
          presence::PresenceCloud { &auth, &rest, m_presenceClock.get() }, *m_presenceStore))
    , m_presence(std::make_unique<presence::HubRoomPresence>(*m_presenceService))
    , m_rooms(std::make_unique<Rooms>(rooms, users, functions,
                                      presence::PresenceCloud { &auth, &rest, m_presenceClock.get() }))
    , m_directory(std::make_unique<MainDirectory>(
          users, rooms,
          presence::ForwardTargetSource(auth, rest.endpoint(), rest.databaseName().section(u'/', 1, 1)),
          *m_recovery))
    , m_messages(std::make_unique<Messages>(pages))
    , m_notes(std::make_unique<Notes>(notes, functions, db, storage, auth))
    , m_history(std::make_unique<history::GroupChatHistory>(
          history::HistoryCloud { data::GroupHistoryRepository(db), [&auth] { return auth.uid(); } }))
    , m_historyPages(std::make_unique<history::GroupHistoryPages>(*m_history))
    , m_chatClock(std::make_unique<messages::SystemChatClock>())
    , m_hubFanOut(std::make_unique<messages::HubMessageFanOut>())
    , m_chatMessages(std::make_unique<messages::ChatMessageStore>(db, storage, *m_chatClock, *m_messages))
    , m_roomStorage(std::make_unique<messages::RoomStorage>(storage, *m_chatClock))
    , m_clearing(std::make_unique<messages::RoomClearing>(rooms, data::MessageRepository(db), *m_roomStorage))
    , m_chatRead(std::make_unique<history::WindowsChatRead>(auth, rest.endpoint(),
                                                            rest.databaseName().section(u'/', 1, 1)))
    , m_watchHost(std::make_unique<WatchHost>(*m_listeners))
    , m_watches(std::make_unique<history::RoomReceiveWatches>(
          *m_watchHost,
          [read = m_chatRead.get()](int limit, QJsonArray orderBy, QString parent,
                                    std::optional<QJsonObject> startAt) {
              // read is a raw pointer to m_chatRead, which is declared before m_watches and
              // therefore destroyed after it, so the query function cannot outlast its reader.
              return read->query(limit, orderBy, parent, startAt);
          },
          [&auth] { return auth.uid(); }))
{
    // Listeners and watches need each other: the watches reach the listeners through m_watchHost,
    // so the way back can be set only when both exist.
    m_listeners->setReceiveWatches(m_watches.get());
    m_messages->setClearing(m_clearing.get());
    // The recovery is constructed with the clock alone and receives its network switches and uid
    // source here. The callbacks keep references to db and auth, so both must outlive this object.
    m_recovery->disableNetwork = [&db] { return db.disableNetwork(); };
    m_recovery->enableNetwork = [&db] { return db.enableNetwork(); };
    m_recovery->currentUid = [&auth] { return auth.uid(); };
    // The store gets the fan-out now, although the fan-out has no hub until attachHub.
    m_chatMessages->setFanOut(m_hubFanOut.get());
    // A save that hangs asks for the connection to be restarted; the save itself runs on.
    m_chatMessages->setRecovery(
        [this](const QString &reason) { spawn(m_chatMessages.get(), m_recovery->recover(reason)); });
}

// Members are destroyed after this body in reverse order of declaration, m_watches first, while
// m_listeners still exists. Clearing the pointer here keeps the listeners from calling watches
// that are gone. The destructor is defined in the source file because the header only
// forward-declares the owned types, and unique_ptr needs them complete to delete them.
HubWiring::~HubWiring()
{
    // The watches go before the listeners that know them.
    m_listeners->setReceiveWatches(nullptr);
}

// To be called once the hub built over services() exists. Until then hasWindowOf answers false for
// every room.
void HubWiring::attachHub(hub::HubServer &hub)
{
    m_hubFanOut->attach(hub);
    m_watchHost->setHub(&hub);
}

// The pointers remain owned by this object, so the hub must not use them after it is destroyed.
hub::HubServices HubWiring::services()
{
    hub::HubServices services;
    services.rooms = m_rooms.get();
    services.presence = m_presence.get();
    services.listeners = m_listeners.get();
    services.directory = m_directory.get();
    // The message area is the chat message store, not m_messages: that adapter is reached only
    // through the store, which hands older direct pages and clearing on to it.
    services.messages = m_chatMessages.get();
    services.notes = m_notes.get();
    services.history = m_historyPages.get();
    return services;
}

} // namespace quillmere::app

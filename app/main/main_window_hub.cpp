#include "app/main/main_window_hub.h"

#include "app/core/spawn.h"
#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/message_pages.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/services/alerts/message_alerts.h"
#include "app/services/alerts/note_arrival.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

#include <QDebug>

namespace quillmere::app {

namespace {

const QString kNickname = QStringLiteral("nickname");
const QString kProfileImageUrl = QStringLiteral("profileImageUrl");
const QString kHostUid = QStringLiteral("hostUid");
const QString kSubAdmins = QStringLiteral("subAdmins");
constexpr int kPreloadedMessages = 300;

// A text that is missing or empty reads as the fallback.
QString textOr(const QVariantMap &map, const QString &key, const QString &fallback)
{
    const QString text = data::textField(map, key);
    return text.isEmpty() ? fallback : text;
}

} // namespace

MainWindowHub::MainWindowHub(cloud::Auth &auth, cloud::Firestore &firestore, hub::RoomPresence &presence,
                             QObject *parent)
    : QObject(parent)
    , m_auth(auth)
    , m_db(firestore)
    , m_presence(presence)
{
}

MainWindowHub::~MainWindowHub() = default;

void MainWindowHub::attach(hub::HubServer &hub)
{
    m_hub = &hub;
}

void MainWindowHub::setTheme(std::function<QString()> current, std::function<void(const QString &mode)> show)
{
    m_currentTheme = std::move(current);
    m_showTheme = std::move(show);
}

QString MainWindowHub::signedInUid() const
{
    return m_auth.uid();
}

QString MainWindowHub::themeMode() const
{
    return m_currentTheme ? m_currentTheme() : QStringLiteral("system");
}

// ---- theme ----

void MainWindowHub::themeChanged(const QString &mode)
{
    spawn(this, storeThemeMode(mode));
}

QCoro::Task<void> MainWindowHub::storeThemeMode(QString mode)
{
    const QString uid = m_auth.uid();
    if (uid.isEmpty())
        co_return;
    if (!data::isDocumentId(uid))
        throw std::invalid_argument("Not a user id");
    const QPointer<MainWindowHub> self(this);
    co_await data::UserRepository(m_db).saveThemeMode(uid, mode);
    if (!self || !m_showTheme)
        co_return;
    m_showTheme(mode == QLatin1String("light") || mode == QLatin1String("dark") ? mode
                                                                                : QStringLiteral("system"));
}

// ---- room events ----

void MainWindowHub::roomEvent(const QVariantMap &event)
{
    const QString type = hub::textOf(event, QStringLiteral("type"));
    const QString roomId = hub::textOf(event, QStringLiteral("roomId"));
    if (type == QLatin1String("room_open")) {
        if (roomId.isEmpty())
            return;
        m_openedRoomIds.insert(roomId);
        if (!m_roomFocusedMap.contains(roomId))
            m_roomFocusedMap.insert(roomId, false);
        qDebug().noquote() << QStringLiteral("🟢 room_open ") + roomId;
    } else if (type == QLatin1String("room_close")) {
        qDebug().noquote() << QStringLiteral("🔴 room_close received roomId=") + roomId;
        if (roomId.isEmpty())
            return;
        m_openedRoomIds.remove(roomId);
        m_roomFocusedMap.remove(roomId);
        qDebug() << "opened=" << m_openedRoomIds << "focused=" << m_roomFocusedMap;
    } else if (type == QLatin1String("room_focus")) {
        if (roomId.isEmpty())
            return;
        const QVariant focused = event.value(QStringLiteral("focused"));
        m_roomFocusedMap.insert(roomId, focused.typeId() == QMetaType::Bool && focused.toBool());
    }
}

void MainWindowHub::trackRoomClosed(const QString &roomId)
{
    if (roomId.isEmpty())
        return;
    m_openedRoomIds.remove(roomId);
    qDebug().noquote() << QStringLiteral("🟧 [EXIT TRACK] closed room=%1 (count=%2)")
                              .arg(roomId)
                              .arg(m_openedRoomIds.size());
}

// ---- presence ----

QCoro::Task<void> MainWindowHub::join(QString roomId, QString uid)
{
    return m_presence.join(roomId, uid);
}

QCoro::Task<void> MainWindowHub::leave(QString roomId, QString uid)
{
    if (hub::isPseudoRoom(roomId) || hub::isDirectRoom(roomId))
        co_return;
    // Another window of the user still in the room keeps the device present there.
    if (m_hub && m_hub->hasLocalRoomConnection(roomId, uid))
        co_return;
    const QPointer<MainWindowHub> self(this);
    co_await m_presence.leave(roomId, uid);
    if (self)
        trackRoomClosed(roomId);
}

// ---- users ----

QCoro::Task<QVariantMap> MainWindowHub::userInfo(QString uid)
{
    if (const auto cached = m_userCache.constFind(uid); cached != m_userCache.constEnd())
        co_return *cached;
    // An id that cannot name one user document reads as nobody.
    if (!data::isDocumentId(uid))
        co_return QVariantMap {};
    const QPointer<MainWindowHub> self(this);
    const QVariantMap info = (co_await data::UserRepository(m_db).fields(uid)).value_or(QVariantMap {});
    if (self)
        m_userCache.insert(uid, info);
    co_return info;
}

// ---- rooms ----

QCoro::Task<void> MainWindowHub::prepareRoom(QString roomId)
{
    qDebug().noquote() << QStringLiteral("★★★★★ onFirstJoin : ") + roomId;
    const bool group = !hub::isDirectRoom(roomId);
    quint64 token = 0;
    if (group) {
        if (m_firstJoinedRooms.contains(roomId))
            co_return;
        m_firstJoinedRooms.insert(roomId);
        token = ++m_lastToken;
        m_firstJoinTokens.insert(roomId, token);
    }
    const QPointer<MainWindowHub> self(this);
    // A one-to-one room has no token: it is prepared again at every join.
    const auto current = [this, self, group, roomId, token] {
        return self && m_hub && (!group || m_firstJoinTokens.value(roomId) == token);
    };
    try {
        // The room's live listener holds them when it has heard at least as many (a one-to-one room's
        // listener outlives its windows); otherwise they are read.
        // (No co_await inside a conditional expression: the compiler's coroutines get it wrong.)
        QList<data::ChatMessage> newest;
        if (std::optional<QList<data::ChatMessage>> heard
            = m_hub ? m_hub->newestHeard(roomId, kPreloadedMessages) : std::nullopt)
            newest = *std::move(heard);
        else
            newest = co_await data::MessagePages(m_db).newest(roomId, kPreloadedMessages);
        if (!self || !m_hub)
            co_return;
        if (!m_hub->roomMeta(roomId)) {
            co_await storeRoomMeta(roomId);
            if (!self || !m_hub)
                co_return;
        }
        QList<data::ChatMessage> entries;
        for (auto it = newest.crbegin(); it != newest.crend(); ++it) {
            const data::ChatMessage &message = *it;
            const QString sender = message.senderUid;
            if (sender.isEmpty())
                continue;
            QVariantMap info;
            try {
                info = co_await userInfo(sender);
            } catch (const std::exception &error) {
                // One sender that cannot be read shows under the default name; the others still load.
                qDebug() << "sender profile read failed uid=" << sender << error.what();
            }
            if (!self)
                co_return;
            entries.append(historyEntry(message, info));
        }
        if (!current())
            co_return;
        // A group room's windows take their history from the group journal; the reads above only
        // filled the user cache.
        m_hub->setHistory(roomId, group ? QList<data::ChatMessage> {} : entries);
        if (group)
            watchRoomMeta(roomId);
    } catch (...) {
        // A preparation that failed is tried again by the room's next join.
        if (self && group && m_firstJoinTokens.value(roomId) == token) {
            m_firstJoinedRooms.remove(roomId);
            m_firstJoinTokens.remove(roomId);
        }
        throw;
    }
}

QCoro::Task<void> MainWindowHub::storeRoomMeta(QString roomId)
{
    const QPointer<MainWindowHub> self(this);
    cloud::Firestore &db = m_db;
    // A one-to-one room has no group room document (and no right to read one): the defaults apply.
    std::optional<data::ChatRoom> room;
    if (!hub::isDirectRoom(roomId))
        room = co_await data::RoomRepository(db).groupRoom(roomId);
    const QString hostUid = room ? room->hostUid : QString();
    const std::optional<data::UserProfile> host = co_await data::UserRepository(db).profile(hostUid);
    if (!self || !m_hub)
        co_return;
    // What the main window knows of the room before the hub's first-join meta: its name, host and
    // sub-admins; the windows keep the rest of what they know.
    data::RoomMeta meta = data::RoomMeta::summaryOf({}).only({ QStringLiteral("name"), kHostUid,
                                                               QStringLiteral("hostNickname"),
                                                               QStringLiteral("hostAvatarUrl"), kSubAdmins });
    meta.name = room && !room->name.isEmpty() ? room->name : QStringLiteral("대화방");
    meta.hostUid = hostUid;
    meta.hostNickname = host && !host->nickname.isEmpty() ? host->nickname : QStringLiteral("방장");
    meta.hostAvatarUrl = host ? host->profileImageUrl : QString();
    meta.subAdmins = room ? room->subAdmins : QStringList {};
    m_hub->setRoomMeta(roomId, meta);
}

data::ChatMessage MainWindowHub::historyEntry(data::ChatMessage entry, const QVariantMap &sender)
{
    entry.senderNickname = textOr(sender, kNickname, QStringLiteral("익명"));
    const QVariant avatar = sender.value(kProfileImageUrl);
    entry.senderAvatarUrl = avatar.typeId() == QMetaType::QString ? avatar : QVariant::fromValue(nullptr);
    return entry;
}

void MainWindowHub::watchRoomMeta(const QString &roomId)
{
    m_roomMetaWatchers.erase(roomId);
    const QPointer<MainWindowHub> self(this);
    auto changed = [self, roomId](const cloud::DocumentSnapshot &doc, const cloud::FirestoreError *error) {
        if (!self)
            return;
        if (error) {
            qDebug() << "room meta watch failed room=" << roomId;
            return;
        }
        self->roomDocumentChanged(roomId, doc);
    };
    m_roomMetaWatchers.emplace(roomId, data::CloudRoomFeeds(m_db).groupRoom(roomId, std::move(changed)));
}

// A change of the host or the sub-admins reaches the room's windows; the rest of the meta stays as cached.
void MainWindowHub::roomDocumentChanged(const QString &roomId, const cloud::DocumentSnapshot &doc)
{
    if (!m_hub || !doc.exists())
        return;
    const std::optional<cloud::Value> admins = doc.get(kSubAdmins);
    if (admins && !admins->isArray()) {
        qDebug() << "room meta: subAdmins is not a list room=" << roomId;
        return;
    }
    const QVariantMap fields = data::plainMap(doc.data());
    data::RoomMeta meta = m_hub->roomMeta(roomId).value_or(data::RoomMeta::fromMap({}));
    meta.subAdmins = data::textListField(fields, kSubAdmins);
    meta.hostUid = data::textField(fields, kHostUid);
    meta.carry(kSubAdmins);
    meta.carry(kHostUid);
    m_hub->setRoomMeta(roomId, meta);
    m_hub->sendEvent(roomId, QVariantMap { { QStringLiteral("type"), QStringLiteral("room_meta_updated") } });
}

void MainWindowHub::roomReleased(const QString &roomId)
{
    m_firstJoinedRooms.remove(roomId);
    m_firstJoinTokens.remove(roomId);
    m_roomMetaWatchers.erase(roomId);
}

void MainWindowHub::openFriendSelector(const QString &uid)
{
    if (m_friendSelector)
        m_friendSelector(uid);
}

QCoro::Task<void> MainWindowHub::openNoteDetail(QString noteJson)
{
    // The note goes to the new window as a private file, never on its command line.
    alerts::ProcessNoteDetailLauncher().launch(noteJson.toUtf8());
    co_return;
}

void MainWindowHub::incomingGroupMessage(const QString &roomId, const data::ChatMessage &message)
{
    if (m_alerts)
        m_alerts->incomingGroupMessage(roomId, message);
}

} // namespace quillmere::app

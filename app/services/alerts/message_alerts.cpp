/*
 * Turns new chat messages into a taskbar flash, a sound and a host pop-up, and opens a chat window
 * when a pop-up is clicked. One-to-one messages come in through Firestore listeners, which
 * startDmListener sets up, and group messages through incomingGroupMessage; both end in coroutine
 * handlers. The message handlers note the user and m_generation before their first wait and check
 * both after it, so raising the generation in endUser stops those still under way. The mute
 * switches come from one listener shared by all rooms, started by the first alert that needs it,
 * with a read per alert as the fallback. Two sets of room ids limit how often a room may show a
 * pop-up or open a window.
 */
#include "app/services/alerts/message_alerts.h"

#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/services/alerts/alert_clock.h"
#include "app/services/alerts/chat_sound_service.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <exception>

namespace quillmere::app::alerts {

namespace native = channel::native;

namespace {

// Korean for "unknown", shown in place of a nickname that is missing, empty or could not be read.
const QString kUnknownNickname = QStringLiteral("알 수 없음");
// Korean for "chat room", the last resort for a group room's name.
const QString kRoomFallback = QStringLiteral("대화방");

} // namespace

AlertReads::~AlertReads() = default;

// The default for readers without a listener: neither callback is ever called, and the empty
// result makes roomSetting read the switches for each alert.
std::optional<cloud::ListenerRegistration> AlertReads::followRoomSettings(QString, RoomSettingsFeed,
                                                                          std::function<void()>)
{
    return std::nullopt;
}
AlertHub::~AlertHub() = default;
MessageAlertSink::~MessageAlertSink() = default;

// Starts no listener. The switches are followed from the first alert that asks for one, the
// one-to-one rooms from startDmListener.
MessageAlerts::MessageAlerts(AlertServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_settingsSettled(new detail::SettingsSignal)
{
    // The parent deletes the signal object together with this one, so the raw pointer needs no
    // delete.
    m_settingsSettled->setParent(this);
}

MessageAlerts::~MessageAlerts()
{
    // Nothing is told: an alert still waiting for the switches finds this gone when its wait ends.
    ++m_settings.run;
    // With the run already raised, a late listener callback fails its run check and leaves
    // m_settings alone.
    m_settings.registration.remove();
}

// ---- The room's window ----

bool MessageAlerts::isRoomOpen(const QString &roomId) const
{
    // An unset callback counts as not open, so the alert is raised rather than lost; isRoomFocused
    // does the same.
    return m_services.roomOpen && m_services.roomOpen(roomId);
}

bool MessageAlerts::isRoomFocused(const QString &roomId) const
{
    return m_services.roomFocused && m_services.roomFocused(roomId);
}

void MessageAlerts::incomingGroupMessage(const QString &roomId, const data::ChatMessage &message)
{
    // The handler takes the message by value, so the caller's reference need not outlive this
    // call.
    spawn(this, handleIncomingGroupMessage(message, roomId));
}

// ---- Reads with their fallbacks ----

bool MessageAlerts::followsRoomSettingsOf(const QString &uid) const
{
    // Following alone is not enough: until the server's first snapshot the map is empty and would
    // make every room look unmuted.
    return m_settings.following && m_settings.known && m_settings.uid == uid;
}

void MessageAlerts::stopRoomSettings()
{
    // Raised before the rest so that callbacks of the old listener, and a failure already queued
    // by it, no longer match. The state is cleared before settled is emitted, because a woken
    // alert looks at it to choose between the map and its own read.
    ++m_settings.run;
    m_settings.registration.remove();
    m_settings.following = false;
    m_settings.known = false;
    m_settings.failedAtMs.reset();
    m_settings.rooms.clear();
    m_settings.uid.clear();
    // Whoever waits for the switches reads them itself.
    Q_EMIT m_settingsSettled->settled();
}

void MessageAlerts::followRoomSettings(const QString &uid)
{
    if (!m_services.reads || uid.isEmpty())
        return;
    // For the same user a running listener is kept, and one that failed rests for
    // kSettingsRetryMs. After a failure at 100000 ms, an alert at 120000 ms starts nothing (20000
    // < 30000), and one at 130000 ms tries again. Another user skips both checks and replaces the
    // listener.
    if (m_settings.uid == uid) {
        if (m_settings.following)
            return;
        if (m_settings.failedAtMs && m_services.clock->nowMs() - *m_settings.failedAtMs < kSettingsRetryMs)
            return;
    }
    stopRoomSettings();
    m_settings.uid = uid;
    m_settings.following = true;
    m_settings.startedAtMs = m_services.clock->nowMs();
    // Both callbacks carry this number. It tells them apart from those of an earlier listener,
    // even one for the same user.
    const quint64 run = m_settings.run;
    const QPointer<MessageAlerts> self(this);
    auto changed = [self, run](const QHash<QString, QVariantMap> &rooms, bool fromServer) {
        if (!self || self->m_settings.run != run)
            return;
        RoomSettingsFollow &follow = self->m_settings;
        // What the cache held before the server answered may be old: the first word is the server's.
        if (!follow.known && !fromServer)
            return;
        // The map is replaced whole, so a room missing from the snapshot has no switches. It is
        // filled before the signal goes out, since the woken alerts read it at once. After the
        // first server snapshot, those from the cache are taken too.
        follow.rooms = rooms;
        if (!follow.known) {
            follow.known = true;
            Q_EMIT self->m_settingsSettled->settled();
        }
    };
    auto failed = [self, run] {
        if (!self || self->m_settings.run != run)
            return;
        qDebug() << "alerts: the room switches are no longer followed; each alert reads its room's";
        RoomSettingsFollow &follow = self->m_settings;
        // Kept aside because stopRoomSettings clears the uid, which the retry pause needs to
        // recognise the user.
        const QString who = follow.uid;
        // Not from inside the listener's own call.
        QTimer::singleShot(0, self.data(), [self, run, who] {
            if (!self || self->m_settings.run != run)
                return;
            // Wakes the waiting alerts, which then read for themselves. The uid and the failure
            // time must be set after this call, as it resets both.
            self->stopRoomSettings();
            self->m_settings.uid = who;
            self->m_settings.failedAtMs = self->m_services.clock->nowMs();
        });
    };
    std::optional<cloud::ListenerRegistration> registration
        = m_services.reads->followRoomSettings(uid, std::move(changed), std::move(failed));
    // A callback made during the call may have stopped this run. The state then belongs to another
    // run and must not receive this registration.
    if (m_settings.run != run)
        return;
    // No failure time is set here, so the next alert asks again without the 30 s pause.
    if (!registration) {
        m_settings.following = false;
        return;
    }
    m_settings.registration = std::move(*registration);
}

QCoro::Task<void> MessageAlerts::roomSettingsSettled()
{
    // Without this check a call made after the signal had gone out would wait for one that may not
    // come again.
    if (m_settings.following && !m_settings.known)
        co_await qCoro(m_settingsSettled, &detail::SettingsSignal::settled);
}

// Answers from the followed map when it is known, otherwise waits a little for it, then reads the
// room's own switches. Every failure gives false, meaning not muted: a broken read lets the alert
// through instead of silencing it.
QCoro::Task<bool> MessageAlerts::roomSetting(QString roomId, QString uid, QString field)
{
    const QPointer<MessageAlerts> self(this);
    if (!followsRoomSettingsOf(uid)) {
        followRoomSettings(uid);
        // Alerts in the first moments of the listener wait for its first snapshot, not longer: one that
        // does not come leaves each alert to read its room's switches.
        const qint64 left = kSettingsWaitMs - (m_services.clock->nowMs() - m_settings.startedAtMs);
        // The wait is counted from the listener's start, not from the alert. With a start at 10000
        // ms, an alert at 11200 ms waits at most 1800 ms, and one at 13500 ms gets -500 and reads
        // at once.
        if (m_settings.following && m_settings.uid == uid && !m_settings.known && left > 0) {
            co_await messages::finishedWithin(roomSettingsSettled(), int(left), *m_services.clock);
            if (!self)
                co_return false;
        }
    }
    if (followsRoomSettingsOf(uid)) {
        // A missing room or field gives an invalid value and so false. The type check also refuses
        // values that toBool would convert, such as the number 1 or the text "true": only a stored
        // boolean mutes.
        const QVariant flag = m_settings.rooms.value(roomId).value(field);
        co_return flag.typeId() == QMetaType::Bool &&flag.toBool();
    }
    // Not followed: the room's own switches, read for this message.
    AlertReads *reads = m_services.reads;
    std::optional<QVariantMap> settings;
    try {
        // From here on only locals are used, so this wait needs no check of self.
        settings = co_await reads->roomSettings(uid, roomId);
    } catch (...) {
        co_return false;
    }
    if (!settings)
        co_return false;
    const QVariant flag = settings->value(field);
    co_return flag.typeId() == QMetaType::Bool &&flag.toBool();
}

QCoro::Task<bool> MessageAlerts::isRoomSoundMuted(QString roomId, QString uid)
{
    return roomSetting(roomId, uid, QStringLiteral("mute"));
}

QCoro::Task<bool> MessageAlerts::isRoomPopupMuted(QString roomId, QString uid)
{
    return roomSetting(roomId, uid, QStringLiteral("popupMuted"));
}

// Failures are caught here and become the placeholder name, so a nickname that cannot be read does
// not cost the user the pop-up.
QCoro::Task<QString> MessageAlerts::userNickname(QString uid)
{
    AlertReads *reads = m_services.reads;
    std::optional<QString> nickname;
    try {
        nickname = co_await reads->nickname(uid);
    } catch (...) {
        co_return kUnknownNickname;
    }
    co_return nickname && !nickname->isEmpty() ? *nickname : kUnknownNickname;
}

bool MessageAlerts::stillFor(const QString &uid, quint64 generation) const
{
    // Both halves are needed. The generation catches a sign-out followed by a sign-in of the same
    // user, where the uid matches again; the uid catches an account change that endUser has not
    // followed yet.
    return generation == m_generation && m_services.signedInUid() == uid;
}

void MessageAlerts::showToast(const QString &title, const QString &body, const QString &roomId)
{
    channel::MethodChannel *channel = m_services.nativeChannel ? m_services.nativeChannel() : nullptr;
    if (!channel)
        return;
    // Not awaited: a host that is slow to answer must not hold the room's alert window open.
    spawn(this,
          [](QPointer<channel::MethodChannel> ch,
             QVariantMap args) -> QCoro::Task<> {
              // The channel and arguments come as parameters because a coroutine keeps its
              // parameters but not the captures of a lambda that is already gone. The QPointer
              // covers a channel deleted before this point.
              if (!ch)
                  co_return;
              const channel::MethodResult result = co_await ch->invokeMethod(native::kShowToast, args);
              if (result.isError())
                  qDebug().noquote() << QStringLiteral("showToast failed: ") + result.errorMessage();
          }(channel,
                               QVariantMap { { QStringLiteral("title"), title },
                                             { QStringLiteral("body"), body },
                                             { QStringLiteral("roomId"), roomId } }));
}

// Lets the room alert or open again after ms. The set must be a member of this object, since its
// address is kept until the timer fires.
void MessageAlerts::releaseAfter(QSet<QString> &set, const QString &roomId, qint64 ms, quint64 generation)
{
    QSet<QString> *target = &set;
    m_services.clock->after(int(ms), this, [this, target, roomId, generation] {
        // Suppose one account's timer is running when endUser empties the set and the next account
        // marks the same room. Without this check the old timer would remove the new mark too
        // early.
        if (generation == m_generation)
            target->remove(roomId);
    });
}

// ---- One-to-one messages ----

QCoro::Task<> MessageAlerts::handleIncomingDm(QString roomId, QString senderUid, QString text)
{
    // Each message may sound, but pop-ups are held to one per room and window: three quick
    // messages in an unmuted room give three sounds and one pop-up. Group messages are stricter,
    // see handleIncomingGroupMessage.
    const QPointer<MessageAlerts> self(this);
    const QString me = m_services.signedInUid();
    if (me.isEmpty() || !data::paths::isDirectRoomId(roomId) || senderUid == me)
        co_return;
    // Taken before the first wait, so that it stands for the run in which the message arrived.
    const quint64 generation = m_generation;
    const bool open = isRoomOpen(roomId);
    const bool focused = isRoomFocused(roomId);
    qDebug().noquote()
        << QStringLiteral("dm alert room=%1 open=%2 focused=%3").arg(roomId).arg(open).arg(focused);
    if (open && focused)
        co_return;
    // The flash does not depend on the mute switches, which are read only afterwards.
    if (open)
        m_services.hub->sendEvent(roomId, { { QStringLiteral("type"), QStringLiteral("flash_taskbar") } });
    const bool muted = co_await isRoomSoundMuted(roomId, me);
    if (!self || !stillFor(me, generation))
        co_return;
    if (!muted)
        m_services.sound->playMessageSound();
    if (m_toastShowing.contains(roomId))
        co_return;
    // Marked before the nickname is read, so a second message arriving during that read already
    // finds the room taken.
    m_toastShowing.insert(roomId);
    try {
        const QString title = co_await userNickname(senderUid);
        if (!self || !stillFor(me, generation))
            co_return;
        // Open and focus are asked again because the user may have turned to the window while the
        // earlier reads ran.
        if (!(isRoomOpen(roomId) && isRoomFocused(roomId))) {
            const bool popupMuted = co_await isRoomPopupMuted(roomId, me);
            if (!self || !stillFor(me, generation))
                co_return;
            if (!popupMuted)
                showToast(title, text, roomId);
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("❌ dm popup error room=") + roomId + QStringLiteral(" ")
                + failureText(std::current_exception());
    }
    // Runs after a caught error too, so a failure cannot block the room's pop-ups. The 3 s start
    // here, when the handling is done, not when the message arrived.
    if (self)
        releaseAfter(m_toastShowing, roomId, kAlertWindowMs, generation);
}

// ---- Group messages ----

QCoro::Task<> MessageAlerts::handleIncomingGroupMessage(data::ChatMessage message, QString roomId)
{
    const QPointer<MessageAlerts> self(this);
    const QString me = m_services.signedInUid();
    const QString sender = message.senderUid;
    if (me.isEmpty() || sender.isEmpty() || sender == me)
        co_return;
    if (isRoomOpen(roomId) && isRoomFocused(roomId))
        co_return;
    // Checked before the flash and the sound, unlike for one-to-one messages: a further group
    // message within the window raises nothing at all, which keeps a busy room quiet.
    if (m_toastShowing.contains(roomId))
        co_return;
    m_toastShowing.insert(roomId);
    const quint64 generation = m_generation;
    try {
        if (isRoomOpen(roomId))
            m_services.hub->sendEvent(roomId,
                                      { { QStringLiteral("type"), QStringLiteral("flash_taskbar") } });
        const bool muted = co_await isRoomSoundMuted(roomId, me);
        if (!self || !stillFor(me, generation))
            co_return;
        if (!muted)
            m_services.sound->playMessageSound();
        // The name carried by the message saves a read. One made only of spaces is trimmed to
        // nothing and looked up instead.
        QString nickname = message.senderNicknameText().trimmed();
        if (nickname.isEmpty()) {
            nickname = co_await userNickname(sender);
            if (!self || !stillFor(me, generation))
                co_return;
        }
        QString roomName = kRoomFallback;
        if (const std::optional<data::RoomMeta> meta = m_services.hub->roomMeta(roomId))
            roomName = meta->name;
        const QString &kind = message.kind;
        QString body;
        // Images and files are announced with a fixed phrase ("sent a photo", "sent a file");
        // other kinds show the message text as it is.
        if (kind == QLatin1String("image"))
            body = QStringLiteral("사진을 보냈습니다");
        else if (kind == QLatin1String("file"))
            body = QStringLiteral("파일을 보냈습니다");
        else
            body = message.text;
        if (!(isRoomOpen(roomId) && isRoomFocused(roomId))) {
            const bool popupMuted = co_await isRoomPopupMuted(roomId, me);
            if (!self || !stillFor(me, generation))
                co_return;
            // Focus is tested once more because the window may have gained it during the switch
            // read. A room "Team" and a sender "Ana" give the title "Team · Ana".
            if (!popupMuted && !(isRoomOpen(roomId) && isRoomFocused(roomId)))
                showToast(roomName + QStringLiteral(" · ") + nickname, body, roomId);
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("❌ group popup error room=") + roomId + QStringLiteral(" ")
                + failureText(std::current_exception());
    }
    if (self)
        releaseAfter(m_toastShowing, roomId, kAlertWindowMs, generation);
}

// ---- Pop-up clicks ----

QCoro::Task<QString> MessageAlerts::popupRoomTitle(QString roomId, QString me)
{
    const QPointer<MessageAlerts> self(this);
    AlertReads *reads = m_services.reads;
    if (data::paths::isDirectRoomId(roomId)) {
        // Used when the lookup fails or the room lists nobody but the user.
        QString title = QStringLiteral("1:1 대화");
        QStringList users;
        try {
            users = co_await reads->directRoomUsers(roomId);
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Popup room title lookup failed: ")
                    + failureText(std::current_exception());
            co_return title;
        }
        for (const QString &uid : users) {
            // The first user other than oneself names the room.
            if (uid != me) {
                // The list was read through a local pointer, but userNickname needs this object,
                // which may have gone during the wait.
                if (!self)
                    co_return title;
                co_return co_await userNickname(uid);
            }
        }
        co_return title;
    }
    std::optional<std::pair<qint64, QString>> room;
    try {
        room = co_await reads->groupRoomTitle(roomId);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Popup room title lookup failed: ")
                + failureText(std::current_exception());
        co_return kRoomFallback;
    }
    if (!room)
        co_return kRoomFallback;
    // A positive room number wins over the name: 7 gives "7번 대화방" even for a named room. With 0
    // the name is used, and the fallback if that is empty.
    if (room->first > 0)
        co_return QString::number(room->first) + QStringLiteral("번 대화방");
    co_return room->second.isEmpty() ? kRoomFallback : room->second;
}

QCoro::Task<> MessageAlerts::openChatWindow(QString roomId)
{
    const QPointer<MessageAlerts> self(this);
    const QString me = m_services.signedInUid ? m_services.signedInUid() : QString();
    channel::MethodChannel *channel = m_services.nativeChannel ? m_services.nativeChannel() : nullptr;
    if (roomId.isEmpty() || me.isEmpty() || !channel)
        co_return;
    if (m_openingChatRooms.contains(roomId))
        co_return;
    // Marked before the title is read, so a double click cannot ask the host for the window twice.
    m_openingChatRooms.insert(roomId);
    const quint64 generation = m_generation;
    const QPointer<channel::MethodChannel> host(channel);
    try {
        const QString title = co_await popupRoomTitle(roomId, me);
        // The title read may outlast this object, the channel or the sign-in, so all three are
        // checked before the host is asked.
        if (self && host && m_services.signedInUid() == me) {
            QVariantMap args;
            args.insert(QStringLiteral("roomId"), roomId);
            args.insert(QStringLiteral("title"), title);
            // The argument called token carries the user's uid.
            args.insert(QStringLiteral("token"), me);
            const channel::MethodResult result
                = co_await host->invokeMethod(native::kOpenChatRoomWindow, args);
            if (!result.isSuccess())
                qDebug().noquote() << "Popup openChatRoomWindow failed:" << result.errorCode()
                                   << result.errorMessage();
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Popup openChatRoomWindow failed: ")
                + failureText(std::current_exception());
    }
    // The room stays blocked for 1 s after the attempt ends, whether it worked or not.
    if (self)
        releaseAfter(m_openingChatRooms, roomId, kOpeningWindowMs, generation);
}

// ---- One-to-one listeners ----

bool MessageAlerts::isDmRoomInitialized(const QString &roomId) const
{
    const auto it = m_dmRooms.find(roomId);
    return it != m_dmRooms.end() && it->second.initialized;
}

int MessageAlerts::dmSeenIdCount(const QString &roomId) const
{
    const auto it = m_dmRooms.find(roomId);
    // A room without a listener counts as 0, the same as one that has handled nothing yet.
    return it == m_dmRooms.end() ? 0 : int(it->second.seen.size());
}

void MessageAlerts::startDmListener(const QString &uid)
{
    if (!m_services.firestore || uid.isEmpty())
        return;
    // Also true on the first start, when m_dmUid is empty. The uid is set afterwards because
    // endUser clears it.
    if (uid != m_dmUid)
        endUser();
    m_dmUid = uid;
    // For the same user only this query is renewed. The room entries stay, with their seen ids and
    // their initialized flags, so no room has to find its starting line again.
    m_dmRoomsSub.remove();
    const QPointer<MessageAlerts> self(this);
    m_dmRoomsSub
        = data::RoomRepository(*m_services.firestore)
              .listenDirectRoomsOf(
                  uid, [self, uid](const QList<data::DirectRoom> &rooms, const cloud::FirestoreError *error) {
                      if (!self)
                          return;
                      if (error) {
                          qDebug().noquote() << QStringLiteral("dm rooms listener error: ") + error->code();
                          return;
                      }
                      self->onDmRooms(uid, rooms);
                  });
}

void MessageAlerts::onDmRooms(const QString &uid, const QList<data::DirectRoom> &rooms)
{
    // Drops a snapshot meant for a user whose listeners have since been replaced.
    if (uid != m_dmUid)
        return;
    const data::RoomRepository repository(*m_services.firestore);
    for (const data::DirectRoom &room : rooms) {
        const QString roomId = room.id;
        // The query delivers the rooms again with each change, and this keeps one listener per
        // room. Rooms that drop out of the list are not removed here; their entries last until
        // endUser.
        if (m_dmRooms.count(roomId))
            continue;
        // The entry exists before the listener is registered, so a snapshot delivered during
        // registration finds its room. Adding further rooms to a std::map does not move it.
        DmRoom &entry = m_dmRooms[roomId];
        const QPointer<MessageAlerts> self(this);
        entry.registration = repository.listenMessages(
            roomId, [self, uid, roomId](const cloud::QuerySnapshot &s, const cloud::FirestoreError *error) {
                if (!self)
                    return;
                if (error) {
                    qDebug().noquote() << QStringLiteral("dm messages listener error room=") + roomId
                            + QStringLiteral(" ") + error->code();
                    return;
                }
                self->onDmMessages(uid, roomId, s);
            });
    }
}

void MessageAlerts::onDmMessages(const QString &uid, const QString &roomId,
                                 const cloud::QuerySnapshot &snapshot)
{
    if (uid != m_dmUid)
        return;
    const auto it = m_dmRooms.find(roomId);
    if (it == m_dmRooms.end())
        return;
    DmRoom &room = it->second;
    if (!room.initialized) {
        // What the room held before this run (the cache's copy included) raises nothing: the first
        // snapshot the server confirmed is the starting line.
        if (snapshot.metadata().fromCache)
            return;
        room.initialized = true;
        // Sent after the flag is set, so a slot that asks isDmRoomInitialized gets true.
        Q_EMIT dmRoomInitialized(roomId);
        return;
    }
    for (const cloud::DocumentChange &change : snapshot.docChanges()) {
        // Edited and removed messages raise no alert.
        if (change.type != cloud::DocumentChange::Type::Added)
            continue;
        const QString id = change.document.id();
        if (room.seen.contains(id))
            continue;
        // The user's own messages are remembered as well; the sender is looked at only further
        // down.
        room.seen.insert(id);
        room.seenOrder.append(id);
        // The set answers lookups and the list keeps the age, so both must hold the same ids. With
        // 2000 ids held, the next one pushes the oldest out of both.
        while (room.seenOrder.size() > kSeenIdsPerRoom)
            room.seen.remove(room.seenOrder.takeFirst());
        const data::ChatMessage message = data::ChatMessage::fromDocument(id, change.document.data());
        const QString sender = message.senderUid;
        const QString text = message.text;
        // On the next turn, for the same user: the other listeners of this snapshot, the room's open
        // window among them, get the message before the alert's reads are set out.
        if (sender != uid)
            QMetaObject::invokeMethod(
                this,
                [this, roomId, sender, text, generation = m_generation] {
                    // endUser may have run between the queueing and this turn; the message then
                    // belongs to a finished run and is dropped.
                    if (generation == m_generation)
                        spawn(this, handleIncomingDm(roomId, sender, text));
                },
                Qt::QueuedConnection);
    }
}

void MessageAlerts::endUser()
{
    // Raised first, because stopRoomSettings wakes waiting handlers and they must already find
    // their generation outdated.
    ++m_generation;
    stopRoomSettings();
    m_dmRoomsSub.remove();
    // Drops the seen ids and initialized flags along with the registrations, so a later start
    // takes a new starting line in each room.
    m_dmRooms.clear();
    m_dmUid.clear();
    m_toastShowing.clear();
    m_openingChatRooms.clear();
}

} // namespace quillmere::app::alerts

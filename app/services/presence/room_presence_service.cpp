/*
 * Registers this device in room documents, refreshes the registration on a timer and takes it out
 * again. join, leave, recovery and the timer put their work on a per-room queue (_serial), so
 * within one service they do not overlap on a room. The journal is saved before the cloud write
 * and erased only after a release succeeds, so whatever fails in between can be retried by _tick
 * or by a later run's recovery. The service may be destroyed during a co_await, so its coroutines
 * hold a QPointer and test it before touching members again.
 */
#include "app/services/presence/room_presence_service.h"

#include "app/data/paths.h"
#include "app/data/records.h"
#include "app/services/presence/presence_clock.h"
#include "app/services/presence/room_presence_policy.h"
#include "app/services/presence/room_presence_records.h"

#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QtDebug>

namespace quillmere::app::presence {

namespace {

const QString kMain = QStringLiteral("main");
const QString kNote = QStringLiteral("note");

// error must hold an exception, as rethrowing a null exception_ptr is undefined; the callers test
// it first.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Ends a coroutine whose service was destroyed while it was suspended: members can no longer be
// touched, so the awaiting caller gets a StateError instead of a result.
[[noreturn]] void serviceGone()
{
    throw StateError(QStringLiteral("Presence service closed"));
}

// The devices field is a map of entries (or not there yet), so one entry can be written by its path.
bool hasDeviceMap(const QVariantMap &room)
{
    const auto it = room.constFind(room_keys::presenceDevices);
    // A key that is present with a null or another type gives false, and the callers then write
    // the whole field instead of addressing one entry inside it.
    return it == room.cend() || isMapValue(it.value());
}

// The release as a write of this device's entry alone: when the decision takes out only that entry and,
// with it, the user from members and sub-admins (no host moves, no other entry goes, no member is added).
std::optional<EntryWrite> ownEntryRelease(const QVariantMap &stored, const RoomPresenceDecision &d,
                                          const QString &deviceId, const QString &uid)
{
    if (!hasDeviceMap(stored))
        return std::nullopt;
    const data::ChatRoom room = data::ChatRoom::fromMap(stored);
    // The stored map without this device. The decision must have exactly these keys: if it keeps
    // this device's entry (registered with another token) or also drops a stale one, a
    // single-entry write would not express it. QMap sorts its keys, so the two lists compare
    // regardless of insertion order.
    QVariantMap others = presenceDevicesOf(stored);
    others.remove(deviceId);
    if (d.hostUid != room.hostUid || d.presenceDevices.keys() != others.keys())
        return std::nullopt;
    // No entry value (nullopt) is given here, where _register passes one. The plain fields stay
    // empty until _release, which has the clock, sets updatedAt.
    EntryWrite write { room_keys::presenceDevices, deviceId, std::nullopt, {}, {}, {} };
    // Accepts a list only if it is unchanged or lost nothing but uid. With uid b, [a, b, c]
    // becoming [a, c] yields a removal of b; becoming [a], because c had no live device either,
    // returns false and the caller falls back to writing whole lists.
    auto listChange = [&](const QString &field, const QStringList &before, const QStringList &after) {
        if (after == before)
            return true;
        QStringList without = before;
        without.removeAll(uid);
        if (after != without)
            return false;
        write.removeAll.append({ field, { uid } });
        return true;
    };
    if (!listChange(room_keys::members, room.members, d.members)
        || !listChange(room_keys::subAdmins, room.subAdmins, d.subAdmins))
        return std::nullopt;
    return write;
}

} // namespace

PresencePreferences::~PresencePreferences() = default;

QString RoomPresenceService::deviceKey()
{
    return QStringLiteral("room_presence_device_v1_") + QLatin1String(kPlatform);
}

QString RoomPresenceService::journalKey()
{
    return QStringLiteral("room_presence_journal_v1");
}

// Preferences are not touched here; loading waits for _init. The token is new for each service
// object, which is how journal entries of earlier runs are told from this one's.
RoomPresenceService::RoomPresenceService(PresenceCloud cloud, PresencePreferences &preferences,
                                         QObject *parent)
    : QObject(parent)
    , m_cloud(cloud)
    , m_preferences(preferences)
    , m_processToken(newId())
{
}

RoomPresenceService::~RoomPresenceService() = default;

bool RoomPresenceService::hasPresence(const QString &roomId)
{
    return !roomId.isEmpty() && roomId != kMain && roomId != kNote && !data::paths::isDirectRoomId(roomId);
}

QString RoomPresenceService::newId()
{
    // Five 32-bit words give 160 random bits, written as 40 hex digits. The same form serves as
    // device id and as process token.
    quint32 words[5];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex());
}

// Loads on the first call and remembers the outcome. m_loadStarted is set before _load, so a
// failure is not retried: the stored exception is thrown again to each later caller.
void RoomPresenceService::_init()
{
    if (!m_loadStarted) {
        m_loadStarted = true;
        try {
            _load();
            m_loaded = true;
        } catch (...) {
            m_loadError = std::current_exception();
        }
    }
    if (m_loadError)
        std::rethrow_exception(m_loadError);
}

void RoomPresenceService::_load()
{
    const QString deviceId = m_preferences.getString(deviceKey()).value_or(QString());
    const QString id = deviceId.isEmpty() ? newId() : deviceId;
    // The id is written back even when it was just read, so a store that refuses writes fails the
    // load here, before any join relies on saving the journal.
    if (!m_preferences.setString(deviceKey(), id))
        throw StateError(QStringLiteral("Device identity could not be saved"));
    m_deviceId = id;

    const QString text = m_preferences.getString(journalKey()).value_or(QString());
    if (!text.isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
        QString fault;
        if (parseError.error != QJsonParseError::NoError)
            fault = parseError.errorString();
        else if (!doc.isObject())
            fault = QStringLiteral("not an object");
        // For text that did not parse or is no object, object() is empty and the loop has nothing
        // to do. A malformed entry stops the reading: entries before it stay in m_journal, the
        // fault is printed and the load still succeeds.
        const QJsonObject journal = doc.object();
        for (auto it = journal.constBegin(); fault.isEmpty() && it != journal.constEnd(); ++it) {
            const QJsonObject entry = it.value().toObject();
            const QJsonValue uid = entry.value(QLatin1String("uid"));
            const QJsonValue token = entry.value(QLatin1String("token"));
            if (!it.value().isObject() || !uid.isString() || !token.isString()) {
                fault = QStringLiteral("entry %1 is not a pair of texts").arg(it.key());
                break;
            }
            m_journal.insert(it.key(), { uid.toString(), token.toString() });
        }
        if (!fault.isEmpty())
            qDebug().noquote() << QStringLiteral("Presence journal unreadable: ") + fault;
    }
    // Adding the two counts runs both removals; with || a hit on the first would skip the second.
    const bool hadPseudo = m_journal.remove(kMain) + m_journal.remove(kNote) > 0;
    if (hadPseudo)
        _save();

    // Started last, once the id and the journal are in place, so a failed load leaves no timer
    // behind. The callback holds a QPointer, so a call after the service's destruction does
    // nothing.
    m_cloud.clock->every(kHeartbeatMs, this,
                         [self = QPointer<RoomPresenceService>(this)]() -> QCoro::Task<void> {
                             if (self)
                                 co_await self->_tick();
                         });
}

// Writes the whole journal from m_journal, so the map must be changed before the call. A refused
// write throws, which in _register stops the join before anything reaches the cloud.
void RoomPresenceService::_save()
{
    QJsonObject journal;
    for (auto it = m_journal.cbegin(); it != m_journal.cend(); ++it)
        journal.insert(
            it.key(),
            QJsonObject { { QStringLiteral("uid"), it->uid }, { QStringLiteral("token"), it->token } });
    if (!m_preferences.setString(journalKey(),
                                 QString::fromUtf8(QJsonDocument(journal).toJson(QJsonDocument::Compact))))
        throw StateError(QStringLiteral("Presence recovery journal could not be saved"));
}

// Runs action after everything queued earlier for the same room; different rooms do not wait for
// each other. Each call chains a task behind the current tail and becomes the tail itself. An
// action must not await _serial for its own room, as it can end up waiting for itself.
QCoro::Task<void> RoomPresenceService::_serial(QString roomId, std::function<QCoro::Task<void>()> action)
{
    QPointer<RoomPresenceService> self(this);
    auto failure = std::make_shared<std::exception_ptr>();
    const Queue previous = m_queues.value(roomId).task;
    const quint64 id = ++m_queueIds;
    // The queue's tail never fails: the failure goes to this caller alone.
    const Queue tail = std::make_shared<QCoro::Task<void>>(
        [](Queue previous, std::function<QCoro::Task<void>()> action,
           std::shared_ptr<std::exception_ptr> failure) -> QCoro::Task<void> {
            // previous, action and failure are parameters, not captures: the closure is destroyed
            // at the end of this statement, while parameters live in the coroutine frame until it
            // finishes.
            if (previous)
                co_await *previous;
            try {
                co_await action();
            } catch (...) {
                *failure = std::current_exception();
            }
        }(previous, std::move(action), failure));
    // A task that finished without suspending needs no place in the queue, as the next caller
    // would have nothing to wait for.
    if (!tail->isReady())
        m_queues.insert(roomId, { id, tail });
    co_await *tail;
    if (self) {
        const auto it = self->m_queues.constFind(roomId);
        // Removes the queue only if this call is still its tail. If A (id 1) finishes while B (id
        // 2) waits behind it, the map holds 2 and stays, so a third call lines up behind B and not
        // beside it.
        if (it != self->m_queues.cend() && it->id == id)
            self->m_queues.erase(it);
    }
    if (*failure)
        std::rethrow_exception(*failure);
}

void RoomPresenceService::checkNotSigningOut(const QString &uid) const
{
    if (m_signingOut.contains(uid))
        throw StateError(QStringLiteral("This device is signing out"));
}

// Recovery comes first because _register replaces the room's journal entry, and with it the token
// needed to release what an earlier run left there. Rooms without presence return at once, with no
// load and no error.
QCoro::Task<void> RoomPresenceService::join(QString roomId, QString uid)
{
    if (!hasPresence(roomId))
        co_return;
    QPointer<RoomPresenceService> self(this);
    _init();
    checkNotSigningOut(uid);
    co_await beginUserRecovery(uid);
    if (!self)
        serviceGone();
    const QCoro::Task<void> queued = _serial(roomId, [self, roomId, uid]() -> QCoro::Task<void> {
        if (!self)
            serviceGone();
        co_await self->_register(roomId, uid);
    });
    co_await queued;
}

// Must run on the room's queue. If the transaction fails, the journal entry stays; unless the room
// was already active, _tick's second pass then releases whatever may have been written.
QCoro::Task<void> RoomPresenceService::_register(QString roomId, QString uid)
{
    QPointer<RoomPresenceService> self(this);
    // Tested again, since leaveAll may have begun while the join waited for recovery or for its
    // turn in the queue.
    checkNotSigningOut(uid);
    // Written before the cloud write, so a crash after it leaves something for the next run to release.
    m_journal.insert(roomId, { uid, m_processToken });
    _save();

    const QString path = data::paths::chatRoom(roomId);
    const QCoro::Task<void> transaction
        = PresenceTransaction::run(m_cloud, [self, path, uid](RestTransaction &t) -> QCoro::Task<void> {
              const PresenceSnapshot snapshot = co_await t.get(path);
              if (!self)
                  serviceGone();
              if (!snapshot.exists())
                  throw StateError(QStringLiteral("The room no longer exists"));
              const data::ChatRoom room = data::ChatRoom::fromMap(snapshot.data());
              if (room.bannedUsers.contains(uid))
                  throw StateError(QStringLiteral("Room access denied"));
              QStringList members = room.members;
              if (!members.contains(uid)) {
                  // A member comes back whatever the limit; 0 sets none.
                  if (room.maxMembers > 0 && members.size() >= room.maxMembers)
                      throw StateError(QStringLiteral("The room is full"));
                  members << uid;
              }
              const cloud::Timestamp now = self->m_cloud.clock->now();
              const QVariantMap entry
                  = PresenceDeviceEntry { uid, self->m_processToken, QLatin1String(kPlatform), now }.toMap();
              if (t.entryWritesAllowed() && hasDeviceMap(snapshot.data())) {
                  // This device's entry alone, and the user into members if not there yet: the write
                  // commutes with the other devices' joins and leaves, and the rules check the ban and the
                  // limit against the room as it stands when it commits.
                  t.updateEntry(path,
                                EntryWrite { room_keys::presenceDevices,
                                             self->m_deviceId,
                                             entry,
                                             { { room_keys::presenceVersion, qint64(1) },
                                               { room_keys::updatedAt, timestampValue(now) } },
                                             { { room_keys::members, QStringList { uid } } },
                                             {} });
                  co_return;
              }
              // Here the field is written whole, so the other devices' entries are carried along
              // from the map read in this same transaction.
              QVariantMap devices = presenceDevicesOf(snapshot.data());
              devices.insert(self->m_deviceId, entry);
              t.update(path,
                       { { room_keys::presenceVersion, qint64(1) },
                         { room_keys::presenceDevices, devices },
                         { room_keys::members, QVariant(members) },
                         { room_keys::updatedAt, timestampValue(now) } });
          });
    co_await transaction;
    if (!self)
        serviceGone();
    // Set only after the transaction succeeded: from here on _tick sends heartbeats for the room
    // instead of treating its journal entry as a pending leave.
    m_active.insert(roomId, uid);
}

// Only this call lifts the signing-out mark. join goes to beginUserRecovery directly, so a late
// join cannot undo a leaveAll in progress.
QCoro::Task<void> RoomPresenceService::beginUser(QString uid)
{
    m_signingOut.remove(uid);
    co_await beginUserRecovery(uid);
}

// Concurrent callers share one task per user, and a failed load reaches each of them through it.
// leaveAll drops the task from m_begun, so the next sign-in starts a new recovery; the local
// shared pointer keeps the task alive if that happens during the await.
QCoro::Task<void> RoomPresenceService::beginUserRecovery(QString uid)
{
    Queue recovery = m_begun.value(uid);
    if (!recovery) {
        recovery = std::make_shared<QCoro::Task<void>>(_recover(uid));
        m_begun.insert(uid, recovery);
    }
    co_await *recovery;
}

QCoro::Task<void> RoomPresenceService::_recover(QString uid)
{
    QPointer<RoomPresenceService> self(this);
    _init();
    // A copy, because releases erase from m_journal while this loop is suspended.
    const QMap<QString, JournalEntry> journal = m_journal;
    for (auto it = journal.cbegin(); it != journal.cend(); ++it) {
        // Entries with this run's token are its own registrations, not leftovers.
        if (it->uid != uid || it->token == m_processToken)
            continue;
        const QString roomId = it.key();
        const QString token = it->token;
        // A room that cannot be released now is only logged. Its journal entry stays for _tick,
        // and the loop goes on with the next room.
        const QCoro::Task<bool> released
            = _deferring(roomId, QStringLiteral("Presence recovery deferred room=%1: ").arg(roomId),
                         [roomId, uid, token](RoomPresenceService &service) -> QCoro::Task<void> {
                             co_await service._release(roomId, uid, token);
                         });
        const bool alive = co_await released;
        if (!alive)
            co_return;
    }
}

QCoro::Task<bool> RoomPresenceService::leave(QString roomId, QString uid)
{
    if (!hasPresence(roomId))
        co_return false;
    QPointer<RoomPresenceService> self(this);
    _init();
    auto released = std::make_shared<bool>(false);
    const QCoro::Task<void> queued = _serial(roomId, [self, roomId, uid, released]() -> QCoro::Task<void> {
        if (!self)
            serviceGone();
        // Dropped before the release: if that fails, heartbeats have already stopped, and _tick
        // finds a journal entry without an active room and tries again.
        self->m_active.remove(roomId);
        // Looked up inside the queue, so a join queued ahead has already stored its token. Without
        // an entry for this user there is nothing to release, and leave returns false.
        const auto entry = self->m_journal.constFind(roomId);
        if (entry == self->m_journal.cend() || entry->uid != uid)
            co_return;
        *released = co_await self->_release(roomId, uid, entry->token);
    });
    co_await queued;
    co_return *released;
}

// The order matters. The mark comes first, so joins that have not yet registered are refused; then
// the queues drain, so a join already writing shows up in the journal copied afterwards. A room
// whose leave fails keeps its journal entry for _tick.
QCoro::Task<void> RoomPresenceService::leaveAll(QString uid)
{
    QPointer<RoomPresenceService> self(this);
    _init();
    m_signingOut.insert(uid);
    QList<Queue> queued;
    for (const Tail &tail : std::as_const(m_queues))
        queued << tail.task;
    // Each tail awaits the one before it, so the last task per room is enough. Tails do not throw,
    // so no catch is needed.
    for (const Queue &task : std::as_const(queued))
        co_await *task;
    if (!self)
        co_return;
    const QMap<QString, JournalEntry> journal = m_journal;
    for (auto it = journal.cbegin(); it != journal.cend(); ++it) {
        if (it->uid != uid)
            continue;
        const QString roomId = it.key();
        std::exception_ptr failure;
        try {
            co_await leave(roomId, uid);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            qDebug().noquote()
                << QStringLiteral("Presence leave deferred room=%1: %2").arg(roomId, errorText(failure));
    }
    m_begun.remove(uid);
}

// Lets RoomPresencePolicy decide on the stored room, then deletes the document, writes this
// device's entry alone or writes the presence fields whole. Returns true when the document is gone
// or uid is no longer in members; a decision without changes gives false. A failed transaction
// leaves the journal entry, so the release can be tried again with the same token.
QCoro::Task<bool> RoomPresenceService::_release(QString roomId, QString uid, QString token)
{
    if (roomId == kMain || roomId == kNote)
        co_return false;
    QPointer<RoomPresenceService> self(this);
    const QString path = data::paths::chatRoom(roomId);
    auto result = std::make_shared<bool>(false);
    const QCoro::Task<void> transaction = PresenceTransaction::run(
        m_cloud, [self, path, uid, token, result](RestTransaction &t) -> QCoro::Task<void> {
            const PresenceSnapshot snapshot = co_await t.get(path);
            if (!self)
                serviceGone();
            if (!snapshot.exists()) {
                *result = true;
                co_return;
            }
            const QVariantMap stored = snapshot.data();
            const RoomPresenceDecision d = RoomPresencePolicy::release(stored, self->m_deviceId, uid, token,
                                                                       self->m_cloud.clock->now());
            *result = false;
            if (!d.changed)
                co_return;
            *result = !d.members.contains(uid);
            if (d.deleteRoom) {
                t.remove(path);
                co_return;
            }
            if (t.entryWritesAllowed()) {
                if (auto own = ownEntryRelease(stored, d, self->m_deviceId, uid)) {
                    own->fields = { { room_keys::updatedAt, timestampValue(self->m_cloud.clock->now()) } };
                    t.updateEntry(path, std::move(*own));
                    co_return;
                }
            }
            // Reached when the host changes, another device's entry goes or entry writes are not
            // allowed: the map and both lists are then written whole from the decision.
            FieldList fields { { room_keys::presenceDevices, d.presenceDevices },
                               { room_keys::members, QVariant(d.members) },
                               { room_keys::subAdmins, QVariant(d.subAdmins) },
                               { room_keys::hostUid, d.hostUid } };
            // A new host's name and picture go with the succession, so windows never show the former host.
            if (!d.hostUid.isEmpty() && d.hostUid != data::ChatRoom::fromMap(stored).hostUid) {
                const PresenceSnapshot host = co_await t.peek(data::paths::user(d.hostUid));
                if (!self)
                    serviceGone();
                const data::UserProfile profile = data::UserProfile::fromMap(host.data(), d.hostUid);
                fields.append({ room_keys::hostNickname, profile.nickname });
                fields.append({ room_keys::hostAvatarUrl, profile.profileImageUrl });
            }
            fields.append({ room_keys::updatedAt, timestampValue(self->m_cloud.clock->now()) });
            t.update(path, std::move(fields));
        });
    co_await transaction;
    if (!self)
        serviceGone();
    // Only the registration just released is erased. If an earlier run's token was queued for
    // release behind another user's join of this room, the journal already holds the new token and
    // must keep it.
    const auto entry = m_journal.constFind(roomId);
    if (entry != m_journal.cend() && entry->token == token && entry->uid == uid) {
        m_journal.erase(entry);
        _save();
    }
    co_return *result;
}

// Refreshes the active rooms first, then retries releases that are still journaled. Both passes
// loop over copies, since joins and leaves may change the maps during the awaits.
QCoro::Task<void> RoomPresenceService::_tick()
{
    // A round can outlast the 45 s interval when transactions are slow; the next tick then returns
    // instead of starting a second round beside it.
    if (m_ticking || !m_loaded)
        co_return;
    QPointer<RoomPresenceService> self(this);
    m_ticking = true;
    const QMap<QString, QString> active = m_active;
    for (auto it = active.cbegin(); it != active.cend(); ++it) {
        if (m_signingOut.contains(it.value()))
            continue;
        const QString roomId = it.key();
        const QString uid = it.value();
        const QCoro::Task<bool> beat
            = _deferring(roomId, QStringLiteral("Presence heartbeat deferred: "),
                         [roomId, uid](RoomPresenceService &service) -> QCoro::Task<void> {
                             // Checked again at its turn in the queue, as a leave ahead of it may
                             // have taken the room out of m_active.
                             if (service.m_active.value(roomId) == uid)
                                 co_await service._heartbeat(roomId, uid);
                         });
        const bool alive = co_await beat;
        if (!alive)
            co_return;
    }

    // Journaled but not active means a failed join or leave, or a leftover of an earlier run,
    // whichever user it belongs to. A join still under way looks the same, so _pendingRelease
    // decides at its turn in the queue.
    const QMap<QString, JournalEntry> journal = m_journal;
    for (auto it = journal.cbegin(); it != journal.cend(); ++it) {
        if (m_active.contains(it.key()))
            continue;
        const QString roomId = it.key();
        const JournalEntry entry = it.value();
        const QCoro::Task<bool> pending
            = _deferring(roomId, QStringLiteral("Presence pending leave deferred: "),
                         [roomId, entry](RoomPresenceService &service) -> QCoro::Task<void> {
                             co_await service._pendingRelease(roomId, entry);
                         });
        const bool alive = co_await pending;
        if (!alive)
            co_return;
    }
    // The early returns above skip this because the service no longer exists there.
    m_ticking = false;
}

QCoro::Task<bool>
RoomPresenceService::_deferring(QString roomId, QString deferred,
                                std::function<QCoro::Task<void>(RoomPresenceService &)> action)
{
    QPointer<RoomPresenceService> self(this);
    std::exception_ptr failure;
    try {
        const QCoro::Task<void> queued = _serial(roomId, [self, action]() -> QCoro::Task<void> {
            if (!self)
                serviceGone();
            const QCoro::Task<void> running = action(*self);
            co_await running;
        });
        co_await queued;
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the failure is printed, so the StateError from serviceGone is dropped silently
    // and the caller learns of the destruction from the false alone.
    if (!self)
        co_return false;
    if (failure)
        qDebug().noquote() << deferred + errorText(failure);
    co_return true;
}

// Both conditions are tested at the turn in the queue, not when _tick chose the entry. A join
// finished meanwhile makes the room active, and a leave or a newer registration removes the entry
// or changes its token; in these cases nothing is released.
QCoro::Task<void> RoomPresenceService::_pendingRelease(QString roomId, JournalEntry entry)
{
    if (m_active.contains(roomId))
        co_return;
    const auto current = m_journal.constFind(roomId);
    if (current == m_journal.cend() || current->token != entry.token)
        co_return;
    co_await _release(roomId, entry.uid, entry.token);
}

// Refreshes lastSeenAt only in an entry that still carries this user and process token. A missing
// room or entry, or one taken over by another run, is left alone, so a heartbeat does not bring
// back a released registration. RoomPresencePolicy counts an entry as gone after 24 hours, which
// at one beat per 45 s is 1920 missed beats.
QCoro::Task<void> RoomPresenceService::_heartbeat(QString roomId, QString uid)
{
    QPointer<RoomPresenceService> self(this);
    const QString path = data::paths::chatRoom(roomId);
    const QCoro::Task<void> transaction
        = PresenceTransaction::run(m_cloud, [self, path, uid](RestTransaction &t) -> QCoro::Task<void> {
              const PresenceSnapshot snapshot = co_await t.get(path);
              if (!self)
                  serviceGone();
              if (!snapshot.exists())
                  co_return;
              QVariantMap devices = presenceDevicesOf(snapshot.data());
              const QVariant own = devices.value(self->m_deviceId);
              if (!isMapValue(own))
                  co_return;
              // The stored map is edited, not rebuilt with toMap, which writes four keys and would
              // drop any others.
              QVariantMap entry = own.toMap();
              const PresenceDeviceEntry registered = PresenceDeviceEntry::fromMap(entry);
              if (registered.uid != uid || registered.token != self->m_processToken)
                  co_return;
              entry.insert(device_keys::lastSeenAt, timestampValue(self->m_cloud.clock->now()));
              if (t.entryWritesAllowed()) {
                  t.updateEntry(
                      path, EntryWrite { room_keys::presenceDevices, self->m_deviceId, entry, {}, {}, {} });
                  co_return;
              }
              devices.insert(self->m_deviceId, entry);
              t.update(path, { { room_keys::presenceDevices, devices } });
          });
    co_await transaction;
}

} // namespace quillmere::app::presence

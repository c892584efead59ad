// The messages listener of each open room: baseline, changes into frames, watermark, restarts and the
// connection recovery's hooks.
#include "app/services/hub/room_listeners.h"

#include "app/data/fields.h"
#include "app/data/message_pages.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_keys.h"

#include "cloud/firestore/error.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace quillmere::app::hub {

using cloud::DocumentChange;
using cloud::FirestoreError;
using cloud::QuerySnapshot;

namespace {
const QString kNoSnapshot = QStringLiteral("Message listener did not receive a server snapshot");

QString changeName(DocumentChange::Type type)
{
    switch (type) {
    case DocumentChange::Type::Added:
        return QStringLiteral("added");
    case DocumentChange::Type::Modified:
        return QStringLiteral("modified");
    case DocumentChange::Type::Removed:
        return QStringLiteral("removed");
    }
    return {};
}

// An exception_ptr can be inspected only by rethrowing it, so the type test is done with catch
// clauses. A null pointer and an exception of another type both give false, and nothing escapes to
// the caller.
bool isTimeout(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return true;
    } catch (...) {
    }
    return false;
}

// Removes a registration from the next turn of the loop: a listener may fail from inside its own callback.
void removeLater(cloud::ListenerRegistration registration)
{
    // The lambda shares ownership, so the registration outlives the caller's scope until the timer
    // fires and the removal runs outside the callback that asked for it.
    auto held = std::make_shared<cloud::ListenerRegistration>(std::move(registration));
    QTimer::singleShot(0, [held] { held->remove(); });
}
} // namespace

// One attach of a room's messages listener.
struct RoomListenerService::Run {
    // Taken from a counter that grows with each attach; generation() answers 0 for a room without
    // a run.
    quint64 number = 0;
    // Settles once for the attach: it succeeds with the first server snapshot, and fails when the
    // listener errors or the run was replaced while its start was still being read. The attaching
    // coroutine and later joiners wait on copies of it.
    Settled generation;
    cloud::ListenerRegistration registration;
    bool isGroup = true;
    // True when the room already had windows and seen ids at attach. Such a run treats its first
    // snapshot as live changes, and its failure leaves the seen ids in place.
    bool hadBaseline = false;
    // While false, snapshots are only examined for a baseline; once true, their changes go through
    // applyChange() to the windows.
    bool initialized = false;
    // Set when a restart over a baseline outlasts its first time limit; it grants the second,
    // separate wait of keepWaitingMs.
    bool waitingForServer = false;
    bool resumed = false; // its first snapshot tells only what differs from what the last one heard
};

// The shared result of one restart. Whoever asks for a restart while one is pending gets the same
// object, waits on `done` and then reads `ok`. A failed restart also settles `done` with success,
// so `ok` has to be written first.
struct RoomListenerService::Restart {
    Settled done;
    bool ok = true;
};

// What a room keeps from one listener to the next. Runs come and go inside it, while the seen ids,
// last snapshot, watermark and start survive a restart; detachRoom() discards them all.
struct RoomListenerService::MessageRoom {
    std::shared_ptr<Run> run; // the live listener; none when there is none or it ended with an error
    bool failed = false; // its last listener ended with an error and nothing replaced it yet
    // Unset means no attach has begun and no id was marked; an empty set means that tracking has
    // started. The difference decides hadBaseline.
    std::optional<QSet<QString>> seen;
    std::deque<QString> seenOrder; // oldest first: the seen ids are bounded like the listener's window
    // The last snapshot the room's listeners delivered: a restart's listener hears only what differs.
    std::optional<cloud::QuerySnapshot> heard;
    // Starts as the clock's time at the first attach, then follows the creation time of the newest
    // message in each server snapshot that has a confirmed one.
    std::optional<QDateTime> watermark;
    // Set from the request until the restart finishes; while it is set, further requests join it
    // or are dropped.
    std::shared_ptr<Restart> restart;
    // When retryRoom() last let a restart through; unset means the next one is not throttled.
    std::optional<qint64> lastRetryUs;
    std::unique_ptr<HubTimer> revive; // the next restart of a room whose restart failed
    // Where the room's listener starts (creation time, inclusive); none: the whole room. Asked for once,
    // at the room's first listener; its restarts start there too.
    std::optional<cloud::Timestamp> from;
    bool startAsked = false;
};

RoomListenerService::RoomListenerService(data::RoomFeeds &feeds, HubClock &clock,
                                         ChatConnectionRecovery *recovery,
                                         std::function<QString()> signedInUid, Recorder record)
    : m_feeds(feeds)
    , m_clock(clock)
    , m_recovery(recovery)
    , m_signedInUid(std::move(signedInUid))
    , m_record(std::move(record))
{
}

RoomListenerService::~RoomListenerService()
{
    // The order matters: the recovery's hooks capture this object and are cleared first, then
    // m_life goes so that waiting coroutines, timers and callbacks see the service as gone, and
    // last the live registrations are removed.
    bind(nullptr);
    m_life.reset();
    for (auto &[id, room] : m_rooms) {
        if (room.run)
            room.run->registration.remove();
    }
}

void RoomListenerService::record(const QString &event, const DiagnosticFields &fields)
{
    if (m_record)
        m_record(event, fields);
    else
        ChatDiagnostics::record(event, fields);
}

bool RoomListenerService::hasConnections(const QString &roomId) const
{
    return m_host && m_host->hasConnections(roomId);
}

void RoomListenerService::bind(ListenerHost *host)
{
    m_host = host;
    if (!m_recovery)
        return;
    // Both hooks capture `this`, so they must not outlive the service; the destructor clears them
    // by binding null. Without a recovery only the host is stored.
    if (host) {
        m_recovery->restoreListeners = [this] { return restoreOpenListeners(); };
        m_recovery->startReceiveFallback = [this](const QString &uid) { startReceiveFallback(uid); };
    } else {
        m_recovery->restoreListeners = nullptr;
        m_recovery->startReceiveFallback = nullptr;
    }
}

// ---- RoomListeners ----

QCoro::Task<void> RoomListenerService::attachMessages(QString roomId)
{
    // A plain attach gives up after the first time limit; the longer wait for the server is kept
    // for restarts of group rooms.
    return attach(roomId, false);
}

std::optional<QList<data::ChatMessage>> RoomListenerService::newestHeard(const QString &roomId,
                                                                         int count) const
{
    const auto it = m_rooms.find(roomId);
    if (count <= 0 || it == m_rooms.end())
        return std::nullopt;
    const MessageRoom &room = it->second;
    // `heard` can outlive the run that delivered it, so the answer also needs a live run past its
    // baseline, and a snapshot that came from the server rather than the cache.
    if (!room.run || !room.run->initialized || room.run->waitingForServer || !room.heard
        || room.heard->metadata().fromCache)
        return std::nullopt;
    // The listener holds the newest messages of what it follows, every one after the oldest it still
    // holds (messages pushed out of its window are older than all it keeps, and new ones get the server's
    // time): when it holds at least `count`, its newest `count` are the room's. With fewer (a deletion,
    // a short room) older ones it never held may belong to them.
    const QList<cloud::DocumentSnapshot> &docs = room.heard->docs();
    if (docs.size() < count)
        return std::nullopt;
    QList<data::ChatMessage> newest;
    newest.reserve(count);
    // The snapshot is ordered oldest first and the result newest first. With 5 documents and a
    // count of 3, this takes indexes 4, 3 and 2.
    for (qsizetype i = docs.size() - 1; i >= docs.size() - count; --i)
        newest.append(data::storedMessage(docs[i]));
    return newest;
}

void RoomListenerService::detachRoom(const QString &roomId)
{
    if (const auto it = m_rooms.find(roomId); it != m_rooms.end()) {
        // The registration goes before the entry that owns the run. An attach still suspended for
        // this room holds its own pointer to the run and finds, by looking the room up again, that
        // it is no longer current.
        if (it->second.run)
            it->second.run->registration.remove();
        m_rooms.erase(it);
    }
    m_roomDocs.erase(roomId);
}

quint64 RoomListenerService::generation(const QString &roomId) const
{
    const auto it = m_rooms.find(roomId);
    return it != m_rooms.end() && it->second.run ? it->second.run->number : 0;
}

int RoomListenerService::messageListenerCount() const
{
    int count = 0;
    // An entry can exist without a listener, for example after an error or when only a seen id was
    // marked, so counting entries would give too many.
    for (const auto &[id, room] : m_rooms)
        count += room.run ? 1 : 0;
    return count;
}

void RoomListenerService::startReceiveWatch(const QString &roomId, const QString &uid)
{
    if (m_watches)
        m_watches->start(roomId, uid);
}

void RoomListenerService::stopReceiveWatch(const QString &roomId)
{
    // The room has no window left: its throttle starts over with the next one.
    if (const auto it = m_rooms.find(roomId); it != m_rooms.end())
        it->second.lastRetryUs.reset();
    if (m_watches)
        m_watches->stop(roomId);
}

std::optional<QDateTime> RoomListenerService::receiveWatermark(const QString &roomId) const
{
    const auto it = m_rooms.find(roomId);
    return it == m_rooms.end() ? std::nullopt : it->second.watermark;
}

void RoomListenerService::deliverRecovered(const QString &roomId, data::ChatMessage message)
{
    const QString id = message.id;
    if (id.isEmpty() || !m_host)
        return;
    // The id is marked before the broadcast. When the listener later reports the same message as
    // added, it finds the id seen and only brings the cached copy up to date instead of sending it
    // twice.
    if (!markSeen(roomId, id))
        return;
    m_host->broadcastMessage(roomId, message);
    record(QStringLiteral("message_recovered_rest"),
           { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), id } });
    // A message that had to be recovered this way is one the group room's listener had not
    // delivered, so the listener itself is taken to have a gap and is restarted.
    if (isGroupRoom(roomId)) {
        record(QStringLiteral("message_listener_gap_detected"),
               { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), id } });
        restartAfterGap(roomId);
    }
}

bool RoomListenerService::markSeen(const QString &roomId, const QString &messageId)
{
    // Creates the room's entry when there is none, so an id can be marked before the first attach.
    // The answer is true for the caller that marks the id and false for later ones while it is
    // still remembered.
    MessageRoom &room = m_rooms[roomId];
    if (room.seen && room.seen->contains(messageId))
        return false;
    remember(room, messageId);
    return true;
}

int RoomListenerService::keptByListener() const
{
    // The window is twice the configured message count and remember() keeps twice the window. With
    // roomMessages at 50 that is 100 messages and 200 ids; a setting of 0 or less still gives 2
    // and 4.
    return 2 * std::max(1, m_timings.roomMessages);
}

void RoomListenerService::remember(MessageRoom &room, const QString &id)
{
    if (!room.seen)
        room.seen.emplace();
    // A known id keeps its place in the order; seeing it again does not make it younger.
    if (room.seen->contains(id))
        return;
    room.seen->insert(id);
    room.seenOrder.push_back(id);
    // Ids far older than the listener's window cannot come back as new: the window does not take them.
    const size_t bound = size_t(2 * keptByListener());
    while (room.seenOrder.size() > bound) {
        room.seen->remove(room.seenOrder.front());
        room.seenOrder.pop_front();
    }
}

void RoomListenerService::restartAfterGap(const QString &roomId)
{
    // Runs detached, so the caller does not wait. The flag says the gap was confirmed, which lets
    // retryRoom() turn to the connection recovery when the restart fails.
    if (isGroupRoom(roomId))
        runDetached(retryRoom(roomId, true));
}

bool RoomListenerService::hasListener(const QString &roomId) const
{
    return generation(roomId) != 0;
}

QSet<QString> RoomListenerService::seenIds(const QString &roomId) const
{
    const auto it = m_rooms.find(roomId);
    return it == m_rooms.end() ? QSet<QString> {} : it->second.seen.value_or(QSet<QString> {});
}

// ---- attach ----

QCoro::Task<void> RoomListenerService::attach(QString roomId, bool keepWaitingForServer)
{
    // Starts the room's listener, or joins the one that is there, and completes when the server's
    // first snapshot has arrived. A listener error or a time-out is thrown to the caller. An empty
    // id and pseudo rooms complete at once without a listener.
    if (roomId.isEmpty() || isPseudoRoom(roomId))
        co_return;
    // The service may be destroyed while this coroutine is suspended. The weak pointer lives in
    // the coroutine's own frame, so it can be checked after each wait before any member is
    // touched.
    const std::weak_ptr<const int> alive = m_life;
    MessageRoom &room = m_rooms[roomId];
    // A second caller shares the live run under its own time limit. If that limit passes, only
    // this caller fails and the run goes on.
    if (room.run) {
        const Settled current = room.run->generation;
        co_await withTimeout(m_clock, current.wait(), m_timings.serverSnapshotMs, kNoSnapshot);
        co_return;
    }
    // Set before the listener starts, and only the first time: a restart keeps the older mark, so
    // the time without a listener stays behind it.
    if (!room.watermark)
        room.watermark = m_clock.utcNow();
    auto run = std::make_shared<Run>();
    run->number = ++m_nextNumber;
    run->isGroup = !isDirectRoom(roomId);
    // Has to be read before `seen` is created just below, or a first attach would look like one
    // with a baseline. A room without windows takes a fresh baseline, as nobody is there to be
    // told what was missed.
    run->hadBaseline = hasConnections(roomId) && room.seen.has_value();
    if (!room.seen)
        room.seen.emplace();
    // With a baseline kept, unseen messages in the first snapshot are the gap left by the previous
    // listener and are broadcast rather than taken silently as history.
    run->initialized = run->hadBaseline;
    // Published before the first suspension, so an attach that arrives meanwhile joins this run
    // instead of starting a second listener.
    room.run = run;
    room.failed = false;
    // Looks the room up anew on each call, since it can be detached or given another run during a
    // wait. For the same reason the `room` reference from above is not used after a suspension.
    const auto isCurrent = [this, roomId, run] {
        const auto it = m_rooms.find(roomId);
        return it != m_rooms.end() && it->second.run == run;
    };
    // The room's first listener starts at its newest messages, not at the beginning of its past.
    if (!room.startAsked) {
        // Marked before the read is awaited, so a read that fails or times out is not repeated by
        // later attaches; they use whatever start is stored.
        room.startAsked = true;
        std::optional<cloud::Timestamp> from;
        QCoro::Task<std::optional<cloud::Timestamp>> asked
            = m_feeds.startOfNewest(roomId, std::max(1, m_timings.roomMessages));
        try {
            // A start that is already known is taken directly; only a read still in progress needs
            // the time limit.
            if (asked.isReady())
                from = co_await asked;
            else
                from = co_await withTimeout(m_clock, std::move(asked), m_timings.startReadMs,
                                            QStringLiteral("The room's newest messages could not be read"));
        } catch (const std::exception &error) {
            // Then the whole room, as before.
            qCDebug(lcHub) << "listeners: no start for room=" << roomId << error.what();
        }
        if (alive.expired())
            co_return;
        // Callers that joined this run are waiting on its generation. It is failed before the
        // throw so they end now rather than at their own time limits.
        if (!isCurrent()) {
            const auto stale = std::make_exception_ptr(
                HubError(QStringLiteral("StateError"), QStringLiteral("The listener was replaced")));
            run->generation.fail(stale);
            std::rethrow_exception(stale);
        }
        m_rooms[roomId].from = from;
    }
    // The callback holds its run, so a late event of a replaced run is still told apart (and recorded) as
    // stale; every run's registration is removed when the run is replaced, which drops the callback.
    auto listener = [this, alive, roomId, run](const QuerySnapshot &snapshot, const FirestoreError *error) {
        // Checked before anything else, because the handlers below use the service's members.
        if (alive.expired())
            return;
        if (error)
            onMessagesError(roomId, run, *error);
        else
            onMessages(roomId, run, snapshot);
    };
    // The listener keeps a window of the newest messages, so a flooded room costs what any room costs;
    // a restart over what the last listener heard hears only what changed since.
    MessageRoom &started = m_rooms[roomId];
    data::MessageFeed feed { started.from, keptByListener(), std::nullopt };
    // Resuming needs both the seen ids and the last snapshot. `resumed` is set before the listener
    // is started, so the first snapshot already finds it when onMessages() chooses how to read a
    // baseline.
    if (started.seen && started.heard) {
        feed.since = started.heard;
        run->resumed = true;
    }
    run->registration = m_feeds.messagesFrom(roomId, feed, std::move(listener));

    const Settled generation = run->generation;
    std::exception_ptr failure;
    try {
        co_await withTimeout(m_clock, generation.wait(), m_timings.serverSnapshotMs, kNoSnapshot);
        co_return;
    } catch (...) {
        // A coroutine cannot await inside a catch block, so the error is stored and the longer
        // wait takes place after it.
        failure = std::current_exception();
    }
    if (alive.expired())
        std::rethrow_exception(failure);
    // Only a time-out earns the longer wait; a listener that reported an error has nothing more to
    // deliver. The run must also be a restart over a baseline and still be the room's own.
    if (isTimeout(failure) && keepWaitingForServer && run->hadBaseline && isCurrent()) {
        run->waitingForServer = true;
        record(QStringLiteral("message_listener_waiting_for_server"), { { QStringLiteral("room"), roomId } });
    }
    if (run->waitingForServer) {
        std::exception_ptr second;
        try {
            co_await withTimeout(m_clock, generation.wait(), m_timings.keepWaitingMs, kNoSnapshot);
            co_return;
        } catch (...) {
            second = std::current_exception();
        }
        if (alive.expired())
            std::rethrow_exception(second);
        // The error is still thrown, so the restart counts as failed while its listener stays
        // attached. The timer that reviveLater() sets then finds a run and leaves it alone.
        if (isTimeout(second) && isCurrent() && hasConnections(roomId)) {
            // The listener stays: it can still take its baseline later.
            record(QStringLiteral("message_listener_retained_waiting_for_server"),
                   { { QStringLiteral("room"), roomId } });
            std::rethrow_exception(second);
        }
    }
    // A run that was replaced must not clear its successor's state, so the room is cleaned up only
    // while this run is still its own.
    if (isCurrent()) {
        MessageRoom &left = m_rooms[roomId];
        left.run.reset();
        // A first attach that failed leaves ids and a snapshot that do not amount to a baseline,
        // so they are dropped and the next attach starts afresh. With an earlier baseline they
        // stay, and the next listener can deliver what was missed.
        if (!run->hadBaseline) {
            left.seen.reset();
            left.seenOrder.clear();
            left.heard.reset();
        }
    }
    run->registration.remove();
    std::rethrow_exception(failure);
}

// ---- snapshots ----

void RoomListenerService::onMessages(const QString &roomId, const std::shared_ptr<Run> &run,
                                     const QuerySnapshot &snapshot)
{
    // A snapshot is recorded, dropped if its run was replaced, used to move the watermark, and
    // then taken either as live changes or as the baseline.
    const auto it = m_rooms.find(roomId);
    const bool current = it != m_rooms.end() && it->second.run == run;
    const bool fromCache = snapshot.metadata().fromCache;
    if (run->isGroup) {
        record(QStringLiteral("message_watch_snapshot"),
               { { QStringLiteral("room"), roomId },
                 { QStringLiteral("documents"), qint64(snapshot.size()) },
                 { QStringLiteral("changes"), qint64(snapshot.docChanges().size()) },
                 { QStringLiteral("fromCache"), fromCache },
                 { QStringLiteral("initialized"), run->initialized },
                 { QStringLiteral("currentListener"), current } });
        const QString disposition = !current ? QStringLiteral("stale_listener")
            : run->initialized               ? QStringLiteral("live")
            : fromCache                      ? QStringLiteral("initial_cache")
                                             : QStringLiteral("initial_server_baseline");
        for (const DocumentChange &change : snapshot.docChanges()) {
            record(QStringLiteral("message_watch_change"),
                   { { QStringLiteral("room"), roomId },
                     { QStringLiteral("id"), change.document.id() },
                     { QStringLiteral("change"), changeName(change.type) },
                     { QStringLiteral("pendingWrites"), change.document.metadata().hasPendingWrites },
                     { QStringLiteral("disposition"), disposition } });
        }
    }
    if (!current)
        return;
    MessageRoom &room = it->second;
    if (!fromCache) {
        // The last document is the newest one. While its write is pending the server has not
        // confirmed its time, so the watermark stays where it was.
        if (const auto newest = snapshot.last(); newest && !newest->metadata().hasPendingWrites) {
            // Only a server time moves the watermark.
            const std::optional<cloud::Value> createdAt = newest->get(keys::createdAt);
            if (createdAt && createdAt->kind() == cloud::Value::Kind::Timestamp)
                room.watermark
                    = QDateTime::fromMSecsSinceEpoch(createdAt->timestampValue().toMillis(), Qt::UTC);
        }
    }
    // Settles a restart that began over an existing baseline; a run without one settles at the end
    // of this method. A cached snapshot does not count, as it does not show that the server
    // answered.
    if (run->initialized && !run->generation.isSettled() && !fromCache) {
        run->generation.succeed();
        if (run->waitingForServer)
            record(QStringLiteral("message_listener_server_resumed"), { { QStringLiteral("room"), roomId } });
    }
    if (run->initialized) {
        for (const DocumentChange &change : snapshot.docChanges()) {
            // A frame sent from here may end a window whose teardown releases the room.
            const auto again = m_rooms.find(roomId);
            if (again == m_rooms.end() || again->second.run != run)
                return;
            applyChange(roomId, again->second, change, fromCache);
        }
        // Moves only after the whole snapshot was applied. If the run is replaced partway through,
        // the earlier snapshot remains the point to resume from, and the seen ids keep messages
        // already sent from being broadcast again.
        if (const auto again = m_rooms.find(roomId); again != m_rooms.end() && again->second.run == run)
            again->second.heard = snapshot;
        return;
    }
    // A cached snapshot may lack messages the server has. Taken as the baseline, it would make
    // those older messages look new when the server's snapshot followed.
    if (fromCache)
        return;
    // The first server snapshot is the baseline: windows get what it holds as history, not as new messages.
    // A resumed listener's first snapshot holds only what changed since the last one heard.
    run->initialized = true;
    // Remembering the id is what makes a message history: if it is reported as added later, it is
    // not broadcast.
    const auto skipped = [&](const QString &id) {
        remember(room, id);
        if (run->isGroup)
            record(QStringLiteral("message_watch_skipped"),
                   { { QStringLiteral("room"), roomId },
                     { QStringLiteral("id"), id },
                     { QStringLiteral("reason"), QStringLiteral("initial_server_baseline") } });
    };
    if (run->resumed) {
        for (const DocumentChange &change : snapshot.docChanges()) {
            if (change.type == DocumentChange::Type::Added)
                skipped(change.document.id());
        }
    } else {
        for (const cloud::DocumentSnapshot &doc : snapshot.docs())
            skipped(doc.id());
    }
    room.heard = snapshot;
    // Settled last, so whoever was waiting finds the run initialized and the snapshot stored.
    run->generation.succeed();
}

void RoomListenerService::applyChange(const QString &roomId, MessageRoom &room, const DocumentChange &change,
                                      bool fromCache)
{
    const cloud::DocumentSnapshot &doc = change.document;
    const QString id = doc.id();
    const bool group = isGroupRoom(roomId);
    if (!room.seen)
        room.seen.emplace();
    switch (change.type) {
    case DocumentChange::Type::Added: {
        // The id may come from the baseline, an earlier listener or a recovered message. The
        // windows are not sent the message again, but the stored document can hold a deletion,
        // read marks or a time they lack.
        if (room.seen->contains(id)) {
            if (group)
                record(QStringLiteral("message_watch_skipped"),
                       { { QStringLiteral("room"), roomId },
                         { QStringLiteral("id"), id },
                         { QStringLiteral("reason"), QStringLiteral("already_seen") } });
            catchUp(roomId, id, doc);
            return;
        }
        // Comes before the broadcast, so a call to markSeen() for the same id from within it is
        // refused.
        remember(room, id);
        data::ChatMessage message = data::ChatMessage::fromDocument(id, doc.data());
        // Records only what the server confirmed. A local write still pending, or a message from
        // the cache, is broadcast all the same.
        if (!doc.metadata().hasPendingWrites && !fromCache)
            record(QStringLiteral("message_received_sdk"),
                   { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), id } });
        if (!m_host)
            return;
        m_host->broadcastMessage(roomId, message);
        // The broadcast can close windows or unbind the host, so both are checked again. `room` is
        // not touched after it, because the entry may be gone.
        if (group && m_host && m_host->hasConnections(roomId))
            m_host->incomingGroupMessage(roomId, message);
        return;
    }
    case DocumentChange::Type::Modified: {
        if (!m_host)
            return;
        const data::ChatMessage changed = data::ChatMessage::fromDocument(id, doc.data());
        // A deletion arrives as a modification. The cached copy becomes a tombstone before the
        // windows are told, and the read update below is sent as well.
        if (changed.isDeleted) {
            m_host->editCachedMessage(roomId, id, [](data::ChatMessage &cached) { cached.makeTombstone(); });
            m_host->sendEvent(roomId,
                              QVariantMap { { keys::type, frames::messageDeleted },
                                            { keys::roomId, roomId },
                                            { keys::id, id } });
        }
        const QStringList &readBy = changed.readBy;
        const std::optional<qint64> &createdAt = changed.createdAt;
        m_host->editCachedMessage(roomId, id, [&](data::ChatMessage &cached) {
            cached.readBy = readBy;
            // Without a time in the document the cached one stays. In a group room the history key
            // is taken again after the time is set, so the two stay in step.
            if (createdAt) {
                cached.createdAt = *createdAt;
                if (group)
                    cached.historySortKey = cached.sortKey();
            }
        });
        QVariantMap event { { keys::type, frames::messageReadUpdated },
                            { keys::roomId, roomId },
                            { keys::id, id },
                            { keys::readBy, readBy } };
        // The server's time of a write this process made reaches the windows with its confirmation.
        if (createdAt)
            event.insert(keys::createdAt, *createdAt);
        m_host->sendEvent(roomId, event);
        return;
    }
    case DocumentChange::Type::Removed:
        // Forgetting the id means that a document which comes back under it is broadcast as a new
        // message.
        room.seen->remove(id);
        if (m_host)
            m_host->forgetCachedMessage(roomId, id);
        if (m_host)
            m_host->sendEvent(roomId,
                              QVariantMap { { keys::type, frames::messageRemoved },
                                            { keys::roomId, roomId },
                                            { keys::id, id } });
        return;
    }
}

void RoomListenerService::catchUp(const QString &roomId, const QString &id,
                                  const cloud::DocumentSnapshot &doc)
{
    if (!m_host)
        return;
    const data::ChatMessage stored = data::ChatMessage::fromDocument(id, doc.data());
    const bool group = isGroupRoom(roomId);
    bool deleted = false;
    bool changed = false;
    // Compares before writing, so only real differences reach the windows. If the cache has read
    // marks from one reader and the document has two, one read update goes out; the same document
    // arriving again changes nothing and sends nothing.
    m_host->editCachedMessage(roomId, id, [&](data::ChatMessage &cached) {
        if (stored.isDeleted && !cached.isDeleted) {
            cached.makeTombstone();
            deleted = true;
        }
        if (cached.readBy != stored.readBy) {
            cached.readBy = stored.readBy;
            changed = true;
        }
        if (stored.createdAt && cached.createdAt != stored.createdAt) {
            cached.createdAt = *stored.createdAt;
            if (group)
                cached.historySortKey = cached.sortKey();
            changed = true;
        }
    });
    if (deleted)
        m_host->sendEvent(roomId,
                          QVariantMap { { keys::type, frames::messageDeleted },
                                        { keys::roomId, roomId },
                                        { keys::id, id } });
    // As in applyChange(), a deletion is followed by a read update with the stored marks, even
    // when those did not change.
    if (!deleted && !changed)
        return;
    QVariantMap event { { keys::type, frames::messageReadUpdated },
                        { keys::roomId, roomId },
                        { keys::id, id },
                        { keys::readBy, stored.readBy } };
    if (stored.createdAt)
        event.insert(keys::createdAt, *stored.createdAt);
    m_host->sendEvent(roomId, event);
}

void RoomListenerService::onMessagesError(const QString &roomId, const std::shared_ptr<Run> &run,
                                          const FirestoreError &error)
{
    // An error from a replaced run says nothing about the room's present listener and must not
    // drop it.
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end() || it->second.run != run)
        return;
    const std::exception_ptr failure = std::make_exception_ptr(error);
    // Ends the waits of the attaching coroutine and its joiners with the listener's own error
    // instead of a later time-out.
    run->generation.fail(failure);
    record(QStringLiteral("message_listener_failed"),
           { { QStringLiteral("room"), roomId },
             { QStringLiteral("type"), ChatDiagnostics::typeNameOf(failure) },
             { QStringLiteral("stack"), messageOf(failure) } });
    // A listener that ended with an error delivers nothing more: it is dropped at once, so no later join,
    // restart or restore mistakes it for a live one. The seen ids stay, so its successor delivers the gap.
    removeLater(std::move(run->registration));
    it->second.run.reset();
    // Lets keepsListener() and restoreOpenListeners() still count a one-to-one room that has no
    // windows, though its run is gone.
    it->second.failed = true;
    qCDebug(lcHub) << "listeners: messages listener failed room=" << roomId << error.what();
    const bool group = run->isGroup;
    const QString code = error.code();
    const std::weak_ptr<const int> alive = m_life;
    // Stays empty for a one-to-one room: the recovery then gets just the error code, and without a
    // recovery nothing is restarted here. A group room without a recovery restarts only on a
    // transient code.
    ChatConnectionRecovery::Operation restart;
    if (group) {
        restart = [this, alive, roomId]() -> QCoro::Task<void> {
            if (!alive.expired())
                co_await retryRoom(roomId);
        };
    }
    if (m_recovery) {
        runDetached(m_recovery->streamFailed(code, restart));
    } else if (restart && ChatConnectionRecovery::isTransientCode(code)) {
        runDetached(restart());
    }
}

// ---- restarts ----

bool RoomListenerService::keepsListener(const QString &roomId) const
{
    if (hasConnections(roomId))
        return true;
    // A one-to-one room keeps its listener without windows.
    const auto it = m_rooms.find(roomId);
    // A one-to-one room counts once it has had a listener that is live or ended with an error; a
    // group room without windows does not.
    return isDirectRoom(roomId) && it != m_rooms.end() && (it->second.run || it->second.failed);
}

QCoro::Task<void> RoomListenerService::retryRoom(QString roomId, bool restConfirmedGap)
{
    const std::weak_ptr<const int> alive = m_life;
    auto it = m_rooms.find(roomId);
    if (it == m_rooms.end()) {
        if (!keepsListener(roomId))
            co_return;
        it = m_rooms.try_emplace(roomId).first;
    }
    MessageRoom &room = it->second;
    // A pending restart already serves this request, which returns without waiting for it and
    // without touching the throttle.
    if (room.restart)
        co_return;
    const qint64 now = m_clock.nowUs();
    // A request inside the throttle is dropped, not postponed. With a throttle of 5 s and a
    // restart at 0 s, one at 3 s is ignored and one at 5 s goes through.
    if (room.lastRetryUs && now - *room.lastRetryUs < m_timings.retryThrottleUs)
        co_return;
    room.lastRetryUs = now;
    // The user and the receive watch are noted before the wait, so that afterwards a sign-out,
    // another account or a newer watch can be noticed.
    const QString uid = m_signedInUid ? m_signedInUid() : QString();
    const quint64 watch = m_watches ? m_watches->watchOf(roomId) : 0;
    const bool ok = co_await restartRoom(roomId);
    if (alive.expired() || ok || !restConfirmedGap || uid.isEmpty())
        co_return;
    const bool sameUser = m_signedInUid && m_signedInUid() == uid;
    // A full recovery is worth starting only for the situation that asked for it: the same user,
    // and the same receive watch still active. A watch number of 0 means there was none.
    if (sameUser && m_watches && watch != 0 && m_watches->watchOf(roomId) == watch
        && m_watches->isActive(roomId) && m_recovery)
        co_await m_recovery->recover(QStringLiteral("room_watch_restart_failed"));
}

std::shared_ptr<RoomListenerService::Restart> RoomListenerService::restartRun(const QString &roomId)
{
    MessageRoom &room = m_rooms[roomId];
    // Callers that overlap share one restart and its result, so the room's listener is not torn
    // down twice.
    if (room.restart)
        return room.restart;
    auto restart = std::make_shared<Restart>();
    room.restart = restart;
    spawnRestart(roomId, restart);
    return restart;
}

QCoro::Task<bool> RoomListenerService::restartRoom(QString roomId)
{
    // A room that is neither known nor open has nothing to restart. That counts as success, and no
    // entry is created for it.
    if (!m_rooms.contains(roomId) && !keepsListener(roomId))
        co_return true;
    const std::shared_ptr<Restart> restart = restartRun(roomId);
    co_await restart->done.wait();
    co_return restart->ok;
}

void RoomListenerService::spawnRestart(const QString &roomId, std::shared_ptr<Restart> restart)
{
    const std::weak_ptr<const int> alive = m_life;
    // The run starts on the next turn of the loop, after whatever asked for it.
    QTimer::singleShot(0, [this, alive, roomId, restart] {
        // Even without the service, `done` has to settle, or a coroutine waiting on it would stay
        // suspended.
        if (alive.expired()) {
            restart->done.succeed();
            return;
        }
        runDetached(runRestart(roomId, restart));
    });
}

QCoro::Task<void> RoomListenerService::runRestart(QString roomId, std::shared_ptr<Restart> restart)
{
    const std::weak_ptr<const int> alive = m_life;
    // Writes the result, then clears the room's pointer, and settles last, so a waiter that
    // resumes can read `ok` and ask for another restart. The comparison leaves a restart that
    // belongs to a newer entry alone.
    const auto finish = [this, alive, roomId, restart](bool ok) {
        restart->ok = ok;
        if (!alive.expired()) {
            const auto it = m_rooms.find(roomId);
            if (it != m_rooms.end() && it->second.restart == restart)
                it->second.restart.reset();
        }
        restart->done.succeed();
    };
    // The windows may have closed between the request and this turn of the loop; then there is
    // nothing to restore.
    if (!keepsListener(roomId)) {
        finish(true);
        co_return;
    }
    // Late events of the old listener are stale from here on.
    if (auto it = m_rooms.find(roomId); it != m_rooms.end() && it->second.run) {
        it->second.run->registration.remove();
        // Without the reset, attach() would join the old run instead of starting a new one. The
        // seen ids and the last snapshot stay for the new listener to continue from.
        it->second.run.reset();
    }
    std::exception_ptr failure;
    try {
        co_await attach(roomId, isGroupRoom(roomId));
        if (alive.expired()) {
            restart->done.succeed();
            co_return;
        }
        // With the listener of a one-to-one room back, its receive watch is no longer needed; a
        // group room's watch keeps running beside the listener.
        if (isDirectRoom(roomId) && m_watches)
            m_watches->stop(roomId);
        record(QStringLiteral("message_listener_restarted"), { { QStringLiteral("room"), roomId } });
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before record(), which needs the service; the waiters still get their result.
    if (alive.expired()) {
        restart->ok = !failure;
        restart->done.succeed();
        co_return;
    }
    if (failure)
        record(QStringLiteral("listener_restore_failed"),
               { { QStringLiteral("room"), roomId },
                 { QStringLiteral("type"), ChatDiagnostics::typeNameOf(failure) } });
    // Finished before a revival is planned, since retryRoom() returns at once while the room still
    // holds a restart.
    finish(!failure);
    // A group room's listener is restarted on its own, never by a reconnect: without this it would stay
    // dead (no read marks, nothing new but what the receive watch finds) until the window is reopened.
    if (failure && isGroupRoom(roomId) && hasConnections(roomId))
        reviveLater(roomId);
}

void RoomListenerService::reviveLater(const QString &roomId)
{
    const auto it = m_rooms.find(roomId);
    if (it == m_rooms.end())
        return;
    MessageRoom &room = it->second;
    const qint64 elapsed = room.lastRetryUs ? m_clock.nowUs() - *room.lastRetryUs : 0;
    // Waits out what is left of the throttle, and the timer rounds up to whole milliseconds so it
    // does not fire early. With a throttle of 5,000,000 µs and 1,999,500 elapsed, 3,000,500 µs
    // remain and the timer gets 3001 ms. Without an earlier retry the whole throttle is waited.
    const qint64 waitUs = std::max<qint64>(0, m_timings.retryThrottleUs - elapsed);
    const std::weak_ptr<const int> alive = m_life;
    room.revive = m_clock.after(int((waitUs + 999) / 1000), [this, alive, roomId] {
        if (alive.expired())
            return;
        const auto found = m_rooms.find(roomId);
        if (found == m_rooms.end())
            return;
        found->second.revive.reset();
        // A listener attached in the meantime, or a room whose windows have closed, needs no
        // revival.
        if (found->second.run || !hasConnections(roomId))
            return;
        // The throttle is what this waited for.
        found->second.lastRetryUs.reset();
        runDetached(retryRoom(roomId));
    });
}

QCoro::Task<void> RoomListenerService::restoreOpenListeners()
{
    const std::weak_ptr<const int> alive = m_life;
    QStringList rooms = m_host ? m_host->openRooms() : QStringList {};
    // Rooms that keep a listener without windows (one-to-one rooms), dead or alive, are rebuilt too.
    for (const auto &[id, room] : m_rooms) {
        // The ids are collected before the first wait, because the map can change while this
        // coroutine is suspended.
        if ((room.run || room.failed) && !rooms.contains(id))
            rooms.append(id);
    }
    rebuildDeadDocumentListeners();
    int failed = 0;
    for (const QString &roomId : std::as_const(rooms)) {
        if (isPseudoRoom(roomId))
            continue;
        // Goes straight to the restart, past the throttle of retryRoom(). The rooms are taken one
        // after another, and each is waited for before the next begins.
        const std::shared_ptr<Restart> restart = restartRun(roomId);
        co_await restart->done.wait();
        if (alive.expired())
            co_return;
        // A room whose windows closed while it was being restarted is no longer a failure anyone
        // would notice.
        if (!restart->ok && hasConnections(roomId))
            ++failed;
    }
    // Thrown after the whole list was tried, so one failing room does not keep the others from
    // being restored.
    if (failed > 0)
        throw HubError(QStringLiteral("StateError"),
                       QStringLiteral("Message listener restore failed for %1 open room(s)").arg(failed));
}

void RoomListenerService::startReceiveFallback(const QString &uid)
{
    if (!m_watches || !m_host)
        return;
    // Covers rooms with open windows only; a one-to-one room that merely keeps its listener gets
    // no watch here.
    for (const QString &roomId : m_host->openRooms())
        m_watches->start(roomId, uid);
}

} // namespace quillmere::app::hub

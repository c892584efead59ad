/*
 * Puts a test in control of what the room listeners hear and when: it builds a snapshot with
 * initial or snapshot and passes it to FakeFeeds, which calls the newest live listener for that
 * key and then lets the event loop settle. What the listener service makes of it goes through the
 * hub to the sockets of the Peer windows, while Records, FakeWatches and networkCalls note the
 * side effects. Timers fire only inside ManualClock::advance. ListenerFixture wires the parts from
 * the bottom up and takes them down from the windows inwards, because the upper parts hold
 * pointers to the lower ones.
 */
#pragma once

// The room listeners over a fake cloud whose snapshots the test hands out, a clock the test moves, and a real
// hub (with the fakes of hub_fixture.h for its other areas) whose windows are raw WebSocket peers.

#include "app/data/listeners.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_clock.h"
#include "app/services/hub/room_listeners.h"

#include "cloud/firestore/error.h"

#include "hub_fixture.h"

#include <map>

namespace quillmere::app::testing {

using cloud::DocumentChange;
using cloud::DocumentSnapshot;
using cloud::QuerySnapshot;

// Time that moves only when the test says so; due calls run in the order of their times.
class ManualClock final : public hub::HubClock {
public:
    // In microseconds, while after and advance take milliseconds. It starts at 1000 s, so a first
    // reading differs from a time that was left at 0.
    qint64 now = 1'000'000'000;
    // A coarse system timer may fire up to 5% before its time; this many percent early, every call.
    int earlyPercent = 0;

    qint64 nowUs() const override { return now; }
    QDateTime utcNow() const override
    {
        // Wall time is derived from the same counter, so the two cannot drift apart: at the start
        // it is 1'700'001'000'000 ms since the epoch, and advance(5000) adds 5000 to that.
        return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + now / 1000, Qt::UTC);
    }
    // The list and the returned handle share one entry. The caller has to keep the handle for as
    // long as it wants the call, since destroying it cancels the timer.
    std::unique_ptr<hub::HubTimer> after(int ms, std::function<void()> fire) override
    {
        // Widened to 64 bits before multiplying, so a long delay does not overflow int. With
        // earlyPercent at 5, after(1000) falls due 950'000 µs from now instead of 1'000'000.
        const qint64 wait = qint64(ms) * 1000 * (100 - earlyPercent) / 100;
        auto pending = std::make_shared<Pending>(Pending { now + wait, std::move(fire), true });
        m_pending.push_back(pending);
        return std::make_unique<Handle>(pending);
    }
    // Moves time on by ms, running every call that falls due, and lets the loop run what they started.
    void advance(qint64 ms)
    {
        // Fixed before anything runs, so calls scheduled by other calls are measured against the
        // same end. A timer that rearms itself every 100 ms fires twice in advance(250), at 100
        // and 200, and its third round stays pending for 300.
        const qint64 target = now + ms * 1000;
        for (;;) {
            std::shared_ptr<Pending> next;
            // The search starts afresh each round because the last call may have added or
            // cancelled timers. The strict comparison leaves calls with equal times in the order
            // they were scheduled.
            for (const auto &p : m_pending)
                if (p->live && p->due <= target && (!next || p->due < next->due))
                    next = p;
            if (!next)
                break;
            // An entry can already be overdue, through a negative delay or a test that set now by
            // hand; time must not run backwards for it.
            now = std::max(now, next->due);
            // Cleared before the call, so a nested advance cannot run the entry twice and
            // pendingCount no longer includes it. The local pointer keeps the function alive even
            // if the call destroys its own handle.
            next->live = false;
            next->fire();
            // Work resumed by this call has to run at this call's time, and timers it starts must
            // be seen by the next search.
            settle();
        }
        now = target;
        // Cancelled entries stay in the list until an advance ends; this is why the search and the
        // count both look at live.
        std::erase_if(m_pending, [](const auto &p) { return !p->live; });
        settle();
    }
    int pendingCount() const
    {
        return int(std::count_if(m_pending.begin(), m_pending.end(), [](const auto &p) { return p->live; }));
    }
    // Runs what is queued on the loop (posted calls, resumed coroutines).
    static void settle()
    {
        // Several passes, as an event handled in one may post work for the next. The number is
        // bounded, so anything needing a socket's round trip has to be awaited with spinUntil or
        // flush.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

private:
    struct Pending {
        qint64 due;
        std::function<void()> fire;
        bool live;
    };
    // Owning the handle is what keeps the call alive. After the call has fired the flag is already
    // false, so a late destruction changes nothing.
    struct Handle final : hub::HubTimer {
        explicit Handle(std::shared_ptr<Pending> p)
            : pending(std::move(p))
        {
        }
        ~Handle() override { pending->live = false; }
        std::shared_ptr<Pending> pending;
    };
    std::vector<std::shared_ptr<Pending>> m_pending;
};

// One stored message document as the fake cloud reports it.
struct FakeDoc {
    QString id;
    cloud::Map fields;
    // Passed on as the document's pending-writes flag; one such document among those held also
    // marks the whole query snapshot as pending.
    bool pending = false;
};

// Without a time the createdAt key is still present but holds null, the shape a client's own write
// has until the server has timed it.
inline cloud::Map messageFields(const QString &text, std::optional<qint64> createdAtMs,
                                const QString &sender = QStringLiteral("other"))
{
    cloud::Map fields { { QStringLiteral("text"), cloud::Value::string(text) },
                        { QStringLiteral("kind"), cloud::Value::string(QStringLiteral("text")) },
                        { QStringLiteral("senderUid"), cloud::Value::string(sender) } };
    fields.insert(QStringLiteral("createdAt"),
                  createdAtMs ? cloud::Value::timestamp(cloud::Timestamp::fromMillis(*createdAtMs))
                              : cloud::Value::null());
    return fields;
}

inline FakeDoc message(const QString &id, qint64 createdAtMs = 1000,
                       const QString &sender = QStringLiteral("other"))
{
    return { id, messageFields(QStringLiteral("text of ") + id, createdAtMs, sender) };
}

// The collection in the path is the same for whichever room the document is delivered to, so only
// the last segment, the id, tells documents apart.
inline DocumentSnapshot documentOf(const FakeDoc &doc, bool fromCache)
{
    cloud::Document stored;
    stored.name = QStringLiteral("projects/p/databases/(default)/documents/x/") + doc.id;
    stored.fields = doc.fields;
    return DocumentSnapshot(nullptr, stored.name, stored, { doc.pending, fromCache });
}

// A query snapshot: the documents it holds and the changes it reports (type by letter: a, m, r).
inline QuerySnapshot snapshot(bool fromCache, const QList<FakeDoc> &docs,
                              const QList<std::pair<char, FakeDoc>> &changes)
{
    // The held documents and the reported changes are built separately and not checked against
    // each other. To report m1 as removed while m2 stays, pass m2 in docs and the pair 'r', m1 in
    // changes.
    QList<DocumentSnapshot> held;
    for (const FakeDoc &d : docs)
        held << documentOf(d, fromCache);
    QList<DocumentChange> listed;
    for (const auto &[kind, d] : changes) {
        DocumentChange change;
        change.type = kind == 'a' ? DocumentChange::Type::Added
            : kind == 'm'         ? DocumentChange::Type::Modified
                                  : DocumentChange::Type::Removed;
        change.document = documentOf(d, fromCache);
        listed << change;
    }
    bool pending = std::any_of(docs.begin(), docs.end(), [](const FakeDoc &d) { return d.pending; });
    return QuerySnapshot(held, listed, { pending, fromCache });
}

// The first snapshot of a listener: every document added.
inline QuerySnapshot initial(bool fromCache, const QList<FakeDoc> &docs)
{
    // An empty list still makes a deliverable snapshot, with no documents and no changes, which is
    // how a test tells a listener that the room is empty.
    QList<std::pair<char, FakeDoc>> changes;
    for (const FakeDoc &d : docs)
        changes.append({ 'a', d });
    return snapshot(fromCache, docs, changes);
}

// The cloud's listeners as the test drives them: the latest listener of each room, user and room document.
class FakeFeeds final : public data::RoomFeeds {
public:
    // One registration. Either query or document is filled, depending on which feed method made
    // it; the other stays empty and must not be called.
    struct Slot {
        // Shared, because the slot is copied into the list while the registration keeps only this
        // flag; both have to see the listener end.
        std::shared_ptr<bool> live = std::make_shared<bool>(true);
        cloud::QueryListener query;
        cloud::DocumentListener document;
    };
    // Ended slots are kept, so started counts each registration made for a key and live only those
    // still running. After one restart of a room's listener they give 2 and 1.
    std::map<QString, QList<Slot>> messageListeners, roomListeners, userListeners;

    // Registering delivers nothing by itself: the listener waits until the test hands it a
    // snapshot or an error.
    cloud::ListenerRegistration messages(const QString &roomId, cloud::QueryListener listener) override
    {
        Slot slot;
        slot.query = std::move(listener);
        return add(messageListeners[roomId], slot);
    }
    cloud::ListenerRegistration groupRoom(const QString &roomId, cloud::DocumentListener listener) override
    {
        Slot slot;
        slot.document = std::move(listener);
        return add(roomListeners[roomId], slot);
    }
    cloud::ListenerRegistration user(const QString &uid, cloud::DocumentListener listener) override
    {
        Slot slot;
        slot.document = std::move(listener);
        return add(userListeners[uid], slot);
    }

    int live(const std::map<QString, QList<Slot>> &of, const QString &key) const
    {
        const auto it = of.find(key);
        if (it == of.end())
            return 0;
        return int(
            std::count_if(it->second.begin(), it->second.end(), [](const Slot &s) { return *s.live; }));
    }
    int started(const std::map<QString, QList<Slot>> &of, const QString &key) const
    {
        const auto it = of.find(key);
        return it == of.end() ? 0 : int(it->second.size());
    }
    // To the room's latest live messages listener; false when it has none.
    bool deliverMessages(const QString &roomId, const QuerySnapshot &s)
    {
        return deliver(messageListeners, roomId, &s, nullptr);
    }
    // The error arrives with an empty snapshot. The slot stays live until its registration is
    // removed, so a second failure sent before that reaches the same listener.
    bool fail(const QString &roomId, cloud::StatusCode code)
    {
        const cloud::FirestoreError error(code, QStringLiteral("listen failed"));
        return deliver(messageListeners, roomId, nullptr, &error);
    }
    bool emitRoom(const QString &roomId, const cloud::Map &fields)
    {
        return deliverDoc(roomListeners, roomId, QStringLiteral("chatRooms/") + roomId, fields, nullptr);
    }
    bool failRoom(const QString &roomId, cloud::StatusCode code)
    {
        const cloud::FirestoreError error(code, QStringLiteral("listen failed"));
        return deliverDoc(roomListeners, roomId, {}, {}, &error);
    }
    bool emitUser(const QString &uid, const cloud::Map &fields)
    {
        return deliverDoc(userListeners, uid, QStringLiteral("users/") + uid, fields, nullptr);
    }
    bool failUser(const QString &uid, cloud::StatusCode code)
    {
        const cloud::FirestoreError error(code, QStringLiteral("listen failed"));
        return deliverDoc(userListeners, uid, {}, {}, &error);
    }

private:
    static cloud::ListenerRegistration add(QList<Slot> &list, Slot slot)
    {
        list.append(slot);
        // Only the flag's pointer is captured; a pointer to the slot would dangle once the list
        // grows and moves its elements.
        auto live = slot.live;
        return cloud::ListenerRegistration([live] { *live = false; });
    }
    // Searches from the newest backwards, so when an old and a restarted listener overlap the
    // restarted one is served. The pointer is good only until the next registration under the same
    // key.
    static Slot *latest(std::map<QString, QList<Slot>> &of, const QString &key)
    {
        auto it = of.find(key);
        if (it == of.end())
            return nullptr;
        for (qsizetype i = it->second.size() - 1; i >= 0; --i)
            if (*it->second[i].live)
                return &it->second[i];
        return nullptr;
    }
    bool deliver(std::map<QString, QList<Slot>> &of, const QString &key, const QuerySnapshot *s,
                 const cloud::FirestoreError *error)
    {
        Slot *slot = latest(of, key);
        if (!slot)
            return false;
        // Copied before the call, since the listener may register again for the same room and move
        // the list that the slot lies in.
        const auto listener = slot->query;
        listener(s ? *s : QuerySnapshot {}, error);
        ManualClock::settle();
        return true;
    }
    bool deliverDoc(std::map<QString, QList<Slot>> &of, const QString &key, const QString &path,
                    const cloud::Map &fields, const cloud::FirestoreError *error)
    {
        Slot *slot = latest(of, key);
        if (!slot)
            return false;
        const auto listener = slot->document;
        if (error) {
            listener(DocumentSnapshot {}, error);
        } else {
            cloud::Document doc;
            doc.name = QStringLiteral("projects/p/databases/(default)/documents/") + path;
            doc.fields = fields;
            listener(DocumentSnapshot(nullptr, doc.name, doc, {}), nullptr);
        }
        // As with messages, the posted work gets its turn before the test goes on to its checks.
        ManualClock::settle();
        return true;
    }
};

// The receive watches, written down.
class FakeWatches final : public hub::ReceiveWatches {
public:
    QStringList calls;
    QHash<QString, quint64> watches;
    bool active = true;
    quint64 next = 0;

    void start(const QString &roomId, const QString &uid) override
    {
        calls << QStringLiteral("start %1 %2").arg(roomId, uid);
        // A room already watched keeps its number, while a stop and a new start give a fresh one:
        // starting r1 and r2 gives 1 and 2, and r1 after a stop gets 3.
        if (!watches.contains(roomId))
            watches.insert(roomId, ++next);
    }
    void stop(const QString &roomId) override
    {
        calls << QStringLiteral("stop %1").arg(roomId);
        watches.remove(roomId);
    }
    // Numbers begin at 1, so the 0 returned for an unknown room means that it has no watch.
    quint64 watchOf(const QString &roomId) const override { return watches.value(roomId); }
    // Setting active to false makes the watches look dead without losing their numbers.
    bool isActive(const QString &roomId) const override { return active && watches.contains(roomId); }
};

// Every diagnostics record, in order.
struct Records {
    QList<std::pair<QString, QVariantMap>> all;
    void operator()(const QString &event, const DiagnosticFields &fields)
    {
        QVariantMap map;
        for (const auto &[k, v] : fields)
            map.insert(k, v);
        all.append({ event, map });
    }
    QList<QVariantMap> named(const QString &event) const
    {
        QList<QVariantMap> out;
        for (const auto &[e, f] : all)
            if (e == event)
                out << f;
        return out;
    }
    QStringList events() const
    {
        QStringList out;
        for (const auto &[e, f] : all)
            out << e;
        return out;
    }
};

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(runtime.isValid());
        // Set before the hub starts, so files it puts under the runtime directory land in this
        // test's own temporary one.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        services = std::make_unique<FakeServices>();
        recovery = std::make_unique<ChatConnectionRecovery>(clock, std::ref(records));
        // Read at each call, not copied, so a test can change the signed-in user midway.
        recovery->currentUid = [this] { return services->signedIn; };
        // The network switches only write down their names; the order in networkCalls shows what a
        // recovery did.
        recovery->disableNetwork = [this]() -> QCoro::Task<void> {
            networkCalls << QStringLiteral("disable");
            co_return;
        };
        recovery->enableNetwork = [this]() -> QCoro::Task<void> {
            networkCalls << QStringLiteral("enable");
            co_return;
        };
        listeners = std::make_unique<hub::RoomListenerService>(
            feeds, clock, recovery.get(), [this] { return services->signedIn; }, std::ref(records));
        listeners->setReceiveWatches(&watches);
        // The fakes serve the other areas. The real listener service has to be put in before the
        // hub is built from this struct.
        hub::HubServices given = services->all();
        given.listeners = listeners.get();
        hub = std::make_unique<hub::HubServer>(given);
        hub::HubTimings fast;
        fast.leaveCloseDelayMs = 0;
        fast.historyRetryMs = 10;
        hub->setTimings(fast);
        // Port 0 lets the system pick a free one, so tests running side by side do not collide;
        // windows ask the hub for the real number.
        QCoro::waitFor(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
    }

    // Windows close first, and the loop runs once while the hub still exists to notice it. Then
    // each owner goes before what it points to: hub, listeners, recovery.
    void TearDown() override
    {
        peers.clear();
        QCoreApplication::processEvents();
        hub.reset();
        listeners.reset();
        recovery.reset();
    }

    // The reference stays valid when more windows connect, because the vector holds pointers and
    // growing it does not move the Peer itself.
    Peer &connect()
    {
        peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        Peer &peer = *peers.back();
        EXPECT_TRUE(peer.waitOpen());
        return peer;
    }

    // A window that joined the room; the listener's first server snapshot holds `baseline`. With
    // `emitBaseline` false the test hands out the snapshots itself (the join then waits).
    Peer &join(const QString &room, const QList<FakeDoc> &baseline = {},
               const QString &uid = QStringLiteral("me"))
    {
        Peer &peer = connect();
        // Both readings must come before the join is sent, or the listener that this join starts
        // could be taken for an earlier one.
        const int before = feeds.started(feeds.messageListeners, room);
        const bool listening = feeds.live(feeds.messageListeners, room) > 0;
        peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                    { QStringLiteral("roomId"), room },
                    { QStringLiteral("uid"), uid } });
        // A room that already has a live listener gets no new one, so for a second window the
        // baseline argument is not used.
        if (!listening) {
            EXPECT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, room) > before; }))
                << "no messages listener for " << room.toStdString();
            feeds.deliverMessages(room, initial(false, baseline));
        }
        EXPECT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty()) << "the join did not finish";
        return peer;
    }

    static QStringList typesOf(const QList<QVariantMap> &frames, qsizetype from = 0)
    {
        QStringList out;
        for (qsizetype i = from; i < frames.size(); ++i)
            out << frames[i].value(QStringLiteral("type")).toString();
        return out;
    }
    // Frames of the type, the answers to flush()'s probe left out.
    static QList<QVariantMap> framesOf(const Peer &peer, const QString &type, qsizetype from = 0)
    {
        QList<QVariantMap> out;
        for (qsizetype i = from; i < peer.frames.size(); ++i)
            if (peer.frames[i].value(QStringLiteral("type")) == type
                && peer.frames[i].value(QStringLiteral("roomId")) != QLatin1String("main"))
                out << peer.frames[i];
        return out;
    }
    // Lets frames already sent reach the peers: a probe on the main room answered after them.
    void flush(Peer &peer) { peer.exchange({ { QStringLiteral("type"), QStringLiteral("members_ack") } }); }

    // Members are destroyed in reverse order, so the clock, feeds and records declared here
    // outlive the services below that refer to them.
    QTemporaryDir runtime;
    ManualClock clock;
    FakeFeeds feeds;
    FakeWatches watches;
    Records records;
    QStringList networkCalls;
    std::unique_ptr<FakeServices> services;
    std::unique_ptr<ChatConnectionRecovery> recovery;
    std::unique_ptr<hub::RoomListenerService> listeners;
    std::unique_ptr<hub::HubServer> hub;
    std::vector<std::unique_ptr<Peer>> peers;
};

} // namespace quillmere::app::testing

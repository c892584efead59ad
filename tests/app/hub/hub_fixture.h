/*
 * Lets a test drive a hub over loopback WebSockets while scripted services stand behind it.
 * HubFixture builds the services, hands the hub pointers to them, starts it and gives out peers;
 * what a peer sends goes to the hub, the hub turns to FakeServices, and the replies gather in the
 * peer's frames. Tests steer through the public flags and hooks of the services, then read back
 * calls, frames and the hub's diagnostic records. A peer's frames grow only while the event loop
 * turns, so a test has to wait through spinUntil or a helper built on it rather than look straight
 * after a send.
 */
#pragma once

// A real hub on a free port with fakes of its services, and raw WebSocket peers that speak to it.

#include "app/data/paths.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/hub_unwired.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quillmere::app::testing {

inline QCoreApplication &app()
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
    // static like the instance itself. The first call creates the application and later calls
    // return the same one.
    static int argc = 1;
    static char name[] = "test_hub";
    static char *argv[] = { name, nullptr };
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Spins the event loop until `done` holds or the guard time passes; returns `done()`.
template<typename Predicate> bool spinUntil(Predicate done, int guardMs = 5000)
{
    // The guard bounds the whole wait, not one pass. A condition that never comes true costs the
    // full 5000 ms by default and then returns false instead of hanging the test run.
    QDeadlineTimer deadline(guardMs);
    // The condition is tested before any event is handled, so one that already holds returns at
    // once. The 20 ms bound makes a busy event queue give way regularly, so that the condition and
    // the deadline are looked at again.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Asked once more, so a condition met during the last pass still counts as success even if the
    // deadline has gone by. The predicate therefore runs again after it has held and must bear
    // being repeated.
    return done();
}

// Runs the task to its end and hands back what it threw (QCoro::waitFor alone would wait for ever).
template<typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    // The wrapper coroutine writes here through a reference. That is sound because waitFor does
    // not return before the wrapper has finished, so this local outlives it.
    std::exception_ptr error;
    // The lambda captures nothing and takes the task and the slot as parameters: parameters are
    // kept in the coroutine's frame, while captures would live in the temporary closure object.
    QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr &e) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            // Keeping the exception pointer holds the exception alive beyond the catch block, and
            // swallowing it here lets the wrapper end normally so that waitFor returns.
            e = std::current_exception();
        }
    }(std::move(task), error));
    // Null means the task finished without throwing; a value it produced is dropped.
    return error;
}

// Every service a hub is given, with every call written down. Documents are kept by their cloud path. What a
// test does not arrange behaves as the hub's stand-in for an area not wired yet, except that sends succeed.
class FakeServices : public hub::RoomStore,
                     public hub::MessageStore,
                     public hub::RoomListeners,
                     public hub::RoomPresence,
                     public hub::HistoryJournal,
                     public hub::Directory,
                     public hub::NoteStore,
                     public hub::MainWindowActions {
public:
    // Answered by signedInUid() on each call, so a test can change it while the hub runs. It
    // matches the default uid of HubFixture::connectPeer.
    QString signedIn = QStringLiteral("me");
    // Keys must be the strings that data::paths builds, since the lookups go through those
    // functions. A missing key answers nullopt, whereas a stored empty map is answered as a
    // document that exists.
    QHash<QString, QVariantMap> documents;
    // Rooms whose join() throws, after the call is recorded and before onJoinPresence would run.
    QSet<QString> presenceFailsFor;
    QSet<QString> listenerFailsFor;
    bool markReadFails = false;
    // Raw messages that page() converts and returns whatever uid, room or position it is asked
    // for.
    QVariantList groupPageResult;
    QHash<QString, quint64> generations; // of each room's messages listener
    QStringList calls;

    // What the main window would do; unset: the stand-in's behaviour (sends: succeed).
    std::function<QCoro::Task<void>(QString roomId, QVariantMap message)> onSendMessage;
    // This hook and the ones below are looked up at the moment of the call, so they can be set or
    // replaced after the hub has started.
    std::function<QCoro::Task<void>(QString roomId, QString byUid)> onClearRoom;
    // Run by prepareRoom().
    std::function<QCoro::Task<void>(QString roomId)> onFirstJoin;
    std::function<QCoro::Task<void>(QString roomId, QString uid)> onLeaveRoom;
    std::function<QCoro::Task<void>(QString roomId, QString uid)> onJoinPresence; // after the record
    std::function<void(QVariantMap event)> onRoomEvent;
    // Counts down by one per failing call. With 2, the first two calls of page() throw and the
    // third returns groupPageResult, leaving pageCalls at 3.
    int pageFailures = 0; // history pages that fail before they succeed
    int pageCalls = 0;
    std::function<void(QString roomId)> onRoomReleased;
    std::function<void(QString mode)> onThemeChanged;
    std::function<QCoro::Task<std::optional<QVariantMap>>(QString uid, std::optional<QString> lastDocId,
                                                          int limit)>
        loadFriends;
    std::function<QCoro::Task<std::optional<QVariantMap>>(QString roomId)> loadRoomHostInfo;
    std::function<QCoro::Task<std::optional<QVariantList>>(QString myUid)> loadForwardTargets;
    std::function<QCoro::Task<std::optional<QVariantList>>(QString myUid)> loadRooms;
    // A read-mark pass, after its record (and unless markReadFails).
    std::function<QCoro::Task<void>(QString roomId, QString uid, QStringList ids)> onMarkRead;
    // Where the messages go when a test gives the hub a real store (all() then hands it out).
    hub::MessageStore *messageStore = nullptr;
    QList<hub::KnownMessages> knownPassed; // what each read-mark pass was told of its messages
    // Set: the administration writes, the password and the room switches are written down in calls as
    // "admin <write>" and succeed (unless the two failure flags say otherwise). Unset: the stand-in's.
    bool adminWritesSucceed = false;
    bool passwordFails = false;
    bool settingWritesFail = false;

    hub::HubServices all()
    {
        // The position decides which interface each pointer serves, so the order must follow the
        // fields of HubServices. The pointers do not own anything: this object, and a messageStore
        // put in its place, must outlive the hub. messageStore is read here once, so setting it
        // after the hub is made changes nothing.
        return { this, messageStore ? messageStore : this, this, this, this, this, this, this };
    }

    // RoomStore
    QCoro::Task<std::optional<QVariantMap>> groupRoom(QString roomId) override
    {
        return document(data::paths::chatRoom(roomId));
    }
    QCoro::Task<std::optional<QVariantMap>> directRoom(QString roomId) override
    {
        return document(data::paths::privateChat(roomId));
    }
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override
    {
        return document(data::paths::roomSettings(uid, roomId));
    }
    QCoro::Task<void> writeRoomSetting(QString uid, QString roomId, QString field, bool value) override
    {
        if (!adminWritesSucceed || settingWritesFail)
            co_await m_unwired.writeRoomSetting(uid, roomId, field, value);
        // The first arg() fills the three texts and the second fills the remaining place with the
        // bool as a number: uid "me", room "r1", field "muted" and true give "admin
        // writeRoomSetting me r1 muted 1".
        admin(QStringLiteral("writeRoomSetting %1 %2 %3 %4").arg(uid, roomId, field).arg(value));
    }
    QCoro::Task<std::optional<QVariantMap>> roomHost(QString roomId) override
    {
        return loadRoomHostInfo ? loadRoomHostInfo(roomId) : m_unwired.roomHost(roomId);
    }
    QCoro::Task<void> kick(QString room, QString target) override
    {
        // Kicks succeed without adminWritesSucceed, unlike the writes below, and leave this line
        // in either case. With the flag set a second line, "admin kick <room> <target>", follows
        // it, so a test that counts entries must expect both.
        calls << QStringLiteral("kickFromRoom %1 %2").arg(room, target);
        admin(QStringLiteral("kick %1 %2").arg(room, target));
        co_return;
    }
    QCoro::Task<void> transferHost(QString room, QString target) override
    {
        if (!adminWritesSucceed)
            co_await m_unwired.transferHost(room, target);
        admin(QStringLiteral("transferHost %1 %2").arg(room, target));
    }
    QCoro::Task<void> assignSubAdmin(QString room, QString target) override
    {
        if (!adminWritesSucceed)
            co_await m_unwired.assignSubAdmin(room, target);
        admin(QStringLiteral("assignSubAdmin %1 %2").arg(room, target));
    }
    QCoro::Task<void> removeSubAdmin(QString room, QString target) override
    {
        if (!adminWritesSucceed)
            co_await m_unwired.removeSubAdmin(room, target);
        admin(QStringLiteral("removeSubAdmin %1 %2").arg(room, target));
    }
    QCoro::Task<void> unban(QString room, QString target) override
    {
        if (!adminWritesSucceed)
            co_await m_unwired.unban(room, target);
        admin(QStringLiteral("unban %1 %2").arg(room, target));
    }
    // Written down as "updateSettings <room> <limit, or kept> <secret|public>".
    QCoro::Task<void> updateSettings(QString room, QVariantMap settings) override
    {
        if (!adminWritesSucceed)
            co_await m_unwired.updateSettings(room, settings);
        const QVariant limit = settings.value(QStringLiteral("maxMembers"));
        // An absent maxMembers is written as "kept", and an absent isSecret reads as false. For
        // room "r1", settings holding only isSecret = true give "admin updateSettings r1 kept
        // secret".
        admin(QStringLiteral("updateSettings %1 %2 %3")
                  .arg(room, limit.isValid() ? limit.toString() : QStringLiteral("kept"),
                       settings.value(QStringLiteral("isSecret")).toBool() ? QStringLiteral("secret")
                                                                           : QStringLiteral("public")));
    }
    // Written down as "setPassword <room> [<text>]".
    QCoro::Task<bool> setPassword(QString room, QString password) override
    {
        if (!adminWritesSucceed)
            co_return co_await m_unwired.setPassword(room, password);
        // The brackets make an empty or blank password visible: clearing that of "r1" is recorded
        // as "admin setPassword r1 []". The text is recorded untrimmed.
        admin(QStringLiteral("setPassword %1 [%2]").arg(room, password));
        if (passwordFails)
            throw hub::HubError(QStringLiteral("PermissionDenied"), QStringLiteral("Only the host"));
        // True when the text has something other than white space. "abc" gives true, while "" and
        // "  " both give false.
        co_return !password.trimmed().isEmpty();
    }

    // MessageStore
    QCoro::Task<void> sendMessage(QString room, QVariantMap message) override
    {
        // Not a coroutine itself: it returns the hook's task as it is, so whatever that task
        // throws or waits for reaches the caller unchanged.
        if (onSendMessage)
            return onSendMessage(room, message);
        return succeed();
    }
    QCoro::Task<void> clearRoom(QString room, QString byUid) override
    {
        return onClearRoom ? onClearRoom(room, byUid) : m_unwired.clearRoom(room, byUid);
    }
    QCoro::Task<void> softDelete(QString room, QString id, QString uid) override
    {
        return m_unwired.softDelete(room, id, uid);
    }
    QCoro::Task<void> markRead(QString room, QString uid, QStringList ids, hub::KnownMessages known) override
    {
        // Both records are made before anything can fail, so calls and knownPassed stay in step
        // even for passes that throw. Ids "a" and "b" in room "r1" for "me" give "markRoomRead r1
        // me a,b".
        calls << QStringLiteral("markRoomRead %1 %2 %3").arg(room, uid, ids.join(QLatin1Char(',')));
        knownPassed.append(known);
        if (markReadFails)
            throw hub::HubError(QStringLiteral("TimeoutException"),
                                QStringLiteral("Read state write did not complete"));
        if (onMarkRead)
            co_await onMarkRead(room, uid, ids);
    }
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString room, qint64 before, QString beforeId,
                                                              int limit) override
    {
        return m_unwired.olderDirectMessages(room, before, beforeId, limit);
    }

    // RoomListeners
    QCoro::Task<void> attachMessages(QString room) override
    {
        calls << QStringLiteral("attachMessageListener %1").arg(room);
        if (listenerFailsFor.contains(room))
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("Listener failed"));
        // Makes the function a coroutine, so the throw above is held in the task and comes out
        // where the caller awaits it, not at the plain call.
        co_return;
    }
    void attachRoomDocument(const QString &) override { }
    void detachRoom(const QString &room) override
    {
        calls << QStringLiteral("releaseRoomListeners %1").arg(room);
    }
    // A room with no entry answers 0. The number does not move by itself when listeners are
    // attached or detached; a test changes it to act out a new listener.
    quint64 generation(const QString &room) const override { return generations.value(room); }
    int messageListenerCount() const override { return 0; }
    int roomDocumentListenerCount() const override { return 0; }
    void syncProfiles(const QStringList &) override { }
    void startReceiveWatch(const QString &, const QString &) override { }
    void stopReceiveWatch(const QString &) override { }

    // RoomPresence
    QCoro::Task<void> join(QString room, QString uid) override
    {
        // The order is record, failure, hook. A test can thus hold a join open in onJoinPresence
        // and already see in calls that it has begun.
        calls << QStringLiteral("joinPresence %1 %2").arg(room, uid);
        if (presenceFailsFor.contains(room))
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("The room is full"));
        if (onJoinPresence)
            co_await onJoinPresence(room, uid);
    }
    QCoro::Task<void> leave(QString room, QString uid) override
    {
        return onLeaveRoom ? onLeaveRoom(room, uid) : m_unwired.leave(room, uid);
    }

    // HistoryJournal
    QCoro::Task<void> open(QString, QString) override { co_return; }
    QCoro::Task<void> flush(QString uid, QString room) override
    {
        // The history lines put the uid before the room, the reverse of "joinPresence <room>
        // <uid>"; expected strings have to follow that.
        calls << QStringLiteral("flushHistory %1 %2").arg(uid, room);
        co_return;
    }
    void record(const QString &uid, const QString &room, const data::ChatMessage &message) override
    {
        calls << QStringLiteral("recordHistory %1 %2 %3").arg(uid, room, message.id);
    }
    void forgetRoom(const QString &room) override { calls << QStringLiteral("releaseHistory %1").arg(room); }
    QCoro::Task<QList<data::ChatMessage>> page(QString, QString, QString) override
    {
        // Counted before the failure check, so retries after a failed page are included.
        ++pageCalls;
        if (pageFailures > 0) {
            --pageFailures;
            throw hub::HubError(QStringLiteral("TimeoutException"), QStringLiteral("The page did not load"));
        }
        co_return data::messagesOf(groupPageResult);
    }

    // Directory
    // The profile as documents["users/{uid}"] holds it.
    QCoro::Task<std::optional<QVariantMap>> userProfile(QString uid) override
    {
        return document(data::paths::user(uid));
    }
    QCoro::Task<std::optional<QVariantMap>> friends(QString uid, std::optional<QString> lastDocId,
                                                    int limit) override
    {
        // An unset loader answers nullopt, which a test can tell apart from a loader that returns
        // an empty map or list.
        return loadFriends ? loadFriends(uid, lastDocId, limit) : nothing<QVariantMap>();
    }
    QCoro::Task<std::optional<QVariantList>> rooms(QString myUid) override
    {
        return loadRooms ? loadRooms(myUid) : nothing<QVariantList>();
    }
    QCoro::Task<std::optional<QVariantList>> forwardTargets(QString myUid) override
    {
        return loadForwardTargets ? loadForwardTargets(myUid) : nothing<QVariantList>();
    }
    // What a main window without the list answers.
    template<typename T> static QCoro::Task<std::optional<T>> nothing() { co_return std::nullopt; }

    // NoteStore
    QCoro::Task<std::optional<QVariantMap>> sentNote(QString noteId) override
    {
        return document(data::paths::sentNote(noteId));
    }
    QCoro::Task<void> sendNote(QVariantMap note) override { return m_unwired.sendNote(note); }
    QCoro::Task<void> recall(QString noteId, QString toUid) override
    {
        calls << QStringLiteral("recallNote %1 %2").arg(noteId, toUid);
        co_return;
    }

    // MainWindowActions
    QString signedInUid() const override { return signedIn; }
    QString themeMode() const override { return QStringLiteral("system"); }
    void themeChanged(const QString &mode) override
    {
        if (onThemeChanged)
            onThemeChanged(mode);
    }
    void roomEvent(const QVariantMap &event) override
    {
        if (onRoomEvent)
            onRoomEvent(event);
    }
    QCoro::Task<void> prepareRoom(QString room) override
    {
        return onFirstJoin ? onFirstJoin(room) : m_unwired.prepareRoom(room);
    }
    void roomReleased(const QString &room) override
    {
        if (onRoomReleased)
            onRoomReleased(room);
    }
    void openFriendSelector(const QString &) override { }
    QCoro::Task<void> openNoteDetail(QString json) override { return m_unwired.openNoteDetail(json); }

private:
    QCoro::Task<std::optional<QVariantMap>> document(QString path)
    {
        // contains() is asked first because value() alone would give an empty map for a missing
        // path and hide the difference between no document and an empty one.
        if (documents.contains(path))
            co_return documents.value(path);
        co_return std::nullopt;
    }
    static QCoro::Task<void> succeed() { co_return; }
    void admin(const QString &write)
    {
        // The flag is checked here so that callers need not repeat it: without adminWritesSucceed
        // no "admin" line appears, even if the call itself went through.
        if (adminWritesSucceed)
            calls << QStringLiteral("admin ") + write;
    }

    // Gives the default behaviour wherever a hook or flag is not set.
    hub::UnwiredServices m_unwired;
};

// One raw connection to the hub that keeps every frame it receives.
class Peer {
public:
    explicit Peer(quint16 port, const QByteArray &key, const QByteArray &origin = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        // A null key leaves the header out altogether, while an empty but non-null one is still
        // handed to the request. Tests can so tell a missing key from a wrong one.
        if (!key.isNull())
            request.setRawHeader(hub::kHubKeyHeader, key);
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        // The handlers are connected before open(), so no early frame or close is missed. They
        // capture this, so a Peer must stay at one address, which is why the fixture keeps peers
        // behind unique_ptr. Text that is not a JSON object is stored as an empty map and still
        // takes up an index in frames.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            frames.append(QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(request);
    }

    bool waitOpen()
    {
        // A close ends the wait too, so a connection the hub turns away need not use up the guard
        // time. The second test then makes such a connection answer false.
        return spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; })
            && !closed;
    }
    bool waitClosed()
    {
        return spinUntil([this] { return closed; });
    }

    void send(const QVariantMap &frame) { socket.sendTextMessage(hub::encodeFrame(frame)); }
    // Skips encodeFrame, so a test can send text that is not a valid frame.
    void sendRaw(const QString &text) { socket.sendTextMessage(text); }

    // Waits for the first frame of `type` after index `from`; returns it, or an empty map after the guard
    // time.
    QVariantMap waitFor(const QString &type, qsizetype from = 0)
    {
        QVariantMap found;
        // The search starts again at from on each pass, so a frame that arrived before the call is
        // found at once. To wait for a new one, pass the size of frames taken before the send.
        spinUntil([&] {
            for (qsizetype i = from; i < frames.size(); ++i) {
                if (frames[i].value(QStringLiteral("type")) == type) {
                    found = frames[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Sends the frame, then a probe whose answer is immediate, and returns what arrived in between: the
    // frames the hub sent in reply to the frame (handlers that do not wait answer before the probe).
    QList<QVariantMap> exchange(const QVariantMap &frame) { return exchangeRaw(hub::encodeFrame(frame)); }
    QList<QVariantMap> exchangeRaw(const QString &text, bool binary = false)
    {
        // Taken before sending, so frames that are already here stay out of the result. A late
        // reply to an earlier send would still fall into the range; wait for such replies first.
        const qsizetype start = frames.size();
        if (binary)
            socket.sendBinaryMessage(text.toUtf8());
        else
            socket.sendTextMessage(text);
        const QString probe = QStringLiteral("probe-%1").arg(++probes);
        send({ { QStringLiteral("type"), QStringLiteral("request_room_meta") },
               { QStringLiteral("roomId"), QStringLiteral("main") },
               { QStringLiteral("probe"), probe } });
        // Stays at -1 until the answer is seen, which keeps a timeout apart from an answer at
        // index 0.
        qsizetype probeAt = -1;
        spinUntil([&] {
            for (qsizetype i = start; i < frames.size(); ++i) {
                // The match is on type and room, so the first room_meta for "main" from start
                // onwards marks the end of the range.
                if (frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && frames[i].value(QStringLiteral("roomId")) == QLatin1String("main")) {
                    probeAt = i;
                    return true;
                }
            }
            return false;
        });
        // A non-fatal check, since GoogleTest's ASSERT macros need a function returning void.
        // After a timeout the test is marked failed and goes on with an empty list.
        EXPECT_GE(probeAt, 0) << "the hub did not answer the probe";
        // Leaves out the probe's own answer. With start 3 and the answer at index 5, mid(3, 2)
        // returns frames 3 and 4; with the answer at index 3 the list is empty, meaning the hub
        // sent nothing in reply.
        return probeAt < 0 ? QList<QVariantMap> {} : frames.mid(start, probeAt - start);
    }

    QWebSocket socket;
    QList<QVariantMap> frames;
    bool closed = false;
    int probes = 0;
};

// Base for tests that need a running hub. GoogleTest makes a new object for each test, so
// services, directory, hub and peers are not shared between tests. A derived class arranges what
// must be in place before the start in beforeHub(), and uses connectPeer() from the test body.
class HubFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because sockets, timers and the event loop need a QCoreApplication.
        app();
        ASSERT_TRUE(runtime.isValid());
        // Set before the hub is made, so that code reading the variable from here on finds this
        // test's own temporary directory.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        services = std::make_unique<FakeServices>();
        // Runs between the two constructions: the services exist and can be filled, and all() has
        // not yet read messageStore. Limits changed here are picked up by setLimits() below.
        beforeHub();
        hub = std::make_unique<hub::HubServer>(services->all());
        // Shortens the hub's waits so that tests of polling, retrying and closing end well within
        // the 5000 ms guard; timings not named here keep their defaults.
        hub::HubTimings fast;
        fast.notePresetPollMs = 5;
        fast.historyRetryMs = 10;
        fast.leaveCloseDelayMs = 0;
        hub->setTimings(fast);
        hub->setLimits(limits);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. Peers learn
        // the number from hub->port().
        QCoro::waitFor(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
        // The spy starts after the hub is listening, so diagnostics emitted during start-up are
        // not among the records.
        records = std::make_unique<QSignalSpy>(hub.get(), &hub::HubServer::diagnosticRecorded);
    }

    void TearDown() override
    {
        // Peers go first, and one pass of the event loop lets the hub deal with their closing
        // while it and its services still exist. Only then is the hub destroyed.
        peers.clear();
        QCoreApplication::processEvents();
        hub.reset();
    }

    // Arranges the services (and the limits) before the hub is made over them.
    virtual void beforeHub() { }

    // A connected peer; with `joinRoom` it has joined that room as `uid` and seen its join replies.
    Peer &connectPeer(const QString &joinRoom = {}, const QString &uid = QStringLiteral("me"))
    {
        // Port and key come from the running hub, so this works only after SetUp. A test that
        // wants a wrong key or an origin builds its own Peer.
        peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        // The reference stays valid when more peers are added: a growing vector moves the
        // unique_ptrs, not the peers they point to.
        Peer &peer = *peers.back();
        EXPECT_TRUE(peer.waitOpen());
        if (!joinRoom.isEmpty()) {
            peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                        { QStringLiteral("roomId"), joinRoom },
                        { QStringLiteral("uid"), uid } });
            // The join replies stay in frames after this returns. A test waiting for a later theme
            // or room_meta must pass a starting index, or it gets the one from the join.
            EXPECT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty()) << "no theme after join";
            // Pseudo rooms are not expected to send a room_meta, and waiting for one would run
            // into the guard time.
            if (!hub::isPseudoRoom(joinRoom)) {
                EXPECT_FALSE(peer.waitFor(QStringLiteral("room_meta")).isEmpty())
                    << "no room_meta after join";
            }
        }
        return peer;
    }

    QList<QVariantMap> recordsNamed(const QString &event) const
    {
        // Relies on the signal's arguments: the event name first, its details as a map second.
        // Matches keep the order in which they were emitted.
        QList<QVariantMap> out;
        for (const QList<QVariant> &args : *records)
            if (args.at(0).toString() == event)
                out.append(args.at(1).toMap());
        return out;
    }

    // Declared first and so destroyed last, which removes the directory only after the members
    // below are gone.
    QTemporaryDir runtime;
    std::unique_ptr<FakeServices> services;
    hub::HubLimits limits;
    // What a hub built with only some areas has for the others; outlives the hub.
    hub::UnwiredServices unwired;
    // Declared after services and unwired, so it is destroyed before them even when TearDown has
    // not reset it.
    std::unique_ptr<hub::HubServer> hub;
    std::unique_ptr<QSignalSpy> records;
    std::vector<std::unique_ptr<Peer>> peers;
};

// Turns the result of exchange() into a list that can be compared in one check, order included. A
// frame without a type gives an empty string, so the list is as long as the input.
inline QStringList typesOf(const QList<QVariantMap> &frames)
{
    QStringList out;
    for (const QVariantMap &f : frames)
        out << f.value(QStringLiteral("type")).toString();
    return out;
}

} // namespace quillmere::app::testing

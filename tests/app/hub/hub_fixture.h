#pragma once

// A real hub on a free port with a backend of recorded calls, and raw WebSocket peers that speak to it.

#include "app/services/chat_ipc_server.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace quillmere::app::testing {

inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "test_hub";
    static char *argv[] = { name, nullptr };
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Spins the event loop until `done` holds or the guard time passes; returns `done()`.
template<typename Predicate> bool spinUntil(Predicate done, int guardMs = 5000)
{
    QDeadlineTimer deadline(guardMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// Runs the task to its end and hands back what it threw (QCoro::waitFor alone would wait for ever).
template<typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    std::exception_ptr error;
    QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr &e) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            e = std::current_exception();
        }
    }(std::move(task), error));
    return error;
}

// The cloud, presence and journal as a hub sees them, with every call written down.
class RecordingBackend : public hub::HubBackend {
public:
    QString signedIn = QStringLiteral("me");
    QHash<QString, QVariantMap> documents;
    QSet<QString> presenceFailsFor;
    QSet<QString> listenerFailsFor;
    bool markReadFails = false;
    QVariantList groupPageResult;
    QStringList calls;

    QString signedInUid() const override { return signedIn; }
    QCoro::Task<std::optional<QVariantMap>> readDocument(QString path) override
    {
        if (documents.contains(path))
            co_return documents.value(path);
        co_return std::nullopt;
    }
    QCoro::Task<void> joinPresence(QString room, QString uid) override
    {
        calls << QStringLiteral("joinPresence %1 %2").arg(room, uid);
        if (presenceFailsFor.contains(room))
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("The room is full"));
        co_return;
    }
    QCoro::Task<void> openHistory(QString, QString) override { co_return; }
    QCoro::Task<void> flushHistory(QString uid, QString room) override
    {
        calls << QStringLiteral("flushHistory %1 %2").arg(uid, room);
        co_return;
    }
    void recordHistory(const QString &uid, const QString &room, const QVariantMap &message) override
    {
        calls << QStringLiteral("recordHistory %1 %2 %3")
                     .arg(uid, room, hub::textOf(message, QStringLiteral("id")));
    }
    void releaseHistory(const QString &room) override
    {
        calls << QStringLiteral("releaseHistory %1").arg(room);
    }
    QCoro::Task<QVariantList> groupPage(QString, QString, QString) override { co_return groupPageResult; }
    QCoro::Task<void> attachMessageListener(QString room) override
    {
        calls << QStringLiteral("attachMessageListener %1").arg(room);
        if (listenerFailsFor.contains(room))
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("Listener failed"));
        co_return;
    }
    void releaseRoomListeners(const QString &room) override
    {
        calls << QStringLiteral("releaseRoomListeners %1").arg(room);
    }
    QCoro::Task<void> markRoomRead(QString room, QString uid, QStringList ids) override
    {
        calls << QStringLiteral("markRoomRead %1 %2 %3").arg(room, uid, ids.join(QLatin1Char(',')));
        if (markReadFails)
            throw hub::HubError(QStringLiteral("TimeoutException"),
                                QStringLiteral("Read state write did not complete"));
        co_return;
    }
    QCoro::Task<void> kickFromRoom(QString room, QString target) override
    {
        calls << QStringLiteral("kickFromRoom %1 %2").arg(room, target);
        co_return;
    }
    QCoro::Task<void> recallNote(QString noteId, QString toUid) override
    {
        calls << QStringLiteral("recallNote %1 %2").arg(noteId, toUid);
        co_return;
    }
    QCoro::Task<void> bumpUnreadCounter(QString room, QString sender) override
    {
        calls << QStringLiteral("bumpUnreadCounter %1 %2").arg(room, sender);
        co_return;
    }
};

// One raw connection to the hub that keeps every frame it receives.
class Peer {
public:
    explicit Peer(quint16 port, const QByteArray &key, const QByteArray &origin = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        if (!key.isNull())
            request.setRawHeader(hub::kHubKeyHeader, key);
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            frames.append(QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(request);
    }

    bool waitOpen()
    {
        return spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; })
            && !closed;
    }
    bool waitClosed()
    {
        return spinUntil([this] { return closed; });
    }

    void send(const QVariantMap &frame) { socket.sendTextMessage(hub::encodeFrame(frame)); }
    void sendRaw(const QString &text) { socket.sendTextMessage(text); }

    // Waits for the first frame of `type` after index `from`; returns it, or an empty map after the guard
    // time.
    QVariantMap waitFor(const QString &type, qsizetype from = 0)
    {
        QVariantMap found;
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
        const qsizetype start = frames.size();
        if (binary)
            socket.sendBinaryMessage(text.toUtf8());
        else
            socket.sendTextMessage(text);
        const QString probe = QStringLiteral("probe-%1").arg(++probes);
        send({ { QStringLiteral("type"), QStringLiteral("request_room_meta") },
               { QStringLiteral("roomId"), QStringLiteral("main") },
               { QStringLiteral("probe"), probe } });
        qsizetype probeAt = -1;
        spinUntil([&] {
            for (qsizetype i = start; i < frames.size(); ++i) {
                if (frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && frames[i].value(QStringLiteral("roomId")) == QLatin1String("main")) {
                    probeAt = i;
                    return true;
                }
            }
            return false;
        });
        EXPECT_GE(probeAt, 0) << "the hub did not answer the probe";
        return probeAt < 0 ? QList<QVariantMap> {} : frames.mid(start, probeAt - start);
    }

    QWebSocket socket;
    QList<QVariantMap> frames;
    bool closed = false;
    int probes = 0;
};

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        auto owned = std::make_unique<RecordingBackend>();
        backend = owned.get();
        hub = std::make_unique<ChatIpcServer>();
        hub->setBackend(std::move(owned));
        hub::HubTimings fast;
        fast.notePresetPollMs = 5;
        fast.historyRetryMs = 10;
        fast.leaveCloseDelayMs = 0;
        hub->setTimings(fast);
        QCoro::waitFor(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
        records = std::make_unique<QSignalSpy>(hub.get(), &ChatIpcServer::diagnosticRecorded);
    }

    void TearDown() override
    {
        peers.clear();
        QCoreApplication::processEvents();
        hub.reset();
    }

    // A connected peer; with `joinRoom` it has joined that room as `uid` and seen its join replies.
    Peer &connectPeer(const QString &joinRoom = {}, const QString &uid = QStringLiteral("me"))
    {
        peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        Peer &peer = *peers.back();
        EXPECT_TRUE(peer.waitOpen());
        if (!joinRoom.isEmpty()) {
            peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                        { QStringLiteral("roomId"), joinRoom },
                        { QStringLiteral("uid"), uid } });
            EXPECT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty()) << "no theme after join";
            if (!hub::isPseudoRoom(joinRoom)) {
                EXPECT_FALSE(peer.waitFor(QStringLiteral("room_meta")).isEmpty())
                    << "no room_meta after join";
            }
        }
        return peer;
    }

    QList<QVariantMap> recordsNamed(const QString &event) const
    {
        QList<QVariantMap> out;
        for (const QList<QVariant> &args : *records)
            if (args.at(0).toString() == event)
                out.append(args.at(1).toMap());
        return out;
    }

    QTemporaryDir runtime;
    RecordingBackend *backend = nullptr;
    std::unique_ptr<ChatIpcServer> hub;
    std::unique_ptr<QSignalSpy> records;
    std::vector<std::unique_ptr<Peer>> peers;
};

inline QStringList typesOf(const QList<QVariantMap> &frames)
{
    QStringList out;
    for (const QVariantMap &f : frames)
        out << f.value(QStringLiteral("type")).toString();
    return out;
}

} // namespace quillmere::app::testing

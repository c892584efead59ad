#pragma once

// The alerts' surroundings as tests drive them: a clock that moves only when told, the cloud reads from
// tables, a hub that records its events, a player that counts and the host's end of "quillmere/native".

#include "app/services/alerts/alert_clock.h"
#include "app/services/alerts/chat_sound_service.h"
#include "app/services/alerts/message_alerts.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"

#include "tests/cloud/support/test_support.h"

#include <QCoreApplication>
#include <QPointer>

#include <QCoroSignal>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmere::testing {

// Runs what the event loop holds now (channel deliveries, finished coroutines) without waiting for time.
inline void settle()
{
    for (int i = 0; i < 40; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class FakeClock final : public app::alerts::AlertClock {
public:
    qint64 nowMs() const override { return m_now; }
    void after(int ms, QObject *context, std::function<void()> fn) override
    {
        m_timers.push_back(
            { m_now + qMax<qint64>(0, ms), m_seq++, QPointer<QObject>(context), std::move(fn) });
    }
    // Moves the time on by ms, firing every timer that falls due on the way, in order, with the event
    // loop's work done after each.
    void advance(qint64 ms)
    {
        const qint64 end = m_now + ms;
        settle();
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->due <= end
                    && (next == m_timers.end() || it->due < next->due
                        || (it->due == next->due && it->seq < next->seq)))
                    next = it;
            }
            if (next == m_timers.end())
                break;
            Timer timer = std::move(*next);
            m_timers.erase(next);
            m_now = timer.due;
            if (timer.context)
                timer.fn();
            settle();
        }
        m_now = end;
    }

private:
    struct Timer {
        qint64 due;
        quint64 seq;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    qint64 m_now = 0;
    quint64 m_seq = 0;
    std::vector<Timer> m_timers;
};

// Something that never happens: a handler awaiting it never answers.
class NeverGate : public QObject {
    Q_OBJECT
public:
    static NeverGate &instance()
    {
        static auto *gate = new NeverGate(); // never destroyed: what waits on it waits for good
        return *gate;
    }
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

// A gate a test opens when it wants a held read to go on.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<> wait()
    {
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

// The host's end of the native channel: records every call, answers with success unless the method is
// told to stay silent or to fail.
class FakeHost {
public:
    FakeHost()
    {
        m_host.setMethodCallHandler([this](channel::MethodCall call) { return answer(std::move(call)); });
    }
    channel::MethodChannel *channel() { return &m_app; }
    QList<channel::MethodCall> callsOf(const QString &method) const
    {
        QList<channel::MethodCall> found;
        for (const channel::MethodCall &c : calls)
            if (c.method == method)
                found << c;
        return found;
    }
    QStringList methods() const
    {
        QStringList names;
        for (const channel::MethodCall &c : calls)
            names << c.method;
        return names;
    }

    QList<channel::MethodCall> calls;
    QSet<QString> silent;
    QSet<QString> failing;
    std::function<void(const QString &method)> onCall;

private:
    QCoro::Task<channel::MethodResult> answer(channel::MethodCall call)
    {
        calls << call;
        if (onCall)
            onCall(call.method);
        changed();
        if (silent.contains(call.method))
            co_await qCoro(&NeverGate::instance(), &NeverGate::opened);
        if (failing.contains(call.method))
            co_return channel::MethodResult::error(QStringLiteral("failed"), QStringLiteral("host said no"));
        co_return channel::MethodResult::success();
    }

    channel::MethodChannel m_host { QString::fromLatin1(channel::native::kChannelName), channel::Side::Host };
    channel::MethodChannel m_app { QString::fromLatin1(channel::native::kChannelName),
                                   channel::Side::Application };
};

class CountingPlayer final : public app::alerts::SoundPlayer {
public:
    void play(const QString &file) override
    {
        files << file;
        changed();
    }
    QStringList files;
};

class FakeHub final : public app::alerts::AlertHub {
public:
    void sendEvent(const QString &roomId, const QVariantMap &event) override
    {
        events << qMakePair(roomId, event);
    }
    std::optional<app::data::RoomMeta> roomMeta(const QString &roomId) const override
    {
        if (!meta.contains(roomId))
            return std::nullopt;
        return app::data::RoomMeta::fromMap(meta.value(roomId));
    }
    int flashesOf(const QString &roomId) const
    {
        int n = 0;
        for (const auto &[room, event] : events)
            n += room == roomId && event.value(QStringLiteral("type")) == QStringLiteral("flash_taskbar");
        return n;
    }
    QList<QPair<QString, QVariantMap>> events;
    QHash<QString, QVariantMap> meta;
};

// The cloud reads from tables; a read of a uid or room in `failing` throws; a nickname read waits for
// `nicknameGate` when one is set.
class TableReads final : public app::alerts::AlertReads {
public:
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override
    {
        if (failing.contains(roomId))
            throw std::runtime_error("settings unreadable");
        const QString key = uid + u'/' + roomId;
        if (!settings.contains(key))
            co_return std::nullopt;
        co_return settings.value(key);
    }
    QCoro::Task<std::optional<QString>> nickname(QString uid) override
    {
        if (nicknameGate)
            co_await nicknameGate->wait();
        if (failing.contains(uid))
            throw std::runtime_error("profile unreadable");
        if (!nicknames.contains(uid))
            co_return std::nullopt;
        co_return nicknames.value(uid);
    }
    QCoro::Task<QStringList> directRoomUsers(QString roomId) override
    {
        if (failing.contains(roomId))
            throw std::runtime_error("room unreadable");
        co_return directUsers.value(roomId);
    }
    QCoro::Task<std::optional<std::pair<qint64, QString>>> groupRoomTitle(QString roomId) override
    {
        if (failing.contains(roomId))
            throw std::runtime_error("room unreadable");
        if (!groupRooms.contains(roomId))
            co_return std::nullopt;
        co_return groupRooms.value(roomId);
    }

    QHash<QString, QVariantMap> settings; // "uid/room" → switches
    QHash<QString, QString> nicknames;
    QHash<QString, QStringList> directUsers;
    QHash<QString, std::pair<qint64, QString>> groupRooms;
    QSet<QString> failing;
    Gate *nicknameGate = nullptr;
};

// One main window's alerts over the fakes (or over the reads given), signed in as `me`.
struct AlertsRig {
    explicit AlertsRig(cloud::Firestore *db = nullptr, app::alerts::AlertReads *otherReads = nullptr)
        : sound(player, QStringLiteral("/assets/sounds/message.mp3"))
    {
        app::alerts::AlertServices services;
        services.signedInUid = [this] { return uidSource ? uidSource() : me; };
        services.roomOpen = [this](const QString &room) { return open.contains(room); };
        services.roomFocused = [this](const QString &room) { return focused.contains(room); };
        services.reads = otherReads ? otherReads : &reads;
        services.hub = &hub;
        services.sound = &sound;
        services.clock = &clock;
        services.nativeChannel
            = [this]() -> channel::MethodChannel * { return withHost ? host.channel() : nullptr; };
        services.firestore = db;
        alerts = std::make_unique<app::alerts::MessageAlerts>(services);
    }
    QList<channel::MethodCall> toasts() const { return host.callsOf(channel::native::kShowToast); }

    QString me = QStringLiteral("me");
    // Who is signed in, when a test follows a real account instead of `me`.
    std::function<QString()> uidSource;
    bool withHost = true;
    // The rooms with a chat window, and those whose window has the focus.
    QSet<QString> open;
    QSet<QString> focused;
    FakeClock clock;
    CountingPlayer player;
    app::alerts::ChatSoundService sound;
    TableReads reads;
    FakeHub hub;
    FakeHost host;
    std::unique_ptr<app::alerts::MessageAlerts> alerts;
};

} // namespace quillmere::testing

#pragma once

#include "app/services/history/chat_watch.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <optional>

namespace quillmere::app::history {

// What the receive watches need of the hub and its room listeners.
class ReceiveWatchHost {
public:
    virtual ~ReceiveWatchHost() = default;

    // Where the room's listener last stood with the server; none before its first server snapshot.
    virtual std::optional<cloud::Timestamp> receiveWatermark(const QString &roomId) const = 0;
    // Whether a window of the room is bound to the user.
    virtual bool hasWindowOf(const QString &roomId, const QString &uid) const = 0;
    // Adds the id to the room's seen set (made when missing); false when it was in it already.
    virtual bool markSeen(const QString &roomId, const QString &messageId) = 0;
    // The hub's fan-out of a message to the room's windows.
    virtual void broadcast(const QString &roomId, QVariantMap message) = 0;
    // A group room's listener missed a message the watch found: its throttled restart, with the gap
    // confirmed.
    virtual void restartAfterGap(const QString &roomId) = 0;
};

// The hub's receive watch per room: started when a window joins a group room and by the connection
// fallback, closed when the room is released. Messages the watch finds that the listener never delivered
// go to the room's windows; in a group room they also restart the listener that missed them.
class ReceiveWatches : public QObject {
    Q_OBJECT
public:
    ReceiveWatches(ReceiveWatchHost &host, WindowsChatWatch::Reader reader,
                   std::function<QString()> signedInUid, QObject *parent = nullptr);
    ~ReceiveWatches() override;

    // Starts the room's watch for the user, unless one runs, the room has no watermark yet or the watch
    // would not be active now.
    void start(const QString &roomId, const QString &uid);
    void stop(const QString &roomId);

    // The running watch of the room (null when none), to tell later whether it is still the same one.
    WindowsChatWatch *watch(const QString &roomId) const;
    bool isActive(const QString &roomId) const;

    void setPollIntervalMs(int ms) { m_pollIntervalMs = ms; }
    void setRecorder(DiagnosticsRecorder record) { m_record = std::move(record); }

private:
    void deliver(const QString &roomId, QVariantMap message);
    void recordEvent(const QString &event, const DiagnosticFields &fields) const;

    ReceiveWatchHost &m_host;
    WindowsChatWatch::Reader m_reader;
    std::function<QString()> m_signedInUid;
    QHash<QString, QPointer<WindowsChatWatch>> m_watches;
    int m_pollIntervalMs = 10000;
    DiagnosticsRecorder m_record;
};

} // namespace quillmere::app::history

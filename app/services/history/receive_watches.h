#pragma once

#include "app/services/history/chat_watch.h"
#include "app/services/hub/hub_services.h"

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
    // Whether a window of the room is bound to the user (and neither leaving nor kicked).
    virtual bool hasWindowOf(const QString &roomId, const QString &uid) const = 0;
    // A committed message the watch read: the listener's side drops what it delivered already, hands the
    // rest to the room's windows and restarts a group room's listener that missed it.
    virtual void deliverRecovered(const QString &roomId, data::ChatMessage message) = 0;
};

// The hub's receive watch per room: started when a window joins a group room and by the connection
// fallback, closed when the room is released. Every message a watch reads goes to the host.
class RoomReceiveWatches : public QObject, public hub::ReceiveWatches {
    Q_OBJECT
public:
    RoomReceiveWatches(ReceiveWatchHost &host, WindowsChatWatch::Reader reader,
                       std::function<QString()> signedInUid, QObject *parent = nullptr);
    ~RoomReceiveWatches() override;

    // Starts the room's watch for the user, unless one runs, the room has no watermark yet or the watch
    // would not be active now.
    void start(const QString &roomId, const QString &uid) override;
    void stop(const QString &roomId) override;
    quint64 watchOf(const QString &roomId) const override;
    bool isActive(const QString &roomId) const override;

    // The running watch of the room, null when none.
    WindowsChatWatch *watch(const QString &roomId) const;

    void setPollIntervalMs(int ms) { m_pollIntervalMs = ms; }
    void setRecorder(DiagnosticsRecorder record) { m_record = std::move(record); }

private:
    struct Running {
        QPointer<WindowsChatWatch> watch;
        quint64 serial = 0;
    };

    ReceiveWatchHost &m_host;
    WindowsChatWatch::Reader m_reader;
    std::function<QString()> m_signedInUid;
    QHash<QString, Running> m_watches;
    quint64 m_lastSerial = 0;
    int m_pollIntervalMs = 10000;
    DiagnosticsRecorder m_record;
};

} // namespace quillmere::app::history

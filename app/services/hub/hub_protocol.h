#pragma once

#include "app/data/fields.h"
#include "app/data/records.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

#include <functional>
#include <optional>
#include <stdexcept>

// The frame format of the local hub: one JSON object per WebSocket text message, keyed by "type". Both the
// hub and its clients read frames leniently; the helpers here are that one reading.
namespace quillmere::app::hub {

// The hub's and its client's debug lines ("quillmere.hub"): formatted only when enabled, and off unless
// QT_LOGGING_RULES turns them on ("quillmere.hub.debug=true"): there are lines for every frame and every
// message, each a write to the standard error on the message's way.
Q_DECLARE_LOGGING_CATEGORY(lcHub)

inline constexpr quint16 kDefaultPort = 34567;
// Lets a test or a second instance on one machine move the hub; both ends read it.
inline constexpr const char kPortEnv[] = "QUILLMERE_HUB_PORT";

inline constexpr const char kMainRoom[] = "main";
inline constexpr const char kNoteRoom[] = "note";

// A failure with a short, stable kind name; the kind is what "ipc_request_failed" reports as errorType.
class HubError : public std::runtime_error {
public:
    HubError(QString kind, const QString &message)
        : std::runtime_error(message.toStdString())
        , m_kind(std::move(kind))
    {
    }
    const QString &kind() const { return m_kind; }

private:
    QString m_kind;
};

// Raised by a write to a connection that has gone away.
class ConnectionClosedError : public HubError {
public:
    ConnectionClosedError()
        : HubError(QStringLiteral("ConnectionClosed"), QStringLiteral("The connection is closed"))
    {
    }
};

QString errorKind(const std::exception &error);

// How a send that failed ended, as its window is told: final when it certainly stored nothing (the cloud
// answered with a refusal: not-found, permission-denied, invalid-argument, failed-precondition or
// already-exists; or the hub refused it before writing anything), uncertain when its outcome is unknown (no
// answer in time, a lost connection, an error of no known kind): its write may still land.
bool isFinalSendFailure(const std::exception &error);
// The reason a failed send is answered with: the cloud's code ("not-found", ...) for a cloud error, else
// the error's kind.
QString sendFailureReason(const std::exception &error);

bool isDirectRoom(const QString &roomId); // "dm_..."
bool isPseudoRoom(const QString &roomId); // "main" or "note"
bool isGroupRoom(const QString &roomId); // any other non-empty id

// Frames are read with the application's lenient field readers (app/data/fields.h).
using data::flagOf;
using data::integerOf;
using data::isPresent;
using data::listOf;
using data::textListOf;
using data::textOf;

// Decoding one received message. Binary messages never reach here; text that is not JSON or not an object
// raises a HubError whose kind names the shape.
QVariantMap decodeFrame(const QString &text);
// "type" goes first on the wire, so a frame reads like its table row in any log.
QString encodeFrame(const QVariantMap &frame);
// The same with `type` in place of the map's own "type" (fan-out sends stored messages as "message").
QString encodeFrameAs(const QString &type, const QVariantMap &frame);

using data::historySortKey;

// Frames are small and each one is awaited by a window, so both ends send them at once rather than letting
// the TCP stack hold a frame back until the previous one is acknowledged (which the receiver delays): Qt's
// WebSocket client sets its own socket so; a server's sockets are set here. The returned listener (a child
// of `server`) accepts each TCP connection on address:port, sets it to send without delay, reports it to
// `accepted` and hands it to the server's handshake. Check isListening() and errorString() on it.
QTcpServer *listenWithoutDelay(QWebSocketServer *server, const QHostAddress &address, quint16 port,
                               std::function<void(QTcpSocket *)> accepted = {});

// The hub's own timings, shortened by tests.
struct HubTimings {
    int firstJoinPumpMs = 100;
    int leavePumpMs = 150;
    int notePresetPollMs = 50;
    int notePresetPolls = 30;
    int notePresetLifetimeMs = 30000; // a preset nobody asked for is dropped after this
    int historyRetryMs = 1000;
    int leaveCloseDelayMs = 20;
    int kickCloseDelayMs = 2000; // a kicked window still open this long after its force_close is closed
    int historyFlushLimitMs = 3000;
};

// What the hub accepts from and queues for one window.
struct HubLimits {
    // The largest frame, and the largest message assembled from fragments, a window may send.
    quint64 maxIncomingBytes = 8 * 1024 * 1024;
    // A window with more than this still unsent to it that has taken nothing for stalledMs has stopped
    // reading; it is closed. One that keeps reading, however slowly, is served.
    qint64 maxQueuedBytes = 8 * 1024 * 1024;
    int stalledMs = 10000;
    // The newest messages the hub keeps of a room, for the windows that join it ([hub] roomMessages); the
    // room's listener follows about twice as many.
    int maxRoomMessages = 1000;
    // A connection that has not finished its WebSocket handshake by then is closed.
    int handshakeDeadlineMs = 3000;
    // At most this many connections wait for their handshake; beyond it the one that waited longest goes.
    int maxHandshaking = 64;
    // After the system refused an accept (no descriptors left), accepting resumes this much later.
    int acceptPauseMs = 200;
};

} // namespace quillmere::app::hub

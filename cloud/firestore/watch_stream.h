#pragma once

#include "cloud/core/status.h"
#include "cloud/firestore/rest_client.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <functional>

namespace quillmere::cloud {

// The one listen socket of a process. Reconnects with a growing delay while started; the delay starts
// over only once a connection brought a message (a socket that opens and is closed at once does not
// count). A token the server refuses is refreshed once; refused again, the owner hears refused() and the
// delay keeps growing. Tells its owner when the endpoint turned the socket away (no listen socket there:
// the owner falls back to polling).
class WatchStream : public QObject {
    Q_OBJECT
public:
    struct Handler {
        std::function<void()> opened;
        std::function<void(const QJsonObject &)> message;
        std::function<void()> closed;
        std::function<void()> unsupported;
        std::function<void(const Status &)> refused;
    };
    WatchStream(RestClient &rest, Handler handler, QObject *parent = nullptr);
    ~WatchStream() override;

    void start();
    void stop();
    // Closes the socket and connects again with a fresh token (another account).
    void restart();
    bool isStarted() const { return m_started; }
    // While held, a started stream opens no socket (its targets wait as for a stream that connects);
    // released, it connects when started.
    void setHeld(bool held);
    bool isOpen() const { return m_open; }
    bool send(const QJsonObject &request);
    // The last attempt to connect failed (the client counts as offline until the next success).
    bool lastAttemptFailed() const { return m_failed; }
    // What the last attempt gave says nothing of the next one (another account's token): unknown again.
    void forgetLastAttempt() { m_failed = false; }
    QUrl listenUrl() const;
    // Connection attempts made so far (for tests and diagnostics).
    int attempts() const { return m_attempts; }

private:
    void connectNow();
    void onDisconnected(QWebSocket *socket);
    void scheduleReconnect();
    void dropSocket();

    RestClient &m_rest;
    Handler m_handler;
    QWebSocket *m_socket = nullptr;
    QTimer m_retry;
    QDeadlineTimer m_notBefore; // no attempt before this (the back-off)
    bool m_started = false;
    bool m_held = false;
    bool m_open = false;
    bool m_failed = false;
    bool m_gotMessage = false; // on the current connection
    bool m_refreshToken = false; // the next attempt asks for a fresh token
    int m_backoffMs = 0;
    int m_rejections = 0;
    int m_refusals = 0; // refused tokens since the last message
    int m_attempts = 0;
    quint64 m_generation = 0;
};

} // namespace quillmere::cloud

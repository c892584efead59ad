#pragma once

#include "cloud/firestore/rest_client.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <functional>

namespace quillmere::cloud {

// The one listen socket of a process. Reconnects with a growing delay while started; tells its owner
// when the endpoint turned the socket away (no listen socket there: the owner falls back to polling).
class WatchStream : public QObject {
    Q_OBJECT
public:
    struct Handler {
        std::function<void()> opened;
        std::function<void(const QJsonObject &)> message;
        std::function<void()> closed;
        std::function<void()> unsupported;
    };
    WatchStream(RestClient &rest, Handler handler, QObject *parent = nullptr);
    ~WatchStream() override;

    void start();
    void stop();
    bool isOpen() const { return m_open; }
    bool send(const QJsonObject &request);
    // The last attempt to connect failed (the client counts as offline until the next success).
    bool lastAttemptFailed() const { return m_failed; }
    QUrl listenUrl() const;

private:
    void connectNow();
    void onDisconnected();
    void scheduleReconnect();

    RestClient &m_rest;
    Handler m_handler;
    QWebSocket *m_socket = nullptr;
    QTimer m_retry;
    bool m_started = false;
    bool m_open = false;
    bool m_failed = false;
    int m_backoffMs = 0;
    int m_rejections = 0;
    quint64 m_generation = 0;
};

} // namespace quillmere::cloud

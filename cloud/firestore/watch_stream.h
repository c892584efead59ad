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
    bool isOpen() const { return open_; }
    bool send(const QJsonObject &request);
    // The last attempt to connect failed (the client counts as offline until the next success).
    bool lastAttemptFailed() const { return failed_; }
    QUrl listenUrl() const;

private:
    void connectNow();
    void onDisconnected();
    void scheduleReconnect();

    RestClient &rest_;
    Handler handler_;
    QWebSocket *socket_ = nullptr;
    QTimer retry_;
    bool started_ = false;
    bool open_ = false;
    bool failed_ = false;
    int backoffMs_ = 0;
    int rejections_ = 0;
    quint64 generation_ = 0;
};

} // namespace quillmere::cloud

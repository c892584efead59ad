#include "cloud/firestore/watch_stream.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace quillmere::cloud {

namespace {
constexpr int kMaxBackoffMs = 5000;
}

WatchStream::WatchStream(RestClient &rest, Handler handler, QObject *parent)
    : QObject(parent)
    , rest_(rest)
    , handler_(std::move(handler))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &WatchStream::connectNow);
}

WatchStream::~WatchStream()
{
    started_ = false;
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
    }
}

QUrl WatchStream::listenUrl() const
{
    QUrl u = rest_.url(rest_.databaseName() + QStringLiteral("/documents:listen"));
    u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return u;
}

void WatchStream::start()
{
    if (started_)
        return;
    started_ = true;
    backoffMs_ = 0;
    connectNow();
}

void WatchStream::stop()
{
    started_ = false;
    retry_.stop();
    ++generation_;
    if (socket_) {
        QWebSocket *s = std::exchange(socket_, nullptr);
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    if (open_) {
        open_ = false;
        if (handler_.closed)
            handler_.closed();
    }
}

bool WatchStream::send(const QJsonObject &request)
{
    if (!open_ || !socket_)
        return false;
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    return true;
}

void WatchStream::connectNow()
{
    if (!started_ || socket_)
        return;
    const quint64 generation = ++generation_;
    QPointer<WatchStream> self(this);
    auto open = [self, generation](QString token) {
        if (!self || self->generation_ != generation || !self->started_)
            return;
        auto *s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, self);
        self->socket_ = s;
        connect(s, &QWebSocket::connected, self, [self, s] {
            if (!self || self->socket_ != s)
                return;
            self->open_ = true;
            self->failed_ = false;
            self->rejections_ = 0;
            self->backoffMs_ = 0;
            if (self->handler_.opened)
                self->handler_.opened();
        });
        connect(s, &QWebSocket::textMessageReceived, self, [self, s](const QString &text) {
            if (!self || self->socket_ != s)
                return;
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isObject() && self->handler_.message)
                self->handler_.message(doc.object());
        });
        connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), self,
                [self, s](QAbstractSocket::SocketError) {
                    if (!self || self->socket_ != s)
                        return;
                    // A refused upgrade reads "... http status code: 404 ...": no listen socket at this
                    // endpoint.
                    static const QRegularExpression statusRe(QStringLiteral("status code: (\\d+)"));
                    const auto m = statusRe.match(s->errorString());
                    if (m.hasMatch()) {
                        const int code = m.captured(1).toInt();
                        if ((code == 404 || code == 405 || code == 400 || code == 501)
                            && ++self->rejections_ >= 2) {
                            qDebug().noquote()
                                << "firestore: no listen socket at" << self->listenUrl().toString()
                                << "- listeners poll their queries";
                            self->stop();
                            if (self->handler_.unsupported)
                                self->handler_.unsupported();
                        }
                    }
                });
        connect(s, &QWebSocket::disconnected, self, [self, s] {
            if (!self || self->socket_ != s)
                return;
            self->onDisconnected();
        });
        QNetworkRequest request(self->listenUrl());
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        s->open(request);
    };
    auto tokens = rest_.tokens();
    if (!tokens) {
        open(QString());
        return;
    }
    [](auto tokens, auto open) -> QCoro::Task<void> {
        QString token;
        try {
            token = co_await tokens();
        } catch (...) {
        }
        open(token);
    }(tokens, open);
}

void WatchStream::onDisconnected()
{
    QWebSocket *s = std::exchange(socket_, nullptr);
    if (s) {
        s->disconnect(this);
        s->deleteLater();
    }
    const bool wasOpen = std::exchange(open_, false);
    if (!wasOpen)
        failed_ = true;
    // Closed or never opened: either way the owner re-reads the online state.
    if (handler_.closed)
        handler_.closed();
    scheduleReconnect();
}

void WatchStream::scheduleReconnect()
{
    if (!started_)
        return;
    backoffMs_ = backoffMs_ == 0 ? 100 : std::min(backoffMs_ * 2, kMaxBackoffMs);
    retry_.start(backoffMs_);
}

} // namespace quillmere::cloud

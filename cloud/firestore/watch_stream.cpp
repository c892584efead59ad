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
    , m_rest(rest)
    , m_handler(std::move(handler))
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &WatchStream::connectNow);
}

WatchStream::~WatchStream()
{
    m_started = false;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
}

QUrl WatchStream::listenUrl() const
{
    QUrl u = m_rest.url(m_rest.databaseName() + QStringLiteral("/documents:listen"));
    u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return u;
}

void WatchStream::start()
{
    if (m_started)
        return;
    m_started = true;
    m_backoffMs = 0;
    connectNow();
}

void WatchStream::stop()
{
    m_started = false;
    m_retry.stop();
    ++m_generation;
    if (m_socket) {
        QWebSocket *s = std::exchange(m_socket, nullptr);
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    if (m_open) {
        m_open = false;
        if (m_handler.closed)
            m_handler.closed();
    }
}

bool WatchStream::send(const QJsonObject &request)
{
    if (!m_open || !m_socket)
        return false;
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    return true;
}

void WatchStream::connectNow()
{
    if (!m_started || m_socket)
        return;
    const quint64 generation = ++m_generation;
    QPointer<WatchStream> self(this);
    auto open = [self, generation](QString token) {
        if (!self || self->m_generation != generation || !self->m_started)
            return;
        auto *s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, self);
        self->m_socket = s;
        connect(s, &QWebSocket::connected, self, [self, s] {
            if (!self || self->m_socket != s)
                return;
            self->m_open = true;
            self->m_failed = false;
            self->m_rejections = 0;
            self->m_backoffMs = 0;
            if (self->m_handler.opened)
                self->m_handler.opened();
        });
        connect(s, &QWebSocket::textMessageReceived, self, [self, s](const QString &text) {
            if (!self || self->m_socket != s)
                return;
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isObject() && self->m_handler.message)
                self->m_handler.message(doc.object());
        });
        connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), self,
                [self, s](QAbstractSocket::SocketError) {
                    if (!self || self->m_socket != s)
                        return;
                    // A refused upgrade reads "... http status code: 404 ...": no listen socket at this
                    // endpoint.
                    static const QRegularExpression statusRe(QStringLiteral("status code: (\\d+)"));
                    const auto m = statusRe.match(s->errorString());
                    if (m.hasMatch()) {
                        const int code = m.captured(1).toInt();
                        if ((code == 404 || code == 405 || code == 400 || code == 501)
                            && ++self->m_rejections >= 2) {
                            qDebug().noquote()
                                << "firestore: no listen socket at" << self->listenUrl().toString()
                                << "- listeners poll their queries";
                            self->stop();
                            if (self->m_handler.unsupported)
                                self->m_handler.unsupported();
                        }
                    }
                });
        connect(s, &QWebSocket::disconnected, self, [self, s] {
            if (!self || self->m_socket != s)
                return;
            self->onDisconnected();
        });
        QNetworkRequest request(self->listenUrl());
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        s->open(request);
    };
    auto tokens = m_rest.tokens();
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
    QWebSocket *s = std::exchange(m_socket, nullptr);
    if (s) {
        s->disconnect(this);
        s->deleteLater();
    }
    const bool wasOpen = std::exchange(m_open, false);
    if (!wasOpen)
        m_failed = true;
    // Closed or never opened: either way the owner re-reads the online state.
    if (m_handler.closed)
        m_handler.closed();
    scheduleReconnect();
}

void WatchStream::scheduleReconnect()
{
    if (!m_started)
        return;
    m_backoffMs = m_backoffMs == 0 ? 100 : std::min(m_backoffMs * 2, kMaxBackoffMs);
    m_retry.start(m_backoffMs);
}

} // namespace quillmere::cloud

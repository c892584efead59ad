/*
 * Keeps a WebSocket to the listen endpoint open, reconnects it with growing pauses and passes
 * received JSON objects to the owner's handler. connectNow gets a token, opens a socket and wires
 * its signals; a disconnect runs through onDisconnected to scheduleReconnect, whose timer leads
 * back to connectNow. m_generation marks token requests that have been overtaken, and m_socket
 * tells callbacks whether their socket is still the current one.
 */
#include "cloud/firestore/watch_stream.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>

namespace quillmere::cloud {

namespace {

constexpr int kFirstBackoffMs = 100;
constexpr int kMaxBackoffMs = 5000;
// A refused token does not get better by itself: its retries slow down further.
constexpr int kMaxRefusedBackoffMs = 60000;

int httpStatusOf(const QString &errorString)
{
    // A refused upgrade reads "... http status code: 404 ...".
    static const QRegularExpression statusRe(QStringLiteral("status code: (\\d+)"));
    const auto m = statusRe.match(errorString);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace

WatchStream::WatchStream(RestClient &rest, Handler handler, QObject *parent)
    : QObject(parent)
    , m_rest(rest)
    , m_handler(std::move(handler))
    , m_notBefore(QDeadlineTimer(0))
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &WatchStream::connectNow);
}

WatchStream::~WatchStream()
{
    m_started = false;
    if (m_socket) {
        // The signals are cut first, as abort could otherwise call back into an object being
        // destroyed.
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

// m_notBefore outlives stop, so stopping and starting again does not skip a pause; restart clears
// it.
void WatchStream::start()
{
    if (m_started)
        return;
    m_started = true;
    // Inside a back-off (a refused or failed attempt before a stop) the next attempt waits for its end.
    const qint64 wait = m_notBefore.remainingTime();
    if (wait > 0)
        m_retry.start(int(wait));
    else
        connectNow();
}

void WatchStream::dropSocket()
{
    // A token request still running sees the new number and gives up instead of opening a socket.
    // Further down, the socket is deleted later and not at once, because stop can be called from
    // one of its own signals.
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

// A hold blocks new attempts but leaves an existing socket alone. If the retry timer ran out
// during the hold, connectNow returned without effect, so the release has to connect; a timer
// still running will do it by itself.
void WatchStream::setHeld(bool held)
{
    m_held = held;
    if (!held && m_started && !m_socket && !m_retry.isActive())
        connectNow();
}

void WatchStream::stop()
{
    m_started = false;
    m_retry.stop();
    dropSocket();
}

void WatchStream::restart()
{
    const bool wasStarted = m_started;
    stop();
    m_backoffMs = 0;
    m_refusals = 0;
    forgetLastAttempt();
    m_notBefore = QDeadlineTimer(0);
    if (wasStarted)
        start();
}

// Nothing is queued: false means the request was not sent, and the caller has to send it again
// once the stream is open.
bool WatchStream::send(const QJsonObject &request)
{
    if (!m_open || !m_socket)
        return false;
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    return true;
}

void WatchStream::connectNow()
{
    if (!m_started || m_socket || m_held)
        return;
    const quint64 generation = ++m_generation;
    const bool refresh = std::exchange(m_refreshToken, false);
    ++m_attempts;
    m_gotMessage = false;
    QPointer<WatchStream> self(this);
    auto open = [self, generation](QString token) {
        // A hold that began while the token was on its way: the release connects afresh.
        if (!self || self->m_generation != generation || !self->m_started || self->m_held)
            return;
        auto *s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, self);
        // Set before the socket connects, so that connectNow sees an attempt under way and the
        // callbacks below recognise their socket.
        self->m_socket = s;
        connect(s, &QWebSocket::connected, self, [self, s] {
            if (!self || self->m_socket != s)
                return;
            // Target requests go out at once, not behind the acknowledgement of the last one.
            for (QTcpSocket *tcp : s->findChildren<QTcpSocket *>())
                tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            self->m_open = true;
            self->m_failed = false;
            // The back-off and the refusal count are not reset yet: the server can accept the
            // upgrade and then close with UNAUTHENTICATED, so they wait for a first message.
            self->m_rejections = 0;
            if (self->m_handler.opened)
                self->m_handler.opened();
        });
        connect(s, &QWebSocket::textMessageReceived, self, [self, s](const QString &text) {
            if (!self || self->m_socket != s)
                return;
            if (!self->m_gotMessage) {
                // This connection works: the next failure starts the back-off from the beginning.
                self->m_gotMessage = true;
                self->m_backoffMs = 0;
                self->m_refusals = 0;
            }
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isObject() && self->m_handler.message)
                self->m_handler.message(doc.object());
        });
        connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), self,
                [self, s](QAbstractSocket::SocketError) {
                    if (!self || self->m_socket != s)
                        return;
                    const int code = httpStatusOf(s->errorString());
                    // One such answer may be passing. The second without a successful connection
                    // in between ends the retries and tells the owner.
                    if ((code == 404 || code == 405 || code == 400 || code == 501)
                        && ++self->m_rejections >= 2) {
                        qDebug().noquote() << "firestore: no listen socket at" << self->listenUrl().toString()
                                           << "- listeners poll their queries";
                        self->stop();
                        if (self->m_handler.unsupported)
                            self->m_handler.unsupported();
                    }
                });
        connect(s, &QWebSocket::disconnected, self, [self, s] {
            if (!self || self->m_socket != s)
                return;
            self->onDisconnected(s);
        });
        QNetworkRequest request(self->listenUrl());
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        s->open(request);
    };
    const TokenProvider tokens = m_rest.tokens();
    if (!tokens) {
        open(QString());
        return;
    }
    // The values are parameters and not captures because the coroutine keeps its own copies of
    // parameters across co_await, while captures would vanish with this temporary lambda.
    [](TokenProvider tokens, bool refresh, std::function<void(QString)> open) -> QCoro::Task<void> {
        QString token;
        try {
            const AccessToken t = co_await tokens.accessToken(refresh);
            token = t.token;
        } catch (...) {
            // No token to be had (the account service is away): the server will refuse, and the back-off
            // applies as for any refusal.
        }
        open(token);
    }(tokens, refresh, open);
}

void WatchStream::onDisconnected(QWebSocket *s)
{
    // A refusal arrives either as a close after the upgrade or as a 401 to the upgrade itself.
    const bool refused = (s->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated
                          && s->closeReason() == QLatin1String("UNAUTHENTICATED"))
        || httpStatusOf(s->errorString()) == 401;
    m_socket = nullptr;
    s->disconnect(this);
    s->deleteLater();
    const bool wasOpen = std::exchange(m_open, false);
    // A connection that opened but never delivered a message counts as failed too.
    if (!wasOpen || !m_gotMessage)
        m_failed = true;
    // Closed or never opened: either way the owner re-reads the online state.
    if (m_handler.closed)
        m_handler.closed();
    if (refused) {
        ++m_refusals;
        if (m_refusals == 1) {
            m_refreshToken = true; // one fresh token before anyone is told
        } else if (m_handler.refused) {
            // From the second refusal in a row the owner is told each time, but the stream goes on
            // retrying.
            m_handler.refused(
                Status::error(StatusCode::Unauthenticated,
                              QStringLiteral("The server refused the sign-in token of the listen stream.")));
        }
    }
    scheduleReconnect();
}

// The pause doubles from 100 ms: 200, 400 and so on to 3200, then 5000 instead of 6400. After a
// refusal the cap is 60000, so it goes on through 6400 and 51200 before it levels off.
void WatchStream::scheduleReconnect()
{
    const int cap = m_refusals > 0 ? kMaxRefusedBackoffMs : kMaxBackoffMs;
    m_backoffMs = m_backoffMs == 0 ? kFirstBackoffMs : std::min(m_backoffMs * 2, cap);
    m_notBefore = QDeadlineTimer(m_backoffMs);
    // A handler may have stopped the stream just before. The pause is already noted in
    // m_notBefore, so the next start still waits for it.
    if (!m_started)
        return;
    m_retry.start(m_backoffMs);
}

} // namespace quillmere::cloud

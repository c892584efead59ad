#include "server/http_server.h"

#include "server/connection_guard.h"
#include "server/server_context.h"

#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

namespace quillmere::server {

namespace {

QByteArray methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    default:
        return "UNKNOWN";
    }
}

// Storage uploads carry whole objects and so get the object limit instead of the request limit.
bool isUpload(const HttpRequest &request)
{
    return request.method == "POST" && request.pathSegments.size() == 4 && request.pathSegments[0] == u"v0"
        && request.pathSegments[1] == u"b" && request.pathSegments[3] == u"o";
}

} // namespace

HttpServer::HttpServer(ServerContext &context, std::vector<std::unique_ptr<RouteModule>> modules,
                       QObject *parent)
    : QAbstractHttpServer(parent)
    , m_context(context)
    , m_modules(std::move(modules))
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &HttpServer::takeWebSockets);
}

HttpServer::~HttpServer() = default;

bool HttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Qt hands a WebSocket upgrade to us as well; answering it would put a 200 before the 101.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        GuardedTcpServer::releaseSocket(socket);
        return true;
    }
    GuardedTcpServer::requestTaken(socket);

    HttpRequest req;
    req.method = methodName(request.method());
    req.url = request.url();
    req.encodedPath = req.url.path(QUrl::FullyEncoded);
    // Bytes that are not UTF-8 would all decode to the same replacement character, so two distinct names
    // would become one: such a path or parameter is refused instead.
    bool validText = true;
    for (const QString &segment : req.encodedPath.split(u'/', Qt::SkipEmptyParts)) {
        const QByteArray raw = QByteArray::fromPercentEncoding(segment.toUtf8());
        validText = validText && QByteArrayView(raw).isValidUtf8();
        req.pathSegments << QString::fromUtf8(raw);
    }
    const QString encodedQuery = req.url.query(QUrl::FullyEncoded);
    for (const QString &item : encodedQuery.split(u'&', Qt::SkipEmptyParts))
        validText = validText && QByteArrayView(QByteArray::fromPercentEncoding(item.toUtf8())).isValidUtf8();
    req.query = QUrlQuery(req.url);
    req.headers = request.headers();
    req.body = request.body();
    req.remoteAddress = request.remoteAddress();

    const bool close = request.value("connection").compare("close", Qt::CaseInsensitive) == 0;
    HttpResponder responder(socket, close);
    if (!validText) {
        responder.sendError(cloud::StatusCode::InvalidArgument,
                            QStringLiteral("The request's path or parameters are not valid UTF-8."));
        return true;
    }
    const qint64 limit
        = isUpload(req) ? m_context.settings().maxUploadBytes() : m_context.settings().maxRequestBytes;
    if (req.body.size() > limit) {
        responder.sendError(cloud::StatusCode::InvalidArgument,
                            QStringLiteral("Request payload size exceeds the limit: %1 bytes.").arg(limit));
        return true;
    }
    for (const auto &module : m_modules) {
        if (module->handle(req, responder))
            return true;
    }
    responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("No such resource: ") + req.encodedPath);
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    HttpResponder(socket, false)
        .sendError(cloud::StatusCode::NotFound, QStringLiteral("No such resource: ") + request.url().path());
}

void HttpServer::takeWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (!socket)
            continue;
        // The connection under the stream stays a child of the listening server; it is found by its ends.
        // The stream keeps its own time from here; the guard of its HTTP days must not close it.
        QTcpSocket *carrier = nullptr;
        for (QTcpSocket *tcp : findChildren<QTcpSocket *>()) {
            if (tcp->peerPort() == socket->peerPort() && tcp->localPort() == socket->localPort()
                && tcp->peerAddress() == socket->peerAddress()) {
                carrier = tcp;
                GuardedTcpServer::releaseSocket(tcp);
                break;
            }
        }
        const QString path = socket->requestUrl().path();
        auto it = std::find_if(m_modules.begin(), m_modules.end(),
                               [&](const auto &m) { return m->acceptsWebSocket(path); });
        if (it == m_modules.end()) {
            socket->close(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("no such stream"));
            continue;
        }
        (*it)->handleWebSocket(std::move(socket), carrier);
    }
}

} // namespace quillmere::server

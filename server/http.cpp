/*
 * Reads headers, tokens and query values from a request and writes its one response to the socket.
 * Copies of a responder share a state holding the socket and the answered mark, so whichever copy
 * sends first settles the request. JSON and error replies are both turned into a body and go out
 * through send(), which alone touches the socket.
 */
#include "server/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace quillmere::server {

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // The first match wins when a header is repeated.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString HttpRequest::bearerToken() const
{
    const QByteArray value = header("authorization").trimmed();
    // The scheme and its space take 7 characters, so "Bearer abc" gives "abc". A bare "Bearer " is
    // trimmed to 6 and counts as no token.
    if (value.size() < 7 || value.left(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        return {};
    return QString::fromLatin1(value.mid(7).trimmed());
}

QStringList HttpRequest::queryValues(const QString &key) const
{
    return query.allQueryItemValues(key, QUrl::FullyDecoded);
}

QString HttpRequest::queryValue(const QString &key) const
{
    // Empty both for a missing key and for an empty value; hasQueryValue tells them apart.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

bool HttpRequest::hasQueryValue(const QString &key) const
{
    return query.hasQueryItem(key);
}

HttpResponder::HttpResponder(QTcpSocket *socket, bool closeAfter)
    : m_state(std::make_shared<State>())
{
    m_state->socket = socket;
    m_state->closeAfter = closeAfter;
}

bool HttpResponder::answered() const
{
    // A default-constructed responder has no state and counts as answered, so its sends are
    // dropped.
    return !m_state || m_state->answered;
}

void HttpResponder::send(int status, const QByteArray &contentType, const QByteArray &body,
                         const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    if (!m_state || m_state->answered)
        return;
    // Marked before the socket is looked at, so a request whose client has gone counts as answered
    // too.
    m_state->answered = true;
    QTcpSocket *socket = m_state->socket;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // A line break in a value would end the header early and let the rest write headers of its own.
    const auto unsafe = [](const QByteArray &text) { return text.contains('\r') || text.contains('\n'); };
    bool refused = unsafe(contentType);
    for (const auto &[key, value] : extraHeaders)
        refused = refused || unsafe(key) || unsafe(value);
    if (refused) {
        qWarning("http: refused a header value with a line break");
        // Reopened so that the error reply gets through the check above. The nested call cannot be
        // refused again: its content type is fixed and it has no extra headers.
        m_state->answered = false;
        sendError(cloud::StatusCode::Internal, QStringLiteral("The response could not be formed."));
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    // Counted in bytes, which is how a client on a kept-open connection finds the end of the body.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    for (const auto &[key, value] : extraHeaders)
        out += key + ": " + value + "\r\n";
    if (m_state->closeAfter)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    socket->write(out);
    // Out now, not after whatever else this turn of the event loop still does (a listen fan-out).
    socket->flush();
    // Qt closes the connection only after the pending bytes are written, so the response is not
    // cut off.
    if (m_state->closeAfter)
        socket->disconnectFromHost();
}

void HttpResponder::sendJson(const QJsonValue &json, int status)
{
    QByteArray body;
    if (json.isArray())
        body = QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    else
        body = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    send(status, "application/json; charset=UTF-8", body);
}

void HttpResponder::sendError(const cloud::Status &status)
{
    sendJson(status.toJson(), cloud::httpStatusFor(status.code));
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 499:
        return "Client Closed Request";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        // Codes not listed still get a phrase: 201 gives "OK", 502 gives "Error".
        return status < 300 ? "OK" : "Error";
    }
}

} // namespace quillmere::server

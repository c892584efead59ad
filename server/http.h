#pragma once

#include "cloud/core/status.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

class QTcpSocket;

namespace quillmere::server {

// A request as the route modules see it, copied out of Qt's request so it can outlive the handler.
struct HttpRequest {
    QByteArray method; // "GET", "POST", ...
    QUrl url;
    QString encodedPath; // as sent, percent-encoding kept
    QStringList pathSegments; // split at "/" before decoding, each decoded
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress remoteAddress;

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    // The token of "Authorization: Bearer <token>", or empty.
    QString bearerToken() const;
    // Every value of a repeated query parameter, decoded, in order.
    QStringList queryValues(const QString &key) const;
    QString queryValue(const QString &key) const;
    bool hasQueryValue(const QString &key) const;
};

// Answers one request, now or later. Copies share one answer; the first send wins, later ones are
// dropped, and a send after the client went away does nothing.
class HttpResponder {
public:
    HttpResponder() = default;
    HttpResponder(QTcpSocket *socket, bool closeAfter);

    void send(int status, const QByteArray &contentType, const QByteArray &body,
              const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});
    void sendJson(const QJsonValue &json, int status = 200);
    // The hosted error body {"error": {"code", "message", "status"}} with the status's HTTP code.
    void sendError(const cloud::Status &status);
    void sendError(cloud::StatusCode code, const QString &message)
    {
        sendError(cloud::Status { code, message });
    }
    bool answered() const;

private:
    struct State {
        QPointer<QTcpSocket> socket;
        bool closeAfter = false;
        bool answered = false;
    };
    std::shared_ptr<State> m_state;
};

QByteArray reasonPhrase(int status);

} // namespace quillmere::server

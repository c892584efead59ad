#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>

#include <exception>
#include <functional>

class QNetworkAccessManager;

namespace quillmere::cloud {

// Hands out the signed-in user's current ID token, refreshed when it is close to expiry; the empty text
// when nobody is signed in.
using TokenProvider = std::function<QCoro::Task<QString>()>;

// A failure of one of the cloud services with a short code ("wrong-password", "object-not-found", ...)
// and a human message in English.
class ServiceError : public std::exception {
public:
    ServiceError(QString code, QString message)
        : m_code(std::move(code))
        , m_message(std::move(message))
        , m_what((m_code + QStringLiteral(": ") + m_message).toUtf8())
    {
    }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    QString m_message;
    QByteArray m_what;
};

struct HttpResult {
    int status = 0; // 0: no HTTP answer (transport failure or time-out)
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString transportError;

    QJsonObject json() const; // an empty object when the body is not a JSON object
    QByteArray header(const QByteArray &name) const;
};

// The process's one network manager (kept alive with the application object), unless a caller brings its own.
QNetworkAccessManager *defaultNetwork();

using ProgressCallback = std::function<void(qint64 sent, qint64 total)>;

// One HTTP exchange; never throws for HTTP errors, only reports them in the result.
QCoro::Task<HttpResult> httpCall(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body = {}, ProgressCallback uploadProgress = {});

// Builds "<base>/<path>" without doubling the slash between them.
QString joinUrl(const QString &base, const QString &path);

} // namespace quillmere::cloud

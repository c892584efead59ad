#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class QNetworkAccessManager;

namespace quillmere::cloud {

struct HttpResult {
    int status = 0; // 0: no HTTP answer (transport failure, deadline or abort)
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString transportError;
    bool timedOut = false; // the deadline passed before the answer
    bool aborted = false; // the caller's scope aborted the request

    QJsonObject json() const; // an empty object when the body is not a JSON object
    QByteArray header(const QByteArray &name) const;
};

// Requests started under a scope end as aborted when the scope aborts (or goes away), even if their
// answer is already on its way: a caller that gave up never sees it.
class RequestScope : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void abortAll()
    {
        ++m_generation;
        Q_EMIT abortRequested();
    }
    quint64 generation() const { return m_generation; }

Q_SIGNALS:
    void abortRequested();

private:
    quint64 m_generation = 0;
};

using ProgressCallback = std::function<void(qint64 sent, qint64 total)>;

struct HttpOptions {
    int deadlineMs = 0; // the whole exchange; 0: none
    int idleTimeoutMs = 0; // without any byte moving; 0: none
    ProgressCallback uploadProgress;
    RequestScope *scope = nullptr;
};

// The process's one network manager (kept alive with the application object), unless a caller brings its own.
QNetworkAccessManager *defaultNetwork();

// The one HTTP exchange of the cloud clients; never throws for HTTP errors, only reports them in the result.
QCoro::Task<HttpResult> httpCall(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body = {}, HttpOptions options = {});

// Builds "<base>/<path>" without doubling the slash between them.
QString joinUrl(const QString &base, const QString &path);

} // namespace quillmere::cloud

#pragma once

#include "cloud/net/http_call.h"
#include "cloud/net/service_error.h"
#include "cloud/net/tokens.h"

#include <QJsonObject>

namespace quillmere::cloud {

struct FunctionsOptions {
    QString endpoint; // functions are "<endpoint>/<name>"
    TokenProvider tokens;
    QNetworkAccessManager *network = nullptr;
    int timeoutMs = 70000; // the whole call
};

struct FunctionResponse {
    int status = 0;
    QByteArray body;
    QJsonObject json() const;
};

// HTTP functions: a POST with the signed-in user's ID token as bearer token. Any HTTP answer is handed
// back as it came (callers decide what a status means); only a transport failure raises
// ServiceError "network-request-failed".
class Functions {
public:
    explicit Functions(FunctionsOptions options);

    QUrl url(const QString &name) const;
    QCoro::Task<FunctionResponse> post(const QString &name, QByteArray body = {},
                                       QByteArray contentType = QByteArrayLiteral("application/json")) const;
    QCoro::Task<FunctionResponse> postJson(const QString &name, const QJsonObject &body) const;

private:
    FunctionsOptions m_options;
};

} // namespace quillmere::cloud

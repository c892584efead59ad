/*
 * Writes a server.ini into a temporary directory, starts a test server on it and opens a token
 * service on that server's key file. Tests construct AccountServer, call start() and go on only if
 * it succeeds; after that signUp() goes through the server's HTTP routes, while mint() bypasses
 * them. The URL helpers build on the running server's base address and project.
 */
#pragma once

// A server with quick password hashing (and any further server.ini lines) plus helpers that create and
// sign in accounts over the REST surface. Header-only, shared by the accounts, storage and functions tests.

#include "server/tokens.h"

#include "../support/cloud_test_server.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillmere::testing {

// Sent as the key parameter of the account and token URLs; the server refuses a sign-up that
// carries a different key.
inline const QString kApiKey = QStringLiteral("quillmere-local-api-key");

struct SignedIn {
    QString uid;
    QString idToken;
    QString refreshToken;
};

class AccountServer {
public:
    // The ini file is written before the server object is made from its directory. Extra lines
    // follow directly after the [auth] section, so settings for another section must bring their
    // own header.
    explicit AccountServer(const QByteArray &extraIni = {})
    {
        QFile ini(dir.filePath(QStringLiteral("server.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[auth]\npasswordHashing=fast\n" + extraIni);
        server = std::make_unique<CloudTestServer>(dir.path());
    }

    bool start()
    {
        if (!server->start())
            return false;
        // Using the server's own token.key is what makes tokens minted here pass the server's
        // signature check.
        tokens = std::make_unique<server::TokenService>(server->project(),
                                                        server->dataDir() + QStringLiteral("/token.key"));
        return tokens->open();
    }

    QString accountsUrl(const QString &method) const
    {
        return server->base() + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:") + method
            + QStringLiteral("?key=") + kApiKey;
    }
    QString tokenUrl() const
    {
        return server->base() + QStringLiteral("/securetoken.googleapis.com/v1/token?key=") + kApiKey;
    }
    QString authBase() const { return server->base() + QStringLiteral("/identitytoolkit.googleapis.com/v1"); }
    QString tokenBase() const { return server->base() + QStringLiteral("/securetoken.googleapis.com/v1"); }
    QString storageBase() const { return server->base() + QStringLiteral("/v0"); }
    QString bucket() const { return server->project() + QStringLiteral(".local"); }
    QString functionsEndpoint() const
    {
        return server->base() + u'/' + server->project() + QStringLiteral("/asia-northeast3");
    }

    HttpAnswer call(const QString &method, const QJsonObject &body)
    {
        return http.post(accountsUrl(method), body);
    }

    SignedIn signUp(const QString &email, const QString &password = QStringLiteral("secret123"))
    {
        const HttpAnswer a = call(QStringLiteral("signUp"),
                                  { { QStringLiteral("email"), email },
                                    { QStringLiteral("password"), password },
                                    { QStringLiteral("returnSecureToken"), true } });
        // A failure is recorded but doesn't stop the test; fields missing from the answer come
        // back as empty strings.
        EXPECT_EQ(a.status, 200) << a.body.constData();
        const QJsonObject o = a.object();
        return { o.value(u"localId").toString(), o.value(u"idToken").toString(),
                 o.value(u"refreshToken").toString() };
    }

    // The ID token minted directly with the server's key, for claims no sign-in would give.
    QString mint(const QString &uid, const QJsonObject &claims, qint64 lifetime = 3600) const
    {
        // The lifetime is in seconds, and a negative one gives a token that has already expired.
        // Needs a successful start(), since tokens is null before it.
        return tokens->mint(uid, claims, lifetime);
    }

    // Declared first so that it is destroyed last: the directory must outlast the server and token
    // service that use files in it.
    QTemporaryDir dir;
    std::unique_ptr<CloudTestServer> server;
    std::unique_ptr<server::TokenService> tokens;
    TestHttpClient http;
};

} // namespace quillmere::testing

#pragma once

// A real quillmere-cloud with quick password hashing, and one "machine" of the account screens against it:
// its own session file, document client and account services, as the main window's process makes them.

#include "app/components/theme.h"
#include "app/core/preferences.h"
#include "app/features/root/main_session.h"
#include "app/features/root/root_app.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/account/app_auth.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/account/user_records.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"

#include "tests/cloud/firestore/firestore_fixture.h"
#include "tests/server/auth/account_test_support.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace quillmere::testing {

inline QCoro::Task<QString> tokenOrSpoilt(const bool *spoil, cloud::TokenProvider tokens)
{
    if (*spoil)
        co_return QStringLiteral("spoilt");
    co_return co_await tokens();
}

// One machine: the account of this OS user (a session file of its own) and its account services.
class Machine {
public:
    Machine(AccountServer &cloud, const QString &folder, QString documentsBase = {})
        : preferences(folder + QStringLiteral("/preferences.ini"))
    {
        cloud::AuthOptions auth { kApiKey, cloud.authBase(), cloud.tokenBase(),
                                  folder + QStringLiteral("/session") };
        auth.network = &network;
        this->auth = std::make_unique<cloud::Auth>(auth);
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(documentsBase.isEmpty() ? cloud.server->base() : documentsBase);
        settings.projectId = cloud.server->project();
        settings.listen = cloud::FirestoreSettings::Listen::Socket;
        cloud::Auth *a = this->auth.get();
        const cloud::TokenProvider tokens = a->tokenProvider();
        // A test may spoil the tokens the documents client sends, to make its writes fail.
        db = std::make_unique<cloud::Firestore>(
            settings, [this, tokens] { return tokenOrSpoilt(&spoilTokens, tokens); });
        cloud::FunctionsOptions functions;
        functions.endpoint = cloud.functionsEndpoint();
        functions.tokens = tokens;
        functions.network = &network;
        m_session = std::make_unique<app::MainSession>(*this->auth, *db, functions, preferences, native);
    }

    app::MainSession &session() { return *m_session; }

    const app::Preferences preferences; // this machine's own store
    QNetworkAccessManager network;
    std::unique_ptr<cloud::Auth> auth;
    std::unique_ptr<cloud::Firestore> db;
    app::NativeHost native;
    bool spoilTokens = false;

private:
    std::unique_ptr<app::MainSession> m_session;
};

// A sign-out's reach that only records the frames sent to the hub's windows: no presence, no listeners, no
// host, as a process without them.
class HubFrameRecorder : public app::SignOutReach {
public:
    // "roomId type" per frame.
    QStringList frames;

    void endUserListeners() override { }
    QCoro::Task<> leaveAllRooms(QString) override { co_return; }
    void broadcastToHub(const QString &roomId, const QVariantMap &frame) override
    {
        frames << roomId + u' ' + frame.value(QStringLiteral("type")).toString();
    }
    channel::MethodChannel *nativeChannel() override { return nullptr; }
    app::messages::ChatClock *clock() override { return nullptr; }
};

// The record's fields as the server holds them now ({} when there is none).
inline QJsonObject storedFields(AccountServer &cloud, const QString &uid, const QString &idToken)
{
    TestHttpClient http;
    http.token = idToken;
    const HttpAnswer a = http.get(cloud.server->docUrl(QStringLiteral("users/") + uid));
    return a.status == 200 ? a.object().value(u"fields").toObject() : QJsonObject();
}

// users/{uid}/private/account as its owner reads it (empty when missing).
inline QJsonObject storedPrivateFields(AccountServer &cloud, const QString &uid, const QString &idToken)
{
    TestHttpClient http;
    http.token = idToken;
    const HttpAnswer a
        = http.get(cloud.server->docUrl(QStringLiteral("users/") + uid + QStringLiteral("/private/account")));
    return a.status == 200 ? a.object().value(u"fields").toObject() : QJsonObject();
}

inline QStringList fieldNames(const QJsonObject &fields)
{
    QStringList names = fields.keys();
    names.sort();
    return names;
}

} // namespace quillmere::testing

#pragma once

#include "cloud/core/codec.h"
#include "server/tokens.h"

#include "../support/cloud_test_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace quillmere::testing {

// A fresh server per test, a client holding a valid ID token, and JSON helpers where "$ROOT" stands
// for the documents root of the test project.
class DocumentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These tests are about the documents engine on paths of no application record; the access
        // rules have tests of their own.
        QFile ini(server.dataDir() + QStringLiteral("/server.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("rules=off\n");
        ini.close();
        ASSERT_TRUE(server.start());
        tokens = std::make_unique<quillmere::server::TokenService>(
            server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens->open());
        http.token = tokens->mint(QStringLiteral("tester"));
    }

    QByteArray text(const char *json) const
    {
        return QByteArray(json).replace("$ROOT", server.root().toUtf8());
    }
    QJsonObject object(const char *json) const
    {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(text(json), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
        return doc.object();
    }
    QString api(const QString &suffix) const
    {
        return server.base() + QStringLiteral("/v1/") + server.root() + suffix;
    }

    HttpAnswer commit(const char *writesJson)
    {
        return http.request("POST", api(QStringLiteral(":commit")), text(writesJson));
    }
    HttpAnswer getDoc(const QString &relative) { return http.get(server.docUrl(relative)); }
    HttpAnswer patch(const QString &relativeAndQuery, const char *body)
    {
        return http.request("PATCH", server.docUrl(relativeAndQuery), text(body));
    }
    HttpAnswer runQuery(const char *body, const QString &parent = {})
    {
        const QString url = parent.isEmpty() ? api(QStringLiteral(":runQuery"))
                                             : server.docUrl(parent) + QStringLiteral(":runQuery");
        return http.request("POST", url, text(body));
    }
    // Ids of the documents of a runQuery answer, in order.
    static QStringList ids(const HttpAnswer &answer)
    {
        QStringList out;
        for (const QJsonValue &e : answer.array()) {
            const QString name = e.toObject()
                                     .value(QLatin1String("document"))
                                     .toObject()
                                     .value(QLatin1String("name"))
                                     .toString();
            if (!name.isEmpty())
                out << name.section(u'/', -1);
        }
        return out;
    }
    static QJsonObject fieldsOf(const HttpAnswer &answer)
    {
        return answer.object().value(QLatin1String("fields")).toObject();
    }
    static QString updateTimeOf(const HttpAnswer &answer)
    {
        return answer.object().value(QLatin1String("updateTime")).toString();
    }
    // A time of the answer as a point in time, for ordering: the text drops the fraction of a whole second,
    // so texts do not sort as the times do.
    static cloud::Timestamp timeOf(const HttpAnswer &answer, const char *key = "updateTime")
    {
        return cloud::parseTimestamp(answer.object().value(QLatin1String(key)).toString())
            .value_or(cloud::Timestamp {});
    }

    CloudTestServer server;
    TestHttpClient http;
    std::unique_ptr<quillmere::server::TokenService> tokens;
};

} // namespace quillmere::testing

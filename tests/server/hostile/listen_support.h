#pragma once

// What the listen tests of this folder share: the stream's address, the client side of a stream that notes
// every way its messages break what a client relies on, and commits sent from several clients at once.

#include "../support/cloud_test_server.h"

#include "cloud/core/codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <functional>
#include <map>

namespace quillmere::testing {

inline QUrl listenUrl(const CloudTestServer &server)
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/projects/%2/databases/(default)/documents:listen")
                    .arg(server.port())
                    .arg(server.project()));
}

// The documents service's commit address, and the body of a commit of these writes.
inline QString commitEndpoint(const CloudTestServer &server)
{
    return server.base() + QStringLiteral("/v1/") + server.root() + QStringLiteral(":commit");
}

inline QByteArray commitBody(const QJsonArray &writes)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("writes"), writes } }).toJson(QJsonDocument::Compact);
}

using StreamResults = std::map<QString, QString>; // document name → update time

// The client side of one stream: each target's documents as the messages left them, in order, and every
// consistent point with what target 1 held at it.
struct StreamModel {
    std::map<int, StreamResults> targets;
    QSet<int> current;
    QSet<int> removed; // acknowledged removals: nothing may name these any more
    QStringList problems;
    struct Point {
        cloud::Timestamp readTime;
        QString resumeToken;
        StreamResults first; // target 1 at that point
    };
    QList<Point> points;
    std::function<void(const Point &)> onPoint;

    std::optional<cloud::Timestamp> lastConsistent() const
    {
        return points.isEmpty() ? std::nullopt : std::optional(points.last().readTime);
    }

    void take(const QJsonObject &m)
    {
        auto idsOf = [](const QJsonObject &o, const char *key) {
            QList<int> out;
            for (const QJsonValue &v : o.value(QLatin1String(key)).toArray())
                out << v.toInt();
            return out;
        };
        auto named = [&](const QList<int> &ids, const QString &what) {
            for (int id : ids) {
                if (removed.contains(id))
                    problems << QStringLiteral("%1 for target %2 after its removal").arg(what).arg(id);
            }
        };
        if (m.contains(QLatin1String("targetChange"))) {
            const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
            const QString type = tc.value(QLatin1String("targetChangeType")).toString();
            const QList<int> ids = idsOf(tc, "targetIds");
            if (type == QLatin1String("CURRENT")) {
                named(ids, type);
                for (int id : ids)
                    current.insert(id);
            } else if (type == QLatin1String("RESET")) {
                for (int id : ids)
                    targets[id].clear();
            } else if (type == QLatin1String("REMOVE")) {
                if (tc.contains(QLatin1String("cause")))
                    problems << QStringLiteral("target failed: ")
                            + QString::fromUtf8(QJsonDocument(tc).toJson(QJsonDocument::Compact));
                for (int id : ids)
                    removed.insert(id);
            } else if ((type.isEmpty() || type == QLatin1String("NO_CHANGE")) && ids.isEmpty()
                       && tc.contains(QLatin1String("readTime"))) {
                const auto readTime = cloud::parseTimestamp(tc.value(QLatin1String("readTime")).toString());
                if (!readTime) {
                    problems << QStringLiteral("a consistent point without a valid read time");
                    return;
                }
                if (!points.isEmpty() && *readTime < points.last().readTime) {
                    problems << QStringLiteral("a consistent point went back in time");
                    return;
                }
                points << Point { *readTime, tc.value(QLatin1String("resumeToken")).toString(), targets[1] };
                if (onPoint)
                    onPoint(points.last());
            }
        } else if (m.contains(QLatin1String("documentChange"))) {
            const QJsonObject dc = m.value(QLatin1String("documentChange")).toObject();
            const QJsonObject doc = dc.value(QLatin1String("document")).toObject();
            const QString name = doc.value(QLatin1String("name")).toString();
            const QString updated = doc.value(QLatin1String("updateTime")).toString();
            const QList<int> ids = idsOf(dc, "targetIds");
            named(ids, QStringLiteral("a change"));
            for (int id : ids) {
                // Every write gives a new update time: the same one again is a commit sent twice.
                if (auto it = targets[id].find(name); it != targets[id].end() && it->second == updated)
                    problems << QStringLiteral("target %1 was sent %2 again").arg(id).arg(name);
                targets[id][name] = updated;
            }
            for (int id : idsOf(dc, "removedTargetIds"))
                targets[id].erase(name);
        } else {
            for (const char *kind : { "documentDelete", "documentRemove" }) {
                if (!m.contains(QLatin1String(kind)))
                    continue;
                const QJsonObject gone = m.value(QLatin1String(kind)).toObject();
                const QString name = gone.value(QLatin1String("document")).toString();
                const QList<int> ids = idsOf(gone, "removedTargetIds");
                named(ids, QString::fromLatin1(kind));
                for (int id : ids) {
                    if (targets[id].erase(name) == 0)
                        problems
                            << QStringLiteral("target %1 lost %2, which it never held").arg(id).arg(name);
                }
            }
        }
    }
};

// Sends count commits (body(k) for write k) from several clients, each with one request in flight, and
// hands every answer to answered. beside may start one more request for write k on the same client (a
// health check, say); the run ends once the writes and those requests are all answered, or after a guard
// time.
inline void writeConcurrently(const QString &commitUrl, const QString &token, int count, int clients,
                              const std::function<QByteArray(int)> &body,
                              const std::function<void(int, int, const QByteArray &)> &answered,
                              const std::function<QNetworkReply *(QNetworkAccessManager &, int)> &beside = {})
{
    QEventLoop loop;
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    int next = 0, open = 0;
    auto finished = [&] {
        if (--open == 0 && next >= count)
            loop.quit();
    };
    std::function<void(QNetworkAccessManager &)> send = [&](QNetworkAccessManager &m) {
        if (next >= count)
            return;
        const int k = next++;
        QNetworkRequest req { QUrl(commitUrl) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        QNetworkReply *reply = m.post(req, body(k));
        ++open;
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, k, mp = &m] {
            reply->deleteLater();
            answered(k, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll());
            send(*mp);
            finished();
        });
        if (QNetworkReply *extra = beside ? beside(m, k) : nullptr) {
            ++open;
            QObject::connect(extra, &QNetworkReply::finished, &loop, finished);
        }
    };
    for (int c = 0; c < clients; ++c) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        send(*managers.back());
    }
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    if (open > 0)
        loop.exec();
}

} // namespace quillmere::testing

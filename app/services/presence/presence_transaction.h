#pragma once

#include "app/services/presence/rest_value_codec.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace quillmere::cloud {
class Auth;
class RestClient;
} // namespace quillmere::cloud

namespace quillmere::app::presence {

class PresenceClock;

// What a presence transaction runs on: the signed-in account, the process's documents REST client and the
// clock of the back-off.
struct PresenceCloud {
    cloud::Auth *auth = nullptr;
    cloud::RestClient *rest = nullptr;
    PresenceClock *clock = nullptr;
};

// A REST call that answered with a status outside 200–299.
class RestFailure : public std::runtime_error {
public:
    RestFailure(QString status, int httpCode);
    const QString &status() const { return m_status; }
    int httpCode() const { return m_httpCode; }

private:
    QString m_status; // "ABORTED", ...; "UNKNOWN" when the answer names none
    int m_httpCode;
};

// The result of a read: the document's fields, or none when it does not exist.
class PresenceSnapshot {
public:
    PresenceSnapshot() = default;
    explicit PresenceSnapshot(QVariantMap data)
        : m_data(std::move(data))
    {
    }
    bool exists() const { return m_data.has_value(); }
    QVariantMap data() const { return m_data.value_or(QVariantMap {}); }

private:
    std::optional<QVariantMap> m_data;
};

// One attempt of a presence transaction: one read of one document, then at most one write that carries the
// read's update time as its precondition. Paths are relative to the documents root ("chatRooms/r1"). Every
// request goes out as the account the run began with, or not at all.
class RestTransaction {
public:
    RestTransaction(PresenceCloud cloud, QString uid);

    QCoro::Task<PresenceSnapshot> get(QString path);
    // Reads another document outside this attempt: nothing of it is kept, no write can follow it.
    QCoro::Task<PresenceSnapshot> peek(QString path);
    // Stages a write of the given top-level fields; each is replaced whole, the others stay.
    void update(const QString &path, FieldList fields);
    // Stages the deletion of the document.
    void remove(const QString &path);
    // Sends the staged write, if any.
    QCoro::Task<void> commit();

private:
    enum class Staged { None, Update, Delete };
    void stage(const QString &path, Staged kind);
    QCoro::Task<QJsonObject> send(QByteArray verb, QString operation,
                                  QList<std::pair<QString, QString>> params, QJsonValue body);

    PresenceCloud m_cloud;
    QString m_uid;
    QString m_path;
    QString m_updateTime;
    bool m_notFound = false;
    Staged m_staged = Staged::None;
    FieldList m_fields;
};

class PresenceTransaction {
public:
    using Action = std::function<QCoro::Task<void>(RestTransaction &)>;

    static constexpr int kAttempts = 5;
    static constexpr int kBackoffStepMs = 100;

    // Runs action (read, decide, stage at most one write) and commits what it staged, up to five attempts
    // with fresh state while the server reports a conflict, waiting 100, 200, 300, 400 ms between them.
    // Fails with "Sign-in required" or "Authentication token unavailable" before any request, with the
    // action's own error, or with the last RestFailure.
    static QCoro::Task<void> run(PresenceCloud cloud, Action action);

    // Conflict statuses that start the next attempt.
    static bool isRetryable(const QString &status);
};

} // namespace quillmere::app::presence

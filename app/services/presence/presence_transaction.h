#pragma once

#include "app/services/presence/rest_value_codec.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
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

// A write of one entry of a map field alone (this device's entry of presenceDevices), with some top-level
// fields set and elements added to or taken out of text lists. It reads nothing the other devices write,
// so it commutes with their writes of their own entries.
struct EntryWrite {
    QString mapField;
    QString key;
    std::optional<QVariant> entry; // none: the entry goes
    FieldList fields;
    QList<std::pair<QString, QStringList>> appendMissing; // list field → elements added when absent
    QList<std::pair<QString, QStringList>> removeAll; // list field → elements taken out
};

// One attempt of a presence transaction: one read of one document, then at most one write. An ordinary
// write carries the read's update time as its precondition; an entry write carries only "the document
// exists", and the server's access rules judge it against the document as it stands when it commits.
// Paths are relative to the documents root ("chatRooms/r1"). Every request goes out as the account the
// run began with, or not at all.
class RestTransaction {
public:
    RestTransaction(PresenceCloud cloud, QString uid, bool entryWrites = true);

    QCoro::Task<PresenceSnapshot> get(QString path);
    // Reads another document outside this attempt: nothing of it is kept, no write can follow it.
    QCoro::Task<PresenceSnapshot> peek(QString path);
    // Stages a write of the given top-level fields; each is replaced whole, the others stay.
    void update(const QString &path, FieldList fields);
    // Stages the deletion of the document.
    void remove(const QString &path);
    // Whether this attempt may stage an entry write (false once the rules refused one in this run).
    bool entryWritesAllowed() const { return m_entryWrites; }
    // Stages an entry write; only when entryWritesAllowed().
    void updateEntry(const QString &path, EntryWrite write);
    bool stagedEntryWrite() const { return m_staged == Staged::Entry; }
    // Sends the staged write, if any.
    QCoro::Task<void> commit();

private:
    enum class Staged { None, Update, Delete, Entry };
    void stage(const QString &path, Staged kind);
    QCoro::Task<QJsonObject> send(QByteArray verb, QString operation, QString resource,
                                  QList<std::pair<QString, QString>> params, QJsonValue body);
    QJsonObject entryCommitBody() const;

    PresenceCloud m_cloud;
    QString m_uid;
    bool m_entryWrites = true;
    QString m_path;
    QString m_updateTime;
    bool m_notFound = false;
    Staged m_staged = Staged::None;
    FieldList m_fields;
    EntryWrite m_entry;
};

class PresenceTransaction {
public:
    using Action = std::function<QCoro::Task<void>(RestTransaction &)>;

    static constexpr int kAttempts = 5;
    static constexpr int kBackoffStepMs = 100;

    // Runs action (read, decide, stage at most one write) and commits what it staged, up to five attempts
    // with fresh state while the server reports a conflict. Between attempts it waits a random time up to
    // 100, 200, 300, 400 ms, so that devices that collided once do not collide again in step. An entry
    // write the access rules refuse (the document moved on since the read) is tried again at once as an
    // ordinary conditional write, which decides on the document as it now stands.
    // Fails with "Sign-in required" or "Authentication token unavailable" before any request, with the
    // action's own error, or with the last RestFailure.
    static QCoro::Task<void> run(PresenceCloud cloud, Action action);

    // Conflict statuses that start the next attempt.
    static bool isRetryable(const QString &status);
    // The wait before attempt + 2: up to (attempt + 1) × 100 ms.
    static int backoffMs(int attempt);
};

} // namespace quillmere::app::presence

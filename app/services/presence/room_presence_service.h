#pragma once

#include "app/services/presence/presence_transaction.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace quillmere::app::presence {

// The key-value preferences as presence keeps its device id and recovery journal there.
class PresencePreferences {
public:
    virtual ~PresencePreferences();
    virtual std::optional<QString> getString(const QString &key) = 0;
    // False when the store refused the write.
    virtual bool setString(const QString &key, const QString &value) = 0;
};

// This device's registrations in group room documents: a join adds this device's entry (and the user to the
// members), a heartbeat keeps it fresh every 45 s, a leave releases it. A journal in the preferences, written
// before any cloud write, lets a later run release what a crash or a failed leave left behind. One-to-one
// rooms ("dm_...") and the pseudo rooms "main" and "note" have no presence.
class RoomPresenceService : public QObject {
public:
    static constexpr const char kPlatform[] = "linux";
    static constexpr int kHeartbeatMs = 45000;
    static QString deviceKey(); // "room_presence_device_v1_linux"
    static QString journalKey(); // "room_presence_journal_v1"

    RoomPresenceService(PresenceCloud cloud, PresencePreferences &preferences, QObject *parent = nullptr);
    ~RoomPresenceService() override;

    // Registers this device in the room. Fails with "This device is signing out", "The room no longer
    // exists", "Room access denied", "The room is full", or what the load or the transaction failed with.
    QCoro::Task<void> join(QString roomId, QString uid);
    // Ends the user's signing out and runs the user's recovery once per process: this user's journaled
    // registrations of earlier runs are released. Later calls await the same operation.
    QCoro::Task<void> beginUser(QString uid);
    // Releases this device's registration; true when the user is no longer a member (or the room is gone).
    QCoro::Task<bool> leave(QString roomId, QString uid);
    // Refuses further joins of the user until the next beginUser and leaves every journaled room of theirs.
    QCoro::Task<void> leaveAll(QString uid);

    const QString &processToken() const { return m_processToken; }
    // "" until loaded.
    const QString &deviceId() const { return m_deviceId; }

private:
    struct JournalEntry {
        QString uid;
        QString token;
    };
    using Queue = std::shared_ptr<QCoro::Task<void>>;

    static bool hasPresence(const QString &roomId);
    static QString newId();

    // Loads once per process; a failed load fails every later call the same way.
    void _init();
    void _load();
    void _save();
    QCoro::Task<void> _serial(QString roomId, std::function<QCoro::Task<void>()> action);
    // Runs action on the room's queue; its failure is printed as `deferred` + the error and goes no further.
    // False when the service went away meanwhile.
    QCoro::Task<bool> _deferring(QString roomId, QString deferred,
                                 std::function<QCoro::Task<void>(RoomPresenceService &)> action);
    QCoro::Task<void> _tick();
    QCoro::Task<bool> _release(QString roomId, QString uid, QString token);
    QCoro::Task<void> _recover(QString uid);
    QCoro::Task<void> beginUserRecovery(QString uid);
    QCoro::Task<void> _heartbeat(QString roomId, QString uid);
    QCoro::Task<void> _register(QString roomId, QString uid);
    QCoro::Task<void> _pendingRelease(QString roomId, JournalEntry entry);
    void checkNotSigningOut(const QString &uid) const;

    PresenceCloud m_cloud;
    PresencePreferences &m_preferences;
    const QString m_processToken;
    QString m_deviceId;
    bool m_loadStarted = false;
    bool m_loaded = false;
    std::exception_ptr m_loadError;
    QMap<QString, JournalEntry> m_journal;
    QMap<QString, QString> m_active; // room → user
    struct Tail {
        quint64 id = 0;
        Queue task;
    };
    QHash<QString, Tail> m_queues;
    quint64 m_queueIds = 0;
    QHash<QString, Queue> m_begun;
    QSet<QString> m_signingOut;
    bool m_ticking = false;
};

} // namespace quillmere::app::presence

#pragma once

#include "app/data/records.h"
#include "cloud/firestore/references.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <map>
#include <optional>

namespace quillmere::cloud {
class Firestore;
class QuerySnapshot;
} // namespace quillmere::cloud

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app::messages {
class ChatClock;
}

namespace quillmere::app::alerts {

using AlertClock = messages::ChatClock;
class ChatSoundService;

// The cloud reads of the alert path. Each may fail; the alerts have their own fallback for each.
class AlertReads {
public:
    virtual ~AlertReads();
    // The user's switches of the room ("mute", "popupMuted"); none when never switched.
    virtual QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) = 0;
    // The user's nickname; none when the user or the field is missing.
    virtual QCoro::Task<std::optional<QString>> nickname(QString uid) = 0;
    // The users of a one-to-one room (empty when the room or the list is missing).
    virtual QCoro::Task<QStringList> directRoomUsers(QString roomId) = 0;
    // A group room's roomNo (0 when none) and name; none when the room is missing.
    virtual QCoro::Task<std::optional<std::pair<qint64, QString>>> groupRoomTitle(QString roomId) = 0;
    // Follows the user's switches of every room: `changed` gets all of them (room id → switches, a room
    // never switched absent) with each snapshot, `fromServer` false for the local cache's; `failed` once
    // when the listener ends with an error. None where they cannot be followed (each alert then reads the
    // room's own switches).
    using RoomSettingsFeed = std::function<void(const QHash<QString, QVariantMap> &rooms, bool fromServer)>;
    virtual std::optional<cloud::ListenerRegistration>
    followRoomSettings(QString uid, RoomSettingsFeed changed, std::function<void()> failed);
};

namespace detail {
// Tells the alerts waiting for the room switches that the first snapshot came (or the listener failed).
class SettingsSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void settled();
};
} // namespace detail

// What the alerts use of the main window's hub.
class AlertHub {
public:
    virtual ~AlertHub();
    // An event to the room's chat windows.
    virtual void sendEvent(const QString &roomId, const QVariantMap &event) = 0;
    // The room meta the hub holds for a group room; none when it holds none.
    virtual std::optional<data::RoomMeta> roomMeta(const QString &roomId) const = 0;
};

// Where the main window's hub callbacks hand every new message of a group room with windows.
class MessageAlertSink {
public:
    virtual ~MessageAlertSink();
    virtual void incomingGroupMessage(const QString &roomId, const data::ChatMessage &message) = 0;
};

struct AlertServices {
    std::function<QString()> signedInUid;
    // Whether the room has an open chat window, and whether that window has the focus (the main window
    // keeps both from the windows' room events).
    std::function<bool(const QString &roomId)> roomOpen;
    std::function<bool(const QString &roomId)> roomFocused;
    AlertReads *reads = nullptr;
    AlertHub *hub = nullptr;
    ChatSoundService *sound = nullptr;
    AlertClock *clock = nullptr;
    // "quillmere/native" while the main window answers the host; null elsewhere (then no pop-ups).
    std::function<channel::MethodChannel *()> nativeChannel;
    // The documents client of the one-to-one listeners; null where there are none.
    cloud::Firestore *firestore = nullptr;
};

// Decides what a new chat message from another user raises in the main window's process: nothing, a
// flash event to the room's chat window, the message sound and a notification pop-up shown by the host.
// One-to-one rooms are followed by listeners of their own on every room of the user; group rooms' messages
// come from the hub. A pop-up click opens or focuses the room's chat window.
//
// Every per-user map lives until the sign-out (endUser) or until another account starts the listeners:
// no pop-up or sound of one account's rooms ever reaches the next.
class MessageAlerts final : public QObject, public MessageAlertSink {
    Q_OBJECT
public:
    static constexpr qint64 kAlertWindowMs = 3000;
    static constexpr qint64 kOpeningWindowMs = 1000;
    static constexpr int kSeenIdsPerRoom = 2000;
    // How long an alert waits for the room switches' first snapshot before it reads its room's own, and
    // how long a failed listener of them waits before it is started again.
    static constexpr int kSettingsWaitMs = 3000;
    static constexpr qint64 kSettingsRetryMs = 30000;

    explicit MessageAlerts(AlertServices services, QObject *parent = nullptr);
    ~MessageAlerts() override;

    // ---- From the hub ----
    void incomingGroupMessage(const QString &roomId, const data::ChatMessage &message) override;

    // ---- One-to-one listeners ----
    // Follows the user's one-to-one rooms and every room's messages. Started again for the same user it
    // replaces only the rooms query; for another user it first ends everything of the earlier one.
    void startDmListener(const QString &uid);
    // Sign-out: cancels every listener and forgets every per-user set and map.
    void endUser();

    // ---- The handlers (each stops quietly when the signed-in account changed meanwhile) ----
    QCoro::Task<> handleIncomingDm(QString roomId, QString senderUid, QString text);
    QCoro::Task<> handleIncomingGroupMessage(data::ChatMessage message, QString roomId);
    // A pop-up click: opens or focuses the room's chat window; a second click within the attempt and
    // the second after it is dropped.
    QCoro::Task<> openChatWindow(QString roomId);

    // ---- State, for the main window and its tests ----
    QString dmListenerUid() const { return m_dmUid; }
    int dmRoomListenerCount() const { return int(m_dmRooms.size()); }
    bool isDmRoomInitialized(const QString &roomId) const;
    // The message ids a one-to-one room's listener remembers having handled (at most kSeenIdsPerRoom).
    int dmSeenIdCount(const QString &roomId) const;
    // Whether the room switches of uid are followed and known (the alerts then read nothing per message).
    bool followsRoomSettingsOf(const QString &uid) const;

Q_SIGNALS:
    // A one-to-one room's first snapshot from the server was passed over: its messages from now on count.
    void dmRoomInitialized(const QString &roomId);

private:
    struct DmRoom {
        cloud::ListenerRegistration registration;
        bool initialized = false;
        QSet<QString> seen;
        QStringList seenOrder; // oldest first, for the bound
    };

    QCoro::Task<bool> isRoomSoundMuted(QString roomId, QString uid);
    QCoro::Task<bool> isRoomPopupMuted(QString roomId, QString uid);
    QCoro::Task<bool> roomSetting(QString roomId, QString uid, QString field);
    // Starts following uid's room switches unless they are followed already (or failed a moment ago).
    void followRoomSettings(const QString &uid);
    void stopRoomSettings();
    QCoro::Task<void> roomSettingsSettled();
    QCoro::Task<QString> userNickname(QString uid);
    QCoro::Task<QString> popupRoomTitle(QString roomId, QString me);
    void onDmRooms(const QString &uid, const QList<data::DirectRoom> &rooms);
    void onDmMessages(const QString &uid, const QString &roomId, const cloud::QuerySnapshot &snapshot);
    // Still the same signed-in account and the same run of the listeners as when a handler began.
    bool stillFor(const QString &uid, quint64 generation) const;
    void showToast(const QString &title, const QString &body, const QString &roomId);
    void releaseAfter(QSet<QString> &set, const QString &roomId, qint64 ms, quint64 generation);
    bool isRoomOpen(const QString &roomId) const;
    bool isRoomFocused(const QString &roomId) const;

    AlertServices m_services;
    QSet<QString> m_toastShowing;
    QSet<QString> m_openingChatRooms;
    QString m_dmUid;
    cloud::ListenerRegistration m_dmRoomsSub;
    std::map<QString, DmRoom> m_dmRooms;
    quint64 m_generation = 0;
    // The followed room switches: one listener of the signed-in user's, read once, kept up to date.
    struct RoomSettingsFollow {
        QString uid;
        cloud::ListenerRegistration registration;
        bool following = false;
        bool known = false; // a snapshot the server confirmed came
        std::optional<qint64> failedAtMs;
        qint64 startedAtMs = 0;
        QHash<QString, QVariantMap> rooms;
        quint64 run = 0;
    };
    RoomSettingsFollow m_settings;
    detail::SettingsSignal *m_settingsSettled;
};

} // namespace quillmere::app::alerts

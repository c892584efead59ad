#pragma once

#include "app/services/hub/hub_services.h"
#include "cloud/firestore/references.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <map>

namespace quillmere::cloud {
class Auth;
class Firestore;
} // namespace quillmere::cloud

namespace quillmere::app {

namespace hub {
class HubServer;
}

namespace alerts {
class MessageAlertSink;
}

// The main window's side of the hub: what the main window does when a window joins a room, a group room is
// released, a window opens, closes or focuses a room, a window picks a theme, and a group window's device
// presence is to be released. It is the hub's main-window area and its presence area (a release goes
// through here, so it is kept while another window of the user still has the room open).
//
// Everything runs on the UI thread. A room's preparation and its release may interleave; each preparation
// of a group room carries a token, and a run whose token is no longer the room's drops what it read.
class MainWindowHub final : public QObject, public hub::MainWindowActions, public hub::RoomPresence {
    Q_OBJECT
public:
    // `presence` is this device's presence in group rooms. All must outlive this object.
    MainWindowHub(cloud::Auth &auth, cloud::Firestore &firestore, hub::RoomPresence &presence,
                  QObject *parent = nullptr);
    ~MainWindowHub() override;

    // The hub these callbacks serve; set once, right after it is made.
    void attach(hub::HubServer &hub);
    // The main window's theme: its current mode ("light", "dark" or "system") and how a mode is shown
    // without being stored. Until set, the mode is "system" and a change is only stored.
    void setTheme(std::function<QString()> current, std::function<void(const QString &mode)> show);
    // What a window's "open_friend_selector" does in the main window (unset: nothing).
    void setFriendSelector(std::function<void(const QString &uid)> open)
    {
        m_friendSelector = std::move(open);
    }

    // Rooms with an open chat window, and whether each has the focus (read by the message alerts).
    const QSet<QString> &openedRoomIds() const { return m_openedRoomIds; }
    const QHash<QString, bool> &roomFocusedMap() const { return m_roomFocusedMap; }
    // Group rooms prepared and not released since.
    const QSet<QString> &firstJoinedRooms() const { return m_firstJoinedRooms; }
    bool watchesRoomMeta(const QString &roomId) const { return m_roomMetaWatchers.contains(roomId); }

    // A user's document data, read once and kept (an empty map when the document does not exist).
    QCoro::Task<QVariantMap> userInfo(QString uid);

    // hub::MainWindowActions
    QString signedInUid() const override;
    QString themeMode() const override;
    void themeChanged(const QString &mode) override;
    void roomEvent(const QVariantMap &event) override;
    QCoro::Task<void> prepareRoom(QString roomId) override;
    void roomReleased(const QString &roomId) override;
    void openFriendSelector(const QString &uid) override;
    QCoro::Task<void> openNoteDetail(QString noteJson) override;
    // To the message alerts set with setAlerts (nowhere without).
    void incomingGroupMessage(const QString &roomId, const data::ChatMessage &message) override;
    void setAlerts(alerts::MessageAlertSink *alerts) { m_alerts = alerts; }

    // hub::RoomPresence
    QCoro::Task<void> join(QString roomId, QString uid) override;
    // Releases this device's presence after a leave, unless the user still has a window in the room.
    QCoro::Task<void> leave(QString roomId, QString uid) override;

    // Stores the theme mode in the signed-in user's document, then shows it; nothing when nobody is signed
    // in. A failed write changes nothing locally and fails the call.
    QCoro::Task<void> storeThemeMode(QString mode);

private:
    QCoro::Task<void> storeRoomMeta(QString roomId);
    // A preloaded message of a one-to-one room as its windows get it: shown under its sender's profile.
    static data::ChatMessage historyEntry(data::ChatMessage message, const QVariantMap &sender);
    void watchRoomMeta(const QString &roomId);
    void roomDocumentChanged(const QString &roomId, const cloud::DocumentSnapshot &doc);
    void trackRoomClosed(const QString &roomId);

    cloud::Auth &m_auth;
    cloud::Firestore &m_db;
    hub::RoomPresence &m_presence;
    QPointer<hub::HubServer> m_hub;
    std::function<QString()> m_currentTheme;
    std::function<void(const QString &)> m_showTheme;

    QSet<QString> m_firstJoinedRooms;
    QHash<QString, quint64> m_firstJoinTokens;
    quint64 m_lastToken = 0;
    std::map<QString, cloud::ListenerRegistration> m_roomMetaWatchers;
    QHash<QString, QVariantMap> m_userCache;
    QSet<QString> m_openedRoomIds;
    QHash<QString, bool> m_roomFocusedMap;
    alerts::MessageAlertSink *m_alerts = nullptr;
    std::function<void(const QString &uid)> m_friendSelector;
};

} // namespace quillmere::app

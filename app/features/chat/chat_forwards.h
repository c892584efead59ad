#pragma once

#include "app/data/room_list_entry.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QTimer;

namespace quillmere::app {

namespace hub {
class HubClient;
}

// A chat window's forwards: one forward_message per target, each followed as a text send is (its request
// id, the hub's answer, 40 s without one). Only a stored forward is told as delivered.
class ChatForwards : public QObject {
    Q_OBJECT
public:
    static constexpr int kConfirmMs = 40000;
    static constexpr int kNoticeMs = 1200;

    ChatForwards(hub::HubClient &client, QString roomId, QString myUid, QObject *parent = nullptr);

    void setConfirmLimit(int ms) { m_confirmMs = ms; }
    // The payload a forward of `message` (a message map as the window holds it) to `target` carries.
    QVariantMap payloadFor(const data::RoomListEntry &target, const QVariantMap &message) const;
    // Sends one forward; returns its request id.
    QString forward(const data::RoomListEntry &target, const QVariantMap &message);
    QStringList pending() const { return m_pending.keys(); }

Q_SIGNALS:
    // The hub stored the forward.
    void forwarded(const QString &requestId, const QString &targetRoomId);
    // Not stored, or not known to be: uncertain when it may have been stored after all ("not_connected":
    // it never left this window).
    void forwardNotConfirmed(const QString &requestId, const QString &reason, bool uncertain);

private:
    void settle(const QString &requestId);

    QPointer<hub::HubClient> m_client;
    QString m_roomId;
    QString m_myUid;
    int m_confirmMs = kConfirmMs;
    QHash<QString, QPair<QString, QTimer *>> m_pending; // request id → target room, its timer
};

} // namespace quillmere::app

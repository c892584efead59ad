/*
 * Sends forwards through the hub client and follows each one that was sent until it is
 * acknowledged, fails or times out. m_pending ties the request id to the target room and a timer.
 * The first outcome removes the entry through settle, so a later one for the same id finds nothing
 * and is ignored. The same lookup filters out answers to requests that were not made here.
 */
#include "app/features/chat/chat_forwards.h"

#include "app/data/fields.h"
#include "app/services/hub/hub_client.h"

#include <QTimer>

namespace quillmere::app {

ChatForwards::ChatForwards(hub::HubClient &client, QString roomId, QString myUid, QObject *parent)
    : QObject(parent)
    , m_client(&client)
    , m_roomId(std::move(roomId))
    , m_myUid(std::move(myUid))
{
    connect(&client, &hub::HubClient::sendAcknowledged, this, [this](const QString &requestId) {
        const auto it = m_pending.constFind(requestId);
        if (it == m_pending.constEnd())
            return;
        // Copied first, because settle removes the entry that the iterator points to.
        const QString target = it->first;
        settle(requestId);
        Q_EMIT forwarded(requestId, target);
    });
    connect(&client, &hub::HubClient::sendFailed, this,
            [this](const QString &requestId, const QString &reason, bool uncertain) {
                if (!m_pending.contains(requestId))
                    return;
                settle(requestId);
                Q_EMIT forwardNotConfirmed(requestId, reason, uncertain);
            });
}

QVariantMap ChatForwards::payloadFor(const data::RoomListEntry &target, const QVariantMap &message) const
{
    // A message without a kind is forwarded as text.
    const QString kind = data::isPresent(message, QStringLiteral("kind"))
        ? data::textOf(message, QStringLiteral("kind"))
        : QStringLiteral("text");
    // An empty own uid falls back to the client's effective one at the time of sending; it stays
    // empty if the client is gone.
    const QString uid = m_myUid.isEmpty() && m_client ? m_client->effectiveUid() : m_myUid;
    QVariantMap payload {
        { QStringLiteral("type"), QStringLiteral("forward_message") },
        { QStringLiteral("targetRoomId"), target.id },
        { QStringLiteral("targetPeerUid"),
          target.otherUid ? QVariant(*target.otherUid) : QVariant::fromValue(nullptr) },
        { QStringLiteral("fromRoomId"), m_roomId },
        { QStringLiteral("kind"), kind },
        { QStringLiteral("senderId"), uid },
        // The hub puts the forwarder's own name and picture in their place.
        { QStringLiteral("senderNickname"), QStringLiteral("나") },
        { QStringLiteral("senderAvatarUrl"), QVariant::fromValue(nullptr) },
        { QStringLiteral("isForwarded"), true },
        { QStringLiteral("originalSenderId"), message.value(QStringLiteral("senderUid")) },
        { QStringLiteral("originalSenderNickname"), message.value(QStringLiteral("senderNickname")) },
    };
    // Only the content keys of the message's kind are added; the image and file values go over
    // just as the message holds them.
    if (kind == QLatin1String("text")) {
        payload.insert(QStringLiteral("text"), data::textOf(message, QStringLiteral("text")));
    } else if (kind == QLatin1String("image")) {
        payload.insert(QStringLiteral("imageUrl"), message.value(QStringLiteral("imageUrl")));
    } else if (kind == QLatin1String("file")) {
        payload.insert(QStringLiteral("fileUrl"), message.value(QStringLiteral("fileUrl")));
        payload.insert(QStringLiteral("fileName"), message.value(QStringLiteral("fileName")));
    }
    return payload;
}

QString ChatForwards::forward(const data::RoomListEntry &target, const QVariantMap &message)
{
    // The QPointer turns null once the client is destroyed. The empty id then means that nothing
    // was sent and no signal will follow.
    if (!m_client)
        return {};
    const QString requestId = m_client->nextRequestId();
    const hub::HubClient::Sent sent = m_client->sendForwardMessage(payloadFor(target, message), requestId);
    if (sent == hub::HubClient::Sent::NotConnected) {
        // Put off to the next turn of the event loop, so the caller has the returned id before the
        // signal names it.
        QTimer::singleShot(0, this, [this, requestId] {
            Q_EMIT forwardNotConfirmed(requestId, QStringLiteral("not_connected"), false);
        });
        return requestId;
    }
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // The request did leave, so without an answer the result is uncertain. Settling first makes an
    // acknowledgement that comes after the limit go unreported.
    connect(timer, &QTimer::timeout, this, [this, requestId] {
        settle(requestId);
        Q_EMIT forwardNotConfirmed(requestId, QStringLiteral("timeout"), true);
    });
    timer->start(m_confirmMs);
    m_pending.insert(requestId, { target.id, timer });
    return requestId;
}

void ChatForwards::settle(const QString &requestId)
{
    const auto entry = m_pending.take(requestId);
    // settle may run inside this timer's own timeout signal, where deleting the sender at once
    // would be unsafe. An unknown id yields a null timer.
    if (entry.second)
        entry.second->deleteLater();
}

} // namespace quillmere::app

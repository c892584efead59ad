#pragma once

#include "app/services/hub/hub_unwired.h"
#include "app/services/messages/chat_message_store.h"

namespace quillmere::app::testing {

// The stand-in's answers for what the message store hands on.
struct UnwiredHandedOn final : messages::HandedOnMessages {
    explicit UnwiredHandedOn(hub::UnwiredServices &unwired)
        : unwired(unwired)
    {
    }
    QCoro::Task<void> clearRoom(QString roomId, QString byUid) override
    {
        return unwired.clearRoom(roomId, byUid);
    }
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                              QString beforeId, int limit) override
    {
        return unwired.olderDirectMessages(roomId, beforeCreatedAt, beforeId, limit);
    }
    hub::UnwiredServices &unwired;
};

} // namespace quillmere::app::testing

#pragma once

#include "app/services/hub/hub_context.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>

// The frame dispatcher: decoding, the table of handlers by frame type, and per-frame failure containment.
namespace quillmere::app::hub {

class AdminHandlers;
class MessageHandlers;
class RequestHandlers;
class RoomHandlers;

class Dispatcher {
public:
    using Handler = std::function<QCoro::Task<void>(PeerId peer, QVariantMap frame)>;

    Dispatcher(HubContext &context, RoomHandlers &rooms, MessageHandlers &messages, AdminHandlers &admin,
               RequestHandlers &requests);

    // One text message of a peer: decoded and handed to its type's handler. A frame of unknown or no type
    // is ignored; a failure is recorded as "ipc_request_failed" and a failed send is answered "send_failed".
    QCoro::Task<void> dispatch(PeerId peer, QString text);
    // How a send failed, as its window is told: why, and whether its outcome is still unknown.
    struct SendFailure {
        QString reason;
        bool uncertain = true;
    };
    // A frame that could not be handled (frame: null when it could not even be decoded). A failed send is
    // answered "send_failed" with `send` (none: the error's type, uncertain).
    void reportFailure(PeerId peer, const QVariantMap *frame, const QString &errorType,
                       std::optional<SendFailure> send = std::nullopt);

private:
    HubContext &m_ctx;
    QHash<QString, Handler> m_table;
};

} // namespace quillmere::app::hub

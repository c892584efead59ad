#pragma once

#include "app/services/hub/hub_context.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>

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
    // A frame that could not be handled (frame: null when it could not even be decoded).
    void reportFailure(PeerId peer, const QVariantMap *frame, const QString &errorType);

private:
    HubContext &m_ctx;
    QHash<QString, Handler> m_table;
};

} // namespace quillmere::app::hub

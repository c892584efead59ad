#pragma once

#include "server/http.h"

#include <memory>

class QTcpSocket;
class QWebSocket;

namespace quillmere::server {

class ServerContext;

// One group of routes (documents, listen, accounts, storage, functions, ...). Modules are asked in the
// order of the server's list; the first that takes a request answers it.
class RouteModule {
public:
    virtual ~RouteModule() = default;
    // True when this module takes the request; it then answers through the responder, now or later.
    virtual bool handle(const HttpRequest &request, HttpResponder responder) = 0;
    // True when this module takes a WebSocket whose handshake asked for this path.
    virtual bool acceptsWebSocket(const QString &path) const
    {
        Q_UNUSED(path);
        return false;
    }
    // carrier: the TCP connection under the socket (the socket does not own it as a child; null when it was
    // not found), for a module that moves the stream to another thread.
    virtual void handleWebSocket(std::unique_ptr<QWebSocket> socket, QTcpSocket *carrier)
    {
        Q_UNUSED(socket);
        Q_UNUSED(carrier);
    }
};

// The server's modules, each defined in its own folder; CloudServer lists them in the order they are asked.
std::unique_ptr<RouteModule> makeBasicRoutes(ServerContext &context);
std::unique_ptr<RouteModule> makeAccountsRoutes(ServerContext &context);
std::unique_ptr<RouteModule> makeStorageRoutes(ServerContext &context);
std::unique_ptr<RouteModule> makeListenRoutes(ServerContext &context);
std::unique_ptr<RouteModule> makeDocumentsRoutes(ServerContext &context);
std::unique_ptr<RouteModule> makeFunctionsRoutes(ServerContext &context);

} // namespace quillmere::server

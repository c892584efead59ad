#pragma once

#include "server/http.h"

#include <functional>
#include <memory>

class QWebSocket;

namespace quillmere::server {

class ServerContext;

// One group of routes (documents, listen, accounts, storage, functions, ...). Modules are asked in
// registration order (by their order number, then name); the first that takes a request answers it.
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
    virtual void handleWebSocket(std::unique_ptr<QWebSocket> socket) { Q_UNUSED(socket); }
};

using RouteModuleFactory = std::function<std::unique_ptr<RouteModule>(ServerContext &)>;

struct RouteModuleEntry {
    const char *name;
    int order;
    RouteModuleFactory factory;
};

// Registered from a static initialiser in the module's own file:
//   QUILLMERE_ROUTE_MODULE(documents, 100, [](ServerContext &c) { return std::make_unique<Docs>(c); });
struct RouteModuleRegistration {
    RouteModuleRegistration(const char *name, int order, RouteModuleFactory factory);
};
QList<RouteModuleEntry> registeredRouteModules();

} // namespace quillmere::server

#define QUILLMERE_ROUTE_MODULE(id, order, factory)                                                           \
    static const ::quillmere::server::RouteModuleRegistration quillmereRouteModule_##id(#id, order, factory)

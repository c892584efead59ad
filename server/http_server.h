#pragma once

#include "server/route_module.h"

#include <QAbstractHttpServer>

#include <memory>
#include <vector>

namespace quillmere::server {

class ServerContext;

// Routes every request to the first route module that takes it; the rest get the hosted 404 body.
class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    HttpServer(ServerContext &context, std::vector<std::unique_ptr<RouteModule>> modules,
               QObject *parent = nullptr);
    ~HttpServer() override;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void takeWebSockets();

    ServerContext &m_context;
    std::vector<std::unique_ptr<RouteModule>> m_modules;
};

} // namespace quillmere::server

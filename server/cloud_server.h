#pragma once

#include "server/server_settings.h"

#include <QObject>

#include <memory>

namespace quillmere::server {

class DocumentStore;
class HttpServer;
class ServerContext;
class TokenService;

// The whole server in one object: opens the data folder, the token key and the store, then listens.
class CloudServer : public QObject {
    Q_OBJECT
public:
    explicit CloudServer(ServerSettings settings, QObject *parent = nullptr);
    ~CloudServer() override;

    bool start(QString *error);
    quint16 port() const { return port_; }
    ServerContext &context() { return *context_; }

private:
    ServerSettings settings_;
    std::unique_ptr<TokenService> tokens_;
    std::unique_ptr<DocumentStore> store_;
    std::unique_ptr<ServerContext> context_;
    std::unique_ptr<HttpServer> http_;
    quint16 port_ = 0;
};

} // namespace quillmere::server

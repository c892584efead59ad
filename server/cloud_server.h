#pragma once

#include "server/server_settings.h"

#include <QObject>

#include <memory>

namespace quillmere::server {

class DocumentStore;
class HttpServer;
class SecretNoteExpiry;
class ServerContext;
class TokenService;

// The whole server in one object: opens the data folder, the token key and the store, then listens.
class CloudServer : public QObject {
    Q_OBJECT
public:
    explicit CloudServer(ServerSettings settings, QObject *parent = nullptr);
    ~CloudServer() override;

    bool start(QString *error);
    quint16 port() const { return m_port; }
    ServerContext &context() { return *m_context; }

private:
    ServerSettings m_settings;
    std::unique_ptr<TokenService> m_tokens;
    std::unique_ptr<DocumentStore> m_store;
    std::unique_ptr<ServerContext> m_context;
    std::unique_ptr<SecretNoteExpiry> m_noteExpiry;
    std::unique_ptr<HttpServer> m_http;
    quint16 m_port = 0;
};

} // namespace quillmere::server

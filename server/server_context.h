#pragma once

#include "server/server_settings.h"
#include "server/store/document_store.h"
#include "server/tokens.h"

#include <QDir>
#include <QObject>

#include <optional>

namespace quillmere::server {

struct HttpRequest;
class HttpResponder;

// What every route module gets: settings, the data folder, the documents store (with its committed()
// signal for change notifications: before/after documents, sequence number and commit time) and the
// token service.
class ServerContext : public QObject {
    Q_OBJECT
public:
    ServerContext(ServerSettings settings, DocumentStore &store, TokenService &tokens,
                  QObject *parent = nullptr);

    const ServerSettings &settings() const { return settings_; }
    const QString &projectId() const { return settings_.projectId; }
    QDir dataDir() const { return QDir(settings_.dataDir); }
    DocumentStore &store() { return store_; }
    TokenService &tokens() { return tokens_; }

    // The caller's verified ID token; otherwise answers 401 UNAUTHENTICATED and returns nothing.
    std::optional<TokenClaims> authenticate(const HttpRequest &request, HttpResponder &responder) const;

private:
    ServerSettings settings_;
    DocumentStore &store_;
    TokenService &tokens_;
};

} // namespace quillmere::server

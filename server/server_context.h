#pragma once

#include "server/rules/access_rules.h"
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

    const ServerSettings &settings() const { return m_settings; }
    const QString &projectId() const { return m_settings.projectId; }
    QDir dataDir() const { return QDir(m_settings.dataDir); }
    DocumentStore &store() { return m_store; }
    TokenService &tokens() { return m_tokens; }
    const rules::AccessRules &rules() const { return m_rules; }

    // The caller's verified ID token; otherwise answers 401 UNAUTHENTICATED and returns nothing.
    std::optional<TokenClaims> authenticate(const HttpRequest &request, HttpResponder &responder) const;

private:
    ServerSettings m_settings;
    DocumentStore &m_store;
    TokenService &m_tokens;
    rules::AccessRules m_rules;
};

} // namespace quillmere::server

#pragma once

#include "server/rules/access_rules.h"
#include "server/server_settings.h"
#include "server/store/document_store.h"
#include "server/tokens.h"

#include <QDir>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <optional>

namespace quillmere::server {

struct HttpRequest;
class HttpResponder;

// An allowance per key that refills evenly: `perMinute` units a minute, never more than `perMinute` held.
// A take larger than the whole allowance passes only when the allowance is full, and leaves it owing.
class RateLimiter {
public:
    explicit RateLimiter(qint64 perMinute);
    // Takes amount units of key's allowance; false, taking nothing, when not enough is left.
    bool take(const QString &key, qint64 amount, qint64 nowMs);

private:
    struct Allowance {
        double level = 0;
        qint64 atMs = 0;
    };
    double levelAt(const Allowance &a, qint64 nowMs) const;

    double m_capacity;
    double m_perMs;
    QHash<QString, Allowance> m_allowances;
};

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

    // The per-user and per-address allowances (server.ini limits/*). False when the caller has used up
    // its allowance for now; service tokens always pass.
    bool allowWrites(const TokenClaims &caller, qint64 writes);
    bool allowStorageBytes(const TokenClaims &caller, qint64 bytes);
    bool allowSignUp(const QHostAddress &client);

private:
    ServerSettings m_settings;
    DocumentStore &m_store;
    TokenService &m_tokens;
    rules::AccessRules m_rules;
    RateLimiter m_writes;
    RateLimiter m_storageBytes;
    RateLimiter m_signUps;
};

} // namespace quillmere::server

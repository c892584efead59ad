#include "server/server_context.h"

#include "server/http.h"

namespace quillmere::server {

ServerContext::ServerContext(ServerSettings settings, DocumentStore &store, TokenService &tokens,
                             QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_store(store)
    , m_tokens(tokens)
    , m_rules(m_settings.projectId, m_settings.accessRules)
{
}

std::optional<TokenClaims> ServerContext::authenticate(const HttpRequest &request,
                                                       HttpResponder &responder) const
{
    const QString token = request.bearerToken();
    auto claims = token.isEmpty() ? std::nullopt : m_tokens.verify(token);
    if (!claims) {
        responder.sendError(
            cloud::StatusCode::Unauthenticated,
            QStringLiteral("Request had invalid authentication credentials. Expected OAuth 2 access "
                           "token, login cookie or other valid authentication credential."));
    }
    return claims;
}

} // namespace quillmere::server

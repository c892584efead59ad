#include "server/server_context.h"

#include "server/http.h"

namespace quillmere::server {

ServerContext::ServerContext(ServerSettings settings, DocumentStore &store, TokenService &tokens,
                             QObject *parent)
    : QObject(parent)
    , settings_(std::move(settings))
    , store_(store)
    , tokens_(tokens)
{
}

std::optional<TokenClaims> ServerContext::authenticate(const HttpRequest &request,
                                                       HttpResponder &responder) const
{
    const QString token = request.bearerToken();
    auto claims = token.isEmpty() ? std::nullopt : tokens_.verify(token);
    if (!claims) {
        responder.sendError(
            cloud::StatusCode::Unauthenticated,
            QStringLiteral("Request had invalid authentication credentials. Expected OAuth 2 access "
                           "token, login cookie or other valid authentication credential."));
    }
    return claims;
}

} // namespace quillmere::server

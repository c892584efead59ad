/*
 * Applies per-caller limits and the bearer token check to requests. A limit check turns the caller
 * into a key, a uid or an address, and takes units from one of three limiters, each with its own
 * map. Nothing refills in the background: a level is worked out from the elapsed time when it is
 * asked for.
 */
#include "server/server_context.h"

#include "server/http.h"

#include <QDateTime>

namespace quillmere::server {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool isService(const TokenClaims &caller)
{
    return rules::Caller::from(caller).service;
}

} // namespace

RateLimiter::RateLimiter(qint64 perMinute)
    : m_capacity(double(std::max<qint64>(1, perMinute)))
    , m_perMs(m_capacity / 60000.0)
{
}

// A clock that steps back adds nothing. At 60 a minute m_perMs is 0.001, so a level of 10 becomes
// 40 after 30 seconds.
double RateLimiter::levelAt(const Allowance &a, qint64 nowMs) const
{
    return std::min(m_capacity, a.level + double(std::max<qint64>(0, nowMs - a.atMs)) * m_perMs);
}

bool RateLimiter::take(const QString &key, qint64 amount, qint64 nowMs)
{
    auto it = m_allowances.find(key);
    if (it == m_allowances.end()) {
        // Keys whose allowance has refilled hold nothing worth keeping.
        if (m_allowances.size() >= 4096) {
            for (auto i = m_allowances.begin(); i != m_allowances.end();) {
                if (levelAt(*i, nowMs) >= m_capacity)
                    i = m_allowances.erase(i);
                else
                    ++i;
            }
        }
        it = m_allowances.insert(key, Allowance { m_capacity, nowMs });
    }
    const double level = levelAt(*it, nowMs);
    // Taking 150 from a full 60 passes and leaves -90, which needs 90 seconds to reach zero. A
    // refusal writes nothing back, so refill still counts from the old time.
    if (level < std::min(double(amount), m_capacity))
        return false;
    it->level = level - double(amount);
    it->atMs = nowMs;
    return true;
}

// m_settings is declared before the rules and limiters, so it is filled when they read it. The
// store and token service are references and must outlive this object.
ServerContext::ServerContext(ServerSettings settings, DocumentStore &store, TokenService &tokens,
                             QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_store(store)
    , m_tokens(tokens)
    , m_rules(m_settings.projectId, m_settings.accessRules)
    , m_writes(m_settings.writesPerMinute)
    , m_storageBytes(m_settings.storageBytesPerMinute)
    , m_signUps(m_settings.signUpsPerMinute)
{
}

// A request with no writes still costs one unit.
bool ServerContext::allowWrites(const TokenClaims &caller, qint64 writes)
{
    return isService(caller) || m_writes.take(caller.uid, std::max<qint64>(1, writes), nowMs());
}

bool ServerContext::allowStorageBytes(const TokenClaims &caller, qint64 bytes)
{
    return isService(caller) || m_storageBytes.take(caller.uid, std::max<qint64>(1, bytes), nowMs());
}

bool ServerContext::allowSignUp(const QHostAddress &client)
{
    return m_signUps.take(client.toString(), 1, nowMs());
}

// When this returns nothing the answer has already been sent, so the caller must not send another.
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

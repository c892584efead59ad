/*
 * Answers account requests (sign-up, sign-in, token refresh, lookup, update, deletion, password
 * reset) in the JSON form of the Identity Toolkit REST API. Cheap checks run first and answer at
 * once through `done`; passwords then go to the hashing queue, and its second callback reads or
 * writes the store again, since the account may have changed meanwhile. The store keeps accounts,
 * refresh tokens and reset codes, while the context's token service mints and verifies ID tokens.
 * open() must succeed before requests are served: it opens the store and installs the check that
 * compares a token's issue time with the account's validSinceMs, the value that ends old sessions.
 */
#include "server/auth/account_service.h"

#include "server/server_context.h"
#include "server/tokens.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>

namespace quillmere::server {

namespace {

// Used both for minting and for the lifetime told to the client, so the two cannot drift apart.
constexpr int kIdTokenLifetimeSeconds = 3600;
constexpr int kMaxPasswordLength = 4096;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

bool validEmail(const QString &email)
{
    static const QRegularExpression rule(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return email.size() <= 254 && rule.match(email).hasMatch();
}

// Checks shared by sign-up, update and reset; empty when the password is acceptable.
QString passwordProblem(const QString &password)
{
    // Empty is tested first so that it gets its own code. Lengths count UTF-16 units: 5 is
    // refused, 6 and 4096 pass, and 4097 is reported as weak too.
    if (password.isEmpty())
        return QStringLiteral("MISSING_PASSWORD");
    if (password.size() < 6 || password.size() > kMaxPasswordLength)
        return QStringLiteral("WEAK_PASSWORD");
    return {};
}

// The hosted service keeps display names to 256 characters.
constexpr qsizetype kMaxDisplayNameLength = 256;

bool validDisplayName(const QString &name)
{
    // A request without a display name reads as an empty string and passes.
    return name.size() <= kMaxDisplayNameLength;
}

AuthReply displayNameError()
{
    return AuthReply::error(
        QStringLiteral("INVALID_DISPLAY_NAME"),
        QStringLiteral("The display name must be at most %1 characters long.").arg(kMaxDisplayNameLength));
}

// The hashing queue is full: the caller tries again later, as after too many attempts.
AuthReply busy()
{
    // Shares its code with lockedOut(), so clients that look only at the code treat both as "try
    // later"; the text and the status set them apart.
    return AuthReply::error(QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"),
                            QStringLiteral("Too many requests are waiting. Try again later."), 429);
}

AuthReply lockedOut()
{
    return AuthReply::error(
        QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"),
        QStringLiteral("Access to this account has been temporarily disabled due to many failed login "
                       "attempts. You can immediately restore it by resetting your password or you can "
                       "try again later."));
}

AuthReply passwordError(const QString &code)
{
    if (code == u"WEAK_PASSWORD")
        return AuthReply::error(code, QStringLiteral("Password should be at least 6 characters"));
    return AuthReply::error(code);
}

// The account as clients see it, without the password hash. The number formats differ by field:
// passwordUpdatedAt is a JSON number in milliseconds, lastLoginAt and createdAt are strings in
// milliseconds, and validSince is a string in whole seconds, so 1700000000999 becomes
// "1700000000".
QJsonObject userInfo(const Account &a)
{
    QJsonObject provider { { QStringLiteral("providerId"), QStringLiteral("password") },
                           { QStringLiteral("federatedId"), a.email },
                           { QStringLiteral("email"), a.email },
                           { QStringLiteral("rawId"), a.email } };
    // Unset names and pictures are left out instead of being sent as empty strings.
    if (!a.displayName.isEmpty())
        provider.insert(QStringLiteral("displayName"), a.displayName);
    if (!a.photoUrl.isEmpty())
        provider.insert(QStringLiteral("photoUrl"), a.photoUrl);
    QJsonObject o { { QStringLiteral("localId"), a.uid },
                    { QStringLiteral("email"), a.email },
                    { QStringLiteral("emailVerified"), a.emailVerified },
                    { QStringLiteral("passwordUpdatedAt"), double(a.passwordUpdatedAtMs) },
                    { QStringLiteral("validSince"), QString::number(a.validSinceMs / 1000) },
                    { QStringLiteral("disabled"), a.disabled },
                    { QStringLiteral("lastLoginAt"), QString::number(a.lastLoginAtMs) },
                    { QStringLiteral("createdAt"), QString::number(a.createdAtMs) },
                    { QStringLiteral("providerUserInfo"), QJsonArray { provider } } };
    if (!a.displayName.isEmpty())
        o.insert(QStringLiteral("displayName"), a.displayName);
    if (!a.photoUrl.isEmpty())
        o.insert(QStringLiteral("photoUrl"), a.photoUrl);
    return o;
}

} // namespace

AuthReply AuthReply::error(const QString &code, const QString &detail, int status)
{
    // Code and detail are joined as "WEAK_PASSWORD : Password should be ...". errorCode() cuts at
    // the same " : ", so the separator must stay equal in both places.
    const QString message = detail.isEmpty() ? code : code + QStringLiteral(" : ") + detail;
    const QJsonObject entry { { QStringLiteral("message"), message },
                              { QStringLiteral("domain"), QStringLiteral("global") },
                              { QStringLiteral("reason"), QStringLiteral("invalid") } };
    return AuthReply { status,
                       QJsonObject {
                           { QStringLiteral("error"),
                             QJsonObject { { QStringLiteral("code"), status },
                                           { QStringLiteral("message"), message },
                                           { QStringLiteral("errors"), QJsonArray { entry } } } } } };
}

QString AuthReply::errorCode() const
{
    // Gives the part before the first " : ", or the whole message when there is no detail. A body
    // without an error gives an empty string.
    return body.value(u"error").toObject().value(u"message").toString().section(QStringLiteral(" : "), 0, 0);
}

// Counts events per key in a sliding window: each key has a list of times, oldest first, and is
// locked while the list holds maxFailures recent ones. A limit of 0 or less switches the lock off.
FailureLimiter::FailureLimiter(int maxFailures, qint64 windowMs)
    : m_max(maxFailures)
    , m_windowMs(windowMs)
{
}

void FailureLimiter::prune(const QString &key, qint64 nowMs)
{
    auto it = m_failures.find(key);
    if (it == m_failures.end())
        return;
    // The list is in time order, so the loop can stop at the first recent entry. With a window of
    // 60000 at time 100000, an entry from 40000 goes and one from 40001 stays.
    while (!it->isEmpty() && it->first() <= nowMs - m_windowMs)
        it->removeFirst();
    // No empty list is left behind: the map would grow with keys that no longer matter, and fail()
    // calls last() on the lists it sweeps.
    if (it->isEmpty())
        m_failures.erase(it);
}

bool FailureLimiter::locked(const QString &key, qint64 nowMs)
{
    prune(key, nowMs);
    // With a limit of 5, the fifth entry locks the key. It opens again without further action once
    // the oldest entry leaves the window.
    return m_max > 0 && m_failures.value(key).size() >= m_max;
}

// Takes back the newest entry, for an attempt that was counted but then never carried out.
void FailureLimiter::forgetLast(const QString &key)
{
    auto it = m_failures.find(key);
    if (it == m_failures.end())
        return;
    if (!it->isEmpty())
        it->removeLast();
    if (it->isEmpty())
        m_failures.erase(it);
}

void FailureLimiter::fail(const QString &key, qint64 nowMs)
{
    // Keeps memory bounded when many addresses are tried: forget the quiet ones first.
    if (m_failures.size() > 100000) {
        for (auto it = m_failures.begin(); it != m_failures.end();) {
            // last() is the newest entry; once that is outside the window, the whole list is
            // stale. Keys with recent entries survive the sweep.
            if (it->last() <= nowMs - m_windowMs)
                it = m_failures.erase(it);
            else
                ++it;
        }
    }
    m_failures[key].append(nowMs);
}

// Each number is read with the struct's own value as the default, so a key that is not configured
// keeps the built-in setting.
AuthSettings AuthSettings::from(const ServerContext &context)
{
    const ServerSettings &s = context.settings();
    AuthSettings a;
    a.apiKey = s.extra(QStringLiteral("auth/apiKey"), a.apiKey).toString();
    // Only the exact word "fast" selects the minimal cost. A missing or misspelt value ends up
    // with the stronger one.
    a.hashCost = s.extra(QStringLiteral("auth/passwordHashing")).toString() == u"fast"
        ? HashCost::Minimal
        : HashCost::Interactive;
    a.maxFailedSignIns = s.extra(QStringLiteral("auth/maxFailedSignIns"), a.maxFailedSignIns).toInt();
    a.failureWindowSeconds
        = s.extra(QStringLiteral("auth/failureWindowSeconds"), a.failureWindowSeconds).toLongLong();
    a.maxResetEmails = s.extra(QStringLiteral("auth/maxResetEmails"), a.maxResetEmails).toInt();
    a.resetWindowSeconds
        = s.extra(QStringLiteral("auth/resetWindowSeconds"), a.resetWindowSeconds).toLongLong();
    a.recentLoginSeconds
        = s.extra(QStringLiteral("auth/recentLoginSeconds"), a.recentLoginSeconds).toLongLong();
    a.publicUrl = s.extra(QStringLiteral("auth/publicUrl")).toString();
    a.hashingAccounts = s.extra(QStringLiteral("auth/hashingAccounts"), a.hashingAccounts).toInt();
    a.hashingPerAccount = s.extra(QStringLiteral("auth/hashingPerAccount"), a.hashingPerAccount).toInt();
    return a;
}

// `settings` is moved from, so the members after it read m_settings, which must therefore be
// declared before them in the class. The limiters work in milliseconds, hence the factor of 1000.
AccountService::AccountService(ServerContext &context, AuthSettings settings, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_settings(std::move(settings))
    , m_hashing(m_settings.hashingAccounts, m_settings.hashingPerAccount)
    , m_signInFailures(m_settings.maxFailedSignIns, m_settings.failureWindowSeconds * 1000)
    , m_resetMails(m_settings.maxResetEmails, m_settings.resetWindowSeconds * 1000)
{
}

AccountService::~AccountService()
{
    // The installed check captures `this`; left in place, the token service would call into a
    // destroyed object.
    m_context.tokens().setRevocationCheck({});
}

bool AccountService::open(QString *error)
{
    if (!m_store.open(m_context.dataDir().filePath(QStringLiteral("accounts.sqlite3")), error))
        return false;
    // Every route that takes an ID token refuses those of deleted or disabled accounts and those issued
    // before the last password change. A signed token of a uid without an account can only come from
    // the holder of the server's key (tools, tests) and passes.
    m_context.tokens().setRevocationCheck([this](const TokenClaims &claims) {
        const AccountStore::TokenState account = m_store.tokenState(claims.uid);
        if (!account.exists)
            return !account.deleted;
        // Our tokens carry their issue time in milliseconds, so a token minted in the same second just
        // before a password change is still told apart from the ones minted after it.
        // A token without it (minted by tools with the server's key) counts from the end of its second.
        const qint64 issuedMs = claims.claims.value(u"qm_iat_ms").toInteger(claims.issuedAt * 1000 + 999);
        // Equality has to pass: an account change sets validSinceMs and mints the new token right
        // after it, often within the same millisecond.
        return !account.disabled && issuedMs >= account.validSinceMs;
    });
    return true;
}

// authTimeSeconds is the moment the user last proved the password, not the time of minting.
// update() and remove() measure from it, and the revocation check reads qm_iat_ms.
QString AccountService::mintIdToken(const Account &a, qint64 authTimeSeconds) const
{
    QJsonObject claims { { QStringLiteral("email"), a.email },
                         { QStringLiteral("email_verified"), a.emailVerified },
                         { QStringLiteral("auth_time"), authTimeSeconds },
                         { QStringLiteral("qm_iat_ms"), nowMs() },
                         { QStringLiteral("firebase"),
                           QJsonObject {
                               { QStringLiteral("identities"),
                                 QJsonObject { { QStringLiteral("email"), QJsonArray { a.email } } } },
                               { QStringLiteral("sign_in_provider"), QStringLiteral("password") } } } };
    if (!a.displayName.isEmpty())
        claims.insert(QStringLiteral("name"), a.displayName);
    if (!a.photoUrl.isEmpty())
        claims.insert(QStringLiteral("picture"), a.photoUrl);
    return m_context.tokens().mint(a.uid, claims, kIdTokenLifetimeSeconds);
}

// Not a plain getter: each call stores a new refresh token. Call it after the account is saved and
// after old refresh tokens are revoked, or the new one would be revoked with them.
QJsonObject AccountService::tokensFor(const Account &a, qint64 authTimeSeconds)
{
    return { { QStringLiteral("idToken"), mintIdToken(a, authTimeSeconds) },
             { QStringLiteral("refreshToken"), m_store.issueRefreshToken(a.uid, authTimeSeconds) },
             { QStringLiteral("expiresIn"), QString::number(kIdTokenLifetimeSeconds) } };
}

// Fills `failure` only when it returns nothing, so callers pass it on just in that case. authTime
// may be null.
std::optional<Account> AccountService::accountForIdToken(const QJsonObject &request, AuthReply *failure,
                                                         qint64 *authTime)
{
    const QString token = request.value(u"idToken").toString();
    const std::optional<TokenClaims> claims
        = token.isEmpty() ? std::nullopt : m_context.tokens().verify(token);
    if (!claims) {
        *failure = AuthReply::error(QStringLiteral("INVALID_ID_TOKEN"));
        return std::nullopt;
    }
    // A verified token is not enough, because the revocation check lets through a uid that never
    // had an account; such a request ends here.
    std::optional<Account> account = m_store.byUid(claims->uid);
    if (!account) {
        *failure = AuthReply::error(QStringLiteral("USER_NOT_FOUND"));
        return std::nullopt;
    }
    // Tokens without an auth_time claim count as signed in at their issue time.
    if (authTime)
        *authTime = claims->claims.value(u"auth_time").toInteger(claims->issuedAt);
    return account;
}

void AccountService::signUp(const QJsonObject &request, AuthDone done)
{
    const QString email = request.value(u"email").toString().trimmed().toLower();
    const QString password = request.value(u"password").toString();
    if (email.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_EMAIL")));
    if (!validEmail(email))
        return done(AuthReply::error(QStringLiteral("INVALID_EMAIL")));
    if (const QString problem = passwordProblem(password); !problem.isEmpty())
        return done(passwordError(problem));
    // Only spares the hash for an address that is plainly taken; insert() below has the final
    // word.
    if (m_store.byEmail(email))
        return done(AuthReply::error(QStringLiteral("EMAIL_EXISTS")));
    const QString displayName = request.value(u"displayName").toString();
    if (!validDisplayName(displayName))
        return done(displayNameError());
    const HashCost cost = m_settings.hashCost;
    // The first function gets copies and touches no member, as the slow part must not depend on
    // service state; the second one does the store work. There is no uid yet, so the address is
    // the key, in the same form as for sign-in.
    const bool queued = m_hashing.submit<QByteArray>(
        QStringLiteral("email:") + email, [password, cost] { return hashPassword(password, cost); },
        [this, email, displayName, done](QByteArray hash) {
            if (hash.isEmpty())
                return done(AuthReply::error(QStringLiteral("INTERNAL_ERROR"), {}, 500));
            Account a;
            a.uid = AccountStore::newUid();
            a.email = email;
            a.displayName = displayName;
            a.passwordHash = hash;
            a.createdAtMs = a.lastLoginAtMs = a.passwordUpdatedAtMs = nowMs();
            // Set before tokensFor() runs, so the first token is never older than the account's
            // validSinceMs.
            a.validSinceMs = nowMs();
            // The address may have been taken while the hash was computed.
            if (!m_store.insert(a))
                return done(AuthReply::error(QStringLiteral("EMAIL_EXISTS")));
            QJsonObject body = tokensFor(a, nowSeconds());
            body.insert(QStringLiteral("kind"), QStringLiteral("identitytoolkit#SignupNewUserResponse"));
            body.insert(QStringLiteral("localId"), a.uid);
            body.insert(QStringLiteral("email"), a.email);
            body.insert(QStringLiteral("displayName"), a.displayName);
            done(AuthReply { 200, body });
        },
        HashQueue::Who::Newcomer);
    // A refused job does not run its callback, so the answer has to be given here or the client
    // would wait forever.
    if (!queued)
        done(busy());
}

void AccountService::signInWithPassword(const QJsonObject &request, AuthDone done)
{
    const QString email = request.value(u"email").toString().trimmed().toLower();
    const QString password = request.value(u"password").toString();
    if (email.isEmpty() || !validEmail(email))
        return done(AuthReply::error(QStringLiteral("INVALID_EMAIL")));
    if (password.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_PASSWORD")));
    // The attempt counts before the slow hash, so parallel guesses cannot all pass the check together.
    if (m_signInFailures.locked(email, nowMs()))
        return done(lockedOut());
    // Each attempt is entered as a failure in advance, also for unknown addresses. A correct
    // password clears the list and a full queue takes the entry back. With a limit of 5, a sixth
    // guess is refused even while five are still being hashed.
    m_signInFailures.fail(email, nowMs());
    const std::optional<Account> found = m_store.byEmail(email);
    if (!found)
        return done(AuthReply::error(QStringLiteral("EMAIL_NOT_FOUND")));
    // Hash and uid are copied out because `found` is gone by the time the queued functions run.
    const QByteArray hash = found->passwordHash;
    const QString uid = found->uid;
    const bool queued = m_hashing.submit<bool>(
        QStringLiteral("email:") + email,
        [hash, password] { return verifyPassword(hash, password) && password.size() <= kMaxPasswordLength; },
        [this, email, uid, done](bool matches) {
            if (!matches)
                return done(AuthReply::error(QStringLiteral("INVALID_PASSWORD")));
            // Read again: the account may have changed while the hash was checked.
            std::optional<Account> a = m_store.byUid(uid);
            if (!a)
                return done(AuthReply::error(QStringLiteral("EMAIL_NOT_FOUND")));
            // Tested after the password, so only someone who knows it learns that the account is
            // disabled.
            if (a->disabled)
                return done(AuthReply::error(QStringLiteral("USER_DISABLED")));
            m_signInFailures.clear(email);
            a->lastLoginAtMs = nowMs();
            m_store.update(*a);
            QJsonObject body = tokensFor(*a, nowSeconds());
            body.insert(QStringLiteral("kind"), QStringLiteral("identitytoolkit#VerifyPasswordResponse"));
            body.insert(QStringLiteral("localId"), a->uid);
            body.insert(QStringLiteral("email"), a->email);
            body.insert(QStringLiteral("displayName"), a->displayName);
            body.insert(QStringLiteral("registered"), true);
            done(AuthReply { 200, body });
        });
    if (!queued) {
        // The password was never looked at, so a busy server must not push the user towards a
        // lock.
        m_signInFailures.forgetLast(email);
        done(busy());
    }
}

void AccountService::refresh(const QString &grantType, const QString &refreshToken, AuthDone done)
{
    if (grantType != u"refresh_token")
        return done(AuthReply::error(QStringLiteral("INVALID_GRANT_TYPE")));
    if (refreshToken.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_REFRESH_TOKEN")));
    // The idle limit goes in as seconds: 30 days are 2592000. The cast comes before the
    // multiplication so that the product is computed in 64 bits.
    const std::optional<RefreshGrant> grant
        = m_store.useRefreshToken(refreshToken, qint64(m_context.settings().refreshTokenIdleDays) * 86400);
    if (!grant)
        return done(AuthReply::error(QStringLiteral("INVALID_REFRESH_TOKEN")));
    // An expired token gets a code of its own, distinct from one the store does not know.
    if (grant->expired)
        return done(AuthReply::error(QStringLiteral("TOKEN_EXPIRED")));
    const std::optional<Account> a = m_store.byUid(grant->uid);
    if (!a)
        return done(AuthReply::error(QStringLiteral("USER_NOT_FOUND")));
    if (a->disabled)
        return done(AuthReply::error(QStringLiteral("USER_DISABLED")));
    // Carries over the sign-in time stored with the refresh token. Using the present time would
    // let a refresh pass for a recent login in update() and remove().
    const QString idToken = mintIdToken(*a, grant->authTimeSeconds);
    // The refresh token stays the one the client holds: every process of the user shares it.
    done(AuthReply { 200,
                     QJsonObject { { QStringLiteral("access_token"), idToken },
                                   { QStringLiteral("expires_in"), QString::number(kIdTokenLifetimeSeconds) },
                                   { QStringLiteral("token_type"), QStringLiteral("Bearer") },
                                   { QStringLiteral("refresh_token"), refreshToken },
                                   { QStringLiteral("id_token"), idToken },
                                   { QStringLiteral("user_id"), a->uid },
                                   { QStringLiteral("project_id"), m_context.projectId() } } });
}

void AccountService::lookup(const QJsonObject &request, AuthDone done)
{
    AuthReply failure;
    const std::optional<Account> a = accountForIdToken(request, &failure);
    if (!a)
        return done(failure);
    done(AuthReply {
        200,
        QJsonObject { { QStringLiteral("kind"), QStringLiteral("identitytoolkit#GetAccountInfoResponse") },
                      { QStringLiteral("users"), QJsonArray { userInfo(*a) } } } });
}

// Profile fields can change with any valid token, but a new address or password needs a recent
// sign-in. All changes are made on a copy and reach the store only in finishUpdate().
void AccountService::update(const QJsonObject &request, AuthDone done)
{
    AuthReply failure;
    qint64 authTime = 0;
    std::optional<Account> a = accountForIdToken(request, &failure, &authTime);
    if (!a)
        return done(failure);
    // Presence counts, not content: an empty "password" is treated as a change and fails the
    // password check below.
    const bool changesEmail = request.contains(u"email");
    const bool changesPassword = request.contains(u"password");
    // With a limit of 300 seconds, a sign-in 300 seconds ago is still accepted and one 301 seconds
    // ago is not.
    if ((changesEmail || changesPassword) && nowSeconds() - authTime > m_settings.recentLoginSeconds)
        return done(AuthReply::error(QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")));
    if (!validDisplayName(request.value(u"displayName").toString()))
        return done(displayNameError());
    if (changesEmail) {
        const QString email = request.value(u"email").toString().trimmed().toLower();
        if (!validEmail(email))
            return done(AuthReply::error(QStringLiteral("INVALID_EMAIL")));
        // The account's own address is let through, since byEmail() would find the account itself.
        if (email != a->email && m_store.byEmail(email))
            return done(AuthReply::error(QStringLiteral("EMAIL_EXISTS")));
        a->email = email;
        a->emailVerified = false;
    }
    // Nothing needs hashing without a new password, so the update finishes within this call.
    if (!changesPassword)
        return finishUpdate(*a, request, changesEmail, done);
    const QString password = request.value(u"password").toString();
    if (const QString problem = passwordProblem(password); !problem.isEmpty())
        return done(passwordError(problem));
    const HashCost cost = m_settings.hashCost;
    // Keyed by uid, as in resetPassword(), so both ways of changing a password fall under the same
    // key. The callback is mutable because it puts the new hash into its own copy of the account.
    const bool queued = m_hashing.submit<QByteArray>(
        QStringLiteral("uid:") + a->uid, [password, cost] { return hashPassword(password, cost); },
        [this, account = *a, request, done](QByteArray hash) mutable {
            if (hash.isEmpty())
                return done(AuthReply::error(QStringLiteral("INTERNAL_ERROR"), {}, 500));
            account.passwordHash = hash;
            account.passwordUpdatedAtMs = nowMs();
            finishUpdate(account, request, true, done);
        });
    if (!queued)
        done(busy());
}

// The common end of update(), reached directly or after hashing. `credentialsChanged` decides
// whether other sessions end and whether the reply carries new tokens.
void AccountService::finishUpdate(Account a, const QJsonObject &request, bool credentialsChanged,
                                  AuthDone done)
{
    // Re-read what may have changed while a password was hashed: the account may be gone.
    if (!m_store.byUid(a.uid))
        return done(AuthReply::error(QStringLiteral("USER_NOT_FOUND")));
    if (request.contains(u"displayName"))
        a.displayName = request.value(u"displayName").toString();
    if (request.contains(u"photoUrl"))
        a.photoUrl = request.value(u"photoUrl").toString();
    // Runs after the new values are taken over, so when a request both sets and deletes a field,
    // the deletion wins.
    for (const QJsonValue &attribute : request.value(u"deleteAttribute").toArray()) {
        if (attribute.toString() == u"DISPLAY_NAME")
            a.displayName.clear();
        else if (attribute.toString() == u"PHOTO_URL")
            a.photoUrl.clear();
    }
    if (credentialsChanged) {
        // A new password or address ends every other session of the account.
        a.validSinceMs = nowMs();
        // validSinceMs stops ID tokens already handed out, and this stops new ones from being
        // fetched; both are needed to end a session. It must precede tokensFor() below, which
        // issues the caller's new refresh token.
        m_store.revokeRefreshTokens(a.uid);
    }
    // Can fail when another account took the new address since update() looked.
    if (!m_store.update(a))
        return done(AuthReply::error(QStringLiteral("EMAIL_EXISTS")));
    // Announced only after the change is stored, so whoever reacts by checking the account finds
    // the new state.
    if (credentialsChanged)
        m_context.tokens().notifyRevoked(a.uid);
    QJsonObject body = userInfo(a);
    body.remove(QStringLiteral("createdAt"));
    body.remove(QStringLiteral("lastLoginAt"));
    body.insert(QStringLiteral("kind"), QStringLiteral("identitytoolkit#SetAccountInfoResponse"));
    // The caller's own tokens were ended as well, so the reply brings a fresh set that counts as
    // signed in now.
    if (credentialsChanged) {
        const QJsonObject tokens = tokensFor(a, nowSeconds());
        for (auto it = tokens.begin(); it != tokens.end(); ++it)
            body.insert(it.key(), it.value());
    }
    done(AuthReply { 200, body });
}

void AccountService::remove(const QJsonObject &request, AuthDone done)
{
    AuthReply failure;
    qint64 authTime = 0;
    const std::optional<Account> a = accountForIdToken(request, &failure, &authTime);
    if (!a)
        return done(failure);
    // Deletion always asks for a recent sign-in, whereas update() does so only for address and
    // password.
    if (nowSeconds() - authTime > m_settings.recentLoginSeconds)
        return done(AuthReply::error(QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")));
    if (!m_store.remove(a->uid))
        return done(AuthReply::error(QStringLiteral("INTERNAL_ERROR"), {}, 500));
    // `a` is a copy, so its uid is still usable after the row is gone. From here on the revocation
    // check refuses the deleted uid's tokens.
    m_context.tokens().notifyRevoked(a->uid);
    done(AuthReply { 200,
                     QJsonObject { { QStringLiteral("kind"),
                                     QStringLiteral("identitytoolkit#DeleteAccountResponse") } } });
}

void AccountService::sendOobCode(const QJsonObject &request, const QString &linkBase, AuthDone done)
{
    const QString type = request.value(u"requestType").toString();
    if (type.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_REQ_TYPE")));
    if (type != u"PASSWORD_RESET")
        return done(AuthReply::error(QStringLiteral("OPERATION_NOT_ALLOWED")));
    const QString email = request.value(u"email").toString().trimmed().toLower();
    if (email.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_EMAIL")));
    if (!validEmail(email))
        return done(AuthReply::error(QStringLiteral("INVALID_EMAIL")));
    const std::optional<Account> a = m_store.byEmail(email);
    if (!a)
        return done(AuthReply::error(QStringLiteral("EMAIL_NOT_FOUND")));
    if (a->disabled)
        return done(AuthReply::error(QStringLiteral("USER_DISABLED")));
    // The failure limiter serves here as a plain counter of mails sent. With a limit of 3, the
    // fourth request for an address within the window is refused.
    if (m_resetMails.locked(email, nowMs()))
        return done(AuthReply::error(QStringLiteral("RESET_PASSWORD_EXCEED_LIMIT")));
    // The address is stored along with the uid so that resetPassword() can turn down the code if
    // the account's address has changed since.
    const QString code = m_store.issueOobCode(
        OobCode { a->uid, a->email, type, nowMs() + m_settings.oobCodeLifetimeSeconds * 1000 });
    QUrl link(linkBase + QStringLiteral("/__/auth/action"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("mode"), QStringLiteral("resetPassword"));
    query.addQueryItem(QStringLiteral("oobCode"), code);
    query.addQueryItem(QStringLiteral("lang"), QStringLiteral("ko"));
    link.setQuery(query);
    // An empty code means the store could not save it, and a link without one would be useless.
    if (code.isEmpty() || !writeResetMail(*a, link.toString(QUrl::FullyEncoded)))
        return done(AuthReply::error(QStringLiteral("INTERNAL_ERROR"), {}, 500));
    // Counted only once the mail is written, so failed attempts do not use up the user's
    // allowance.
    m_resetMails.fail(email, nowMs());
    done(AuthReply { 200,
                     QJsonObject { { QStringLiteral("kind"),
                                     QStringLiteral("identitytoolkit#GetOobConfirmationCodeResponse") },
                                   { QStringLiteral("email"), a->email } } });
}

bool AccountService::writeResetMail(const Account &a, const QString &link)
{
    // The outbox stands in for a mail server; the link in it is a secret of the account's owner.
    QDir dir = m_context.dataDir();
    if (!dir.mkpath(QStringLiteral("outbox")))
        return false;
    const QString folder = dir.filePath(QStringLiteral("outbox"));
    // Set on each call, which also narrows a folder that already existed with wider permissions.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The time makes names sort by age, and the piece of a new uid keeps apart two mails of the
    // same millisecond.
    const QString name = QStringLiteral("%1-%2.eml").arg(nowMs()).arg(AccountStore::newUid().left(8));
    // QSaveFile writes to a temporary file and renames it on commit, so a reader of the folder
    // never meets half a mail. An error in write() makes commit() return false.
    QSaveFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Done before the text is written, so the link is at no time in a file that others can read.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // All values go into one arg() call, which replaces in a single pass. With chained calls, a
    // percent escape in the encoded link could be taken for a placeholder. The subject is Base64
    // because mail headers must be ASCII.
    const QString text
        = QStringLiteral("From: noreply@%1\r\nTo: %2\r\nSubject: =?UTF-8?B?%3?=\r\nDate: %4\r\n"
                         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Content-Transfer-Encoding: 8bit\r\n\r\n"
                         "안녕하세요.\r\n\r\n%2 계정의 비밀번호를 재설정하려면 아래 링크를 여세요.\r\n\r\n"
                         "%5\r\n\r\n비밀번호 재설정을 요청하지 않았다면 이 메일을 무시하셔도 됩니다.\r\n")
              .arg(m_context.projectId() + QStringLiteral(".local"), a.email,
                   QString::fromLatin1(QStringLiteral("퀼미어 비밀번호 재설정").toUtf8().toBase64()),
                   QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date), link);
    file.write(text.toUtf8());
    return file.commit();
}

// Has two uses: without "newPassword" it only reports which address a code belongs to, and with it
// the password is changed. The code is spent in the hashing callback, so a weak password or a full
// queue leaves the link usable.
void AccountService::resetPassword(const QJsonObject &request, AuthDone done)
{
    const QString code = request.value(u"oobCode").toString();
    if (code.isEmpty())
        return done(AuthReply::error(QStringLiteral("MISSING_OOB_CODE")));
    // False looks the code up without consuming it; true takes it out of the store.
    const std::optional<OobCode> found = m_store.findOobCode(code, false);
    if (!found || found->requestType != u"PASSWORD_RESET")
        return done(AuthReply::error(QStringLiteral("INVALID_OOB_CODE")));
    if (found->expiresAtMs < nowMs()) {
        // An expired code is removed on the way, so the next try with it gets INVALID_OOB_CODE.
        m_store.findOobCode(code, true);
        return done(AuthReply::error(QStringLiteral("EXPIRED_OOB_CODE")));
    }
    const QJsonObject inspected { { QStringLiteral("kind"),
                                    QStringLiteral("identitytoolkit#ResetPasswordResponse") },
                                  { QStringLiteral("email"), found->email },
                                  { QStringLiteral("requestType"), found->requestType } };
    if (!request.contains(u"newPassword"))
        return done(AuthReply { 200, inspected });
    const QString password = request.value(u"newPassword").toString();
    if (const QString problem = passwordProblem(password); !problem.isEmpty())
        return done(passwordError(problem));
    const HashCost cost = m_settings.hashCost;
    const bool queued = m_hashing.submit<QByteArray>(
        QStringLiteral("uid:") + found->uid, [password, cost] { return hashPassword(password, cost); },
        [this, code, inspected, done](QByteArray hash) {
            // Taken only now, so two submissions of one link cannot both change the password.
            const std::optional<OobCode> taken = m_store.findOobCode(code, true);
            if (!taken || hash.isEmpty())
                return done(AuthReply::error(QStringLiteral("INVALID_OOB_CODE")));
            std::optional<Account> a = m_store.byUid(taken->uid);
            // A code mailed to an old address must not open the account after the address was
            // changed.
            if (!a || a->email != taken->email)
                return done(AuthReply::error(QStringLiteral("INVALID_OOB_CODE")));
            if (a->disabled)
                return done(AuthReply::error(QStringLiteral("USER_DISABLED")));
            a->passwordHash = hash;
            a->passwordUpdatedAtMs = nowMs();
            // As in finishUpdate(), existing ID tokens and refresh tokens end together. The reply
            // carries no new tokens, so the user signs in with the new password.
            a->validSinceMs = nowMs();
            m_store.revokeRefreshTokens(a->uid);
            if (!m_store.update(*a))
                return done(AuthReply::error(QStringLiteral("INTERNAL_ERROR"), {}, 500));
            m_context.tokens().notifyRevoked(a->uid);
            // Resetting the password is the way out of a sign-in lock.
            m_signInFailures.clear(a->email);
            done(AuthReply { 200, inspected });
        });
    if (!queued)
        done(busy());
}

} // namespace quillmere::server

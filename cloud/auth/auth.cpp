/*
 * Signs an e-mail user in with the account service and hands out ID tokens, holding one session
 * both in memory and in a file that other processes read. A sign-in answer passes through
 * adoptSignIn to setSession, which stores it and then announces it. A token request first syncs
 * with the file, then returns the held token or starts a refresh, while later callers wait for
 * that refresh to signal its end. The refresh token serves as the identity of a session: reload
 * and the refresh compare it after their network wait before they touch the session.
 */
#include "cloud/auth/auth.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrlQuery>

namespace quillmere::cloud {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Thrown by coroutines that resume after a wait and find through their QPointer that the Auth
// object has been destroyed.
AuthError gone()
{
    return AuthError(QStringLiteral("app-deleted"), QStringLiteral("The account service was closed."));
}

// Built outside the coroutines: GCC 12 miscompiles braced initialiser lists inside a coroutine frame.
QJsonObject credentials(const QString &email, const QString &password)
{
    return { { QStringLiteral("email"), email },
             { QStringLiteral("password"), password },
             { QStringLiteral("returnSecureToken"), true } };
}

QJsonObject objectWith(const QString &key, const QString &value)
{
    QJsonObject o;
    o.insert(key, value);
    return o;
}

QUrlQuery keyQuery(const QString &apiKey)
{
    QUrlQuery q;
    // QUrlQuery leaves a "+" as it is, and a server may read that as a space, so the value is
    // encoded beforehand: "a+b" goes in as "a%2Bb".
    q.addQueryItem(QStringLiteral("key"), QString::fromLatin1(QUrl::toPercentEncoding(apiKey)));
    return q;
}

// The codes after which the stored refresh token is of no more use. A network failure or
// "too-many-requests" is not among them, so a passing problem leaves the user signed in.
bool endsSession(const QString &code)
{
    return code == u"user-token-expired" || code == u"user-disabled" || code == u"user-not-found"
        || code == u"invalid-user-token" || code == u"invalid-refresh-token";
}

} // namespace

// The members depend on their declaration order: m_file takes its path from m_options, and
// m_session is read through m_file. A process thus starts with the session already on disk, and no
// signal is emitted for it.
Auth::Auth(AuthOptions options, QObject *parent)
    : TokenSource(parent)
    , m_options(std::move(options))
    , m_file(m_options.sessionFile)
    , m_session(m_file.read())
{
}

Auth::~Auth() = default;

std::optional<User> Auth::currentUser() const
{
    if (!m_session)
        return std::nullopt;
    return User { m_session->uid, m_session->email, m_session->displayName, m_session->emailVerified };
}

QNetworkRequest Auth::jsonRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

HttpOptions Auth::httpOptions() const
{
    HttpOptions options;
    options.deadlineMs = m_options.timeoutMs;
    return options;
}

// Touches no member after its co_await, so it needs no QPointer of its own; callers that go on to
// use the object check theirs. The body is taken by value because the coroutine frame has to own
// it.
QCoro::Task<QJsonObject> Auth::accountsCall(const QString &method, QJsonObject body)
{
    QUrl url(joinUrl(m_options.authBase, QStringLiteral("accounts:") + method));
    url.setQuery(keyQuery(m_options.apiKey));
    const HttpResult result
        = co_await httpCall(m_options.network, jsonRequest(url), QByteArrayLiteral("POST"),
                            QJsonDocument(body).toJson(QJsonDocument::Compact), httpOptions());
    const QJsonObject answer = result.json();
    // A 200 answer that carries "errorMessage" is a failure too.
    if (result.status != 200 || answer.contains(u"errorMessage"))
        throw authErrorFrom(result);
    co_return answer;
}

User Auth::adoptSignIn(const QJsonObject &answer)
{
    Session s;
    s.uid = answer.value(u"localId").toString();
    s.email = answer.value(u"email").toString();
    s.displayName = answer.value(u"displayName").toString();
    s.emailVerified = answer.value(u"emailVerified").toBool();
    s.refreshToken = answer.value(u"refreshToken").toString();
    s.idToken = answer.value(u"idToken").toString();
    // The lifetime is in seconds and may arrive as text or as a number, which toVariant() covers:
    // "3600" puts the expiry 3,600,000 ms from now.
    s.idTokenExpiresAtMs = nowMs() + answer.value(u"expiresIn").toVariant().toLongLong() * 1000;
    // Checked before setSession, so an incomplete answer leaves the previous session and the file
    // as they were.
    if (s.uid.isEmpty() || s.idToken.isEmpty() || s.refreshToken.isEmpty())
        throw AuthError(QStringLiteral("internal-error"),
                        QStringLiteral("The sign-in answer carries no user."));
    setSession(s, true);
    return *currentUser();
}

// Changes memory first, then the file, and emits last, so that a slot asking for currentUser()
// sees the new state. Pass writeFile as false when the change came from the file itself.
void Auth::setSession(std::optional<Session> session, bool writeFile)
{
    m_session = std::move(session);
    if (writeFile) {
        if (m_session) {
            if (!m_file.write(*m_session))
                qWarning("cloud auth: the session file could not be written; other windows stay signed out");
        } else {
            m_file.remove();
        }
    }
    Q_EMIT authStateChanged(uid());
}

// Brings memory in line with the file. No file session means signed out; another refresh token
// means the file's session replaces ours; the same refresh token means only a later ID token
// expiry is taken over.
void Auth::syncFromFile()
{
    std::optional<Session> onDisk = m_file.read();
    if (!onDisk) {
        if (m_session)
            setSession(std::nullopt, false);
        return;
    }
    if (!m_session || onDisk->refreshToken != m_session->refreshToken) {
        // Worked out before the move below empties onDisk. A rotated refresh token for the same
        // uid is adopted without a signal, since the account did not change.
        const bool otherUser = !m_session || m_session->uid != onDisk->uid;
        m_session = std::move(onDisk);
        if (otherUser)
            Q_EMIT authStateChanged(uid());
        return;
    }
    // The same session; another process may hold a fresher ID token.
    if (onDisk->idTokenExpiresAtMs > m_session->idTokenExpiresAtMs)
        m_session = std::move(onDisk);
}

QCoro::Task<User> Auth::signInWithEmailAndPassword(QString email, QString password)
{
    QPointer<Auth> self(this);
    const QJsonObject answer
        = co_await accountsCall(QStringLiteral("signInWithPassword"), credentials(email, password));
    // The object may be destroyed during the request, so self is tested before adoptSignIn touches
    // any member.
    if (!self)
        throw gone();
    co_return adoptSignIn(answer);
}

QCoro::Task<User> Auth::createUserWithEmailAndPassword(QString email, QString password)
{
    QPointer<Auth> self(this);
    const QJsonObject answer = co_await accountsCall(QStringLiteral("signUp"), credentials(email, password));
    if (!self)
        throw gone();
    co_return adoptSignIn(answer);
}

QCoro::Task<> Auth::sendPasswordResetEmail(QString email)
{
    QJsonObject body = objectWith(QStringLiteral("email"), email);
    body.insert(QStringLiteral("requestType"), QStringLiteral("PASSWORD_RESET"));
    co_await accountsCall(QStringLiteral("sendOobCode"), body);
}

// Fetches the profile for the current ID token and merges it into the session, provided the same
// session is still in place when the answer arrives.
QCoro::Task<> Auth::reload()
{
    QPointer<Auth> self(this);
    const QString token = co_await getIdToken();
    if (!self)
        throw gone();
    if (token.isEmpty())
        throw AuthError(QStringLiteral("no-current-user"), QStringLiteral("Nobody is signed in."));
    // Taken after getIdToken(), which may itself have rotated the refresh token; an earlier copy
    // would make the comparisons below fail.
    const QString refreshToken = m_session->refreshToken;
    QJsonObject answer;
    try {
        answer
            = co_await accountsCall(QStringLiteral("lookup"), objectWith(QStringLiteral("idToken"), token));
    } catch (const AuthError &error) {
        // self comes first because the object may be gone by now. The token comparison keeps a
        // late error for an old session from signing out a newer one.
        if (self && endsSession(error.code()) && m_session && m_session->refreshToken == refreshToken)
            signOut();
        throw;
    }
    if (!self)
        throw gone();
    const QJsonObject user = answer.value(u"users").toArray().at(0).toObject();
    // Somebody signed out or in during the request, so the profile no longer belongs to this
    // session and is dropped without an error.
    if (!m_session || m_session->refreshToken != refreshToken)
        co_return;
    Session s = *m_session;
    // A missing e-mail keeps the old one, while a missing display name becomes empty and a missing
    // verified flag becomes false.
    s.email = user.value(u"email").toString(s.email);
    s.displayName = user.value(u"displayName").toString();
    s.emailVerified = user.value(u"emailVerified").toBool();
    if (s != *m_session) {
        m_session = s;
        // Only while the shared session is still this one (another process may have signed out).
        const std::optional<Session> onDisk = m_file.read();
        if (onDisk && onDisk->refreshToken == refreshToken)
            m_file.write(s);
    }
}

QCoro::Task<> Auth::deleteUser()
{
    QPointer<Auth> self(this);
    const QString token = co_await getIdToken();
    if (!self)
        throw gone();
    if (token.isEmpty())
        throw AuthError(QStringLiteral("no-current-user"), QStringLiteral("Nobody is signed in."));
    // A refusal throws here, so the local session survives unless the server really deleted the
    // account.
    co_await accountsCall(QStringLiteral("delete"), objectWith(QStringLiteral("idToken"), token));
    if (self)
        signOut();
}

// Purely local: it clears memory and removes the file, which other processes notice at their next
// syncFromFile().
void Auth::signOut()
{
    setSession(std::nullopt, true);
}

QCoro::Task<QString> Auth::getIdToken(bool forceRefresh)
{
    const AccessToken token = co_await accessToken(forceRefresh);
    co_return QString(token.token); // a copy: QCoro moves from lvalues it is given
}

QCoro::Task<AccessToken> Auth::accessToken(bool forceRefresh)
{
    QPointer<Auth> self(this);
    syncFromFile();
    if (!m_session)
        co_return AccessToken {};
    // With the default 300 seconds the margin is 300,000 ms: a token with 301 seconds left is
    // handed out, one with exactly 300 left is refreshed.
    const qint64 margin = qint64(m_options.refreshMarginSeconds) * 1000;
    if (!forceRefresh && !m_session->idToken.isEmpty() && m_session->idTokenExpiresAtMs - margin > nowMs())
        co_return AccessToken { m_session->idToken, m_session->uid };
    if (m_refreshing) {
        // One refresh per process at a time; the others wait for its outcome.
        const QString refreshToken = m_session->refreshToken;
        co_await qCoro(this, &Auth::idTokenRefreshDone);
        if (!self)
            throw gone();
        if (!m_session)
            co_return AccessToken {};
        // The same session with a token still inside the margin means the awaited refresh failed,
        // so the waiter gets the error which that refresh stored.
        if (m_session->refreshToken == refreshToken && m_session->idTokenExpiresAtMs - margin <= nowMs())
            throw AuthError(m_refreshErrorCode, m_refreshErrorMessage);
        co_return AccessToken { m_session->idToken, m_session->uid };
    }
    AccessToken refreshed = co_await refreshIdToken();
    co_return refreshed;
}

// Needs a session and no other refresh under way; accessToken() checks both. m_refreshing is set
// before the first wait so that later callers queue up.
QCoro::Task<AccessToken> Auth::refreshIdToken()
{
    QPointer<Auth> self(this);
    m_refreshing = true;
    const QString refreshToken = m_session->refreshToken;
    QUrl url(joinUrl(m_options.tokenBase, QStringLiteral("token")));
    url.setQuery(keyQuery(m_options.apiKey));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    form.addQueryItem(QStringLiteral("refresh_token"),
                      QString::fromLatin1(QUrl::toPercentEncoding(refreshToken)));
    const HttpResult result = co_await httpCall(m_options.network, request, QByteArrayLiteral("POST"),
                                                form.toString(QUrl::FullyEncoded).toLatin1(), httpOptions());
    if (!self)
        throw gone();
    // Cleared before the signal and before the nested accessToken() call below, which would
    // otherwise wait for a refresh that has already ended.
    m_refreshing = false;
    const QJsonObject answer = result.json();
    if (result.status != 200 || answer.value(u"id_token").toString().isEmpty()) {
        const AuthError error = authErrorFrom(result);
        // The error is stored, and a dead session signed out, before the signal, because waiters
        // read both when they resume.
        m_refreshErrorCode = error.code();
        m_refreshErrorMessage = error.message();
        if (endsSession(error.code()) && m_session && m_session->refreshToken == refreshToken)
            signOut();
        Q_EMIT idTokenRefreshDone();
        throw error;
    }
    // Another process may have signed out or in meanwhile: then this answer belongs to nobody.
    const std::optional<Session> onDisk = m_file.read();
    if (!onDisk || onDisk->refreshToken != refreshToken) {
        syncFromFile();
        Q_EMIT idTokenRefreshDone();
        if (!m_session)
            co_return AccessToken {};
        // The file now holds another session, whose token may need a refresh of its own, so the
        // request starts over.
        AccessToken current = co_await accessToken(false);
        co_return current;
    }
    // Starts from the file's copy, so profile changes saved by another process are not overwritten
    // with older ones from memory.
    Session s = *onDisk;
    s.idToken = answer.value(u"id_token").toString();
    s.idTokenExpiresAtMs = nowMs() + answer.value(u"expires_in").toVariant().toLongLong() * 1000;
    // The server may send a new refresh token; without one the old token stays in use.
    const QString rotated = answer.value(u"refresh_token").toString();
    if (!rotated.isEmpty())
        s.refreshToken = rotated;
    // Memory and file are both updated before the waiters wake, so they find the new expiry. The
    // account is the same, so authStateChanged is not emitted.
    m_session = s;
    m_file.write(s);
    Q_EMIT idTokenRefreshDone();
    co_return AccessToken { s.idToken, s.uid };
}

TokenProvider Auth::tokenProvider()
{
    return TokenProvider(this);
}

} // namespace quillmere::cloud

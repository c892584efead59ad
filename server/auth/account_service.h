#pragma once

#include "server/auth/account_store.h"
#include "server/auth/password_hash.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <functional>

namespace quillmere::server {

class ServerContext;
class TokenService;

// One answer of the accounts REST surface: the status and the JSON body, errors in the hosted shape
// {"error": {"code": 400, "message": "CODE : detail", "errors": [...]}}.
struct AuthReply {
    int status = 200;
    QJsonObject body;
    static AuthReply error(const QString &code, const QString &detail = {}, int status = 400);
    QString errorCode() const; // "" on success
};

using AuthDone = std::function<void(AuthReply)>;

// Counts failures per key inside a sliding window; at the limit the key is locked until its oldest
// failure leaves the window.
class FailureLimiter {
public:
    FailureLimiter(int maxFailures, qint64 windowMs);
    bool locked(const QString &key, qint64 nowMs);
    void fail(const QString &key, qint64 nowMs);
    void clear(const QString &key) { m_failures.remove(key); }
    // Takes back the newest failure of key (an attempt counted ahead that never ran).
    void forgetLast(const QString &key);

private:
    void prune(const QString &key, qint64 nowMs);
    int m_max;
    qint64 m_windowMs;
    QHash<QString, QList<qint64>> m_failures;
};

struct AuthSettings {
    QString apiKey = QStringLiteral("quillmere-local-api-key");
    HashCost hashCost = HashCost::Interactive;
    int maxFailedSignIns = 5;
    qint64 failureWindowSeconds = 300;
    int maxResetEmails = 5;
    qint64 resetWindowSeconds = 3600;
    qint64 recentLoginSeconds = 300;
    int hashingAccounts = 32; // accounts with password hashing queued or running at once
    int hashingPerAccount = 8;
    qint64 oobCodeLifetimeSeconds = 3600;
    QString publicUrl; // base of the links in e-mails; empty: this server's own address

    static AuthSettings from(const ServerContext &context);
};

// E-mail/password accounts: what the accounts routes and the reset page do, with the answers in the
// hosted shapes. Password hashing runs off the event loop; every other step runs on it.
class AccountService : public QObject {
    Q_OBJECT
public:
    AccountService(ServerContext &context, AuthSettings settings, QObject *parent = nullptr);
    ~AccountService() override;
    bool open(QString *error);

    const AuthSettings &settings() const { return m_settings; }
    AccountStore &store() { return m_store; }

    void signUp(const QJsonObject &request, AuthDone done);
    void signInWithPassword(const QJsonObject &request, AuthDone done);
    void refresh(const QString &grantType, const QString &refreshToken, AuthDone done);
    void lookup(const QJsonObject &request, AuthDone done);
    void update(const QJsonObject &request, AuthDone done);
    void remove(const QJsonObject &request, AuthDone done);
    // linkBase: where the e-mailed link points ("http://127.0.0.1:9400").
    void sendOobCode(const QJsonObject &request, const QString &linkBase, AuthDone done);
    void resetPassword(const QJsonObject &request, AuthDone done);

private:
    QString mintIdToken(const Account &account, qint64 authTimeSeconds) const;
    QJsonObject tokensFor(const Account &account, qint64 authTimeSeconds);
    std::optional<Account> accountForIdToken(const QJsonObject &request, AuthReply *failure,
                                             qint64 *authTime = nullptr);
    void finishUpdate(Account account, const QJsonObject &request, bool credentialsChanged, AuthDone done);
    bool writeResetMail(const Account &account, const QString &link);

    ServerContext &m_context;
    AuthSettings m_settings;
    AccountStore m_store;
    HashQueue m_hashing;
    FailureLimiter m_signInFailures;
    FailureLimiter m_resetMails;
};

} // namespace quillmere::server

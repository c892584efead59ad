#pragma once

#include "cloud/auth/auth_error.h"
#include "cloud/auth/session_file.h"
#include "cloud/net/http_call.h"
#include "cloud/net/tokens.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class QNetworkAccessManager;

namespace quillmere::cloud {

struct AuthOptions {
    QString apiKey;
    QString authBase; // accounts REST root, ".../identitytoolkit.googleapis.com/v1"
    QString tokenBase; // token refresh root, ".../securetoken.googleapis.com/v1"
    QString sessionFile; // empty: SessionFile::defaultPath()
    QNetworkAccessManager *network = nullptr;
    int timeoutMs = 30000;
    // An ID token this close to its expiry is refreshed before it is handed out.
    int refreshMarginSeconds = 300;
};

struct User {
    QString uid;
    QString email;
    QString displayName;
    bool emailVerified = false;
};

// The e-mail/password account of this OS user, shared by all of its processes through the session file.
// Every operation that fails raises AuthError with the code the screens expect. As a TokenSource it tells the
// other clients about every change of account (authStateChanged).
class Auth : public TokenSource {
    Q_OBJECT
public:
    explicit Auth(AuthOptions options, QObject *parent = nullptr);
    ~Auth() override;

    // The account as this process last saw it (the session file is read again at every token use).
    std::optional<User> currentUser() const;
    QString uid() const override { return m_session ? m_session->uid : QString(); }

    QCoro::Task<User> signInWithEmailAndPassword(QString email, QString password);
    QCoro::Task<User> createUserWithEmailAndPassword(QString email, QString password);
    QCoro::Task<> sendPasswordResetEmail(QString email);
    // Reads the account again from the server; a deleted or disabled account signs out.
    QCoro::Task<> reload();
    // Deletes the signed-in account; refused with "requires-recent-login" when the sign-in is too old.
    QCoro::Task<> deleteUser();
    void signOut();

    // The current ID token, refreshed first when it expires within the margin or when forced; the empty
    // text when nobody is signed in.
    QCoro::Task<QString> getIdToken(bool forceRefresh = false);
    // getIdToken() with the account it belongs to.
    QCoro::Task<AccessToken> accessToken(bool forceRefresh) override;
    // The tokens and account changes of this object for the other cloud clients; safe to keep after this
    // object is gone. authStateChanged (every change of the signed-in account: a sign-in, a sign-out here
    // or in another process, a different account adopted from the shared session; uid empty when nobody
    // is signed in) comes from TokenSource.
    TokenProvider tokenProvider();

Q_SIGNALS:
    // A token refresh of this process ended (waiters of getIdToken() pick up its outcome).
    void idTokenRefreshDone();

private:
    QCoro::Task<QJsonObject> accountsCall(const QString &method, QJsonObject body);
    QCoro::Task<AccessToken> refreshIdToken();
    User adoptSignIn(const QJsonObject &answer);
    void syncFromFile();
    void setSession(std::optional<Session> session, bool writeFile);
    QNetworkRequest jsonRequest(const QUrl &url) const;
    HttpOptions httpOptions() const;

    AuthOptions m_options;
    SessionFile m_file;
    std::optional<Session> m_session;
    bool m_refreshing = false;
    QString m_refreshErrorCode;
    QString m_refreshErrorMessage;
};

} // namespace quillmere::cloud

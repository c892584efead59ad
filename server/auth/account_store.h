#pragma once

#include "server/store/sqlite.h"

#include <QHash>
#include <QString>

#include <optional>

namespace quillmere::server {

struct Account {
    QString uid;
    QString email; // lower case: addresses are looked up without regard to case
    QString displayName;
    QString photoUrl;
    QByteArray passwordHash;
    bool emailVerified = false;
    bool disabled = false;
    qint64 createdAtMs = 0;
    qint64 lastLoginAtMs = 0;
    qint64 passwordUpdatedAtMs = 0;
    qint64 validSinceMs = 0; // ID tokens issued before this are refused
};

struct RefreshGrant {
    QString uid;
    qint64 authTimeSeconds = 0; // the sign-in this token descends from
    qint64 createdAtSeconds = 0;
    bool expired = false; // unused for longer than allowed; the token is gone now
};

struct OobCode {
    QString uid;
    QString email;
    QString requestType;
    qint64 expiresAtMs = 0;
};

// Accounts, refresh tokens and one-time codes in their own SQLite file. Tokens and codes are kept only as
// hashes: the file alone never lets anyone act as a user.
class AccountStore {
public:
    bool open(const QString &path, QString *error = nullptr);

    std::optional<Account> byUid(const QString &uid);
    std::optional<Account> byEmail(const QString &email);
    bool insert(const Account &account);
    bool update(const Account &account);
    // Deletes the account with its tokens and codes; its uid is remembered as deleted.
    bool remove(const QString &uid);
    bool wasDeleted(const QString &uid);

    // What decides whether an ID token of uid still passes, read once and then kept until this store
    // writes an account or another connection commits to the file (an administrator's tool).
    struct TokenState {
        bool exists = false;
        bool deleted = false; // no account, and one existed once
        bool disabled = false;
        qint64 validSinceMs = 0;
    };
    TokenState tokenState(const QString &uid);

    // A fresh opaque refresh token for uid; only its hash is stored.
    QString issueRefreshToken(const QString &uid, qint64 authTimeSeconds);
    // The grant of a refresh token, its last use set to now; one unused for more than maxIdleSeconds is
    // deleted and comes back marked expired.
    std::optional<RefreshGrant> useRefreshToken(const QString &token, qint64 maxIdleSeconds);
    void revokeRefreshTokens(const QString &uid);

    QString issueOobCode(const OobCode &code);
    // The code's record; consume removes it (a code works once).
    std::optional<OobCode> findOobCode(const QString &code, bool consume);

    static QString newUid();

private:
    Database m_db;
    // Declared after the database: they are finalized before it closes.
    Statement m_byUid;
    Statement m_wasDeleted;
    Statement m_dataVersion;
    qint64 m_seenVersion = -1;
    QHash<QString, TokenState> m_tokenStates;
};

} // namespace quillmere::server

#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quillmere::server {

struct TokenClaims {
    QString uid;
    qint64 issuedAt = 0; // seconds since the epoch
    qint64 expiresAt = 0; // seconds since the epoch
    QJsonObject claims; // every claim of the payload
};

// ID tokens: JWTs signed with HMAC-SHA256 under a key that lives 0600 in the data folder (created on
// first start). Only "HS256" is accepted; unsigned tokens never pass.
class TokenService {
public:
    TokenService(QString projectId, QString keyFile);
    // Loads or creates the key; false (with a reason) when the file cannot be read or made private.
    bool open(QString *error = nullptr);

    // An ID token for uid, valid for lifetimeSeconds; extra claims (email, ...) are merged in.
    QString mint(const QString &uid, const QJsonObject &extraClaims = {},
                 qint64 lifetimeSeconds = 3600) const;
    // The claims of a well-formed, correctly signed, unexpired token of this project.
    std::optional<TokenClaims> verify(const QString &token) const;

    // A further check the accounts code can add (for example: the account still exists and the token
    // is newer than its last password change). Returning false rejects the token.
    void setRevocationCheck(std::function<bool(const TokenClaims &)> check)
    {
        m_revocationCheck = std::move(check);
    }

    // Told when an account's tokens may have stopped passing (password or address changed, account deleted or
    // disabled), so holders of long-lived connections can check theirs again.
    void onRevoked(QObject *context, std::function<void(const QString &uid)> listener);
    void notifyRevoked(const QString &uid) const;

    QString issuer() const { return QStringLiteral("https://securetoken.google.com/") + m_projectId; }

private:
    QByteArray sign(const QByteArray &signingInput) const;

    QString m_projectId;
    QString m_keyFile;
    QByteArray m_key;
    std::function<bool(const TokenClaims &)> m_revocationCheck;
    struct RevocationListener {
        QPointer<QObject> context;
        std::function<void(const QString &)> listener;
    };
    std::vector<RevocationListener> m_revocationListeners;
};

} // namespace quillmere::server

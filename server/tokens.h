#pragma once

#include <QHash>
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
    // Header, signature, audience, issuer and times; no revocation check.
    std::optional<TokenClaims> verifySigned(const QString &token, qint64 now) const;

    QString m_projectId;
    QString m_keyFile;
    QByteArray m_key;
    std::function<bool(const TokenClaims &)> m_revocationCheck;
    struct RevocationListener {
        QPointer<QObject> context;
        std::function<void(const QString &)> listener;
    };
    std::vector<RevocationListener> m_revocationListeners;
    // Tokens whose signature and claims passed, by their whole text: a client sends one token for up to an
    // hour, and checking it anew costs two JSON parses and an HMAC per request. Expiry and the revocation
    // check still run on every use. Only the server's main thread verifies.
    static constexpr qsizetype kMaxVerified = 4096;
    mutable QHash<QString, TokenClaims> m_verified;
};

} // namespace quillmere::server

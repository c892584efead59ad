/*
 * Issues and checks JWTs signed with one HMAC key kept in a file. open() has to succeed first, as
 * it loads the key that sign() uses; mint() signs the encoded header and payload, and verify()
 * recomputes that signature over the text it receives. Tokens that pass are remembered by their
 * text, while expiry and the revocation check are tested on each call. verify() changes that cache
 * without a lock although it is const, so its calls must stay on one thread.
 */
#include "server/tokens.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::server {

namespace {

// Applies to the issue time only, for clocks that run ahead: at now = 1000 an "iat" of 1300 passes
// and 1301 does not. Expiry gets no such slack.
constexpr qint64 kClockSkewSeconds = 300;

QByteArray base64Url(const QByteArray &data)
{
    // This alphabet has no '.', so the dots that join the parts of a token stay unambiguous.
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> fromBase64Url(const QByteArray &text)
{
    // Without the abort option Qt skips characters outside the alphabet, and many different texts
    // would decode to the same bytes.
    auto decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

std::optional<QJsonObject> jsonPart(const QByteArray &part)
{
    auto raw = fromBase64Url(part);
    if (!raw)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*raw, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

TokenService::TokenService(QString projectId, QString keyFile)
    : m_projectId(std::move(projectId))
    , m_keyFile(std::move(keyFile))
{
}

bool TokenService::open(QString *error)
{
    if (sodium_init() < 0) {
        setError(error, QStringLiteral("libsodium failed to initialise"));
        return false;
    }
    const QByteArray path = QFile::encodeName(m_keyFile);
    // O_EXCL lets this succeed only when the file does not exist yet, so an existing key is never
    // overwritten. Other failures fall through and surface in the steps below.
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        QByteArray fresh(crypto_auth_hmacsha256_KEYBYTES, '\0');
        randombytes_buf(fresh.data(), size_t(fresh.size()));
        const QByteArray text = fresh.toHex();
        // A short write counts as a failure, and fsync puts the key on disk before a token is
        // signed with it; a key lost in a crash would void those tokens.
        const bool written
            = ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
        ::close(fd);
        sodium_memzero(fresh.data(), size_t(fresh.size()));
        // A partial file has to go, or the next start would take it for the existing key and
        // report it as damaged.
        if (!written) {
            ::unlink(path.constData());
            setError(error, QStringLiteral("cannot write the token key %1").arg(m_keyFile));
            return false;
        }
    }
    // An existing key must stay private even if someone loosened its mode.
    if (::chmod(path.constData(), 0600) != 0) {
        setError(error, QStringLiteral("cannot make the token key %1 private").arg(m_keyFile));
        return false;
    }
    QFile file(m_keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read the token key %1").arg(m_keyFile));
        return false;
    }
    // fromHex skips characters that are not hex digits, so damage shows up as a wrong length in
    // the check below.
    m_key = QByteArray::fromHex(file.readAll().trimmed());
    // Tokens accepted under an earlier key must be checked again under this one.
    m_verified.clear();
    if (m_key.size() != crypto_auth_hmacsha256_KEYBYTES) {
        setError(error, QStringLiteral("the token key %1 is damaged").arg(m_keyFile));
        return false;
    }
    return true;
}

QByteArray TokenService::sign(const QByteArray &signingInput) const
{
    QByteArray mac(crypto_auth_hmacsha256_BYTES, '\0');
    // Reads a fixed number of key bytes whatever the size of m_key, hence the need for a
    // successful open().
    crypto_auth_hmacsha256(reinterpret_cast<unsigned char *>(mac.data()),
                           reinterpret_cast<const unsigned char *>(signingInput.constData()),
                           quint64(signingInput.size()),
                           reinterpret_cast<const unsigned char *>(m_key.constData()));
    return mac;
}

QString TokenService::mint(const QString &uid, const QJsonObject &extraClaims, qint64 lifetimeSeconds) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The extra claims go in first so that the fixed ones overwrite them: a caller cannot replace
    // "sub" or "exp" this way. With now = 1000 and the default lifetime of 3600, "exp" becomes
    // 4600.
    QJsonObject payload = extraClaims;
    payload.insert(QStringLiteral("iss"), issuer());
    payload.insert(QStringLiteral("aud"), m_projectId);
    payload.insert(QStringLiteral("sub"), uid);
    payload.insert(QStringLiteral("user_id"), uid);
    payload.insert(QStringLiteral("iat"), now);
    payload.insert(QStringLiteral("exp"), now + lifetimeSeconds);
    // The one time a caller may supply, so that a new token can keep the moment of an earlier
    // sign-in.
    if (!payload.contains(QLatin1String("auth_time")))
        payload.insert(QStringLiteral("auth_time"), now);
    const QJsonObject header { { QStringLiteral("alg"), QStringLiteral("HS256") },
                               { QStringLiteral("typ"), QStringLiteral("JWT") } };
    const QByteArray input = base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + base64Url(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(input + '.' + base64Url(sign(input)));
}

std::optional<TokenClaims> TokenService::verifySigned(const QString &token, qint64 now) const
{
    if (m_key.isEmpty() || token.size() > 16 * 1024)
        return std::nullopt;
    const QByteArray raw = token.toLatin1();
    const QList<QByteArray> parts = raw.split('.');
    // Empty parts count too: "a.b." has three and fails later on the size of its signature.
    if (parts.size() != 3)
        return std::nullopt;
    auto header = jsonPart(parts[0]);
    if (!header || header->value(QLatin1String("alg")).toString() != QLatin1String("HS256"))
        return std::nullopt;
    auto signature = fromBase64Url(parts[2]);
    if (!signature || signature->size() != crypto_auth_hmacsha256_BYTES)
        return std::nullopt;
    // The MAC covers the text as received, so nothing is serialised again. sodium_memcmp takes the
    // same time wherever the bytes differ, and the size check above keeps it within both buffers.
    // The payload is parsed only after this has passed.
    const QByteArray expected = sign(parts[0] + '.' + parts[1]);
    if (sodium_memcmp(expected.constData(), signature->constData(), size_t(expected.size())) != 0)
        return std::nullopt;
    auto payload = jsonPart(parts[1]);
    if (!payload)
        return std::nullopt;
    TokenClaims claims;
    claims.claims = *payload;
    claims.uid = payload->value(QLatin1String("sub")).toString();
    claims.issuedAt = payload->value(QLatin1String("iat")).toInteger();
    claims.expiresAt = payload->value(QLatin1String("exp")).toInteger();
    // A missing or mistyped "sub" reads as empty and a missing "exp" as 0, so both are refused
    // here. A token is already expired in the second that "exp" names.
    if (claims.uid.isEmpty() || claims.expiresAt <= now || claims.issuedAt > now + kClockSkewSeconds)
        return std::nullopt;
    if (payload->value(QLatin1String("aud")).toString() != m_projectId
        || payload->value(QLatin1String("iss")).toString() != issuer())
        return std::nullopt;
    return claims;
}

std::optional<TokenClaims> TokenService::verify(const QString &token) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::optional<TokenClaims> claims;
    if (auto it = m_verified.constFind(token); it != m_verified.cend()) {
        // Copies the claims, so removing the entry further down does not affect them.
        claims = *it;
    } else {
        claims = verifySigned(token, now);
        if (!claims)
            return std::nullopt;
        // A full cache first drops its expired tokens and, if that frees nothing, all of them.
        // That costs only a fresh check of each token at its next use.
        if (m_verified.size() >= kMaxVerified) {
            m_verified.removeIf([now](const auto &entry) { return entry.value().expiresAt <= now; });
            if (m_verified.size() >= kMaxVerified)
                m_verified.clear();
        }
        m_verified.insert(token, *claims);
    }
    // Matters for cached tokens, which may have expired since they were checked; a fresh one was
    // tested against this same now.
    if (claims->expiresAt <= now) {
        m_verified.remove(token);
        return std::nullopt;
    }
    // Never cached: a password change or a deleted account ends its tokens at once.
    if (m_revocationCheck && !m_revocationCheck(*claims))
        return std::nullopt;
    return claims;
}

void TokenService::onRevoked(QObject *context, std::function<void(const QString &)> listener)
{
    m_revocationListeners.push_back({ context, std::move(listener) });
}

void TokenService::notifyRevoked(const QString &uid) const
{
    // Listeners run inside this call, in the order they were added. One must not call onRevoked()
    // from here, as growing the vector would break the loop. Entries whose context object has been
    // destroyed are skipped.
    for (const RevocationListener &l : m_revocationListeners) {
        if (l.context)
            l.listener(uid);
    }
}

} // namespace quillmere::server

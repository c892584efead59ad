/*
 * Tests TokenService from both ends: tokens it mints are split at their dots, altered and put
 * together again to see verify() refuse them, and its key file is checked for mode, reuse and
 * damage. The key file is the state that services share: two opened on the same file accept each
 * other's tokens if the project matches too.
 */
#include "server/tokens.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using quillmere::server::TokenService;

namespace {

// JWT parts are base64url without padding; any other form could get a forged token refused for its
// encoding instead of its signature.
QByteArray b64(const QByteArray &data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// 0 is the header, 1 the payload, 2 the signature; a missing part comes back empty.
QByteArray part(const QString &token, int i)
{
    return token.toLatin1().split('.').value(i);
}

QJsonObject payloadOf(const QString &token)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(part(token, 1), QByteArray::Base64UrlEncoding))
        .object();
}

QString join(const QByteArray &a, const QByteArray &b, const QByteArray &c)
{
    return QString::fromLatin1(a + '.' + b + '.' + c);
}

} // namespace

TEST(Tokens, VerifiesOnlyGenuineTokensOfThisProject)
{
    QTemporaryDir dir;
    TokenService tokens(QStringLiteral("proj"), dir.filePath(QStringLiteral("token.key")));
    ASSERT_TRUE(tokens.open());
    const QString good
        = tokens.mint(QStringLiteral("user-1"), { { QStringLiteral("email"), QStringLiteral("a@b.c") } });
    auto claims = tokens.verify(good);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->uid, QLatin1String("user-1"));
    EXPECT_EQ(claims->claims.value(QLatin1String("email")).toString(), QLatin1String("a@b.c"));
    EXPECT_EQ(claims->expiresAt - claims->issuedAt, 3600);

    // Each of these differs from tokens in one thing: otherKey has the same project but a new key
    // file, otherProject the same key but another project.
    TokenService otherKey(QStringLiteral("proj"), dir.filePath(QStringLiteral("other.key")));
    ASSERT_TRUE(otherKey.open());
    TokenService otherProject(QStringLiteral("elsewhere"), dir.filePath(QStringLiteral("token.key")));
    ASSERT_TRUE(otherProject.open());

    // Only the subject changes; the expiry stays valid and the old signature is reused, so the
    // signature is what has to give it away.
    QJsonObject forged = payloadOf(good);
    forged.insert(QStringLiteral("sub"), QStringLiteral("admin"));
    const QByteArray forgedPayload = b64(QJsonDocument(forged).toJson(QJsonDocument::Compact));
    const QByteArray noneHeader = b64(R"({"alg":"none","typ":"JWT"})");

    // The cut signature keeps a genuine beginning, 20 characters or 15 bytes, so comparing just
    // the bytes present would accept it. The lifetime of -10 makes a token that has expired when
    // minted.
    const std::pair<const char *, QString> bad[] = {
        { "empty", QString() },
        { "garbage", QStringLiteral("not a token") },
        { "two parts", QString::fromLatin1(part(good, 0) + '.' + part(good, 1)) },
        { "payload changed", join(part(good, 0), forgedPayload, part(good, 2)) },
        { "signature cut", join(part(good, 0), part(good, 1), part(good, 2).left(20)) },
        { "unsigned", join(noneHeader, part(good, 1), QByteArray()) },
        { "unsigned with the old signature", join(noneHeader, part(good, 1), part(good, 2)) },
        { "another server's key", otherKey.mint(QStringLiteral("user-1")) },
        { "another project", otherProject.mint(QStringLiteral("user-1")) },
        { "expired", tokens.mint(QStringLiteral("user-1"), {}, -10) },
        { "no subject", tokens.mint(QString()) },
    };
    for (const auto &[what, token] : bad)
        EXPECT_FALSE(tokens.verify(token)) << what;

    // The check returns true to accept. It comes last because good, verified above, is refused
    // from here on.
    tokens.setRevocationCheck([](const auto &c) { return c.uid != QLatin1String("user-1"); });
    EXPECT_FALSE(tokens.verify(good));
    EXPECT_TRUE(tokens.verify(tokens.mint(QStringLiteral("user-2"))));
}

TEST(Tokens, KeyIsPrivateAndSurvivesRestart)
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("token.key"));
    QString token;
    {
        TokenService tokens(QStringLiteral("proj"), keyFile);
        ASSERT_TRUE(tokens.open());
        token = tokens.mint(QStringLiteral("u"));
    }
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(QFile::encodeName(keyFile).constData(), 0644);
    // The mode was loosened to 0644 just above; open() has to bring it back to 0600 and still keep
    // the key, or the earlier token would fail.
    TokenService again(QStringLiteral("proj"), keyFile);
    ASSERT_TRUE(again.open());
    EXPECT_TRUE(again.verify(token)); // same key after a restart
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QFile damaged(dir.filePath(QStringLiteral("damaged.key")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("abc");
    damaged.close();
    QString error;
    // A damaged key must be reported, not replaced: a new key would void the tokens already
    // issued.
    EXPECT_FALSE(TokenService(QStringLiteral("proj"), damaged.fileName()).open(&error));
    EXPECT_FALSE(error.isEmpty());
}

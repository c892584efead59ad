/*
 * Tests the account routes end to end: password hashing, token refresh, password reset by mail,
 * deletion, disabling, and the refusal of bad keys and tokens. Each fixture starts its own server,
 * and a test usually signs a user up and then follows what happens to that user's ID and refresh
 * tokens. Where HTTP offers no way to reach a state, such as a token unused for months or a
 * disabled account, the test edits the server's SQLite file or mints a token with its key.
 */
#include "account_test_support.h"

#include "server/auth/account_store.h"
#include "server/auth/password_hash.h"
#include "server/store/sqlite.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QUrlQuery>

using namespace quillmere::testing;
using quillmere::server::HashCost;

namespace {

// Keeps the part of error.message before " : ", so "CODE : some detail" gives "CODE" and a bare
// code is returned whole. An answer without an error object gives an empty string, which matches
// none of the expected codes.
QString serverCode(const HttpAnswer &a)
{
    return a.object()
        .value(u"error")
        .toObject()
        .value(u"message")
        .toString()
        .section(QStringLiteral(" : "), 0, 0);
}

// GoogleTest builds a new fixture for each test, so accounts, outbox and keys never carry over
// from one test to the next.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()); }

    HttpAnswer refresh(const QString &refreshToken)
    {
        // This route takes a form body, not JSON, so the token is percent-encoded to keep
        // characters such as + and & from changing the form's meaning.
        return cloud.http.request("POST", cloud.tokenUrl(),
                                  "grant_type=refresh_token&refresh_token="
                                      + QUrl::toPercentEncoding(refreshToken),
                                  { { "Content-Type", "application/x-www-form-urlencoded" } });
    }
    HttpAnswer lookup(const QString &idToken)
    {
        return cloud.call(QStringLiteral("lookup"), { { QStringLiteral("idToken"), idToken } });
    }

    // The link of the newest mail in the outbox.
    QString lastMailLink()
    {
        QDir outbox(cloud.server->dataDir() + QStringLiteral("/outbox"));
        // Sorted by name, so taking the last entry as the newest relies on mail file names that
        // sort in the order of sending.
        const QStringList mails = outbox.entryList({ QStringLiteral("*.eml") }, QDir::Files, QDir::Name);
        if (mails.isEmpty())
            return {};
        QFile mail(outbox.filePath(mails.last()));
        EXPECT_TRUE(mail.open(QIODevice::ReadOnly));
        // The mail holds a working reset link, so neither group nor others may read the file.
        // Masking with the two read bits must leave nothing.
        EXPECT_EQ(mail.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                  QFileDevice::Permissions());
        const QRegularExpression link(QStringLiteral("(http://\\S+/__/auth/action\\S+)"));
        return link.match(QString::fromUtf8(mail.readAll())).captured(1);
    }

    AccountServer cloud;
};

TEST(PasswordHash, ArgonHashesVerifyOnlyTheirPassword)
{
    // verifyPassword is not told the cost: an Argon2 hash string carries its own parameters, so
    // hashes of either cost must verify through the same call.
    for (const HashCost cost : { HashCost::Minimal, HashCost::Interactive }) {
        const QByteArray hash = quillmere::server::hashPassword(QStringLiteral("비밀번호123"), cost);
        EXPECT_TRUE(hash.startsWith("$argon2id$")) << hash.constData();
        EXPECT_TRUE(quillmere::server::verifyPassword(hash, QStringLiteral("비밀번호123")));
        EXPECT_FALSE(quillmere::server::verifyPassword(hash, QStringLiteral("비밀번호124")));
        // An empty stored hash must not verify, not even against an empty password; otherwise an
        // account without a password would be open to a blank one.
        EXPECT_FALSE(quillmere::server::verifyPassword({}, QString()));
    }
}

TEST_F(AccountsTest, RefreshGivesWorkingTokensAndKeepsTheSharedRefreshToken)
{
    // Mixed case on purpose: the lookup below must return the address in lower case.
    const SignedIn user = cloud.signUp(QStringLiteral("Refresh@Example.com"));
    const HttpAnswer first = refresh(user.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body.constData();
    const QJsonObject o = first.object();
    EXPECT_EQ(o.value(u"user_id").toString(), user.uid);
    EXPECT_EQ(o.value(u"expires_in").toString(), QStringLiteral("3600"));
    EXPECT_EQ(o.value(u"refresh_token").toString(), user.refreshToken);
    // Both names carry the same token, so a client may read either field.
    EXPECT_EQ(o.value(u"id_token").toString(), o.value(u"access_token").toString());

    const HttpAnswer info = lookup(o.value(u"id_token").toString());
    ASSERT_EQ(info.status, 200);
    const QJsonObject account = info.object().value(u"users").toArray().at(0).toObject();
    EXPECT_EQ(account.value(u"email").toString(), QStringLiteral("refresh@example.com"));
    // The account record is sent to the client, and the stored hash must not travel with it.
    EXPECT_FALSE(account.contains(u"passwordHash"));

    // The claims the documents server and the functions read.
    const auto claims = cloud.tokens->verify(o.value(u"id_token").toString());
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->uid, user.uid);
    EXPECT_EQ(claims->expiresAt - claims->issuedAt, 3600);
    EXPECT_EQ(claims->claims.value(u"firebase").toObject().value(u"sign_in_provider").toString(),
              QStringLiteral("password"));

    EXPECT_EQ(serverCode(refresh(QStringLiteral("qmr1.not-a-token"))),
              QStringLiteral("INVALID_REFRESH_TOKEN"));
    const HttpAnswer wrongGrant
        = cloud.http.request("POST", cloud.tokenUrl(), "grant_type=password&refresh_token=x",
                             { { "Content-Type", "application/x-www-form-urlencoded" } });
    EXPECT_EQ(serverCode(wrongGrant), QStringLiteral("INVALID_GRANT_TYPE"));
}

// Refresh tokens do not rotate (every process of the user shares one), so one left unused for the idle
// period (90 days unless set) stops signing in, and every use starts the period again.
TEST_F(AccountsTest, RefreshTokensEndAfterTheirIdlePeriodAndEveryUseRenewsIt)
{
    struct Row {
        const char *what;
        int daysUnused;
        const char *firstAnswer; // nullptr: a fresh ID token
        const char *secondAnswer; // the same token once more
    };
    const QList<Row> rows = {
        { "used yesterday", 1, nullptr, nullptr },
        { "unused for 89 days", 89, nullptr, nullptr },
        { "unused for 91 days", 91, "TOKEN_EXPIRED", "INVALID_REFRESH_TOKEN" },
    };
    const QString file = cloud.server->dataDir() + QStringLiteral("/accounts.sqlite3");
    int n = 0;
    for (const Row &row : rows) {
        // A new account for each row keeps the rows apart, because refreshing changes the state of
        // the token being tested.
        const SignedIn user = cloud.signUp(QStringLiteral("idle%1@example.com").arg(++n));
        {
            // The inner scope closes this second connection to the server's database before the
            // refresh requests are sent.
            quillmere::server::Database db;
            QString error;
            ASSERT_TRUE(db.open(file, &error)) << error.toStdString();
            // For the last row this goes back 91 x 86400 = 7,862,400 seconds, past the 90-day
            // limit of 7,776,000; 89 days stay 86,400 seconds inside it.
            const qint64 then = QDateTime::currentSecsSinceEpoch() - qint64(row.daysUnused) * 86400;
            // Both times are moved, as a token can't have been last used before it was created.
            // The repeated ?1 lets one bound value fill both columns.
            quillmere::server::Statement age(
                db.handle(), "UPDATE refresh_tokens SET created_at_s = ?1, last_used_s = ?1 WHERE uid = ?2");
            age.bind(1, then).bind(2, user.uid).step();
            ASSERT_FALSE(age.failed());
        }
        // The second try shows what the first one left behind. An expired token is reported as
        // such once and is then no longer known, so the answer changes to INVALID_REFRESH_TOKEN.
        for (const char *expected : { row.firstAnswer, row.secondAnswer }) {
            const HttpAnswer answer = refresh(user.refreshToken);
            if (expected) {
                EXPECT_EQ(serverCode(answer), QLatin1String(expected)) << row.what;
            } else {
                EXPECT_EQ(answer.status, 200) << row.what << ": " << answer.body.constData();
            }
        }
    }
}

TEST_F(AccountsTest, ResetMailLinkSetsTheNewPasswordOnceAndEndsOldSessions)
{
    const SignedIn user = cloud.signUp(QStringLiteral("reset@example.com"), QStringLiteral("oldpass1"));
    // A Host header naming another site must not end up in the mailed link.
    const HttpAnswer sent = cloud.http.request(
        "POST", cloud.accountsUrl(QStringLiteral("sendOobCode")),
        R"({"requestType":"PASSWORD_RESET","email":"reset@example.com"})", { { "Host", "evil.example" } });
    ASSERT_EQ(sent.status, 200) << sent.body.constData();
    const QString link = lastMailLink();
    ASSERT_FALSE(link.isEmpty());
    EXPECT_FALSE(link.contains(QStringLiteral("evil.example"))) << qPrintable(link);

    // Follow the link on the server that sent it.
    QUrl url(link);
    // Only scheme, host and port are replaced; the path and the query with its one-time code stay
    // as they were mailed.
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(cloud.server->port());
    const HttpAnswer form = cloud.http.get(url.toString());
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(form.body.contains("name=\"newPassword\""));
    EXPECT_TRUE(form.body.contains("reset@example.com"));
    // The page's own URL contains the reset code, and a Referer header would pass it on to
    // whatever the page links to or loads.
    EXPECT_EQ(form.headers.contains({ "Referrer-Policy", "no-referrer" }), true);

    // Decoded once here, because submit encodes it again; encoding the raw query value would turn
    // each % into %25.
    const QString code = QUrlQuery(url).queryItemValue(QStringLiteral("oobCode"), QUrl::FullyDecoded);
    const QString action = cloud.server->base() + QStringLiteral("/__/auth/action");
    // Values are encoded by hand because QUrlQuery leaves a + as it is, and a form reads + as a
    // space. "new pass+1" goes out as "new%20pass%2B1" and arrives unchanged.
    auto submit = [&](const QString &password, const QString &confirm) {
        QUrlQuery fields;
        fields.addQueryItem(QStringLiteral("mode"), QStringLiteral("resetPassword"));
        fields.addQueryItem(QStringLiteral("oobCode"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
        fields.addQueryItem(QStringLiteral("newPassword"),
                            QString::fromLatin1(QUrl::toPercentEncoding(password)));
        fields.addQueryItem(QStringLiteral("confirmPassword"),
                            QString::fromLatin1(QUrl::toPercentEncoding(confirm)));
        return cloud.http.request("POST", action, fields.toString(QUrl::FullyEncoded).toLatin1(),
                                  { { "Content-Type", "application/x-www-form-urlencoded" } });
    };
    // Two refusals, one for passwords that differ and one for a password that is too short.
    // Neither may use up the code, since the next submission succeeds with the same one.
    EXPECT_EQ(submit(QStringLiteral("newpass1"), QStringLiteral("newpass2")).status, 400);
    EXPECT_EQ(submit(QStringLiteral("abc"), QStringLiteral("abc")).status, 400);
    const HttpAnswer done = submit(QStringLiteral("new pass+1"), QStringLiteral("new pass+1"));
    ASSERT_EQ(done.status, 200) << done.body.constData();
    EXPECT_EQ(submit(QStringLiteral("another1"), QStringLiteral("another1")).status, 400)
        << "a link works once";

    auto signIn = [&](const QString &password) {
        return cloud.call(QStringLiteral("signInWithPassword"),
                          { { QStringLiteral("email"), QStringLiteral("reset@example.com") },
                            { QStringLiteral("password"), password } });
    };
    EXPECT_EQ(serverCode(signIn(QStringLiteral("oldpass1"))), QStringLiteral("INVALID_PASSWORD"));
    EXPECT_EQ(signIn(QStringLiteral("new pass+1")).status, 200);
    // Changing the password also ends sessions begun under the old one: the refresh token is
    // dropped, and the ID token is refused although its hour has not run out.
    EXPECT_EQ(serverCode(refresh(user.refreshToken)), QStringLiteral("INVALID_REFRESH_TOKEN"));
    EXPECT_EQ(serverCode(lookup(user.idToken)), QStringLiteral("INVALID_ID_TOKEN"));
}

TEST_F(AccountsTest, DeletionNeedsARecentSignInAndEndsTheAccountsTokens)
{
    const SignedIn user = cloud.signUp(QStringLiteral("delete@example.com"));
    // The minted token itself is good for an hour; only its auth_time is 600 seconds old. The
    // refusal therefore comes from the age of the sign-in and not from an expired token.
    const qint64 tenMinutesAgo = QDateTime::currentSecsSinceEpoch() - 600;
    const QString stale = cloud.mint(user.uid, { { QStringLiteral("auth_time"), tenMinutesAgo } });
    const HttpAnswer refused = cloud.call(QStringLiteral("delete"), { { QStringLiteral("idToken"), stale } });
    EXPECT_EQ(serverCode(refused), QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"));
    EXPECT_EQ(lookup(user.idToken).status, 200) << "the refused deletion left the account";

    ASSERT_EQ(cloud.call(QStringLiteral("delete"), { { QStringLiteral("idToken"), user.idToken } }).status,
              200);
    // The token's signature and expiry are still fine here, so the server must also check that the
    // account exists.
    EXPECT_EQ(serverCode(lookup(user.idToken)), QStringLiteral("INVALID_ID_TOKEN"));
    EXPECT_EQ(serverCode(refresh(user.refreshToken)), QStringLiteral("INVALID_REFRESH_TOKEN"));
    cloud.http.token = user.idToken;
    // The documents route must refuse the deleted user's token as well, not just the account
    // routes.
    EXPECT_EQ(cloud.http.get(cloud.server->docUrl(QStringLiteral("users/") + user.uid)).status, 401);
}

TEST_F(AccountsTest, ADisabledAccountLosesItsTokens)
{
    const SignedIn user = cloud.signUp(QStringLiteral("disabled@example.com"));
    // A second store is opened on the file the running server uses, so the checks below also show
    // that the server notices the change without a restart.
    quillmere::server::AccountStore store;
    ASSERT_TRUE(store.open(cloud.server->dataDir() + QStringLiteral("/accounts.sqlite3")));
    auto account = store.byUid(user.uid);
    ASSERT_TRUE(account.has_value());
    account->disabled = true;
    ASSERT_TRUE(store.update(*account));

    // The refresh route names the reason, while lookup gives the same answer as for any other bad
    // ID token.
    EXPECT_EQ(serverCode(refresh(user.refreshToken)), QStringLiteral("USER_DISABLED"));
    EXPECT_EQ(serverCode(lookup(user.idToken)), QStringLiteral("INVALID_ID_TOKEN"));
}

TEST_F(AccountsTest, TheApiKeyMustBeTheConfiguredOne)
{
    // The URL is spelled out because accountsUrl would add the configured key.
    const HttpAnswer a = cloud.http.post(
        cloud.server->base() + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=other"),
        QJsonObject { { QStringLiteral("email"), QStringLiteral("k@example.com") },
                      { QStringLiteral("password"), QStringLiteral("secret123") } });
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.errorStatus(), QStringLiteral("INVALID_ARGUMENT"));
}

// Every route behind sign-in refuses a token that is forged, expired or missing.
TEST_F(AccountsTest, ForgedExpiredAndMissingTokensAreRefusedEverywhere)
{
    const SignedIn user = cloud.signUp(QStringLiteral("paths@example.com"));
    QString forged = user.idToken;
    // Swaps one character near the end, to B if it was A and to A otherwise, so the forged token
    // is certain to differ from the real one.
    forged[forged.size() - 2] = forged[forged.size() - 2] == u'A' ? u'B' : u'A';
    // Same project and same user, but a key file of its own, so the signing key is what sets this
    // token apart from a good one.
    quillmere::server::TokenService otherKey(cloud.server->project(),
                                             cloud.dir.filePath(QStringLiteral("other.key")));
    ASSERT_TRUE(otherKey.open());
    const QString foreign = otherKey.mint(user.uid);
    // A lifetime of -60 puts the expiry a minute in the past while the signature stays valid.
    const QString expired = cloud.mint(user.uid, {}, -60);

    const QString base = cloud.server->base();
    const QString bucket = QStringLiteral("/v0/b/") + cloud.bucket() + QStringLiteral("/o");
    const QString fn = u'/' + cloud.server->project() + QStringLiteral("/us-central1/");
    struct Path {
        const char *name;
        QByteArray method;
        QString url;
        QByteArray body;
    };
    // The documents and objects named here needn't exist, because the token has to be refused
    // before the target is looked at. %2F keeps a slash inside an object name instead of splitting
    // the path.
    const QList<Path> paths {
        { "document get", "GET", cloud.server->docUrl(QStringLiteral("users/x")), {} },
        { "commit", "POST", base + QStringLiteral("/v1/") + cloud.server->root() + QStringLiteral(":commit"),
          R"({"writes":[]})" },
        { "storage list", "GET", base + bucket + QStringLiteral("?prefix=a%2F"), {} },
        { "storage upload", "POST", base + bucket + QStringLiteral("?name=a%2Fb.txt"), "bytes" },
        { "storage metadata", "GET", base + bucket + QStringLiteral("/a%2Fb.txt"), {} },
        { "room number", "POST", base + fn + QStringLiteral("allocateChatRoomNumberHttp"), {} },
        { "bulk note", "POST", base + fn + QStringLiteral("sendBulkNote"),
          R"({"fromUid":"x","toUids":["y"]})" },
    };
    const QList<std::pair<const char *, QString>> bad {
        { "forged", forged }, { "foreign key", foreign }, { "expired", expired }, { "none", {} }
    };
    for (const auto &[kind, token] : bad) {
        cloud.http.token = token;
        for (const Path &p : paths)
            EXPECT_EQ(cloud.http.request(p.method, p.url, p.body).status, 401)
                << kind << " token, " << p.name;
        // Lookup is checked apart from the table because it takes the token in its JSON body and
        // is judged by its error code.
        EXPECT_EQ(serverCode(lookup(token)), QStringLiteral("INVALID_ID_TOKEN")) << kind;
    }
    // The counter-check: with a valid token the same requests may fail for other reasons, but not
    // with 401. This ties the refusals above to the tokens and not to the routes.
    cloud.http.token = user.idToken;
    for (const Path &p : paths)
        EXPECT_NE(cloud.http.request(p.method, p.url, p.body).status, 401) << "valid token, " << p.name;
}

} // namespace

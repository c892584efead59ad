// Many requests at once against the real server, each on a connection of its own: what must hold
// whatever the interleaving. No test here measures time; bench/server_docs does.
#include "../auth/account_test_support.h"
#include "../support/raw_http.h"

#include "server/auth/password_hash.h"

#include <QJsonDocument>
#include <QSemaphore>

using namespace quillmere::testing;

namespace {

QByteArray signInRequest(const QString &email, const QString &password)
{
    const QByteArray body = QJsonDocument(QJsonObject { { QStringLiteral("email"), email },
                                                        { QStringLiteral("password"), password },
                                                        { QStringLiteral("returnSecureToken"), true } })
                                .toJson(QJsonDocument::Compact);
    return postRequest(
        "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=" + kApiKey.toUtf8(), body);
}

QString errorCode(const RawAnswer &a)
{
    return QJsonDocument::fromJson(a.body)
        .object()
        .value(u"error")
        .toObject()
        .value(u"message")
        .toString()
        .section(QStringLiteral(" : "), 0, 0);
}

TEST(Concurrency, ParallelWrongPasswordsGetFiveGuessesAndThenTheLock)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    cloud.signUp(QStringLiteral("victim@example.com"), QStringLiteral("right-password"));

    QList<QByteArray> requests;
    for (int i = 0; i < 60; ++i)
        requests << signInRequest(QStringLiteral("victim@example.com"), QStringLiteral("wrong-%1").arg(i));
    requests << signInRequest(QStringLiteral("victim@example.com"), QStringLiteral("right-password"));
    const QList<RawAnswer> answers = sendAll(cloud.server->port(), requests);

    int guesses = 0, locked = 0;
    for (const RawAnswer &a : answers) {
        if (a.status == 200 || errorCode(a) == u"INVALID_PASSWORD")
            ++guesses;
        else if (errorCode(a) == u"TOO_MANY_ATTEMPTS_TRY_LATER")
            ++locked;
        else
            ADD_FAILURE() << a.status << ' ' << a.body.constData();
    }
    EXPECT_LE(guesses, 5) << "each guess past the fifth was checked against the password";
    EXPECT_EQ(guesses + locked, 61);
    // The window stays locked, for the right password too, unless that was one of the five.
    if (answers.last().status != 200) {
        const HttpAnswer after
            = cloud.call(QStringLiteral("signInWithPassword"),
                         { { QStringLiteral("email"), QStringLiteral("victim@example.com") },
                           { QStringLiteral("password"), QStringLiteral("right-password") } });
        EXPECT_EQ(after.object().value(u"error").toObject().value(u"message").toString().section(u' ', 0, 0),
                  QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"));
    }
}

// 400 bad sign-ins against one account hash at most five passwords and take one place of the hashing
// queue; another account's sign-in sent in the middle of them is answered with its tokens.
TEST(Concurrency, ASignInFloodAgainstOneAccountLeavesTheOthersSigningIn)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    cloud.signUp(QStringLiteral("victim@example.com"), QStringLiteral("right-password"));
    cloud.signUp(QStringLiteral("bystander@example.com"), QStringLiteral("own-password"));

    QList<QByteArray> requests;
    for (int i = 0; i < 400; ++i) {
        if (i == 200)
            requests << signInRequest(QStringLiteral("bystander@example.com"),
                                      QStringLiteral("own-password"));
        requests << signInRequest(QStringLiteral("victim@example.com"), QStringLiteral("guess-%1").arg(i));
    }
    const QList<RawAnswer> answers = sendAll(cloud.server->port(), requests);
    const RawAnswer &bystander = answers[200];
    EXPECT_EQ(bystander.status, 200) << bystander.body.constData();
    EXPECT_FALSE(QJsonDocument::fromJson(bystander.body).object().value(u"idToken").toString().isEmpty());
    int hashed = 0;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        if (i == 200)
            continue;
        const QString code = errorCode(answers[i]);
        EXPECT_TRUE(code == u"INVALID_PASSWORD" || code == u"TOO_MANY_ATTEMPTS_TRY_LATER")
            << answers[i].status << ' ' << answers[i].body.constData();
        hashed += code == u"INVALID_PASSWORD" ? 1 : 0;
    }
    EXPECT_LE(hashed, 5);
    EXPECT_EQ(cloud.http.get(cloud.server->base() + QStringLiteral("/healthz")).status, 200);
}

// The hashing queue itself, with jobs held until the test lets them go: one account's jobs run one after
// another and hold one place; a key past the bound, or a job past its account's share, is refused.
TEST(Concurrency, TheHashingQueueBoundsAccountsAndRunsEachAccountInOrder)
{
    testApp();
    quillmere::server::HashQueue queue(2, 3);
    QSemaphore gate;
    QStringList finished;
    QEventLoop loop;
    auto held = [&gate](QString name) -> std::function<QString()> {
        return [&gate, name] {
            gate.acquire();
            return name;
        };
    };
    auto record = [&finished, &loop](QString name) {
        finished << name;
        if (finished.size() == 4)
            loop.quit();
    };
    EXPECT_TRUE(queue.submit<QString>(QStringLiteral("a"), held(QStringLiteral("a1")), record));
    EXPECT_TRUE(queue.submit<QString>(QStringLiteral("a"), held(QStringLiteral("a2")), record));
    EXPECT_TRUE(queue.submit<QString>(QStringLiteral("a"), held(QStringLiteral("a3")), record));
    EXPECT_FALSE(queue.submit<QString>(QStringLiteral("a"), held(QStringLiteral("a4")), record))
        << "one account's share is three jobs";
    EXPECT_TRUE(queue.submit<QString>(QStringLiteral("b"), held(QStringLiteral("b1")), record));
    EXPECT_FALSE(queue.submit<QString>(QStringLiteral("c"), held(QStringLiteral("c1")), record))
        << "two accounts are hashing already";

    gate.release(4);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(finished.size(), 4);
    EXPECT_EQ(finished.filter(QStringLiteral("a")),
              (QStringList { QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3") }));
    EXPECT_TRUE(queue.submit<QString>(
        QStringLiteral("c"), [] { return QStringLiteral("c1"); }, record))
        << "places come free when the work is done";
}

} // namespace

// The main window's calls to the cloud's room and account functions, against the real cloud server.
#include "app/services/account/account_deletion.h"
#include "app/services/rooms/room_numbers.h"
#include "app/services/rooms/room_passwords.h"

#include "tests/cloud/firestore/firestore_fixture.h"
#include "tests/server/auth/account_test_support.h"

#include <QDateTime>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// The server, the two accounts and the admin client are made once and shared by the tests here, so
// documents one test writes are still there for the next. A test that depends on the room index
// therefore writes or deletes it first.
class RoomCallsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud = new AccountServer();
        ASSERT_TRUE(cloud->start());
        host = cloud->signUp(QStringLiteral("host@example.com"));
        guest = cloud->signUp(QStringLiteral("guest@example.com"));
        admin = new TestHttpClient;
        // Tests write and read documents directly with this service token, apart from the
        // functions they check.
        admin->token = cloud->mint(QStringLiteral("service"), serviceClaims());
    }
    static void TearDownTestSuite()
    {
        delete admin;
        delete cloud;
        admin = nullptr;
        cloud = nullptr;
    }

    // An empty token leaves the token source unset, so the call goes out as an anonymous one. The
    // options point at this fixture's network manager, so a service built from them must not
    // outlive the test.
    cloud::FunctionsOptions as(const QString &idToken)
    {
        cloud::FunctionsOptions options;
        options.endpoint = cloud->functionsEndpoint();
        options.network = &network;
        // The token is captured by value, but the coroutine reads it through the closure. The
        // stored callable must therefore live until the task it returned has finished.
        if (!idToken.isEmpty())
            options.tokens = [idToken]() -> QCoro::Task<QString> { co_return idToken; };
        return options;
    }
    static QString metaUrl() { return cloud->server->docUrl(QStringLiteral("chatRoomIndex/meta")); }

    // Runs the task to its end and turns its exception into text that can be compared. A result is
    // dropped, and success gives "no failure", so a test can also ask merely that something was
    // thrown.
    template<typename T> static std::string failureOf(QCoro::Task<T> task)
    {
        try {
            await(std::move(task));
        } catch (const std::exception &e) {
            return e.what();
        }
        return "no failure";
    }

    QNetworkAccessManager network;
    static inline AccountServer *cloud = nullptr;
    static inline TestHttpClient *admin = nullptr;
    static inline SignedIn host, guest;
};

// The number shown while a room is created is told, not taken; the number a room takes is consumed.
TEST_F(RoomCallsTest, RoomNumbersAreToldAndTaken)
{
    // The free numbers are written out of order, so handing out the lowest first differs from
    // handing out the first in the list.
    ASSERT_EQ(admin
                  ->request("PATCH", metaUrl(),
                            R"({"fields":{"nextNo":{"integerValue":"12"},"freeNos":{"arrayValue":{"values":[)"
                            R"({"integerValue":"7"},{"integerValue":"3"},{"integerValue":"9"}]}}}})")
                  .status,
              200);
    const ChatRoomNumberService numbers(as(host.idToken));
    // The raw answer is kept and compared after two tellings, which shows that telling writes
    // nothing to the index.
    const QByteArray before = admin->get(metaUrl()).body;
    EXPECT_EQ(await(numbers.fetchRoomNumber()), 3);
    EXPECT_EQ(await(numbers.fetchRoomNumber()), 3) << "telling a number does not use it up";
    EXPECT_EQ(admin->get(metaUrl()).body, before);

    const RoomNoService rooms(as(host.idToken));
    // The freed numbers go first, lowest to highest: 3, 7, 9. With none left the counter supplies
    // 12 and then 13, which leaves 14 as the next number told.
    for (const qint64 expected : { 3, 7, 9, 12, 13 })
        EXPECT_EQ(await(rooms.allocateRoomNo()), expected);
    EXPECT_EQ(await(numbers.fetchRoomNumber()), 14);
    EXPECT_NE(admin->get(metaUrl()).body, before);
}

TEST_F(RoomCallsTest, AnyStatusButOkIsTheRoomNumberFailure)
{
    const ChatRoomNumberService anonymous(as({}));
    EXPECT_EQ(failureOf(anonymous.fetchRoomNumber()), "roomNo 가져오기 실패") << "no token: refused";
    // An index the function cannot use answers 500.
    ASSERT_EQ(admin->request("PATCH", metaUrl(), R"({"fields":{"nextNo":{"stringValue":"x"}}})").status, 200);
    const ChatRoomNumberService numbers(as(host.idToken));
    EXPECT_EQ(failureOf(numbers.fetchRoomNumber()), "roomNo 가져오기 실패");
    // Taking a number must fail on the same index, but its message is not fixed here.
    EXPECT_NE(failureOf(RoomNoService(as(host.idToken)).allocateRoomNo()), "no failure");
    ASSERT_EQ(admin->request("DELETE", metaUrl()).status, 200);
    EXPECT_EQ(await(numbers.fetchRoomNumber()), 1) << "no index yet: the first number";
}

TEST_F(RoomCallsTest, PasswordsAreSetByTheHostAndCheckedByTheServer)
{
    // The host is the room's only member. The guest is not in the list and can still have a
    // password checked below.
    const QByteArray room = R"({"fields":{"name":{"stringValue":"비밀"},"isSecret":{"booleanValue":true},)"
                            R"("hostUid":{"stringValue":")"
        + host.uid.toLatin1() + R"("},"members":{"arrayValue":{"values":[{"stringValue":")"
        + host.uid.toLatin1() + R"("}]}}}})";
    ASSERT_EQ(admin->request("PATCH", cloud->server->docUrl(QStringLiteral("chatRooms/secret")), room).status,
              200);
    const RoomPasswordService asHost(as(host.idToken)), asGuest(as(guest.idToken));
    EXPECT_NE(failureOf(asGuest.setPassword(QStringLiteral("secret"), QStringLiteral("mine"))), "no failure")
        << "only the host sets it";
    // The password is set with a space on each side, yet the guest gets in with "1234" and with "
    // 1234 ". Outer spaces count neither when setting nor when checking.
    EXPECT_TRUE(await(asHost.setPassword(QStringLiteral("secret"), QStringLiteral(" 1234 "))));
    struct Case {
        const char *typed;
        bool admitted;
    };
    for (const Case &c :
         { Case { "1234", true }, Case { "  1234 ", true }, Case { "4321", false }, Case { "", false } })
        EXPECT_EQ(await(asGuest.checkPassword(QStringLiteral("secret"), QString::fromUtf8(c.typed))),
                  c.admitted)
            << c.typed;
    // The password sent is the right one, so the false answer comes from the absent token alone.
    // The refusal arrives as a result, not as an exception.
    EXPECT_FALSE(
        await(RoomPasswordService(as({})).checkPassword(QStringLiteral("secret"), QStringLiteral("1234"))))
        << "a refused check looks like a wrong password";
    // An empty password gives false even for the host, whereas the guest's attempt above throws.
    EXPECT_FALSE(await(asHost.setPassword(QStringLiteral("secret"), QString())));
}

TEST_F(RoomCallsTest, AccountDeletionNeedsAFreshSignIn)
{
    const SignedIn leaver = cloud->signUp(QStringLiteral("leaver@example.com"));
    // This token names the same user but puts the sign-in 3600 seconds back, so only its age
    // separates it from the token used further down.
    const QString stale = cloud->mint(
        leaver.uid, { { QStringLiteral("auth_time"), QDateTime::currentSecsSinceEpoch() - 3600 } });
    try {
        await(AccountDeletionService(as(stale)).deleteUserAccount());
        ADD_FAILURE() << "a stale sign-in deleted the account";
    } catch (const cloud::ServiceError &e) {
        // The code is compared, not the message. An exception of another type is not caught here
        // and fails the test.
        EXPECT_EQ(e.code(), QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"));
    }
    // This must come after the refused attempt, which has to leave the account in place for it.
    await(AccountDeletionService(as(leaver.idToken)).deleteUserAccount());
    // Signing in again asks the server itself whether the account exists, instead of relying on
    // the deletion call having returned.
    const HttpAnswer signIn = cloud->call(QStringLiteral("signInWithPassword"),
                                          { { QStringLiteral("email"), QStringLiteral("leaver@example.com") },
                                            { QStringLiteral("password"), QStringLiteral("secret123") } });
    EXPECT_EQ(signIn.status, 400) << "the account is gone";
}

} // namespace

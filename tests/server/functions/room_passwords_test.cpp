// Room passwords against the real server: the room document never shows the password, the check
// admits for a while, and the access rules hold a non-member's join to that admission.
#include "../auth/account_test_support.h"

#include <QDateTime>
#include <QThread>

using namespace quillmere::testing;

namespace {

// Drives the password functions and the document API of one running server as a room's host, a
// signed-in guest and a client without a token. The server and both accounts live for the whole
// suite, while each test gets a fresh room. A typical test stores a password as the host, checks
// it as the guest, then tries to write the guest into the room's members, so the join's status
// shows whether an admission is in force. The time below goes into the server's settings and also
// bounds the expiry test, which keeps the two in step.
constexpr qint64 kAdmissionMs = 2000;

// Tests share the server and the accounts but no room, so a password or admission left by one test
// cannot reach the next.
class RoomPasswordsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud = new AccountServer("[functions]\nroomAdmissionMs=" + QByteArray::number(kAdmissionMs) + "\n");
        ASSERT_TRUE(cloud->start());
        host = cloud->signUp(QStringLiteral("host@example.com"));
        guest = cloud->signUp(QStringLiteral("guest@example.com"));
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        cloud = nullptr;
    }

    void SetUp() override
    {
        // A secret room made by its host as the application makes it: no password in the document.
        roomId = QStringLiteral("room%1").arg(++rooms);
        // The document claims hasPassword from the start, although no password is stored until a
        // test calls setPassword(). Only the host is a member, which is what makes the guest's
        // later write a join.
        const QByteArray room
            = R"({"fields":{"name":{"stringValue":"비밀방"},"isSecret":{"booleanValue":true},)"
              R"("hasPassword":{"booleanValue":true},"hostUid":{"stringValue":")"
            + host.uid.toLatin1() + R"("},"members":{"arrayValue":{"values":[{"stringValue":")"
            + host.uid.toLatin1() + R"("}]}},"maxMembers":{"integerValue":"10"}}})";
        // The exists=false precondition makes this PATCH a pure create: it fails instead of
        // overwriting a room that is already there.
        ASSERT_EQ(as(host)
                      .request("PATCH", roomUrl() + QStringLiteral("?currentDocument.exists=false"), room)
                      .status,
                  200);
    }

    // Hands out one shared client after switching its token to the given user. Use the result at
    // once: a reference kept across a later as() call would send its requests as that later user.
    static TestHttpClient &as(const SignedIn &user)
    {
        static TestHttpClient client;
        client.token = user.idToken;
        return client;
    }
    static QString fn(const char *name) { return cloud->functionsEndpoint() + u'/' + QLatin1String(name); }
    QString roomUrl() const { return cloud->server->docUrl(QStringLiteral("chatRooms/") + roomId); }

    HttpAnswer setPassword(const SignedIn &user, const QString &password)
    {
        return as(user).post(
            fn("setRoomPassword"),
            QJsonObject { { QStringLiteral("roomId"), roomId }, { QStringLiteral("password"), password } });
    }
    // A wrong password is an ordinary answer with status 200. The verdict is in the "admitted"
    // field, so callers must look there and not at the status.
    HttpAnswer check(const SignedIn &user, const QString &password)
    {
        return as(user).post(
            fn("checkRoomPassword"),
            QJsonObject { { QStringLiteral("roomId"), roomId }, { QStringLiteral("password"), password } });
    }
    // The presence join the application's presence service commits for a user that is not a member yet.
    HttpAnswer join(const SignedIn &user)
    {
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        // A commit names its document by the full resource name in the body, not by the URL that
        // roomUrl() gives.
        const QString name = cloud->server->name(QStringLiteral("chatRooms/") + roomId);
        const QJsonObject entry {
            { QStringLiteral("mapValue"),
              QJsonObject { { QStringLiteral("fields"),
                              QJsonObject {
                                  { QStringLiteral("uid"),
                                    QJsonObject { { QStringLiteral("stringValue"), user.uid } } },
                                  { QStringLiteral("token"),
                                    QJsonObject { { QStringLiteral("stringValue"), QStringLiteral("t") } } },
                                  { QStringLiteral("lastSeenAt"),
                                    QJsonObject { { QStringLiteral("timestampValue"), now } } },
                              } } } }
        };
        // The write replaces the whole members array, so the host has to be listed again. With the
        // guest alone in it, the same commit would also remove the host from the room.
        const QJsonArray members { QJsonObject { { QStringLiteral("stringValue"), host.uid } },
                                   QJsonObject { { QStringLiteral("stringValue"), user.uid } } };
        // The update mask further down limits the write to the three presence and membership
        // fields. Without it the commit would replace the whole document and drop the name,
        // hostUid and hasPassword.
        const QJsonObject write {
            { QStringLiteral("update"),
              QJsonObject {
                  { QStringLiteral("name"), name },
                  { QStringLiteral("fields"),
                    QJsonObject {
                        { QStringLiteral("presenceVersion"),
                          QJsonObject { { QStringLiteral("integerValue"), QStringLiteral("1") } } },
                        { QStringLiteral("presenceDevices"),
                          QJsonObject {
                              { QStringLiteral("mapValue"),
                                QJsonObject { { QStringLiteral("fields"),
                                                QJsonObject { { QStringLiteral("dGuest"), entry } } } } } } },
                        { QStringLiteral("members"),
                          QJsonObject { { QStringLiteral("arrayValue"),
                                          QJsonObject { { QStringLiteral("values"), members } } } } },
                    } } } },
            { QStringLiteral("updateMask"),
              QJsonObject {
                  { QStringLiteral("fieldPaths"),
                    QJsonArray { QStringLiteral("presenceVersion"), QStringLiteral("presenceDevices"),
                                 QStringLiteral("members") } } } },
        };
        // Keeps the first four segments of the root, as in
        // projects/test-project/databases/(default), and puts the commit method after them, since
        // a commit is addressed to the database and not to a document.
        return as(user).post(cloud->server->base() + QStringLiteral("/v1/")
                                 + cloud->server->root().section(u'/', 0, 3)
                                 + QStringLiteral("/documents:commit"),
                             QJsonObject { { QStringLiteral("writes"), QJsonArray { write } } });
    }

    static inline AccountServer *cloud = nullptr;
    static inline SignedIn host, guest;
    // Counts up over the whole suite and is never reset, so the rooms are room1, room2 and so on,
    // and the create in SetUp() finds no older room in its way.
    static inline int rooms = 0;
    QString roomId;
};

TEST_F(RoomPasswordsTest, TheRoomDocumentNeverHoldsThePasswordNorItsHash)
{
    // Blanks at both ends and one inside, in non-Latin text. The search below uses the last word
    // only, so it would find the password whether it was stored trimmed or as typed.
    ASSERT_EQ(setPassword(host, QStringLiteral("  열려라 참깨 ")).status, 200);
    const HttpAnswer read = as(guest).get(roomUrl());
    ASSERT_EQ(read.status, 200) << read.body.constData();
    EXPECT_FALSE(read.body.contains("참깨")) << read.body.constData();
    // An encoded Argon2 hash begins with the name of its variant, so this text would show up if
    // the hash had been put in the document.
    EXPECT_FALSE(read.body.contains("argon2")) << read.body.constData();
    const QJsonObject fields = read.object().value(u"fields").toObject();
    EXPECT_FALSE(fields.contains(u"password"));
    EXPECT_TRUE(fields.value(u"hasPassword").toObject().value(u"booleanValue").toBool());
    EXPECT_TRUE(fields.value(u"isSecret").toObject().value(u"booleanValue").toBool());
    // Where the hash lives is no user's to read, the host's included.
    for (const SignedIn &user : { host, guest })
        EXPECT_EQ(as(user).get(cloud->server->docUrl(QStringLiteral("roomSecrets/") + roomId)).status, 403);
}

TEST_F(RoomPasswordsTest, OnlyTheHostSetsThePassword)
{
    const HttpAnswer refused = setPassword(guest, QStringLiteral("mine"));
    EXPECT_EQ(refused.status, 403) << refused.body.constData();
    EXPECT_EQ(refused.errorStatus(), QStringLiteral("PERMISSION_DENIED"));
    ASSERT_EQ(setPassword(host, QStringLiteral("hostpw")).status, 200);
    // The default of true makes a missing "admitted" field fail this check. With the usual default
    // of false, an error answer would pass as a refusal.
    EXPECT_FALSE(check(guest, QStringLiteral("mine")).object().value(u"admitted").toBool(true))
        << "the refused call stored nothing";
    EXPECT_TRUE(check(guest, QStringLiteral("hostpw")).object().value(u"admitted").toBool());
    // The caller is signed in here, so the 404 is about the room and not about the account.
    EXPECT_EQ(as(host)
                  .post(fn("setRoomPassword"),
                        QJsonObject { { QStringLiteral("roomId"), QStringLiteral("nowhere") },
                                      { QStringLiteral("password"), QStringLiteral("x") } })
                  .status,
              404);
    // No room is called x either, yet the answer is 401 and not 404: the missing sign-in decides
    // before the room does.
    TestHttpClient anonymous;
    EXPECT_EQ(anonymous.post(fn("setRoomPassword"), R"({"roomId":"x","password":"y"})").status, 401);
}

// The order a guest meets: a join before any check is refused; a wrong password admits nothing; the
// right one typed with blanks around it admits; the join then goes through until the admission ends.
TEST_F(RoomPasswordsTest, ACheckedPasswordAdmitsForAWhile)
{
    ASSERT_EQ(setPassword(host, QStringLiteral(" 1234 ")).status, 200);
    EXPECT_EQ(join(guest).status, 403) << "no admission yet";

    struct Case {
        const char *label;
        const char *typed;
        bool admitted;
    };
    // The stored " 1234 " counts as "1234". Blanks around the typed text are dropped too, so "
    // 1234\t" matches, while the blank inside "12 34" stays and makes it a different password. The
    // admitting case comes last because the join after the loop has to fall within its 2000 ms.
    const Case cases[] = {
        { "a wrong password", "4321", false },
        { "the right one in another form", "12 34", false },
        { "the right one with blanks around it", "  1234\t", true },
    };
    for (const Case &c : cases) {
        const HttpAnswer a = check(guest, QString::fromUtf8(c.typed));
        ASSERT_EQ(a.status, 200) << c.label << ": " << a.body.constData();
        // The default is the opposite of what the case expects, so an answer without the field
        // fails in either direction.
        EXPECT_EQ(a.object().value(u"admitted").toBool(!c.admitted), c.admitted) << c.label;
    }
    const HttpAnswer joined = join(guest);
    ASSERT_EQ(joined.status, 200) << joined.body.constData();
    EXPECT_TRUE(as(guest).get(roomUrl()).body.contains(guest.uid.toLatin1()));
}

// The admission's end is the server's setting (short here); past it the same join is refused.
TEST_F(RoomPasswordsTest, AnAdmissionEnds)
{
    ASSERT_EQ(setPassword(host, QStringLiteral("1234")).status, 200);
    const HttpAnswer admitted = check(guest, QStringLiteral("1234"));
    ASSERT_TRUE(admitted.object().value(u"admitted").toBool()) << admitted.body.constData();
    // A missing field reads as 0. The next check would then pass and the sleep would be zero, but
    // the join after it would still be admitted and fail the test.
    const qint64 expiresAtMs = admitted.object().value(u"expiresAtMs").toInteger();
    EXPECT_LE(expiresAtMs - QDateTime::currentMSecsSinceEpoch(), kAdmissionMs);
    // Sleeps until 50 ms past the end: with 1990 ms left it waits 2040. The lower bound of 0
    // matters because msleep() takes an unsigned value, and a negative rest would turn into a very
    // long wait.
    QThread::msleep(std::max<qint64>(0, expiresAtMs - QDateTime::currentMSecsSinceEpoch() + 50));
    EXPECT_EQ(join(guest).status, 403) << "the admission is over";
    ASSERT_TRUE(check(guest, QStringLiteral("1234")).object().value(u"admitted").toBool());
    EXPECT_EQ(join(guest).status, 200) << "a new check admits again";
}

TEST_F(RoomPasswordsTest, AnEmptyPasswordClearsIt)
{
    ASSERT_EQ(setPassword(host, QStringLiteral("pw")).status, 200);
    // Three blanks trim down to nothing, so this takes the same path as an empty string and
    // removes the password set above.
    const HttpAnswer cleared = setPassword(host, QStringLiteral("   "));
    ASSERT_EQ(cleared.status, 200) << cleared.body.constData();
    EXPECT_FALSE(cleared.object().value(u"hasPassword").toBool(true));
    // With no password stored, whatever is typed is admitted.
    EXPECT_TRUE(check(guest, QStringLiteral("anything")).object().value(u"admitted").toBool());
    EXPECT_EQ(join(guest).status, 200) << "a room without a password needs no admission";
}

} // namespace

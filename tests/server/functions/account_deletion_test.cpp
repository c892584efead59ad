// deleteUserAccount against the real server: the user's own data, sender copies and account go
// together; a stale sign-in or a failure inside the deletion leaves all of it.
#include "../auth/account_test_support.h"

#include <QDateTime>

using namespace quillmere::testing;

namespace {

// The index documents go out in a commit of their own. kSeeded is derived from this number, and
// list() reads a single page of at most 1000 documents, so a value above that would make the
// counts fall short.
constexpr int kIndexDocuments = 450;

// A user with data in every place the application keeps some, beside another user whose data stays.
class DeletionWorld {
public:
    explicit DeletionWorld(const QByteArray &ini = {})
        : cloud(ini)
    {
    }

    // Has to succeed before the other methods are used, since the paths and tokens come from the
    // sign-ups made here. A failed start or commit gives false, and the second commit is not tried
    // when the first fails.
    bool start()
    {
        if (!cloud.start())
            return false;
        user = cloud.signUp(QStringLiteral("leaver@example.com"));
        other = cloud.signUp(QStringLiteral("stayer@example.com"));
        admin.token = cloud.mint(QStringLiteral("service"), serviceClaims());
        QJsonArray index;
        for (int i = 0; i < kIndexDocuments; ++i)
            index << write(mine("/favoriteFriendIndex/f%1").arg(i), { { "groupId", "g1" } });
        // Ten of these fourteen documents count as the leaving user's: the first nine and
        // sent_notes/s1. The other four are the ones expectOthersIntact() looks for, among them
        // the receiver's copy of s1, so a note the user sent loses the sender's copy and keeps the
        // receiver's.
        const QJsonArray rest {
            write(mine(""), { { "nickname", "떠날이" } }),
            write(mine("/private/account"), { { "email", "leaver@example.com" } }),
            write(mine("/friendGroups/g1"), { { "name", "친구" } }),
            write(mine("/friendGroups/g1/members/") + other.uid, { { "uid", "x" } }),
            // Members of a group whose own document was never written.
            write(mine("/friendGroups/gone/members/m2"), { { "uid", "y" } }),
            write(mine("/favoriteRooms/r1"), { { "at", "1" } }),
            write(mine("/room_settings/r1"), { { "mute", "1" } }),
            write(mine("/notes/n1"), { { "fromUid", "someone" } }),
            write(mine("/groupHistoryIndex/r1"), { { "last", "1" } }),
            write(QStringLiteral("sent_notes/s1"), { { "fromUid", user.uid }, { "toUid", other.uid } }),
            write(QStringLiteral("users/") + other.uid + QStringLiteral("/notes/s1"),
                  { { "fromUid", user.uid }, { "toUid", other.uid } }),
            write(QStringLiteral("sent_notes/s2"), { { "fromUid", other.uid }, { "toUid", user.uid } }),
            write(QStringLiteral("users/") + other.uid, { { "nickname", "남을이" } }),
            write(QStringLiteral("chatRooms/room1"), { { "hostUid", other.uid } }),
        };
        return commit(index) && commit(rest);
    }

    // How many of the user's documents are there, in the places seeded above.
    int userDocuments()
    {
        // The two single documents add 0 or 1 each and the collections add their sizes, which
        // after seeding makes 2 + 450 + 8 = 460. /friendGroups adds 1, for g1, because the group
        // "gone" has no document of its own; its member still adds 1 through its own collection.
        int n = exists(mine("")) + exists(QStringLiteral("sent_notes/s1"));
        for (const char *collection : { "/favoriteFriendIndex", "/private", "/friendGroups",
                                        "/friendGroups/g1/members", "/friendGroups/gone/members",
                                        "/favoriteRooms", "/room_settings", "/notes", "/groupHistoryIndex" })
            n += int(list(mine(collection)).size());
        return n;
    }
    static constexpr int kSeeded = kIndexDocuments + 10;

    // What the other user holds stays in every case.
    void expectOthersIntact()
    {
        const QStringList kept { QStringLiteral("users/") + other.uid + QStringLiteral("/notes/s1"),
                                 QStringLiteral("sent_notes/s2"), QStringLiteral("users/") + other.uid,
                                 QStringLiteral("chatRooms/room1") };
        for (const QString &path : kept)
            EXPECT_TRUE(exists(path)) << qPrintable(path);
    }

    // A client of its own carries just the given token, so trying a stale or spent one does not
    // replace the token in cloud.http or admin.
    HttpAnswer deleteAccount(const QString &idToken)
    {
        TestHttpClient client;
        client.token = idToken;
        return client.request("POST", cloud.functionsEndpoint() + QStringLiteral("/deleteUserAccount"));
    }
    int signIn()
    {
        return cloud
            .call(QStringLiteral("signInWithPassword"),
                  { { QStringLiteral("email"), QStringLiteral("leaver@example.com") },
                    { QStringLiteral("password"), QStringLiteral("secret123") },
                    { QStringLiteral("returnSecureToken"), true } })
            .status;
    }
    int refresh()
    {
        return cloud.http
            .post(cloud.tokenUrl(),
                  QJsonObject { { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
                                { QStringLiteral("refresh_token"), user.refreshToken } })
            .status;
    }

    AccountServer cloud;
    TestHttpClient admin;
    SignedIn user, other;

private:
    // rest is either empty, for the user document itself, or starts with a slash: "" gives
    // users/UID and "/notes" gives users/UID/notes.
    QString mine(const char *rest) const { return QStringLiteral("users/") + user.uid + QLatin1String(rest); }
    QJsonObject write(const QString &path,
                      std::initializer_list<std::pair<const char *, QString>> fields) const
    {
        QJsonObject typed;
        for (const auto &[k, v] : fields)
            typed.insert(QLatin1String(k), QJsonObject { { QStringLiteral("stringValue"), v } });
        return { { QStringLiteral("update"),
                   QJsonObject { { QStringLiteral("name"), cloud.server->name(path) },
                                 { QStringLiteral("fields"), typed } } } };
    }
    bool commit(const QJsonArray &writes)
    {
        // The commit address needs the database without the documents part, hence the first four
        // segments of root(), as in projects/p/databases/d.
        const HttpAnswer a
            = admin.post(cloud.server->base() + QStringLiteral("/v1/")
                             + cloud.server->root().section(u'/', 0, 3) + QStringLiteral("/documents:commit"),
                         QJsonObject { { QStringLiteral("writes"), writes } });
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return a.status == 200;
    }
    bool exists(const QString &path) { return admin.get(cloud.server->docUrl(path)).status == 200; }
    QJsonArray list(const QString &collection)
    {
        return admin.get(cloud.server->docUrl(collection) + QStringLiteral("?pageSize=1000"))
            .object()
            .value(u"documents")
            .toArray();
    }
};

TEST(AccountDeletion, AFreshSignInDeletesTheUsersDataAndAccount)
{
    DeletionWorld world;
    ASSERT_TRUE(world.start());
    // Gives the later count of zero its meaning: exists() and list() also find nothing when a read
    // is refused, so the full count first shows that the admin client can see the seeded places.
    ASSERT_EQ(world.userDocuments(), DeletionWorld::kSeeded);
    const HttpAnswer a = world.deleteAccount(world.user.idToken);
    ASSERT_EQ(a.status, 200) << a.body.constData();
    EXPECT_EQ(world.userDocuments(), 0);
    world.expectOthersIntact();
    EXPECT_EQ(world.signIn(), 400) << "the account is gone";
    EXPECT_EQ(world.refresh(), 400) << "its refresh tokens with it";
    // The same token got 200 above, so the 401 comes from the account's removal and not from the
    // token's form.
    EXPECT_EQ(world.deleteAccount(world.user.idToken).status, 401) << "and its ID tokens";
}

TEST(AccountDeletion, AStaleSignInIsRefusedWithNothingTouched)
{
    DeletionWorld world;
    ASSERT_TRUE(world.start());
    // Minted for the existing uid with a sign-in 3600 seconds back, which spares the test an
    // hour's wait. The expected answer is 400 and not 401: the token is accepted as the user's,
    // and the age of its sign-in is what stops the deletion.
    const QString stale = world.cloud.mint(
        world.user.uid, { { QStringLiteral("auth_time"), QDateTime::currentSecsSinceEpoch() - 3600 } });
    const HttpAnswer a = world.deleteAccount(stale);
    EXPECT_EQ(a.status, 400) << a.body.constData();
    EXPECT_EQ(a.errorStatus(), QStringLiteral("FAILED_PRECONDITION"));
    EXPECT_TRUE(a.body.contains("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")) << a.body.constData();
    EXPECT_EQ(world.userDocuments(), DeletionWorld::kSeeded);
    world.expectOthersIntact();
    EXPECT_EQ(world.signIn(), 200);
    EXPECT_EQ(world.refresh(), 200);
}

TEST(AccountDeletion, AFailureInsideTheDeletionLeavesEverything)
{
    // A fresh token like the one in the first test gets 500 here, due to the fault set for this
    // server. Documents, password sign-in and refresh token are then checked together, because a
    // deletion that had removed one kind before failing would show in one of them.
    DeletionWorld world("[functions]\ndeleteUserAccountFault=account\n");
    ASSERT_TRUE(world.start());
    const HttpAnswer a = world.deleteAccount(world.user.idToken);
    EXPECT_EQ(a.status, 500) << a.body.constData();
    EXPECT_EQ(world.userDocuments(), DeletionWorld::kSeeded);
    world.expectOthersIntact();
    EXPECT_EQ(world.signIn(), 200);
    EXPECT_EQ(world.refresh(), 200);
}

} // namespace

// The single-session guard end to end: the sign-in gate of this process against a real cloud server, a
// second machine in a process of its own, and a slow server between this machine and its documents.
#include "tests/app/login/account_fixture.h"
#include "tests/app/login/delay_proxy.h"

#include "app/features/home/home_page.h"
#include "app/features/login/login_page.h"
#include "app/services/account/session_guard.h"

#include <QProcess>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

class SessionGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        account = cloud.signUp(QStringLiteral("guard@example.com"), QStringLiteral("secret1"));
    }
    void TearDown() override
    {
        delete app;
        if (machine)
            machine->auth->signOut();
    }
    // Shows the root app of a machine and signs in through its sign-in sheet.
    void signInOn(Machine &m, const std::function<void(AuthGate *)> &beforeSignIn = {})
    {
        app = new VidudIvezoruriApp(m.session());
        app->resize(520, 800);
        app->show();
        AuthGate *gate = app->gate();
        if (beforeSignIn)
            beforeSignIn(gate);
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->loginPage() != nullptr; }));
        LoginPage *page = gate->loginPage();
        page->showEmailLoginSheet();
        page->emailField()->setText(QStringLiteral("guard@example.com"));
        page->passwordField()->setText(QStringLiteral("secret1"));
        page->sheetLoginButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->homePage() != nullptr; }, 20000));
    }
    QString storedToken()
    {
        return storedPrivateFields(cloud, account.uid, account.idToken)
            .value(u"sessionToken")
            .toObject()
            .value(u"stringValue")
            .toString();
    }
    void patchRecord(const char *json)
    {
        cloud.http.token = account.idToken;
        const QString url = cloud.server->docUrl(QStringLiteral("users/") + account.uid)
            + QStringLiteral("?updateMask.fieldPaths=statusMessage&updateMask.fieldPaths=themeMode");
        ASSERT_EQ(cloud.http.request("PATCH", url, QByteArray(json)).status, 200);
    }

    void patchPrivate(const char *json, const char *field)
    {
        cloud.http.token = account.idToken;
        const QString url = cloud.server->docUrl(QStringLiteral("users/") + account.uid
                                                 + QStringLiteral("/private/account"))
            + QStringLiteral("?updateMask.fieldPaths=") + QLatin1String(field);
        ASSERT_EQ(cloud.http.request("PATCH", url, QByteArray(json)).status, 200);
    }

    AccountServer cloud;
    SignedIn account;
    QTemporaryDir folder;
    HubFrameRecorder hub; // outlives the machine whose sign-outs it records
    std::unique_ptr<Machine> machine;
    QPointer<VidudIvezoruriApp> app;
};

TEST_F(SessionGuardTest, ASignInOnAnotherMachineSignsThisOneOut)
{
    machine = std::make_unique<Machine>(cloud, folder.path());
    machine->session().logout().setReach(hub);
    const QStringList &hubFrames = hub.frames;
    patchRecord(R"({"fields":{"statusMessage":{"stringValue":""},"themeMode":{"stringValue":"dark"}}})");
    signInOn(*machine);
    const std::optional<QString> mine = machine->preferences.getString(QStringLiteral("session_token"));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedToken() == *mine; }, 10000));
    // The gate loaded the user's theme after showing the home page.
    ASSERT_TRUE(QTest::qWaitFor([] { return AppTheme::current().dark; }, 10000));
    SessionGuard *guard = app->gate()->sessionGuard();
    EXPECT_TRUE(guard->isRunning());

    QProcess other;
    endWithParent(other);
    other.start(qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/test_app_login_peer"),
                { cloud.authBase(), cloud.tokenBase(), cloud.server->base(), cloud.server->project(),
                  cloud.functionsEndpoint(), QStringLiteral("guard@example.com"),
                  QStringLiteral("secret1") });
    ASSERT_TRUE(other.waitForFinished(40000));
    const QString out = QString::fromUtf8(other.readAllStandardOutput()).trimmed();
    ASSERT_EQ(other.exitCode(), 0) << out.toStdString() << other.readAllStandardError().toStdString();
    ASSERT_TRUE(out.startsWith(QStringLiteral("signed-in "))) << out.toStdString();
    EXPECT_NE(out.section(u' ', 1), *mine);

    // This machine follows: token gone, signed out, the sign-in screen shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->gate()->loginPage() != nullptr; }, 20000));
    EXPECT_TRUE(machine->auth->uid().isEmpty());
    EXPECT_FALSE(machine->preferences.contains(QStringLiteral("session_token")));
    EXPECT_FALSE(guard->isRunning());
    // The other windows of this machine are told to close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !hubFrames.isEmpty(); }, 5000));
    EXPECT_EQ(hubFrames, QStringList { QStringLiteral("global force_close_all") });
    const QJsonObject fields = storedFields(cloud, account.uid, account.idToken);
    EXPECT_TRUE(fields.contains(u"lastLogoutAt"));
    EXPECT_EQ(storedToken(), out.section(u' ', 1)) << "the newest sign-in keeps its token";
}

TEST_F(SessionGuardTest, ASingleSignInNeverSignsItselfOutWhateverTheDelay)
{
    // The private document holds an earlier sign-in's token; every byte to and from the documents server
    // is late.
    patchRecord(R"({"fields":{"statusMessage":{"stringValue":""},"themeMode":{"stringValue":"light"}}})");
    patchPrivate(R"({"fields":{"sessionToken":{"stringValue":"1000"}}})", "sessionToken");
    DelayProxy slow(cloud.server->port(), 400);
    machine = std::make_unique<Machine>(cloud, folder.path(), slow.base());
    int signOuts = 0;
    int judged = 0;
    // What the guard makes of every snapshot, from the first one.
    signInOn(*machine, [&](AuthGate *gate) {
        QObject::connect(gate->sessionGuard(), &SessionGuard::judged, gate, [&](SessionGuard::Verdict v) {
            ++judged;
            signOuts += v == SessionGuard::Verdict::SignOut;
        });
    });
    const std::optional<QString> mine = machine->preferences.getString(QStringLiteral("session_token"));
    ASSERT_TRUE(mine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedToken() == *mine; }, 20000));
    // One more change of the private document after ours reached the server, and its snapshot through the
    // slow link.
    const int before = judged;
    patchPrivate(R"({"fields":{"email":{"stringValue":"guard2@example.com"}}})", "email");
    ASSERT_TRUE(QTest::qWaitFor([&] { return judged > before; }, 20000));
    EXPECT_EQ(signOuts, 0);
    EXPECT_EQ(machine->auth->uid(), account.uid);
    EXPECT_NE(app->gate()->homePage(), nullptr);
    EXPECT_EQ(machine->preferences.getString(QStringLiteral("session_token")), mine);
}

} // namespace

// A newcomer's first run under Xvfb: the sign-up and sign-in typed into the root app, and the program
// itself, started as scripts/run starts it, signed in with the keyboard and mouse through the X server.
// Screenshots of every screen go to the build folder's test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/filled_button.h"
#include "app/components/form_field.h"
#include "app/components/page_stack.h"
#include "app/features/home/home_page.h"
#include "app/features/home/side_rail.h"
#include "app/features/login/login_page.h"
#include "app/features/login/sign_up_page.h"
#include "app/features/root/theme_controller.h"

#include <QDir>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

QString shotsFolder()
{
    const QString dir = qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/test-shots");
    QDir().mkpath(dir);
    return dir;
}

void shoot(QWidget *window, const QString &name)
{
    QTest::qWait(0);
    window->repaint();
    EXPECT_TRUE(window->grab().save(shotsFolder() + u'/' + name)) << name.toStdString();
}

// The filled stretch of brand red at least 200 pixels wide (a full-width button), in screen coordinates;
// empty when there is none.
QRect brandRedArea(const QImage &screen)
{
    const QRgb red = qRgb(0xD6, 0x3A, 0x52) & 0xFFFFFF;
    QRect band;
    for (int y = 0; y < screen.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        int runStart = -1;
        QRect widest;
        for (int x = 0; x <= screen.width(); ++x) {
            const bool isRed = x < screen.width() && (line[x] & 0xFFFFFF) == red;
            if (isRed && runStart < 0)
                runStart = x;
            if (!isRed && runStart >= 0) {
                if (x - runStart > widest.width())
                    widest = QRect(runStart, y, x - runStart, 1);
                runStart = -1;
            }
        }
        if (widest.width() >= 200)
            band |= widest;
        else if (!band.isEmpty())
            break; // the first such band only
    }
    return band;
}

bool showsColour(const QImage &screen, QRgb colour)
{
    for (int y = 0; y < screen.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x)
            if ((line[x] & 0xFFFFFF) == (colour & 0xFFFFFF))
                return true;
    }
    return false;
}

QImage grabScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

bool xdotool(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), args);
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

class SignInFlowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()); }
    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(5000))
                program.kill();
        }
    }

    AccountServer cloud;
    QTemporaryDir folder;
    QProcess program;
};

TEST_F(SignInFlowTest, ANewcomerSignsUpSignsOutAndSignsInAgain)
{
    Machine machine(cloud, folder.path());
    auto *app = new VidudIvezoruriApp(machine.session());
    std::unique_ptr<QWidget> owner(app);
    app->resize(520, 860);
    app->show();
    AuthGate *gate = app->gate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->loginPage() != nullptr; }));
    shoot(app, QStringLiteral("sign-in.png"));

    // "로그인" opens the sheet; its "회원가입" pushes the sign-up page.
    LoginPage *login = gate->loginPage();
    login->loginButton()->click();
    ASSERT_TRUE(login->sheet() && login->sheet()->isOpen());
    shoot(app, QStringLiteral("sign-in-sheet.png"));
    QPushButton *toSignUp = nullptr;
    QPushButton *toReset = nullptr;
    for (QPushButton *b : login->sheet()->findChildren<QPushButton *>()) {
        if (b->text() == u"회원가입")
            toSignUp = b;
        if (b->text() == u"비밀번호를 잊으셨나요?")
            toReset = b;
    }
    ASSERT_NE(toSignUp, nullptr);
    ASSERT_NE(toReset, nullptr);
    // The reset page, on its way back out.
    toReset->click();
    ASSERT_EQ(app->navigator()->depth(), 2);
    shoot(app, QStringLiteral("reset-password.png"));
    app->navigator()->pop();
    toSignUp->click();
    auto *signUp = qobject_cast<SignUpPage *>(app->navigator()->top());
    ASSERT_NE(signUp, nullptr);

    auto press = [&] {
        QSignalSpy done(signUp, &SignUpPage::operationFinished);
        QTest::mouseClick(signUp->bottomButton(), Qt::LeftButton);
        ASSERT_TRUE(done.wait(30000));
    };
    // Korean arrives through the input method, as committed text.
    QInputMethodEvent hangul;
    hangul.setCommitString(QStringLiteral("첫손님"));
    QApplication::sendEvent(signUp->nicknameField()->edit(), &hangul);
    ASSERT_TRUE(QTest::qWaitFor([&] { return signUp->canProceed(); }, 10000));
    shoot(app, QStringLiteral("sign-up-1.png"));
    press();
    ASSERT_EQ(signUp->currentStep(), 1);
    QTest::keyClicks(signUp->emailField()->edit(), QStringLiteral("newcomer@example.com"));
    QTest::keyClicks(signUp->passwordField()->edit(), QStringLiteral("first123"));
    QTest::keyClicks(signUp->confirmField()->edit(), QStringLiteral("first123"));
    ASSERT_TRUE(signUp->canProceed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !signUp->isStepMoving(); }));
    shoot(app, QStringLiteral("sign-up-2.png"));
    press();
    ASSERT_EQ(signUp->currentStep(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !signUp->isStepMoving(); }));
    shoot(app, QStringLiteral("sign-up-3.png"));
    press();
    ASSERT_EQ(app->navigator()->depth(), 1);
    ASSERT_NE(gate->homePage(), nullptr);
    shoot(app, QStringLiteral("home.png"));

    // The same home page in the dark look, then back.
    await(machine.session().theme().setThemeMode(ThemeController::Mode::Dark));
    shoot(app, QStringLiteral("home-dark.png"));

    // "로그아웃", then the sign-in sheet typed into.
    gate->homePage()->lowerRail()->items()[1]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->loginPage() != nullptr; }, 10000));
    login = gate->loginPage();
    shoot(app, QStringLiteral("sign-in-dark.png"));
    await(machine.session().theme().setThemeMode(ThemeController::Mode::Light));
    login->loginButton()->click();
    QTest::keyClicks(login->emailField(), QStringLiteral("newcomer@example.com"));
    QTest::keyClicks(login->passwordField(), QStringLiteral("first123"));
    shoot(app, QStringLiteral("sign-in-typed.png"));
    QSignalSpy themeLoaded(gate, &AuthGate::themeLoaded);
    QTest::keyClick(login->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->homePage() != nullptr; }, 20000));
    const QString uid = machine.auth->uid();
    ASSERT_FALSE(uid.isEmpty());
    // The mode the account chose before it signed out comes back with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !themeLoaded.isEmpty(); }, 20000));
    EXPECT_EQ(machine.session().theme().themeMode(), ThemeController::Mode::Dark);
    // The sign-in goes on under the home page until the private document holds its token.
    const std::optional<QString> firstToken = machine.preferences.getString(QStringLiteral("session_token"));
    ASSERT_TRUE(firstToken);
    auto storedToken = [&] {
        const QString idToken = await(machine.auth->getIdToken());
        return storedPrivateFields(cloud, uid, idToken)
            .value(u"sessionToken")
            .toObject()
            .value(u"stringValue")
            .toString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedToken() == *firstToken; }, 20000));
    owner.reset();
    machine.auth->signOut();

    // The program as scripts/run starts it, pointed at this server, shows the sign-in page.
    const QString config = folder.filePath(QStringLiteral("quillmere.conf"));
    QFile conf(config);
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    const QString base = cloud.server->base();
    conf.write(QStringLiteral("[cloud]\nprojectId=%1\napiKey=%2\nstorageBucket=%3\ndocumentsBase=%4\n"
                              "authBase=%5\ntokenBase=%6\nstorageBase=%7\nfunctionsEndpoint=%8\n"
                              "[update]\nhost=127.0.0.1:%9\n")
                   .arg(cloud.server->project(), kApiKey, cloud.bucket(), base, cloud.authBase(),
                        cloud.tokenBase(), cloud.storageBase(), cloud.functionsEndpoint(),
                        QString::number(cloud.server->port()))
                   .toUtf8());
    conf.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = folder.filePath(QStringLiteral("program-home"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("QUILLMERE_CONFIG"), config);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QUILLMERE_HUB_PORT"), QStringLiteral("9"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    endWithParent(program);
    program.start(qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/quillmere"), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    // Its "로그인" button is the widest stretch of brand red on the screen.
    QRect button;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QRect red = brandRedArea(grabScreen());
            if (red.width() < 200)
                return false;
            button = red;
            return true;
        },
        30000));
    EXPECT_TRUE(grabScreen().save(shotsFolder() + QStringLiteral("/program-sign-in.png")));

    // Mouse and keyboard through the X server: the button, then the sheet's fields.
    const QPoint click = button.center();
    ASSERT_TRUE(xdotool({ QStringLiteral("mousemove"), QString::number(click.x()), QString::number(click.y()),
                          QStringLiteral("click"), QStringLiteral("1") }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return brandRedArea(grabScreen()) != button; }, 10000));
    // No window manager hands out the keyboard here: give it to the program's window, and wait until the
    // e-mail field shows that it has it (its border in the primary colour).
    ASSERT_TRUE(xdotool({ QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("QuillMere"),
                          QStringLiteral("windowfocus"), QStringLiteral("--sync") }));
    ASSERT_TRUE(QTest::qWaitFor([] { return showsColour(grabScreen(), qRgb(0x5A, 0x54, 0xFF)); }, 10000));
    ASSERT_TRUE(xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                          QStringLiteral("newcomer@example.com") }));
    ASSERT_TRUE(xdotool({ QStringLiteral("key"), QStringLiteral("Tab") }));
    ASSERT_TRUE(xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                          QStringLiteral("first123") }));
    // Both fields filled: the sheet's button turns from grey to the brand red.
    ASSERT_TRUE(QTest::qWaitFor([&] { return brandRedArea(grabScreen()).isValid(); }, 10000));
    EXPECT_TRUE(grabScreen().save(shotsFolder() + QStringLiteral("/program-sign-in-sheet.png")));
    ASSERT_TRUE(xdotool({ QStringLiteral("key"), QStringLiteral("Return") }));

    // Signed in: the record holds the session token of the program's own sign-in, and the home page shows.
    await(machine.auth->signInWithEmailAndPassword(QStringLiteral("newcomer@example.com"),
                                                   QStringLiteral("first123")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString token = storedToken();
            return !token.isEmpty() && token != *firstToken;
        },
        20000));
    // The home page's rail: the orange note button is on the screen.
    EXPECT_TRUE(QTest::qWaitFor([] { return showsColour(grabScreen(), qRgb(0xFF, 0x6A, 0x3D)); }, 20000));
    EXPECT_TRUE(grabScreen().save(shotsFolder() + QStringLiteral("/program-home.png")));
}

} // namespace

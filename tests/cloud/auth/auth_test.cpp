/*
 * Runs the cloud Auth client against a local account server and checks the session file that
 * processes of one user share. AuthTest starts a server per test, hands Auth the server's two base
 * URLs and a session path in the server's directory, and collects the Qt log meanwhile. Two Auth
 * objects built from the same options meet only in that file, so a test can play a second process
 * or rewrite the session under a running client. One test starts a real peer process instead. The
 * SessionFile test at the end needs no server and works on files in a temporary directory.
 */
#include "cloud/auth/auth.h"

#include "../../server/auth/account_test_support.h"

#include "server/auth/account_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

// Every message of the process, to prove that no secret reaches the debug output.
QStringList &messages()
{
    // Built at the first call and shared by the tests of this process, which is why SetUp empties
    // it.
    static QStringList all;
    return all;
}

// Replaces the handler in place before it, so messages logged while a test runs are stored and not
// printed.
void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages().append(text);
}

// GoogleTest builds a new fixture object for each test, so accounts, lockouts and session files do
// not carry over from one test to the next. The collected log is the exception, being static.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed start leaves SetUp here, before the handler is installed, and the test body is
        // then skipped.
        ASSERT_TRUE(cloud.start());
        sessionPath = cloud.dir.filePath(QStringLiteral("config/Quillmere/session"));
        // Cleared after the server has started, so the log holds neither its start-up messages nor
        // those of an earlier test.
        messages().clear();
        previousHandler = qInstallMessageHandler(capture);
    }
    void TearDown() override { qInstallMessageHandler(previousHandler); }

    // Auth objects made from these options share one session path, which is what lets a test treat
    // two of them as two processes.
    AuthOptions options() const { return { kApiKey, cloud.authBase(), cloud.tokenBase(), sessionPath }; }
    std::unique_ptr<Auth> makeAuth() const { return std::make_unique<Auth>(options()); }

    // The code of the AuthError a task raises; "" when it succeeds. Caught inside a coroutine: an
    // exception escaping into QCoro::waitFor would never end its event loop.
    template<typename T> static QCoro::Task<QString> codeTask(QCoro::Task<T> task)
    {
        // Errors of other types are not turned into a code here; they leave the coroutine as they
        // are.
        try {
            co_await task;
        } catch (const AuthError &error) {
            co_return error.code();
        }
        // The empty string stands for success, so a test expecting success compares with
        // QString().
        co_return QString();
    }
    // Takes the task as an rvalue and moves it into codeTask's own parameter, which keeps it alive
    // until the awaiting coroutine has finished. The call blocks, running an event loop meanwhile.
    template<typename T> static QString codeOf(QCoro::Task<T> &&task)
    {
        return QCoro::waitFor(codeTask(std::move(task)));
    }

    // Looks for each secret in each message collected since SetUp. Empty secrets are skipped
    // because contains() is true for an empty string, which would fail on the first message
    // whatever it said.
    void expectNoSecretsLogged(const QStringList &secrets)
    {
        for (const QString &message : messages()) {
            for (const QString &secret : secrets)
                EXPECT_FALSE(!secret.isEmpty() && message.contains(secret)) << qPrintable(message);
        }
    }

    // The limit of three matches the three wrong passwords the lockout case sends; change one and
    // the other has to follow.
    AccountServer cloud { "maxFailedSignIns=3\n" };
    QString sessionPath;
    // Stays null when SetUp stops early. TearDown still runs then, and installing a null handler
    // puts Qt's default one back.
    QtMessageHandler previousHandler = nullptr;
};

// Prepares an existing, a locked and a disabled account, then runs a table of failing calls
// through one Auth and compares the codes. The unreachable server comes last, with an Auth of its
// own.
TEST_F(AuthTest, FailuresCarryTheCodesTheScreensShow)
{
    cloud.signUp(QStringLiteral("taken@example.com"), QStringLiteral("right123"));
    cloud.signUp(QStringLiteral("locked@example.com"), QStringLiteral("right123"));
    const SignedIn disabled
        = cloud.signUp(QStringLiteral("disabled@example.com"), QStringLiteral("right123"));
    {
        // The account is disabled by editing the server's own database file while the server runs.
        // The block closes this second connection before the sign-ins below begin.
        quillmere::server::AccountStore store;
        ASSERT_TRUE(store.open(cloud.server->dataDir() + QStringLiteral("/accounts.sqlite3")));
        auto account = store.byUid(disabled.uid);
        ASSERT_TRUE(account);
        account->disabled = true;
        ASSERT_TRUE(store.update(*account));
    }
    auto auth = makeAuth();
    // Three failures use up maxFailedSignIns=3. Their codes are ignored; what counts is that the
    // table's later attempt with the right password is still refused.
    for (int i = 0; i < 3; ++i)
        codeOf(auth->signInWithEmailAndPassword(QStringLiteral("locked@example.com"),
                                                QStringLiteral("wrong123")));

    // Selects which Auth method a row goes through; a Reset row leaves its password empty because
    // that call takes none.
    enum class Call { SignIn, SignUp, Reset };
    struct Case {
        const char *name;
        Call call;
        const char *email;
        const char *password;
        const char *code;
    };
    const Case cases[] = {
        { "unknown e-mail", Call::SignIn, "nobody@example.com", "right123", "user-not-found" },
        { "wrong password", Call::SignIn, "taken@example.com", "wrong123", "wrong-password" },
        { "existing e-mail", Call::SignUp, "taken@example.com", "right123", "email-already-in-use" },
        { "weak password", Call::SignUp, "new@example.com", "a1", "weak-password" },
        { "invalid e-mail", Call::SignIn, "not-an-address", "right123", "invalid-email" },
        { "empty e-mail", Call::SignIn, "", "right123", "invalid-email" },
        { "invalid e-mail at sign-up", Call::SignUp, "a@b", "right123", "invalid-email" },
        { "rate limit, even with the right password", Call::SignIn, "locked@example.com", "right123",
          "too-many-requests" },
        { "disabled", Call::SignIn, "disabled@example.com", "right123", "user-disabled" },
        { "reset of an unknown e-mail", Call::Reset, "nobody@example.com", "", "user-not-found" },
        { "reset of an invalid e-mail", Call::Reset, "nobody", "", "invalid-email" },
    };
    for (const Case &c : cases) {
        const QString email = QString::fromUtf8(c.email), password = QString::fromUtf8(c.password);
        QString code;
        if (c.call == Call::SignIn)
            code = codeOf(auth->signInWithEmailAndPassword(email, password));
        else if (c.call == Call::SignUp)
            code = codeOf(auth->createUserWithEmailAndPassword(email, password));
        else
            code = codeOf(auth->sendPasswordResetEmail(email));
        EXPECT_EQ(code, QString::fromUtf8(c.code)) << c.name;
        // A refused call must leave nobody signed in, the failed sign-ups included.
        EXPECT_FALSE(auth->currentUser().has_value()) << c.name;
    }

    // Nothing listens on a port that was just free.
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one, which is then closed and
    // used as a dead address.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closed = probe.serverPort();
    probe.close();
    AuthOptions offline = options();
    // The API key, token URL and session path stay as they were, and the password below is right,
    // so the failure can come from the connection alone.
    offline.authBase = QStringLiteral("http://127.0.0.1:%1/identitytoolkit.googleapis.com/v1").arg(closed);
    Auth unreachable(offline);
    EXPECT_EQ(codeOf(unreachable.signInWithEmailAndPassword(QStringLiteral("taken@example.com"),
                                                            QStringLiteral("right123"))),
              QStringLiteral("network-request-failed"));
    // Both passwords were sent in the calls above, the refused ones included, so error messages
    // are covered as well.
    expectNoSecretsLogged({ QStringLiteral("right123"), QStringLiteral("wrong123") });
}

// Follows one session from sign-in to sign-out: the signal, the file with its permissions and
// content, a verified token, a reload, and the removal of the file.
TEST_F(AuthTest, SignInWritesAPrivateSessionAndNeverLogsSecrets)
{
    cloud.signUp(QStringLiteral("me@example.com"), QStringLiteral("mypass12"));
    auto auth = makeAuth();
    QStringList states;
    // Connected before the sign-in, so the list holds the uid of that sign-in and later the empty
    // uid of the sign-out.
    QObject::connect(auth.get(), &Auth::authStateChanged, [&](const QString &uid) { states << uid; });
    const User user = QCoro::waitFor(
        auth->signInWithEmailAndPassword(QStringLiteral("me@example.com"), QStringLiteral("mypass12")));
    EXPECT_FALSE(user.uid.isEmpty());
    // Comparing the whole list also catches a signal sent twice.
    EXPECT_EQ(states, QStringList { user.uid });

    const QFileInfo info(sessionPath);
    ASSERT_TRUE(info.exists());
    // Masks out reading and writing by the owner and expects nothing to remain. A group, other or
    // execute bit would survive the mask and fail. Qt reports the current user's rights and the
    // owner's rights as separate flags, hence both pairs.
    EXPECT_EQ(info.permissions()
                  & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadOwner
                      | QFileDevice::WriteOwner),
              QFileDevice::Permissions());
    QFile file(sessionPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject session = QJsonDocument::fromJson(file.readAll()).object();
    // Read now because signOut() deletes the file, and kept because the log check at the end looks
    // for it.
    const QString refreshToken = session.value(u"refreshToken").toString();
    EXPECT_FALSE(refreshToken.isEmpty());
    EXPECT_FALSE(session.contains(u"password"));

    const QString token = QCoro::waitFor(auth->getIdToken());
    // The server's own verifier has to accept the token and name the same user, so a token that is
    // merely not empty does not pass.
    EXPECT_EQ(cloud.tokens->verify(token)->uid, user.uid);
    QCoro::waitFor(auth->reload());
    EXPECT_EQ(auth->currentUser()->email, QStringLiteral("me@example.com"));

    auth->signOut();
    EXPECT_FALSE(QFileInfo::exists(sessionPath));
    EXPECT_EQ(states.last(), QString());
    // Signed out, getIdToken() gives an empty token and raises no error; callers tell the two
    // states apart by that.
    EXPECT_TRUE(QCoro::waitFor(auth->getIdToken()).isEmpty());
    expectNoSecretsLogged({ QStringLiteral("mypass12"), refreshToken, token });
}

// Walks one session file through four states: a fresh token, one near its end, one past it, and a
// refresh token the server does not know. Each step edits what the step before left in the file,
// so their order matters.
TEST_F(AuthTest, ATokenCloseToExpiryIsRefreshedFirst)
{
    cloud.signUp(QStringLiteral("fresh@example.com"), QStringLiteral("mypass12"));
    auto auth = makeAuth();
    QCoro::waitFor(
        auth->signInWithEmailAndPassword(QStringLiteral("fresh@example.com"), QStringLiteral("mypass12")));
    const QString first = QCoro::waitFor(auth->getIdToken());
    EXPECT_EQ(QCoro::waitFor(auth->getIdToken()), first) << "a fresh token is reused";

    // A process that starts while the shared token runs out within the refresh margin.
    SessionFile file(sessionPath);
    Session s = *file.read();
    // Sixty seconds remain, so the token is still valid, yet the new Auth below has to fetch
    // another one.
    s.idTokenExpiresAtMs = QDateTime::currentMSecsSinceEpoch() + 60 * 1000;
    ASSERT_TRUE(file.write(s));
    auto later = makeAuth();
    const QString second = QCoro::waitFor(later->getIdToken());
    EXPECT_NE(second, first);
    ASSERT_TRUE(cloud.tokens->verify(second).has_value());
    // The refreshed session must be written back. Its expiry lies more than 3000 seconds ahead,
    // where the edited one had 60, so an unchanged file cannot pass.
    EXPECT_GT(file.read()->idTokenExpiresAtMs, QDateTime::currentMSecsSinceEpoch() + 3000 * 1000);
    // auth was last given the first token, so it has to look into the file again to return the
    // second.
    EXPECT_EQ(QCoro::waitFor(auth->getIdToken()), second) << "the first process takes up the fresher token";

    // An expired token in the session is never handed out.
    s = *file.read();
    s.idToken = cloud.mint(s.uid, {}, -10);
    // The stored expiry lies ten seconds back. The temporary Auth below starts from this file and
    // must return something other than the token in it.
    s.idTokenExpiresAtMs = QDateTime::currentMSecsSinceEpoch() - 10 * 1000;
    ASSERT_TRUE(file.write(s));
    const QString third = QCoro::waitFor(makeAuth()->getIdToken());
    EXPECT_NE(third, s.idToken);
    EXPECT_TRUE(cloud.tokens->verify(third).has_value());

    // A session the server no longer knows ends with a code, and signed out.
    s = *file.read();
    s.refreshToken = QStringLiteral("qmr1.revoked");
    // Zero makes the stored token count as expired and forces a refresh with the replaced refresh
    // token. auth last received the second token, which has plenty of time left, so the error
    // shows that the file's session outweighs the one in memory.
    s.idTokenExpiresAtMs = 0;
    ASSERT_TRUE(file.write(s));
    EXPECT_EQ(codeOf(auth->getIdToken()), QStringLiteral("invalid-refresh-token"));
    EXPECT_FALSE(auth->currentUser().has_value());
}

// Swaps the ID token in the session file to make the same sign-in look old and then recent, and
// expects deletion to be refused and then done.
TEST_F(AuthTest, DeletingNeedsARecentSignIn)
{
    cloud.signUp(QStringLiteral("old@example.com"), QStringLiteral("mypass12"));
    auto auth = makeAuth();
    const User user = QCoro::waitFor(
        auth->signInWithEmailAndPassword(QStringLiteral("old@example.com"), QStringLiteral("mypass12")));
    SessionFile file(sessionPath);
    Session s = *file.read();
    // Keeps the token of the real sign-in, to be put back after the refusal.
    const Session fresh = s;
    // Same user, but with an auth_time one hour back, so the age of the sign-in is what deletion
    // can object to.
    s.idToken = cloud.mint(user.uid,
                           { { QStringLiteral("auth_time"), QDateTime::currentSecsSinceEpoch() - 3600 } });
    s.idTokenExpiresAtMs += 1000; // later than the one this process holds, so it is taken up
    ASSERT_TRUE(file.write(s));
    EXPECT_EQ(codeOf(auth->deleteUser()), QStringLiteral("requires-recent-login"));
    EXPECT_TRUE(auth->currentUser().has_value()) << "still signed in after the refusal";

    Session recent = fresh;
    // The aged session was stored with 1000 ms added to the original expiry. Adding 2000 makes
    // this one later still, so it is taken up in turn.
    recent.idTokenExpiresAtMs += 2000;
    ASSERT_TRUE(file.write(recent));
    EXPECT_EQ(codeOf(auth->deleteUser()), QString());
    EXPECT_FALSE(auth->currentUser().has_value());
    // The password was right before, so user-not-found shows that the account itself is gone and
    // not just the local session.
    EXPECT_EQ(codeOf(auth->signInWithEmailAndPassword(QStringLiteral("old@example.com"),
                                                      QStringLiteral("mypass12"))),
              QStringLiteral("user-not-found"));
}

// The session is the OS user's: a process started later is signed in too, and a sign-out in one process
// is seen by the other at its next token use.
TEST_F(AuthTest, AnotherProcessSharesTheSession)
{
    cloud.signUp(QStringLiteral("shared@example.com"), QStringLiteral("mypass12"));
    auto auth = makeAuth();
    const User user = QCoro::waitFor(
        auth->signInWithEmailAndPassword(QStringLiteral("shared@example.com"), QStringLiteral("mypass12")));

    QProcess peer;
    // The peer reads these four arguments as args[1] to args[4] and passes them to its Auth in
    // this order, so the list must match the order of AuthOptions.
    peer.start(qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/test_cloud_auth_peer"),
               { kApiKey, cloud.authBase(), cloud.tokenBase(), sessionPath });
    ASSERT_TRUE(peer.waitForStarted(10000));
    // Sends one command and waits for one full line. Output may arrive in pieces, hence the loop
    // on canReadLine(). Each wait lasts up to 15 seconds, and a timeout gives a text that matches
    // no expected answer, so the test fails instead of hanging.
    auto ask = [&peer](const char *command) {
        peer.write(QByteArray(command) + '\n');
        while (!peer.canReadLine()) {
            if (!peer.waitForReadyRead(15000))
                return QByteArray("(no answer)");
        }
        return peer.readLine().trimmed();
    };
    // The peer was given no password; its uid and token come from the session file.
    EXPECT_EQ(ask("token"), "uid=" + user.uid.toLatin1() + " token=yes");

    auth->signOut();
    EXPECT_EQ(ask("token"), QByteArray("uid= token=no"));

    // And the other way round: the peer signs out, this process notices at its next token use.
    QCoro::waitFor(
        auth->signInWithEmailAndPassword(QStringLiteral("shared@example.com"), QStringLiteral("mypass12")));
    EXPECT_EQ(ask("token"), "uid=" + user.uid.toLatin1() + " token=yes");
    QStringList states;
    // Connected after the second sign-in, so the list is empty until the peer's sign-out is
    // noticed.
    QObject::connect(auth.get(), &Auth::authStateChanged, [&](const QString &uid) { states << uid; });
    EXPECT_EQ(ask("signout"), QByteArray("ok"));
    // This call is what makes auth read the file again, so the signal and the empty currentUser()
    // are checked after it.
    EXPECT_TRUE(QCoro::waitFor(auth->getIdToken()).isEmpty());
    EXPECT_EQ(states, QStringList { QString() });
    EXPECT_FALSE(auth->currentUser().has_value());

    // End of input ends the peer's read loop, and it returns by itself.
    peer.closeWriteChannel();
    EXPECT_TRUE(peer.waitForFinished(10000));
}

// Sessions made here differ in the refresh token alone, so two tokens of equal length give files
// of equal size.
Session sessionWith(const QString &refreshToken)
{
    return Session { QStringLiteral("u1"), QStringLiteral("u1@example.com"), QString(), true,
                     refreshToken,         QStringLiteral("id-token"),       1 };
}

// The modification time of `path` set back to `ns`; the change time moves regardless.
void setModifiedNs(const QString &path, qint64 ns)
{
    // The access time is left alone. The nanoseconds are split into whole seconds and the rest:
    // 1500000000 becomes 1 s and 500000000 ns.
    const timespec times[2] = { { 0, UTIME_OMIT }, { ns / 1000000000, ns % 1000000000 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Uses EXPECT because ASSERT needs a function returning void. If stat fails, the zeroed struct
// makes the result 0.
qint64 modifiedNs(const QString &path)
{
    struct stat info { };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    return qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// A reader keeps a settled session between reads; whatever a later change leaves of the file's size and
// modification time, the next read sees it.
TEST(SessionFileTest, AKeptSessionGivesWayToEveryChangeOfTheFile)
{
    // The token has as many characters as qmr1.bbbb below, which the case of equal size depends
    // on.
    const Session kept = sessionWith(QStringLiteral("qmr1.aaaa"));
    struct Case {
        const char *change;
        // Runs between two reads of the same reader and changes the file behind its back.
        std::function<void(const QString &path)> apply;
        std::optional<QString> refreshToken; // what the next read gives; none: signed out
    };
    const QList<Case> cases {
        { "replaced by a longer session",
          [](const QString &path) { ASSERT_TRUE(SessionFile(path).write(sessionWith("qmr1.longer-token"))); },
          QStringLiteral("qmr1.longer-token") },
        { "replaced by one of the same size, its modification time put back",
          [](const QString &path) {
              // Size and modification time both end up as they were before the write, so a reader
              // comparing just these two would return the old session.
              const qint64 before = modifiedNs(path);
              ASSERT_TRUE(SessionFile(path).write(sessionWith("qmr1.bbbb")));
              setModifiedNs(path, before);
          },
          QStringLiteral("qmr1.bbbb") },
        { "removed", [](const QString &path) { SessionFile(path).remove(); }, std::nullopt },
        { "damaged",
          [](const QString &path) {
              // Written past SessionFile, to leave JSON that breaks off after a key. Such a file
              // must read as signed out.
              QFile file(path);
              ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
              file.write("{\"uid\":");
          },
          std::nullopt },
    };
    for (const Case &c : cases) {
        // Names the case in failures inside the lambdas too. An ASSERT there leaves only the
        // lambda, and the loop goes on.
        SCOPED_TRACE(c.change);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session"));
        ASSERT_TRUE(SessionFile(path).write(kept));
        // Far later than every write: whatever it read, the reader keeps.
        const SessionFile reader(path, [] { return QDateTime::currentMSecsSinceEpoch() + 3600 * 1000; });
        ASSERT_EQ(reader.read(), kept);
        // The second read finds the session already kept, which is the state the change must
        // overcome.
        ASSERT_EQ(reader.read(), kept);
        c.apply(path);
        const std::optional<Session> now = reader.read();
        EXPECT_EQ(now ? std::optional(now->refreshToken) : std::nullopt, c.refreshToken);
    }
}

} // namespace

// The main window's update check. The program itself (a copy of build/bin/quillmere with the application
// module beside it, so each case decides whether an updater lies there too) runs under a home of its own
// against the real cloud server, which serves the update information the case wrote.

#include "app/main/update_check.h"

#include "tests/cloud/support/test_support.h"
#include "tests/server/support/cloud_test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using quillmere::testing::changed;
using quillmere::testing::waitFor;

namespace {

const qint64 kLocalBuild = app::localBuildNumber(QStringLiteral(QUILLMERE_BUILD_NUMBER));

quillmere::testing::CloudTestServer *cloudServer = nullptr;

QString buildBin()
{
    return qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin");
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The program's folder: a copy of the executable (the executable's folder is where it looks for the
// updater, and a link would lead it back to build/bin), with the application module and the assets.
class ProgramFolder {
public:
    bool make()
    {
        const QString bin = buildBin();
        return QFile::copy(bin + QStringLiteral("/quillmere"), program())
            && QFile::link(bin + QStringLiteral("/libquillmere_app.so"),
                           path(QStringLiteral("libquillmere_app.so")))
            && QFile::link(bin + QStringLiteral("/assets"), path(QStringLiteral("assets")));
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString program() const { return path(QStringLiteral("quillmere")); }
    QString updater() const { return path(QStringLiteral("OrvaneUpdater")); }
    // What the updater was started with, one argument a line; written once it ran.
    QString updaterArguments() const { return path(QStringLiteral("updater-arguments")); }

    // An updater that writes down its arguments; not startable when `executable` is false.
    bool placeUpdater(bool executable, const QString &at = {}) const
    {
        QFile script(at.isEmpty() ? updater() : at);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + QFile::encodeName(updaterArguments())
                     + ".part\" && mv \"" + QFile::encodeName(updaterArguments()) + ".part\" \""
                     + QFile::encodeName(updaterArguments()) + "\"\n");
        script.close();
        QFile::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        return script.setPermissions(permissions);
    }
    void clear() const
    {
        QFile::remove(updater());
        QFile::remove(updaterArguments());
    }

private:
    QTemporaryDir m_dir;
};

// One start of the program's main role as a user starts it, with a home of its own.
class ProgramRun {
public:
    ProgramRun()
    {
        for (const char *folder : { "config", "data", "cache", "runtime" })
            QDir().mkpath(m_home.filePath(QString::fromLatin1(folder)));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QObject::connect(&m_process, &QProcess::finished, [] { changed(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_output += m_process.readAllStandardOutput();
            changed();
        });
    }
    ~ProgramRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void start(const QString &program, const QByteArray &settings)
    {
        QFile conf(m_home.filePath(QStringLiteral("quillmere.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(settings);
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("QUILLMERE_CONFIG"), conf.fileName());
        env.insert(QStringLiteral("QUILLMERE_HUB_PORT"), QStringLiteral("0"));
        env.remove(QStringLiteral("QUILLMERE_HUB_KEY"));
        // The check's lines go to the debug output.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;default.debug=true"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        quillmere::testing::endWithParent(m_process);
        m_process.start(program, {});
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // The host writes this once the main window has its first frame on the screen.
    bool windowShown() const
    {
        QFile log(m_home.filePath(QStringLiteral("runtime/quillmere/host_log.txt")));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("host window: first frame");
    }
    // What the diagnostics log of the run holds.
    QByteArray diagnostics() const
    {
        QByteArray all;
        const QDir logs(m_home.filePath(QStringLiteral("data/Orvane/logs")));
        for (const QString &name : logs.entryList(QDir::Files)) {
            QFile log(logs.filePath(name));
            if (log.open(QIODevice::ReadOnly))
                all += log.readAll();
        }
        return all;
    }
    bool hubStarted() const
    {
        return QFile::exists(m_home.filePath(QStringLiteral("runtime/quillmere/hub.key")));
    }

    // Runs until the main window shows or the program ends. The host's log announces nothing, so it is
    // read again every 50 ms as well.
    void waitForWindowOrEnd()
    {
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [] { changed(); });
        look.start(50);
        waitFor([this] { return !running() || windowShown(); }, 90000);
    }
    void stop()
    {
        m_process.terminate();
        waitFor([this] { return !running(); }, 15000);
    }

    QProcess &process() { return m_process; }
    QString output() const { return QString::fromUtf8(m_output); }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
};

QByteArray settingsFor(const QString &updateHost, const QString &updater = {})
{
    const QByteArray base = cloudServer->base().toUtf8();
    const QByteArray project = cloudServer->project().toUtf8();
    return "[cloud]\nprojectId=" + project + "\ndocumentsBase=" + base + "\nauthBase=" + base
        + "/identitytoolkit.googleapis.com/v1\ntokenBase=" + base
        + "/securetoken.googleapis.com/v1\nstorageBase=" + base + "/v0\nfunctionsEndpoint=" + base + "/"
        + project + "/us-central1\n[update]\nhost=" + updateHost.toUtf8() + "\n"
        + (updater.isEmpty() ? QByteArray() : "updater=" + updater.toUtf8() + "\n");
}

void writeUpdateInformation(const std::optional<QByteArray> &text)
{
    const QString folder = cloudServer->dataDir() + QStringLiteral("/update");
    const QString file = folder + QStringLiteral("/UpdateInfo.txt");
    QFile::remove(file);
    if (!text)
        return;
    QDir().mkpath(folder);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(*text);
}

QByteArray versionText(const char *tag, qint64 build)
{
    return "Quillmere release notes\r\n" + QByteArray(tag) + QByteArray::number(build) + "\r\n";
}

enum class Updater { None, Startable, NotStartable };
enum class Server { Reachable, Down, Silent };
enum class Outcome { Starts, Ends };

struct ProgramCase {
    const char *name;
    std::optional<QByteArray> information; // none: the server has no update information (404)
    Server server;
    Updater updater;
    Outcome outcome;
    std::optional<qint64> serverBuild; // the "serverVersion" line, none when the check never got that far
    const char *cause; // the failure's line on standard error names this; null: no failure
};

} // namespace

// Start the program, or end it with exit code 0 before anything of the main window shows: the build the
// update server publishes against the program's own, and every way the check can fail.
TEST(UpdateCheck, TheMainWindowStartsOnlyWhenNoNewerBuildIsPublished)
{
    ProgramFolder folder;
    ASSERT_TRUE(folder.make());
    const ProgramCase cases[] = {
        { "the same build", versionText("[Version]", kLocalBuild), Server::Reachable, Updater::None,
          Outcome::Starts, kLocalBuild, nullptr },
        { "no build in the text", QByteArray("Quillmere release notes, no build number\n"), Server::Reachable,
          Updater::None, Outcome::Starts, 0, nullptr },
        { "lower-case tag", versionText("[version]", kLocalBuild + 1), Server::Reachable, Updater::Startable,
          Outcome::Starts, 0, nullptr },
        { "no update information (404)", std::nullopt, Server::Reachable, Updater::None, Outcome::Starts, 0,
          nullptr },
        { "newer build, no updater", versionText("[Version]", kLocalBuild + 1), Server::Reachable,
          Updater::None, Outcome::Ends, kLocalBuild + 1, "is missing" },
        { "newer build, updater not startable", versionText("[Version]", kLocalBuild + 1), Server::Reachable,
          Updater::NotStartable, Outcome::Ends, kLocalBuild + 1, "could not be started" },
        { "server build too large", QByteArray("[Version]99999999999999999999\n"), Server::Reachable,
          Updater::None, Outcome::Ends, std::nullopt, "is not a decimal integer" },
        { "the server down", versionText("[Version]", kLocalBuild), Server::Down, Updater::None,
          Outcome::Ends, std::nullopt, "could not be reached" },
        { "a server that never answers", versionText("[Version]", kLocalBuild), Server::Silent, Updater::None,
          Outcome::Ends, std::nullopt, "did not answer within 10000 ms" },
    };
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held << socket;
    });
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        writeUpdateInformation(c.information);
        if (c.updater != Updater::None) {
            ASSERT_TRUE(folder.placeUpdater(c.updater == Updater::Startable));
        }
        const quint16 port = c.server == Server::Reachable ? cloudServer->port()
            : c.server == Server::Silent                   ? silent.serverPort()
                                                           : closedPort();

        ProgramRun run;
        run.start(folder.program(), settingsFor(QStringLiteral("127.0.0.1:%1").arg(port)));
        run.waitForWindowOrEnd();
        const QString output = run.output();
        SCOPED_TRACE(output.toStdString());
        if (c.outcome == Outcome::Starts) {
            EXPECT_TRUE(run.running());
            EXPECT_TRUE(run.windowShown());
            EXPECT_TRUE(run.hubStarted());
            run.stop();
        } else {
            ASSERT_FALSE(run.running());
            EXPECT_EQ(run.process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(run.process().exitCode(), app::kUpdateCheckFailedExitCode);
            EXPECT_FALSE(run.windowShown());
            EXPECT_FALSE(run.hubStarted());
        }
        EXPECT_TRUE(output.contains(QStringLiteral("🔥 localVersion=%1\n").arg(kLocalBuild)));
        if (c.serverBuild)
            EXPECT_TRUE(output.contains(QStringLiteral("🔥 serverVersion=%1\n").arg(*c.serverBuild)));
        else
            EXPECT_FALSE(output.contains(QStringLiteral("🔥 serverVersion=")));
        EXPECT_EQ(output.contains(QStringLiteral("Update check error: ")), c.cause != nullptr);
        if (c.cause) {
            // One line on standard error naming the cause, and the same in the diagnostics log.
            const qsizetype at = output.indexOf(QStringLiteral("quillmere: update check failed: "));
            ASSERT_GE(at, 0);
            const QString line = output.mid(at, output.indexOf(u'\n', at) - at);
            EXPECT_TRUE(line.contains(QString::fromUtf8(c.cause))) << line.toStdString();
            const QByteArray log = run.diagnostics();
            EXPECT_TRUE(log.contains("\"event\":\"update_check_failed\"")) << log.toStdString();
            EXPECT_TRUE(log.contains(QByteArray(c.cause))) << log.toStdString();
        } else {
            EXPECT_FALSE(output.contains(QStringLiteral("update check failed")));
        }
        EXPECT_FALSE(QFile::exists(folder.updaterArguments()));
    }
    EXPECT_EQ(held.size(), 1);
}

// A newer build starts the updater beside the executable with its one argument, and the program ends.
TEST(UpdateCheck, ANewerBuildStartsTheUpdaterAndEndsTheProgram)
{
    ProgramFolder folder;
    ASSERT_TRUE(folder.make());
    ASSERT_TRUE(folder.placeUpdater(true));
    writeUpdateInformation(versionText("[Version]", kLocalBuild + 1));
    QFileSystemWatcher watcher({ QFileInfo(folder.program()).absolutePath() });
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [] { changed(); });

    ProgramRun run;
    run.start(folder.program(), settingsFor(QStringLiteral("127.0.0.1:%1").arg(cloudServer->port())));
    ASSERT_TRUE(waitFor([&] { return !run.running() && QFile::exists(folder.updaterArguments()); }, 90000))
        << run.output().toStdString();
    EXPECT_EQ(run.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process().exitCode(), 0);
    EXPECT_FALSE(run.windowShown());
    EXPECT_FALSE(run.hubStarted());
    EXPECT_FALSE(run.output().contains(QStringLiteral("Update check error: ")));
    QFile arguments(folder.updaterArguments());
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    EXPECT_EQ(arguments.readAll(), QByteArray("Parameter\n"));
    arguments.close();

    // The updater the settings name instead.
    folder.clear();
    const QString named = folder.path(QStringLiteral("updater-of-the-settings"));
    ASSERT_TRUE(folder.placeUpdater(true, named));
    ProgramRun second;
    second.start(folder.program(),
                 settingsFor(QStringLiteral("127.0.0.1:%1").arg(cloudServer->port()), named));
    ASSERT_TRUE(waitFor([&] { return !second.running() && QFile::exists(folder.updaterArguments()); }, 90000))
        << second.output().toStdString();
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_FALSE(second.windowShown());
}

// An update server that takes the connection and never answers: the deadline ends the wait, and the
// check fails as without a network.
TEST(UpdateCheck, AnUpdateServerThatNeverAnswersFailsTheCheckAtItsDeadline)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            held << socket;
        changed();
    });

    app::UpdateCheckEnvironment environment;
    environment.infoUrl
        = QUrl(QStringLiteral("http://127.0.0.1:%1/orvane/update/UpdateInfo.txt").arg(silent.serverPort()));
    environment.build = QStringLiteral(QUILLMERE_BUILD_NUMBER);
    environment.programPath = buildBin() + QStringLiteral("/quillmere");
    environment.deadline = std::chrono::milliseconds(300);
    int started = 0;
    environment.startDetached = [&](const QString &, const QStringList &) {
        ++started;
        return true;
    };
    std::optional<int> endedWith;
    environment.endProcess = [&](int code) { endedWith = code; };

    std::optional<bool> ending;
    auto check = [](app::UpdateCheckEnvironment e, std::optional<bool> *out) -> QCoro::Task<> {
        *out = co_await app::runUpdateCheck(std::move(e));
        changed();
    };
    check(std::move(environment), &ending);
    ASSERT_TRUE(waitFor([&] { return ending.has_value(); }, 15000));
    EXPECT_FALSE(held.isEmpty());
    EXPECT_TRUE(*ending);
    EXPECT_EQ(endedWith, app::kUpdateCheckFailedExitCode);
    EXPECT_EQ(started, 0);
}

// The two build numbers as the check reads them.
TEST(UpdateCheck, BuildNumbers)
{
    struct Local {
        const char *build;
        std::optional<qint64> number; // none: not a build number
    };
    for (const Local &c : std::initializer_list<Local> { { "105", 105 },
                                                         { "0", 0 },
                                                         { "", std::nullopt },
                                                         { "x", std::nullopt },
                                                         { "-5", std::nullopt },
                                                         { "+5", std::nullopt },
                                                         { " 5", std::nullopt },
                                                         { "1.0.0.5", std::nullopt } }) {
        SCOPED_TRACE(c.build);
        if (c.number)
            EXPECT_EQ(app::localBuildNumber(QString::fromLatin1(c.build)), *c.number);
        else
            EXPECT_THROW(app::localBuildNumber(QString::fromLatin1(c.build)), app::UpdateCheckError);
    }
    EXPECT_EQ(app::programBuildNumber(), QStringLiteral(QUILLMERE_BUILD_NUMBER));

    struct ServerCase {
        const char *body;
        std::optional<qint64> build;
    };
    for (const ServerCase &c :
         std::initializer_list<ServerCase> { { "[Version]105", 105 },
                                             { "notes\n[Version]106\n[Version]200\n", 106 },
                                             { "x[Version]0107y", 107 },
                                             { "[version]106", 0 },
                                             { "[VERSION]106", 0 },
                                             { "[Version] 106", 0 },
                                             { "[Version]", 0 },
                                             { "", 0 },
                                             { "[Version]\xd9\xa3", 0 }, // a digit of another script
                                             { "[Version]abc [Version]7", 7 },
                                             { "[Version]99999999999999999999", std::nullopt } }) {
        SCOPED_TRACE(c.body);
        if (c.build)
            EXPECT_EQ(app::serverBuildNumber(QByteArray(c.body)), *c.build);
        else
            EXPECT_THROW(app::serverBuildNumber(QByteArray(c.body)), app::UpdateCheckError);
    }
    EXPECT_EQ(app::updaterPath(QStringLiteral("/opt/quillmere/bin/quillmere")),
              QStringLiteral("/opt/quillmere/bin/OrvaneUpdater"));
    EXPECT_EQ(app::updaterPath(QStringLiteral("/opt/quillmere/bin/quillmere"), QStringLiteral("/usr/lib/up")),
              QStringLiteral("/usr/lib/up"));
}

int main(int argc, char **argv)
{
    // A client of the test's X server for as long as the test runs: without one, the server resets each
    // time a program ends and refuses the next one that connects meanwhile.
    QGuiApplication app(argc, argv);
    quillmere::testing::CloudTestServer cloud;
    if (!cloud.start())
        return 2;
    cloudServer = &cloud;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

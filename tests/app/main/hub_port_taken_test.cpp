// A second start of the main window on a port that is taken: the process says why on standard error,
// records it, shows a dialog naming the cause and the setting, and ends with its own exit code. The second
// start is a child process running the module's entry point as the host does; its dialog's text reaches the
// test on the child's standard output.
#include "app/main/roles/roles.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/hub_unwired.h"
#include "channel/app_module.h"
#include "tests/app/main/test_shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;

namespace {

constexpr char kChildEnv[] = "QUILLMERE_TEST_SECOND_START";

// Prints a shown message box's texts and closes it as its user would.
class DialogReader : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                const QByteArray text
                    = (box->windowTitle() + u'\n' + box->text() + u'\n' + box->informativeText() + u'\n'
                       + box->button(QMessageBox::Ok)->text())
                          .toUtf8();
                std::printf("dialog:\n%s\nend of dialog\n", text.constData());
                std::fflush(stdout);
                // Left open when someone wants to look at it.
                if (!qEnvironmentVariableIsSet("QUILLMERE_TEST_KEEP_DIALOG"))
                    QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
            }
        }
        return false;
    }
};

// The child: the main role as the host starts it, its update check letting the start go on.
int runSecondStart(int argc, char **argv)
{
    QApplication app(argc, argv);
    DialogReader reader;
    app.installEventFilter(&reader);
    HostContext context;
    context.arguments = {};
    context.setRootView = [](QWidget *) {
        std::printf("root view shown\n");
        std::fflush(stdout);
    };
    if (const int early = quillmere_app_main(&context))
        return 100 + early;
    quillmere::testing::shell().setUpdateCheck(
        [](app::UpdateCheckEnvironment) -> QCoro::Task<bool> { co_return false; });
    return app.exec();
}

// One user's folders, shared by the test (which may run that user's first start) and the second start.
class UserHome {
public:
    UserHome()
    {
        for (const char *folder : { "config", "data", "runtime" })
            QDir().mkpath(m_dir.filePath(QString::fromLatin1(folder)));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile conf(settingsFile());
        conf.open(QIODevice::WriteOnly);
    }
    QString settingsFile() const { return m_dir.filePath(QStringLiteral("config/quillmere.conf")); }
    QString runtime() const { return m_dir.filePath(QStringLiteral("runtime")); }
    QProcessEnvironment environment(quint16 port) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        env.insert(QStringLiteral("QUILLMERE_CONFIG"), settingsFile());
        env.insert(QStringLiteral("QUILLMERE_HUB_PORT"), QString::number(port));
        env.remove(QStringLiteral("QUILLMERE_HUB_KEY"));
        return env;
    }
    // The events of every diagnostics log the user's processes wrote.
    QList<QJsonObject> events(const QString &name) const
    {
        QList<QJsonObject> found;
        QDirIterator it(m_dir.filePath(QStringLiteral("data")), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile log(it.next());
            if (!log.open(QIODevice::ReadOnly))
                continue;
            while (!log.atEnd()) {
                const QJsonObject line = QJsonDocument::fromJson(log.readLine()).object();
                if (line.value(QStringLiteral("event")).toString() == name)
                    found << line;
            }
        }
        return found;
    }

private:
    QTemporaryDir m_dir;
};

struct TakenCase {
    const char *name;
    bool ownHub; // this user's main window holds the port; else a plain other program
    const char *stderrLine;
    const char *dialogCause;
    const char *recordedCause;
};

class SecondStart : public ::testing::TestWithParam<TakenCase> { };

TEST_P(SecondStart, SaysWhyItStops)
{
    const TakenCase &c = GetParam();
    UserHome home;
    quint16 port = 0;
    QTcpServer other;
    app::hub::UnwiredServices unwired;
    std::unique_ptr<app::hub::HubServer> first;
    if (c.ownHub) {
        // This user's first start: its hub publishes its key in the user's runtime folder.
        qputenv("XDG_RUNTIME_DIR", home.runtime().toUtf8());
        first = std::make_unique<app::hub::HubServer>(unwired.fill({}));
        QCoro::waitFor(first->start(quint16(0)));
        ASSERT_TRUE(first->isListening());
        port = first->port();
    } else {
        ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
        port = other.serverPort();
    }

    QProcess second;
    second.setProcessEnvironment(home.environment(port));
    second.start(QCoreApplication::applicationFilePath(), {});
    // The parent's own hub answers the child's question while the test waits.
    ASSERT_TRUE(second.waitForStarted(10000));
    while (second.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const QString out = QString::fromUtf8(second.readAllStandardOutput());
    const QString err = QString::fromUtf8(second.readAllStandardError());

    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), app::kHubPortTakenExitCode) << err.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("root view shown")));

    // One line on standard error naming the port and, when the port is someone else's, the setting.
    const QStringList lines = err.split(u'\n');
    const auto line = std::find_if(lines.cbegin(), lines.cend(), [](const QString &l) {
        return l.startsWith(QStringLiteral("quillmere: "));
    });
    ASSERT_NE(line, lines.cend()) << err.toStdString();
    EXPECT_TRUE(line->contains(QString::fromUtf8(c.stderrLine))) << line->toStdString();
    EXPECT_TRUE(line->contains(QStringLiteral("127.0.0.1:%1").arg(port))) << line->toStdString();
    if (!c.ownHub) {
        EXPECT_TRUE(line->contains(QStringLiteral("[hub] port"))) << line->toStdString();
        EXPECT_TRUE(line->contains(home.settingsFile())) << line->toStdString();
    }

    // The dialog: the cause, the port, the setting and where it is; its one button ends the process.
    const qsizetype from = out.indexOf(QStringLiteral("dialog:\n"));
    const qsizetype to = out.indexOf(QStringLiteral("end of dialog"));
    ASSERT_TRUE(from >= 0 && to > from) << out.toStdString();
    const QString dialog = out.mid(from, to - from);
    EXPECT_TRUE(dialog.contains(QString::fromUtf8(c.dialogCause))) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains(QStringLiteral("포트 %1").arg(port))) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains(QStringLiteral("[hub] port"))) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains(home.settingsFile())) << dialog.toStdString();
    EXPECT_TRUE(dialog.endsWith(QStringLiteral("확인\n"))) << dialog.toStdString();

    const QList<QJsonObject> records = home.events(QStringLiteral("hub_port_taken"));
    ASSERT_EQ(records.size(), 1);
    const QJsonObject fields = records.first();
    EXPECT_EQ(fields.value(QStringLiteral("port")).toInt(), port)
        << QJsonDocument(fields).toJson().toStdString();
    EXPECT_EQ(fields.value(QStringLiteral("cause")).toString(), QString::fromUtf8(c.recordedCause));
    EXPECT_EQ(fields.value(QStringLiteral("setting")).toString(), QStringLiteral("[hub] port"));

    // The first start goes on serving: a second start never takes anything from it.
    if (first) {
        EXPECT_TRUE(first->isListening());
    }
}

INSTANTIATE_TEST_SUITE_P(TakenPorts, SecondStart,
                         ::testing::Values(TakenCase { "SameAccountStartedTwice", true, "already running",
                                                       "이미 실행 중", "already_running" },
                                           TakenCase { "PortOfAnotherProgram", false,
                                                       "another program or another account",
                                                       "다른 계정이나 다른 프로그램", "port_in_use" }),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildEnv))
        return runSecondStart(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

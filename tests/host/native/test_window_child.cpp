// A window process for the host's tests: the host program's own window of the role given on the command
// line, without the application module. It writes what it was started with to
// $QUILLMERE_TEST_CHILD_DIR/<pid>.json, so tests can check the argument list and the environment. With
// QUILLMERE_TEST_CHILD_NO_WINDOW=1 it is a hung window process: it runs on and never makes its window.
#include "host/host_entry.h"
#include "host/host_state.h"
#include "host/host_window.h"
#include "host/native_channel.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

int main(int argc, char **argv)
{
    using namespace quillmere::host;
    const QStringList arguments = readCommandLineArguments(argc, argv);
    static char *qtArgv[] = { argv[0], nullptr };
    static int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    initHostState(QCoreApplication::applicationFilePath(), arguments);

    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_CHILD_DIR");
    if (!dir.isEmpty()) {
        QJsonObject record { { QStringLiteral("arguments"), QJsonArray::fromStringList(arguments) },
                             { QStringLiteral("hubKey"), qEnvironmentVariable("QUILLMERE_HUB_KEY") } };
        QFile file(dir + QStringLiteral("/%1.json").arg(QCoreApplication::applicationPid()));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(record).toJson());
        }
    }

    if (qEnvironmentVariable("QUILLMERE_TEST_CHILD_NO_WINDOW") == QLatin1String("1")) {
        return QApplication::exec();
    }

    HostWindow window;
    if (!window.createForRole()) {
        return 1;
    }
    hostState().window = &window;
    window.setQuitWhenClosed(true);
    QApplication::setQuitOnLastWindowClosed(false);
    registerNativeWindowChannel(&window);
    window.showWithoutRootView();
    const int code = QApplication::exec();
    hostState().window = nullptr;
    return code;
}

/*
 * Turns the command line into a ServerSettings, starts a CloudServer with it and runs the Qt event
 * loop until SIGTERM or SIGINT arrives. A signal reaches the loop as one byte through a socket
 * pair whose read end a notifier watches, so quitting happens in normal code rather than in the
 * handler. The process exits with 2 for a bad --listen value, with 1 when the socket pair or the
 * server fails to start, and otherwise with the loop's own result.
 */
#include "server/cloud_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using quillmere::server::CloudServer;
using quillmere::server::ServerSettings;

namespace {

// Index 0 is the end the event loop reads, index 1 the end the handler writes. Both must be open
// before the handlers are installed.
int signalPipe[2] = { -1, -1 };

// Runs in signal context, where write() is allowed but Qt calls such as quit() are not.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// "HOST:PORT", "[v6]:PORT", ":PORT" or "PORT".
bool parseListen(const QString &text, ServerSettings &settings)
{
    QString host = settings.host, port = text;
    // The last colon splits, so "[::1]:9400" gives "::1" and 9400 once the brackets are off. An
    // IPv6 address therefore needs its brackets.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        if (host.isEmpty())
            host = settings.host;
    }
    bool ok = false;
    const uint value = port.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    // Settings change only after the port has parsed, so a refused value leaves them as they were.
    settings.host = host;
    settings.port = quint16(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-cloud"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Quillmere's cloud server: documents, listen, accounts, storage, functions."));
    parser.addHelpOption();
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Data folder."),
                                  QStringLiteral("DIR"), ServerSettings::defaultDataDir());
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address (port 0 picks a free one)."),
                                    QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:9400"));
    const QCommandLineOption project(QStringLiteral("project"), QStringLiteral("Project id."),
                                     QStringLiteral("ID"), QStringLiteral("quillmere-local"));
    const QCommandLineOption bucket(QStringLiteral("bucket"),
                                    QStringLiteral("Storage bucket (default <project>.local)."),
                                    QStringLiteral("NAME"));
    parser.addOptions({ data, listen, project, bucket });
    parser.process(app);

    ServerSettings settings;
    settings.dataDir = parser.value(data);
    settings.projectId = parser.value(project);
    settings.bucket = parser.value(bucket);
    if (!parseListen(parser.value(listen), settings)) {
        std::fprintf(stderr, "quillmere-cloud: bad --listen value\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int rc = 0;
    {
        CloudServer server(settings);
        QString error;
        if (!server.start(&error)) {
            std::fprintf(stderr, "quillmere-cloud: %s\n", qPrintable(error));
            return 1;
        }
        const QString host = settings.host.contains(u':') ? u'[' + settings.host + u']' : settings.host;
        // The port comes from the server, not the settings, because port 0 is resolved only at
        // start.
        std::printf("listening on http://%s:%u\n", qPrintable(host), unsigned(server.port()));
        // Piped stdout is buffered; without the flush a waiting parent process would not see the
        // address.
        std::fflush(stdout);
        rc = app.exec();
    }
    return rc;
}

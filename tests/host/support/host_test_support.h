#pragma once

// Shared by the host's window tests: a private X server per test binary, and a started `quillmere` process
// whose window and output the test can watch.

#include "host/x11/window_system.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere::host::testing {

// Starts Xvfb on a display of its own and points DISPLAY at it, so tests that set root properties, move the
// input focus or count windows never see those of tests running beside them. Call before the QApplication.
class PrivateXServer {
public:
    static PrivateXServer &start()
    {
        static PrivateXServer server;
        return server;
    }
    ~PrivateXServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    PrivateXServer()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            // Xvfb reports every display number it finds taken; only the one it takes matters.
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0)
                ::dup2(devNull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
                     "tcp", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) {
            std::fprintf(stderr, "could not start Xvfb\n");
            std::abort();
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    pid_t m_pid = -1;
};

// The test's QApplication, on a private X display.
inline QApplication &xvfbApplication()
{
    static int argc = 1;
    static char arg0[] = "quillmere_host_test";
    static char *argv[] = { arg0, nullptr };
    PrivateXServer::start();
    static QApplication instance(argc, argv);
    return instance;
}

// The build's bin folder (the test's environment names the build directory).
inline QString buildBinDir()
{
    return qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin");
}

// A folder holding a copy of the host executable and, optionally, an application module beside it, so the
// host finds exactly the module a test wants (or none).
class HostInstall {
public:
    explicit HostInstall(const QString &moduleFile = {})
    {
        QFile::copy(buildBinDir() + QStringLiteral("/quillmere"), program());
        QFile(program()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!moduleFile.isEmpty())
            QFile::copy(moduleFile, m_dir.filePath(QStringLiteral("libquillmere_app.so")));
        QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
        QFile(runtimeDir()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString program() const { return m_dir.filePath(QStringLiteral("quillmere")); }
    QString runtimeDir() const { return m_dir.filePath(QStringLiteral("runtime")); }
    bool ready() const { return QFile::exists(program()); }

private:
    QTemporaryDir m_dir;
};

// One started `quillmere` process. Its standard output (where the test module reports the calls it
// receives) is collected line by line.
class HostProcess {
public:
    HostProcess(const HostInstall &install, const QStringList &arguments,
                const QMap<QString, QString> &environment = {})
        : m_process(std::make_unique<QProcess>())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), install.runtimeDir());
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        m_process->setProgram(install.program());
        m_process->setArguments(arguments);
        m_process->start();
    }
    ~HostProcess()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    QProcess &process() { return *m_process; }
    qint64 pid() const { return m_process->processId(); }
    bool running() const { return m_process->state() != QProcess::NotRunning; }

    // The process's top-level window with our identity (0 until it exists).
    x11::WindowId window()
    {
        if (m_window)
            return m_window;
        auto *ws = x11::WindowSystem::instance();
        for (x11::WindowId w : ws->topLevelWindows()) {
            if (ws->processId(w) == pid() && !ws->role(w).isEmpty())
                return m_window = w;
        }
        return 0;
    }
    bool waitForWindow(int timeoutMs = 15000)
    {
        return QTest::qWaitFor([this] { return window() != 0 || !running(); }, timeoutMs) && window();
    }

    QStringList lines()
    {
        m_buffer += m_process->readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            m_lines.append(QString::fromUtf8(m_buffer.left(newline)));
            m_buffer.remove(0, newline + 1);
        }
        return m_lines;
    }
    // Lines that start with prefix, as received so far.
    QStringList linesStartingWith(const QString &prefix)
    {
        QStringList matching;
        for (const QString &line : lines()) {
            if (line.startsWith(prefix))
                matching.append(line);
        }
        return matching;
    }
    bool waitForLine(const QString &prefix, int count = 1, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return linesStartingWith(prefix).size() >= count; }, timeoutMs);
    }
    bool waitForExit(int timeoutMs = 15000)
    {
        return QTest::qWaitFor([this] { return !running(); }, timeoutMs);
    }

private:
    std::unique_ptr<QProcess> m_process;
    x11::WindowId m_window = 0;
    QByteArray m_buffer;
    QStringList m_lines;
};

// Root-window properties the tests set in the role of a window manager.
inline xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace quillmere::host::testing

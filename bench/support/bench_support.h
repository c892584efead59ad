#pragma once

// Small pieces the benchmarks share: waiting on the event loop, and a local quillmere-cloud to measure
// against. Header-only.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace quillmere::bench {

inline qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The median and the 99th percentile of a run's samples (none: zeros).
struct Percentiles {
    double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    return { samples[samples.size() / 2],
             samples[std::min(samples.size() - 1, size_t(samples.size() * 0.99))] };
}

// Runs the event loop until the condition holds, checking it whenever something it depends on happened
// (poke); gives up after the guard time.
class Waiter {
public:
    explicit Waiter(int guardMs)
        : m_guardMs(guardMs)
    {
    }

    bool until(std::function<bool()> done)
    {
        if (done())
            return true;
        m_done = std::move(done);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        guard.start(m_guardMs);
        m_loop.exec();
        const bool held = m_done();
        m_done = nullptr;
        return held;
    }
    void poke()
    {
        if (m_done && m_done())
            m_loop.quit();
    }

private:
    int m_guardMs;
    QEventLoop m_loop;
    std::function<bool()> m_done;
};

// Runs a task to its end in the event loop; none when it failed (its error is printed).
template<typename T> std::optional<T> finish(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    bool done = false;
    auto runner
        = [](QCoro::Task<T> t, std::optional<T> *out, bool *flag, QEventLoop *l) -> QCoro::Task<void> {
        try {
            *out = co_await std::move(t);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        *flag = true;
        l->quit();
    };
    const QCoro::Task<void> running = runner(std::move(task), &result, &done, &loop);
    if (!done)
        loop.exec();
    return result;
}

// The void form: whether the task ended without an error.
inline bool finish(QCoro::Task<void> task)
{
    return finish([](QCoro::Task<void> t) -> QCoro::Task<bool> {
               co_await std::move(t);
               co_return true;
           }(std::move(task)))
        .has_value();
}

// Starts the quillmere-cloud beside the benchmark's executable on a free loopback port over the data folder,
// with the given settings file (by default quick password hashing); returns its base URL
// ("http://127.0.0.1:PORT"), empty when it did not start.
inline QString startCloud(QProcess &server, const QString &dataDir, const QString &project,
                          const QByteArray &settings = "[auth]\npasswordHashing=fast\n")
{
    QFile ini(dataDir + QStringLiteral("/server.ini"));
    if (ini.open(QIODevice::WriteOnly))
        ini.write(settings);
    ini.close();
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quillmere-cloud"),
                 { QStringLiteral("--data"), dataDir, QStringLiteral("--listen"),
                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--project"), project });
    QByteArray ready;
    while (!ready.contains('\n') && server.waitForReadyRead(20000))
        ready += server.readAllStandardOutput();
    if (!ready.startsWith("listening on http://127.0.0.1:")) {
        std::fprintf(stderr, "server did not start\n");
        return {};
    }
    return QString::fromLatin1(ready.left(ready.indexOf('\n')).mid(13));
}

// This process's resident memory in KiB (VmRSS), 0 when it cannot be read.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The build folder the benchmark's executable lies in, for the test fixtures that start the program and the
// cloud server from QUILLMERE_BUILD_DIR; a folder already named there is kept.
inline void useOwnBuildFolder()
{
    if (qEnvironmentVariableIsEmpty("QUILLMERE_BUILD_DIR"))
        qputenv("QUILLMERE_BUILD_DIR",
                QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/.."))
                    .absolutePath()
                    .toLocal8Bit());
}

} // namespace quillmere::bench

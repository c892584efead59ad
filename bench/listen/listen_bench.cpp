// Commit-to-listener delivery: one client commits, another client's query listener sees the change.
// Measured with 1, 100 and 1,000 targets open on the server; printed as ratios to the 1-target run.
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace quillmere::cloud;

namespace {

template<typename Pred> bool waitUntil(Pred pred, int ms = 20000)
{
    return QTest::qWaitFor(pred, ms);
}

struct Figures {
    double p50 = 0, p99 = 0;
};

Figures measure(Firestore &writer, Firestore &reader, int targets, int samples)
{
    std::vector<ListenerRegistration> idle;
    int synced = 0;
    for (int i = 1; i < targets; ++i) {
        idle.push_back(reader.doc(QStringLiteral("idle/d%1").arg(i))
                           .addSnapshotListener([&synced](const DocumentSnapshot &s, const FirestoreError *) {
                               if (!s.metadata().fromCache)
                                   ++synced;
                           }));
    }
    qint64 seen = -1;
    bool first = false;
    auto reg = reader.collection(QStringLiteral("bench"))
                   .addSnapshotListener([&seen, &first](const QuerySnapshot &s, const FirestoreError *) {
                       first = true;
                       for (const DocumentSnapshot &d : s.docs()) {
                           if (const auto v = d.get(QStringLiteral("k")))
                               seen = v->integerValue();
                       }
                   });
    waitUntil([&] { return synced >= targets - 1 && first; }, 60000);

    std::vector<double> ms;
    for (int k = 0; k < samples; ++k) {
        QElapsedTimer t;
        t.start();
        auto task = writer.doc(QStringLiteral("bench/x")).set({ { QStringLiteral("k"), qint64(k) } });
        if (!waitUntil([&] { return seen == k; }))
            std::fprintf(stderr, "sample %d did not arrive\n", k);
        ms.push_back(t.nsecsElapsed() / 1e6);
        waitUntil([&] { return task.isReady(); });
    }
    std::sort(ms.begin(), ms.end());
    return { ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))] };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    const QString project = QStringLiteral("bench-project");
    QProcess server;
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quillmere-cloud"),
                 { QStringLiteral("--data"), dir.path(), QStringLiteral("--listen"),
                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--project"), project });
    if (!server.waitForStarted() || !server.waitForReadyRead(20000)) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    quillmere::server::TokenService tokens(project, dir.path() + QStringLiteral("/token.key"));
    tokens.open();
    FirestoreSettings s;
    s.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    s.projectId = project;
    s.listen = FirestoreSettings::Listen::Socket;
    const QString token = tokens.mint(QStringLiteral("bench"));
    auto provider = [token]() -> QCoro::Task<QString> { co_return token; };
    Firestore writer(s, provider), reader(s, provider);

    const int samples = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 200;
    const Figures base = measure(writer, reader, 1, samples);
    std::printf("commit-to-listener delivery, %d commits per run\n", samples);
    std::printf("targets  p50 ms  p99 ms  p50 ratio  p99 ratio\n");
    for (int targets : { 1, 100, 1000 }) {
        const Figures f = targets == 1 ? base : measure(writer, reader, targets, samples);
        std::printf("%7d  %6.2f  %6.2f  %9.2f  %9.2f\n", targets, f.p50, f.p99, f.p50 / base.p50,
                    f.p99 / base.p99);
    }
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}

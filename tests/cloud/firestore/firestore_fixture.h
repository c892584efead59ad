#pragma once

// A real quillmere-cloud process on a port kept across restarts, clients of it, and an event log per
// listener, so tests read as the sequence of snapshots a user of the client sees.

#include "cloud/core/codec.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "../../server/support/cloud_test_server.h"
#include "../support/test_support.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << '\n' << l.join(u'\n').toStdString() << '\n';
}

namespace quillmere::testing {

using namespace quillmere::cloud;

// The server binary on a fixed free port, so that a restart comes back where clients look for it.
class RestartableServer {
public:
    RestartableServer()
    {
        testApp();
        port_ = probePort();
    }
    ~RestartableServer() { stop(); }

    // Keeps its port across restarts. The first start can lose the probed port to another process that
    // bound it in between (tests run in parallel), so until it has once come up it tries fresh ports.
    bool start()
    {
        if (started_)
            return startOnce();
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (startOnce())
                return started_ = true;
            stop();
            port_ = probePort();
        }
        return false;
    }
    void stop()
    {
        if (!process_ || process_->state() == QProcess::NotRunning)
            return;
        process_->terminate();
        if (!process_->waitForFinished(15000))
            process_->kill();
    }

    QString project() const { return QStringLiteral("test-project"); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    QString dataDir() const { return dir_.path(); }

private:
    static quint16 probePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    bool startOnce()
    {
        process_ = std::make_unique<QProcess>();
        endWithParent(*process_);
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(CloudTestServer::binary(),
                        { QStringLiteral("--data"), dir_.path(), QStringLiteral("--listen"),
                          QStringLiteral("127.0.0.1:%1").arg(port_), QStringLiteral("--project"),
                          project() });
        if (!process_->waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains('\n')) {
            if (!process_->waitForReadyRead(15000))
                return false;
            out += process_->readAllStandardOutput();
        }
        return out.startsWith("listening on http://");
    }

    QTemporaryDir dir_;
    quint16 port_ = 0;
    bool started_ = false;
    std::unique_ptr<QProcess> process_;
};

// Runs a task to its end inside the event loop, with a guard time; its failure is rethrown.
template<typename T> T await(QCoro::Task<T> task, int ms = 15000)
{
    struct State {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<T> t, std::shared_ptr<State> st) -> QCoro::Task<void> {
        try {
            st->result = co_await std::move(t);
        } catch (...) {
            st->error = std::current_exception();
        }
        st->done = true;
        changed();
    }(std::move(task), state);
    if (!waitFor([&] { return state->done; }, ms))
        throw std::runtime_error("the task did not finish in time");
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->result);
}

inline void await(QCoro::Task<void> task, int ms = 15000)
{
    await(
        [](QCoro::Task<void> t) -> QCoro::Task<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)),
        ms);
}

template<typename T> QCoro::Task<QString> outcomeCode(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const FirestoreError &e) {
        co_return e.code();
    }
    co_return QString();
}

// The code of the error a task ends with; "" when it succeeds.
template<typename T> QString outcomeOf(QCoro::Task<T> task, int ms = 15000)
{
    return await(outcomeCode(std::move(task)), ms);
}

// One line per snapshot: "cache|server pending? [id*, id] added id -1>0, ..." (* = pending document).
inline QString describe(const QuerySnapshot &s)
{
    QStringList docs, changes;
    for (const DocumentSnapshot &d : s.docs())
        docs << d.id() + (d.metadata().hasPendingWrites ? QStringLiteral("*") : QString());
    static const char *kinds[] = { "added", "modified", "removed" };
    for (const DocumentChange &c : s.docChanges())
        changes << QStringLiteral("%1 %2 %3>%4")
                       .arg(QLatin1String(kinds[int(c.type)]), c.document.id())
                       .arg(c.oldIndex)
                       .arg(c.newIndex);
    return QStringLiteral("%1%2 [%3] %4")
        .arg(s.metadata().fromCache ? QStringLiteral("cache") : QStringLiteral("server"),
             s.metadata().hasPendingWrites ? QStringLiteral(" pending") : QString(),
             docs.join(QStringLiteral(", ")), changes.join(QStringLiteral(", ")))
        .trimmed();
}

struct QueryLog {
    QStringList lines;
    QList<QuerySnapshot> snapshots;
    QString error;
    ListenerRegistration registration;

    void listen(const QueryReference &q, MetadataChanges m = MetadataChanges::Exclude)
    {
        registration = q.addSnapshotListener(
            [this](const QuerySnapshot &s, const FirestoreError *e) {
                if (e) {
                    error = e->code();
                    changed();
                    return;
                }
                snapshots << s;
                lines << describe(s);
                changed();
            },
            m);
    }
    bool waitFor(qsizetype n, int ms = 15000)
    {
        return testing::waitFor([&] { return lines.size() >= n; }, ms);
    }
};

// Waits until everything the server committed before now has reached db's listen stream: a write
// from another client to a marker document that db listens to.
inline void barrier(Firestore &db, Firestore &other)
{
    static int round = 0;
    const int mine = ++round;
    bool seen = false;
    auto reg = db.doc(QStringLiteral("barrier/b"))
                   .addSnapshotListener([&](const DocumentSnapshot &s, const FirestoreError *) {
                       const auto v = s.get(QStringLiteral("round"));
                       seen = seen || (v && v->integerValue() == mine);
                       changed();
                   });
    await(other.doc(QStringLiteral("barrier/b")).set({ { QStringLiteral("round"), qint64(mine) } }));
    ASSERT_TRUE(waitFor([&] { return seen; }, 15000));
}

class FirestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client's machinery is driven on made-up collections by several made-up accounts at once
        // (two clients of one document, an account switch over one queue); the access rules, which no
        // such data would pass, are on in every test of the application's own records.
        QFile ini(server.dataDir() + QStringLiteral("/server.ini"));
        ASSERT_TRUE(ini.open(QIODevice::ReadWrite));
        const QByteArray sections = ini.readAll(); // a test's own settings, kept after the top-level key
        ini.resize(0);
        ini.seek(0);
        ini.write("rules=off\n" + sections);
        ini.close();
        ASSERT_TRUE(server.start());
        tokens = std::make_unique<quillmere::server::TokenService>(
            server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens->open());
    }

    FirestoreSettings settings(FirestoreSettings::Listen listen = FirestoreSettings::Listen::Socket) const
    {
        FirestoreSettings s;
        s.endpoint = QUrl(server.base());
        s.projectId = server.project();
        s.listen = listen;
        s.pollIntervalMs = 200;
        return s;
    }

    static std::unique_ptr<Firestore> watched(std::unique_ptr<Firestore> db)
    {
        QObject::connect(db.get(), &Firestore::streamOpened, [] { changed(); });
        QObject::connect(db.get(), &Firestore::streamClosed, [] { changed(); });
        return db;
    }

    std::unique_ptr<Firestore> client(const QString &uid = QStringLiteral("alice"),
                                      FirestoreSettings::Listen listen = FirestoreSettings::Listen::Socket)
    {
        const QString token = tokens->mint(uid);
        return watched(std::make_unique<Firestore>(settings(listen),
                                                   [token]() -> QCoro::Task<QString> { co_return token; }));
    }

    void barrier(Firestore &db, Firestore &other) { testing::barrier(db, other); }

    RestartableServer server;
    std::unique_ptr<quillmere::server::TokenService> tokens;
};

} // namespace quillmere::testing

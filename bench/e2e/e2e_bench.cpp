// Two users end to end: from a text sent in user A's chat window to its row painted in user B's window,
// through A's hub, the cloud, B's main process and B's hub (each user's main process is the program itself),
// p50 and p99 over 200 messages (and when the message reached B's window's hub client, before the window
// applied it). Its baseline in the same run is the documents client's own commit-to-listener time for the
// batch a send commits: one client creates a text message and touches its one-to-one room (update time and
// the reader's unread count) in one commit, another client's listener on the room's messages sees it. The
// limit line adds the two local hops a message takes on top (a ping to B's hub and back): nothing of ours
// can beat it. Goal: send -> painted within 2x the limit line.
//
// Each user's chat window is a process of its own, as the program runs it: user A's window is this
// benchmark started again as "--sender-window", sending when told on its standard input and answering with
// the moment of the send; B's window and the probe of its rows live here. (One process holding both
// windows would time B's rows behind the work of A's window, which two users never share.)
//
// Run it on an X display of its own: scripts/xvfb-display build/bin/bench_e2e
// Every wait runs the event loop until a signal, a listener or the row's paint says the awaited thing
// happened.
#include "tests/app/main/test_home.h"
#include "tests/e2e/two_machines.h"

#include "app/data/message_repository.h"
#include "app/data/paths.h"
#include "app/features/chat/composer/composer_send.h"
#include "app/features/chat/message_list/message_row.h"
#include "bench/support/bench_support.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

constexpr int kMessages = 200;
constexpr int kWarmUp = 10;
constexpr int kGuardMs = 30000;
constexpr int kSessionSettledMs = 2100;
const QString kBaselineSender = QStringLiteral("baseline-a");
const QString kBaselineReceiver = QStringLiteral("baseline-b");
const QString kBaselineRoom = QStringLiteral("dm_baseline-a_baseline-b");

// When the awaited text reached B's list model, and when its row was first painted.
class RowProbe : public QObject {
public:
    explicit RowProbe(const app::chat::MessageList &list)
        : m_list(list)
    {
    }

    void await(const QString &text)
    {
        m_text = text;
        arrivedNs = 0;
        deliveredNs = 0;
        paintedNs = 0;
    }
    // After every message B's window's hub client handed on: it has crossed both hubs and the cloud.
    void clientReceived(const QVariantMap &message)
    {
        if (arrivedNs || m_text.isEmpty())
            return;
        if (message.value(QStringLiteral("text")).toString() == m_text)
            arrivedNs = bench::nowNs();
    }
    // After every change B's window's list took.
    void listChanged()
    {
        if (deliveredNs || m_text.isEmpty() || m_list.shownMessages().isEmpty())
            return;
        if (m_list.shownMessages().last().value(QStringLiteral("text")).toString() == m_text) {
            deliveredNs = bench::nowNs();
            changed();
        }
    }

    qint64 arrivedNs = 0;
    qint64 deliveredNs = 0;
    qint64 paintedNs = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || paintedNs || m_text.isEmpty())
            return false;
        const auto *row = qobject_cast<const app::chat::MessageRow *>(watched);
        if (row && row->view().message.value(QStringLiteral("text")).toString() == m_text
            && m_list.isAncestorOf(row)) {
            paintedNs = bench::nowNs();
            changed();
        }
        return false;
    }

private:
    const app::chat::MessageList &m_list;
    QString m_text;
};

// The baseline: a client of the documents service commits the two writes a send commits (the message,
// created, and its room's update time and unread count), another client's listener on the room's
// messages sees the message.
class CommitToListener {
public:
    explicit CommitToListener(TwoMachines &machines)
        : m_writer(client(machines))
        , m_reader(client(machines))
    {
        m_registration = m_reader->collection(app::data::paths::messages(kBaselineRoom))
                             .addSnapshotListener(
                                 [this](const cloud::QuerySnapshot &snapshot, const cloud::FirestoreError *) {
                                     for (const cloud::DocumentChange &c : snapshot.docChanges())
                                         if (c.document.id() == m_awaited && !seenNs)
                                             seenNs = bench::nowNs();
                                     m_synced = true;
                                     changed();
                                 });
    }
    ~CommitToListener() { m_registration.remove(); }

    // The room exists, as the first message of a one-to-one room finds it, and the listener has synced.
    bool ready()
    {
        bool made = false;
        [](cloud::Firestore *db, bool *done) -> QCoro::Task<void> {
            try {
                QStringList users;
                users << kBaselineSender << kBaselineReceiver;
                const app::data::MessageRepository messages(*db);
                co_await messages.setDirectRoomUsers(kBaselineRoom, users);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "baseline room not made: %s\n", e.what());
            }
            *done = true;
            changed();
        }(m_writer.get(), &made);
        return waitFor([&] { return made && m_synced; }, kGuardMs);
    }

    // One send's batch; the time from the commit to the listener, none on a failure.
    std::optional<double> once(int n)
    {
        m_awaited = QStringLiteral("m%1").arg(n);
        seenNs = 0;
        const cloud::MapFieldValue fields = app::data::ChatMessageDocument::text(
            QStringLiteral("기준 메시지 %1").arg(n), {}, { kBaselineSender, {}, {} });
        const qint64 start = bench::nowNs();
        bool written = false;
        [](cloud::Firestore *db, QString id, cloud::MapFieldValue data, bool *done) -> QCoro::Task<void> {
            try {
                const app::data::MessageRepository messages(*db);
                co_await messages.commit(kBaselineRoom, id, data, kBaselineReceiver);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "baseline write failed: %s\n", e.what());
            }
            *done = true;
            changed();
        }(m_writer.get(), m_awaited, fields, &written);
        if (!waitFor([&] { return seenNs != 0 && written; }, kGuardMs) || !seenNs)
            return std::nullopt;
        return (seenNs - start) / 1e6;
    }

    qint64 seenNs = 0;

private:
    static std::unique_ptr<cloud::Firestore> client(TwoMachines &machines)
    {
        server::TokenService tokens(machines.server.project(),
                                    machines.server.dataDir() + QStringLiteral("/token.key"));
        tokens.open();
        const QString token = tokens.mint(QStringLiteral("bench-baseline"), serviceClaims());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(machines.server.base());
        settings.projectId = machines.server.project();
        return std::make_unique<cloud::Firestore>(settings,
                                                  [token]() -> QCoro::Task<QString> { co_return token; });
    }

    std::unique_ptr<cloud::Firestore> m_writer;
    std::unique_ptr<cloud::Firestore> m_reader;
    cloud::ListenerRegistration m_registration;
    QString m_awaited;
    bool m_synced = false;
};

// The two local hops alone: a WebSocket ping from this process to B's hub and the hub's answer, which its
// socket sends by itself on a turn of the hub's loop (no handler of ours runs).
class HubRoundTrip {
public:
    bool open(const UserMachine &machine)
    {
        QObject::connect(&m_socket, &QWebSocket::connected, [] { changed(); });
        QObject::connect(&m_socket, &QWebSocket::pong, [this](quint64, const QByteArray &) {
            m_answeredNs = bench::nowNs();
            changed();
        });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(machine.hubPort)));
        request.setRawHeader(app::hub::kHubKeyHeader, machine.hubKey);
        m_socket.open(request);
        return waitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kGuardMs);
    }
    std::optional<double> once()
    {
        m_answeredNs = 0;
        const qint64 start = bench::nowNs();
        m_socket.ping();
        if (!waitFor([this] { return m_answeredNs != 0; }, kGuardMs))
            return std::nullopt;
        return (m_answeredNs - start) / 1e6;
    }

private:
    QWebSocket m_socket;
    qint64 m_answeredNs = 0;
};

const char kSenderWindow[] = "--sender-window";

QString benchText(int n)
{
    return QStringLiteral("메시지 %1번").arg(n);
}

// User A's chat window, over a hub client of A's hub (its port and key in the arguments); sends the n-th
// text for each line "n" on the standard input and writes "sent n <time>" once the window has sent it.
int senderWindow(const QStringList &args)
{
    if (args.size() < 6)
        return 2;
    UserMachine a(QStringLiteral("a"));
    a.uid = args[2];
    a.hubPort = args[3].toUShort();
    a.hubKey = qgetenv(app::hub::kHubKeyEnv);
    QString why;
    if (!a.openWindow(args[4], args[5], TwoMachines::kWindowOfA, &why)) {
        std::fprintf(stderr, "A's window: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&a, &input, &pending] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // The benchmark is over (or gone): the window leaves with this process.
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const int n = pending.left(end).toInt();
            pending.remove(0, end + 1);
            const qint64 at = bench::nowNs();
            a.window->sendComposed({ benchText(n), {}, std::nullopt, {} });
            std::printf("sent %d %lld\n", n, static_cast<long long>(at));
            std::fflush(stdout);
        }
    });
    const int code = QCoreApplication::exec();
    a.stop();
    return code;
}

// The other end of senderWindow(): the moment of each send as the window reported it.
class SenderWindow {
public:
    bool start(const TwoMachines &machines, QString *why)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine()) {
                const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
                if (words.value(0) == "ready")
                    m_ready = true;
                else if (words.value(0) == "sent" && words.size() == 3)
                    m_sentNs.insert(words[1].toInt(), words[2].toLongLong());
            }
            changed();
        });
        QObject::connect(&m_process, &QProcess::finished, [] { changed(); });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(app::hub::kHubKeyEnv), QString::fromLatin1(machines.a.hubKey));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithParent(m_process);
        m_process.start(QCoreApplication::applicationFilePath(),
                        { QString::fromLatin1(kSenderWindow), machines.a.uid,
                          QString::number(machines.a.hubPort), machines.roomId, machines.b.name });
        if (!waitFor([this] { return m_ready || m_process.state() == QProcess::NotRunning; }, 60000)
            || !m_ready) {
            *why = QStringLiteral("A's window did not join its hub");
            return false;
        }
        return true;
    }
    ~SenderWindow()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void send(int n) { m_process.write(QByteArray::number(n) + '\n'); }
    std::optional<qint64> sentNs(int n) const
    {
        return m_sentNs.contains(n) ? std::optional<qint64>(m_sentNs.value(n)) : std::nullopt;
    }

private:
    QProcess m_process;
    bool m_ready = false;
    QHash<int, qint64> m_sentNs;
};

} // namespace

int main(int argc, char **argv)
{
    TestHome home;
    // Both windows put their pixels on the display as the program's chat window process does: with plain
    // image requests (the host decides it for that role before its application object, as here).
    qputenv("QT_XCB_NO_MITSHM", "1");
    QApplication app(argc, argv);
    qunsetenv("QT_XCB_NO_MITSHM");
    if (app.arguments().value(1) == QLatin1String(kSenderWindow))
        return senderWindow(app.arguments());
    // The program and the cloud server lie beside the benchmark.
    bench::useOwnBuildFolder();

    TwoMachines machines;
    QString why;
    SenderWindow sender;
    // A's window first, then B's, as before: B's window, opened last, is the active one.
    if (!machines.start(&why, TwoMachines::Windows::Neither) || !sender.start(machines, &why)
        || !machines.b.openWindow(machines.roomId, machines.a.name, TwoMachines::kWindowOfB, &why)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    RowProbe probe(*machines.b.list);
    app.installEventFilter(&probe);
    QObject::connect(&machines.b.window->timeline(), &app::ChatTimeline::rowsInserted, &probe,
                     [&probe] { probe.listChanged(); });
    QObject::connect(&machines.b.window->timeline(), &app::ChatTimeline::rowsReset, &probe,
                     [&probe] { probe.listChanged(); });
    QObject::connect(machines.b.client.get(), &app::hub::HubClient::messageReceived, &probe,
                     [&probe](const QVariantMap &message) { probe.clientReceived(message); });
    CommitToListener baseline(machines);
    if (!baseline.ready()) {
        std::fprintf(stderr, "the baseline listener never synced\n");
        return 1;
    }
    HubRoundTrip hops;
    if (!hops.open(machines.b)) {
        std::fprintf(stderr, "no connection to B's hub for the round trips\n");
        return 1;
    }

    // Both users as they send after their first seconds: a documents client reads a session file changed in
    // the last two seconds again at every request (a coarse file clock could hide a second change under the
    // same time stamps), and both programs wrote theirs just now, at their start.
    const QDateTime settled = std::max(QFileInfo(machines.a.sessionFile()).lastModified(),
                                       QFileInfo(machines.b.sessionFile()).lastModified())
                                  .addMSecs(kSessionSettledMs);
    QTimer::singleShot(std::max<qint64>(0, QDateTime::currentDateTime().msecsTo(settled)), [] { changed(); });
    waitFor([&] { return QDateTime::currentDateTime() >= settled; }, kGuardMs);

    std::vector<double> painted, delivered, arrived, committed, roundTrips, limit;
    for (int n = 0; n < kWarmUp + kMessages; ++n) {
        // The two paths take turns, so both see the same load of the machine.
        const std::optional<double> cloudMs = baseline.once(n);
        const std::optional<double> hopsMs = hops.once();
        probe.await(benchText(n));
        sender.send(n);
        if (!waitFor(
                [&] { return probe.paintedNs && probe.deliveredNs && probe.arrivedNs && sender.sentNs(n); },
                kGuardMs)
            || !cloudMs || !hopsMs) {
            std::fprintf(stderr, "message %d: %s\n", n,
                         !cloudMs                 ? "the baseline commit never reached its listener"
                             : !hopsMs            ? "B's hub never answered the ping"
                             : !sender.sentNs(n)  ? "A's window never sent it"
                             : !probe.arrivedNs   ? "never reached B's window"
                             : !probe.deliveredNs ? "never reached B's list"
                                                  : "its row in B's window was never painted");
            // What each side has at the end, for the failure's story.
            const QList<QVariantMap> shown = machines.b.list->shownMessages();
            for (const QVariantMap &m : shown.mid(std::max<qsizetype>(0, shown.size() - 3)))
                std::fprintf(stderr, "  B's window shows: %s\n",
                             qPrintable(m.value(QStringLiteral("text")).toString()));
            return 1;
        }
        const qint64 start = *sender.sentNs(n);
        if (n < kWarmUp)
            continue;
        committed.push_back(*cloudMs);
        roundTrips.push_back(*hopsMs);
        limit.push_back(*cloudMs + *hopsMs);
        arrived.push_back((probe.arrivedNs - start) / 1e6);
        delivered.push_back((probe.deliveredNs - start) / 1e6);
        painted.push_back((probe.paintedNs - start) / 1e6);
    }

    const bench::Percentiles p = bench::percentiles(painted), d = bench::percentiles(delivered),
                             a = bench::percentiles(arrived), c = bench::percentiles(committed),
                             r = bench::percentiles(roundTrips), l = bench::percentiles(limit);
    std::printf("send in A's window -> row painted in B's window (%d texts): p50 %.2f ms, p99 %.2f ms\n",
                kMessages, p.p50, p.p99);
    std::printf("send in A's window -> at B's window's hub client (%d texts): p50 %.2f ms, p99 %.2f ms\n",
                kMessages, a.p50, a.p99);
    std::printf("send in A's window -> in B's window's list model (%d texts): p50 %.2f ms, p99 %.2f ms\n",
                kMessages, d.p50, d.p99);
    std::printf("baseline: documents client commits a send's batch -> other client's listener (%d commits): "
                "p50 %.2f ms, p99 %.2f ms\n",
                kMessages, c.p50, c.p99);
    std::printf("two local hops (a ping to B's hub and back, %d pings): p50 %.2f ms, p99 %.2f ms\n",
                kMessages, r.p50, r.p99);
    std::printf("limit line: baseline + the two hops, per message: p50 %.2f ms, p99 %.2f ms\n", l.p50, l.p99);
    std::printf("ratio painted / baseline: p50 %.2fx, p99 %.2fx\n", p.p50 / c.p50, p.p99 / c.p99);
    std::printf("ratio at B's window's hub client / baseline: p50 %.2fx, p99 %.2fx\n", a.p50 / c.p50,
                a.p99 / c.p99);
    const double toLimit50 = p.p50 / l.p50, toLimit99 = p.p99 / l.p99;
    std::printf("ratio painted / limit line: p50 %.2fx, p99 %.2fx (goal <= 2x: %s)\n", toLimit50, toLimit99,
                toLimit50 <= 2 && toLimit99 <= 2 ? "met" : "NOT MET");
    std::fflush(stdout);
    return 0;
}

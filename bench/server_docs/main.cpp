// Documents throughput and query cost of quillmere-cloud, measured against a real server process.
// Prints ratios against baselines measured in the same run (--commits-only: the commit figures alone):
//   commits/s from 16 concurrent clients vs from 1 client;
//   commits/s from 16 keep-alive connections on threads of their own (a client that is not the bottleneck)
//   vs a plain Qt HTTP server under the same client;
//   a page of 300 ordered by createdAt from 200,000 documents vs from 1,000 (should stay near 1);
//   a member's own message commits checked by the access rules (a room lookup each) vs the same commits
//   from a service token, which the rules let through unchecked;
//   single-document commits/s against a plain Qt HTTP server (this same program with --plain-server) that
//   answers every request at once without storing anything: the ceiling of this stack;
//   commit latency p50/p99 while one client (a process of its own) holds 100 limited query targets on the
//   written collection vs with nobody listening;
//   the server's resident memory after 400 overwrites of a 900 KB document vs at the start of that step.
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The server's --project argument and the token service both take this name, while kRoot and the
// listen URL spell it out again, so all of these have to change together.
const QString kProject = QStringLiteral("bench");
const QString kRoot = QStringLiteral("projects/bench/databases/(default)/documents");

// What a request needs to reach a server: where it is and who is asking. main copies it and
// changes one field to get a variant, the base for the plain server or the token for the room
// member, so everything else about the requests stays equal.
struct Bench {
    QString base;
    QByteArray token;

    // The suffix is joined on without a separator, so the caller supplies it: ":commit" gives
    // .../documents:commit, a call on the whole database, while "/load/big" gives the path of one
    // document.
    QNetworkRequest request(const QString &suffix) const
    {
        QNetworkRequest req { QUrl(base + QStringLiteral("/v1/") + kRoot + suffix) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + token);
        return req;
    }
};

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The Z in the format is literal text, true only because the time is built in UTC. Zero gives
// 1970-01-01T00:00:00.000Z.
QString timestampText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// One entry for the writes array of a commit. The index alone decides the document name, padded to
// seven digits (42 gives m0000042), so the same index in the same collection overwrites and a new
// index creates. Without a sender, the uid cycles through seven values: index 9 gives u2.
QJsonObject messageWrite(const QString &collection, int i, qint64 createdMs, const QString &sender = {})
{
    return QJsonObject {
        { QStringLiteral("update"),
          QJsonObject {
              { QStringLiteral("name"),
                QString(kRoot + u'/' + collection + QStringLiteral("/m%1").arg(i, 7, 10, QLatin1Char('0'))) },
              { QStringLiteral("fields"),
                QJsonObject {
                    { QStringLiteral("createdAt"),
                      QJsonObject { { QStringLiteral("timestampValue"), timestampText(createdMs) } } },
                    { QStringLiteral("text"),
                      QJsonObject {
                          { QStringLiteral("stringValue"), QStringLiteral("message %1").arg(i) } } },
                    { QStringLiteral("senderUid"),
                      QJsonObject {
                          { QStringLiteral("stringValue"),
                            sender.isEmpty() ? QStringLiteral("u%1").arg(i % 7) : sender } } } } } } }
    };
}

// Runs `clients` loops, each with one request in flight, until `total` requests are answered.
double run(int clients, int total, const std::function<QNetworkReply *(QNetworkAccessManager &, int)> &send)
{
    // One manager for each client loop, so the loops do not share a connection pool. They are held
    // by pointer because the handlers keep each manager's address while the vector may still grow.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    // Plain ints are enough here: the sends and the finished handlers run on the one thread that
    // runs the event loop.
    int started = 0, done = 0, failed = 0;
    QEventLoop loop;
    // Sends one request and, from its finished handler, calls itself for the following one, which
    // keeps one request in flight for each client. It captures locals by reference; that holds
    // because run returns only after the last reply has come in. The total must be at least 1,
    // since only a finished reply ends the loop.
    std::function<void(QNetworkAccessManager &)> next = [&](QNetworkAccessManager &m) {
        if (started >= total)
            return;
        QNetworkReply *reply = send(m, started++);
        // The reply and the manager's address are captured by value because this call's own
        // variables are gone by the time the handler runs.
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, mp = &m] {
            // A failed request still counts as answered, so the run ends and the returned time
            // covers it too; the warning on stderr is the only sign that a rate includes failures.
            if (reply->error() != QNetworkReply::NoError)
                ++failed;
            reply->deleteLater();
            // Near the end the other loops find nothing left to start and fall silent; the reply
            // that brings the count to the total ends the run, whichever client it belongs to.
            if (++done == total)
                loop.quit();
            else
                next(*mp);
        });
    };
    // The clock starts before the managers exist, so opening the connections is part of the
    // measured time.
    QElapsedTimer timer;
    timer.start();
    for (int c = 0; c < clients; ++c) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        next(*managers.back());
    }
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (failed)
        std::fprintf(stderr, "warning: %d requests failed\n", failed);
    return seconds;
}

// A client that is never the bottleneck: `connections` keep-alive connections, each on a thread of its own,
// blocking sockets, requests written out whole and answers read by their Content-Length. Each connection
// keeps one request in flight until `total` requests are answered; returns the seconds that took.
double runThreaded(const QString &base, int connections, int total,
                   const std::function<QByteArray(int)> &body, const QByteArray &token,
                   const QByteArray &path)
{
    // Only the port is taken from the base URL, and the workers connect to the loopback address
    // whatever host it names. The URL must therefore carry an explicit port.
    const QUrl url(base);
    const quint16 port = quint16(url.port());
    // Every request is built before the clock starts, so making the JSON costs the measurement
    // nothing. The price is that all of them sit in memory at once and their createdAt values date
    // from this loop, not from the moment of sending.
    std::vector<QByteArray> requests(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        const QByteArray b = body(i);
        requests[size_t(i)] = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
            + token + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(b.size())
            + "\r\n\r\n" + b;
    }
    // Shared by the workers: the atomic increment hands each index to exactly one thread, so a
    // fast connection simply takes more requests than a slow one.
    std::atomic<int> next { 0 };
    std::atomic<int> failed { 0 };
    const auto worker = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without this option the kernel may hold back a small last segment until earlier data is
        // acknowledged, and that delay would be measured as server time.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A connection that fails here has not taken an index yet, so the remaining threads carry
        // out its share.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            failed += 1;
            ::close(fd);
            return;
        }
        // Lives as long as the connection, not the request: bytes read beyond one answer are the
        // beginning of the next.
        QByteArray in;
        char buffer[65536];
        for (int i = next++; i < total; i = next++) {
            const QByteArray &r = requests[size_t(i)];
            // The kernel may accept only part of the request, so sending goes on from the first
            // byte not yet taken.
            for (qsizetype sent = 0; sent < r.size();) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return;
                // otherwise SIGPIPE would end the whole program.
                const ssize_t n = ::send(fd, r.constData() + sent, size_t(r.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    failed += total - i;
                    ::close(fd);
                    return;
                }
                sent += n;
            }
            // Minus one means that the blank line closing the headers has not arrived yet; length
            // is meaningful only once this is set.
            qsizetype end = -1;
            qint64 length = -1;
            while (true) {
                if (end < 0 && (end = in.indexOf("\r\n\r\n")) >= 0) {
                    // The number starts 16 characters in, just after the header name, colon and
                    // space, and runs to the next carriage return. The name is matched in exactly
                    // this spelling, and it must lie before the blank line, so body text cannot be
                    // mistaken for it. Without the header the body counts as empty.
                    const qsizetype at = in.indexOf("Content-Length: ");
                    length = at >= 0 && at < end
                        ? in.mid(at + 16, in.indexOf('\r', at) - at - 16).toLongLong()
                        : 0;
                }
                // An answer is complete at head, four bytes of blank line and body: with the head
                // ending at 100 and a length of 67, that is 171 bytes.
                if (end >= 0 && in.size() >= end + 4 + length)
                    break;
                // Zero means the server closed the connection before the answer was complete, and
                // is treated like an error.
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    failed += total - i;
                    ::close(fd);
                    return;
                }
                in.append(buffer, n);
            }
            if (!in.startsWith("HTTP/1.1 200"))
                failed += 1;
            // Cuts off exactly one answer, so that the next search for a blank line starts at the
            // next status line.
            in.remove(0, end + 4 + length);
        }
        ::close(fd);
    };
    // Starting the threads and connecting are inside the measured time; with many requests they
    // hardly weigh.
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
        threads.emplace_back(worker);
    // The workers use the requests, the counters and the port by reference, so all of them must
    // have ended before this function returns.
    for (std::thread &t : threads)
        t.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (failed)
        std::fprintf(stderr, "warning: %d requests failed\n", int(failed));
    return seconds;
}

// Message i is created at start + i seconds (plus jitter below a second).
void populate(const Bench &b, const QString &collection, int count, qint64 start)
{
    // The batch count is rounded up: 1,000 messages make 2 commits and 1,001 would make 3, the
    // last holding a single write.
    const int perCommit = 500;
    run(8, (count + perCommit - 1) / perCommit, [&](QNetworkAccessManager &m, int batch) {
        QJsonArray writes;
        // Batch 1 covers 500 to 999, and the upper bound is cut at count for a short last batch.
        // The jitter stays below 900 ms, less than the one-second step, so createdAt rises
        // strictly with the index even though eight clients commit the batches side by side.
        for (int i = batch * perCommit; i < std::min(count, (batch + 1) * perCommit); ++i)
            writes.append(messageWrite(collection, i,
                                       start + qint64(i) * 1000 + QRandomGenerator::global()->bounded(900)));
        return m.post(b.request(QStringLiteral(":commit")),
                      json(QJsonObject { { QStringLiteral("writes"), writes } }));
    });
}

// Median time of one page of 300 from a random point of the collection, ordered by createdAt.
double pageMillis(const Bench &b, const QString &collection, int count, qint64 start, int rounds)
{
    QNetworkAccessManager m;
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        // Leaves room for a full page: of 1,000 messages the start is one of 0 to 699. Message k -
        // 1 is at most 899 ms into its second, so a page starting at second k begins with message
        // k. The max keeps the argument of bounded positive for small collections, which would
        // then give short pages.
        const qint64 at
            = start + qint64(QRandomGenerator::global()->bounded(std::max(1, count - 300))) * 1000;
        // The collection id is fixed as messages, and the request's parent is the first two
        // segments of the path, so this works for paths such as chatRooms/large/messages only. The
        // second order key, the document name, makes the order definite among equal times; the
        // cursor gives a value for the first key alone.
        const QJsonObject query {
            { QStringLiteral("from"),
              QJsonArray { QJsonObject { { QStringLiteral("collectionId"), QStringLiteral("messages") } } } },
            { QStringLiteral("orderBy"),
              QJsonArray { QJsonObject { { QStringLiteral("field"),
                                           QJsonObject { { QStringLiteral("fieldPath"),
                                                           QStringLiteral("createdAt") } } } },
                           QJsonObject { { QStringLiteral("field"),
                                           QJsonObject { { QStringLiteral("fieldPath"),
                                                           QStringLiteral("__name__") } } } } } },
            { QStringLiteral("startAt"),
              QJsonObject {
                  { QStringLiteral("values"),
                    QJsonArray { QJsonObject { { QStringLiteral("timestampValue"), timestampText(at) } } } },
                  { QStringLiteral("before"), true } } },
            { QStringLiteral("limit"), 300 }
        };
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply
            = m.post(b.request(u'/' + collection.section(u'/', 0, 1) + QStringLiteral(":runQuery")),
                     json(QJsonObject { { QStringLiteral("structuredQuery"), query } }));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // The answer is read and parsed before the clock is read, so the client's decoding is part
        // of the figure, for the small and the large collection alike.
        const QJsonArray rows = QJsonDocument::fromJson(reply->readAll()).array();
        times.push_back(timer.nsecsElapsed() / 1e6);
        // A short page is only reported; its time still enters the median.
        if (rows.size() != 300)
            std::fprintf(stderr, "warning: page of %lld documents\n", qlonglong(rows.size()));
        reply->deleteLater();
    }
    // The 31 rounds used for the printed figures have a true middle at index 15; an even number
    // would give the upper of the two middle values. At least one round is needed.
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The ceiling: a server on the same HTTP stack that answers a commit without parsing or storing it.
class PlainServer : public QAbstractHttpServer {
protected:
    // Writes the whole answer by hand and leaves the socket open, so keep-alive clients can go on
    // using the connection. Returning true tells the base class that the request has been taken
    // care of.
    bool handleRequest(const QHttpServerRequest &, QTcpSocket *socket) override
    {
        static const QByteArray body = R"({"writeResults":[{}],"commitTime":"2026-01-01T00:00:00.000000Z"})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        return true;
    }
    // The base class turns here when handleRequest declines a request, which it does not do in
    // this class.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override { }
};

// Port 0 lets the system choose a free port, so the printed line is how the parent learns the
// address; startProcess expects exactly this wording. The flush matters because output to a pipe
// is buffered, and the parent would otherwise wait in vain.
int runPlainServer()
{
    PlainServer server;
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    std::printf("listening on http://127.0.0.1:%u\n", unsigned(port));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Starts a server process and returns its base URL, or empty when it did not come up.
QString startProcess(QProcess &process, const QString &program, const QStringList &arguments)
{
    // Output may come in pieces, so it is collected until a line end. Waiting stops when the
    // process is silent for 15 seconds or exits. The caller owns the process object, and its
    // destructor kills a process that is still running.
    process.start(program, arguments);
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(15000))
        line += process.readAllStandardOutput();
    if (!line.startsWith("listening on "))
        return {};
    // Skips the 13 characters of "listening on "; trimming removes the line end.
    return QString::fromLatin1(line.mid(13).trimmed());
}

// Reads the VmRSS line of the Linux proc file system: from "VmRSS:  123456 kB" it returns 123456.
// A process that is gone, or a file without that line, gives -1.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Sequential single-document commits; the p50 and p99 of their round trips in milliseconds.
std::pair<double, double> commitLatency(const Bench &b, const QString &collection, int count, int first)
{
    QNetworkAccessManager m;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        // The callers pass ranges starting at 100000, 200000 and 300000, clear of each other and
        // of the 2,000 populated messages, so each commit creates a document. Its createdAt is the
        // current time, which puts it at the top of the newest-first queries and so changes each
        // of the 100 limited results.
        QJsonArray writes { messageWrite(collection, first + i, QDateTime::currentMSecsSinceEpoch()) };
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = m.post(b.request(QStringLiteral(":commit")),
                                      json(QJsonObject { { QStringLiteral("writes"), writes } }));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        times.push_back(timer.nsecsElapsed() / 1e6);
        reply->deleteLater();
    }
    std::sort(times.begin(), times.end());
    // For 400 samples these are the sorted entries 200 and 396, so three samples lie above the
    // reported p99. The count must be at least 1.
    return { times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)] };
}

// One listen stream holding `targets` limited queries (newest first, limits 10, 11, ...) on the collection
// under parent; returns once every target is current, or false.
bool holdLimitedTargets(QWebSocket &socket, const Bench &b, const QString &parent,
                        const QString &collectionId, int targets)
{
    QNetworkRequest request(
        QUrl(QString(b.base).replace(QStringLiteral("http://"), QStringLiteral("ws://"))
             + QStringLiteral("/v1/projects/bench/databases/(default)/documents:listen")));
    request.setRawHeader("Authorization", "Bearer " + b.token);
    QEventLoop loop;
    int current = 0;
    // The handlers are attached before the socket is opened, so no signal is missed. They belong
    // to the local loop and vanish with it, while the socket, owned by the caller, stays open with
    // its targets after a successful return.
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
        for (int t = 1; t <= targets; ++t) {
            // The limits run from 10 for the first target to 109 for the hundredth, so no two
            // targets ask for the same result.
            const QJsonObject query {
                { QStringLiteral("from"),
                  QJsonArray { QJsonObject { { QStringLiteral("collectionId"), collectionId } } } },
                { QStringLiteral("orderBy"),
                  QJsonArray { QJsonObject {
                      { QStringLiteral("field"),
                        QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("createdAt") } } },
                      { QStringLiteral("direction"), QStringLiteral("DESCENDING") } } } },
                { QStringLiteral("limit"), 9 + t }
            };
            const QJsonObject target { { QStringLiteral("targetId"), t },
                                       { QStringLiteral("query"),
                                         QJsonObject {
                                             { QStringLiteral("parent"), QString(kRoot + u'/' + parent) },
                                             { QStringLiteral("structuredQuery"), query } } } };
            socket.sendTextMessage(
                QString::fromUtf8(json(QJsonObject { { QStringLiteral("addTarget"), target } })));
        }
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &text) {
        // A text search spares parsing each frame. It counts frames, not target ids, and so relies
        // on each target being reported current once, in a frame of its own.
        if (text.contains(QLatin1String("\"CURRENT\"")) && ++current == targets)
            loop.quit();
    });
    // A lost connection and the 60-second limit end the wait in the same way as success; the count
    // compared at the end tells them apart.
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    socket.open(request);
    loop.exec();
    return current == targets;
}

// The listening client runs in a process of its own (this program with --listener), so the commits timed
// here do not include its decoding of the ~100 frames each commit sends it. It reads every frame, and on a
// line on its standard input says how many it read.
int runListener(const QStringList &arguments)
{
    // Expects the base URL, the parent path, the collection id and the number of targets. A wrong
    // count exits with 2, a stream that fails or is lost with 1.
    if (arguments.size() != 4)
        return 2;
    Bench b;
    b.base = arguments[0];
    // main puts the token into this process's environment, so it does not appear among the
    // arguments.
    b.token = qgetenv("QUILLMERE_BENCH_TOKEN");
    QWebSocket socket;
    qint64 messages = 0, bytes = 0;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString &text) {
        ++messages;
        bytes += text.size();
    });
    if (!holdLimitedTargets(socket, b, arguments[1], arguments[2], arguments[3].toInt()))
        return 1;
    // The parent waits for this word before it starts timing; the flush is needed because the
    // output is a pipe.
    std::printf("current\n");
    std::fflush(stdout);
    // Drops the frames that delivered the initial results. Nothing from the timed commits is lost,
    // since frames are counted only when the event loop runs again, even if the parent has started
    // by then.
    messages = bytes = 0;
    // Fires on anything readable, including the end of the input when the parent goes away. The
    // line itself is never read; quitting straight away keeps the notifier from firing again.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        std::printf("read %lld %lld\n", qlonglong(messages), qlonglong(bytes));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, [] { QCoreApplication::exit(1); });
    return QCoreApplication::exec();
}

// Waits on the event loop for the next whole line of the process's output; empty on a time-out or exit.
QByteArray nextLine(QProcess &process, int timeoutMs)
{
    QEventLoop loop;
    // A read signal may bring only part of a line, so the wait goes on until a line end is there.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [&] {
        if (process.canReadLine())
            loop.quit();
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A line that is already buffered raises no new signal, so it has to be looked for before
    // waiting.
    if (!process.canReadLine())
        loop.exec();
    // Checked again because the loop also ends on a time-out or an exit; a process that printed
    // its line and then exited still gets it returned.
    return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Both child modes need the application object for their event loops, so they branch off after
    // it exists and before any server is started.
    if (argc > 1 && qstrcmp(argv[1], "--plain-server") == 0)
        return runPlainServer();
    if (argc > 1 && qstrcmp(argv[1], "--listener") == 0)
        return runListener(QCoreApplication::arguments().mid(2));
    // Declared before the server process so that it is destroyed after it: the data directory is
    // removed only once the process object is gone.
    QTemporaryDir dir;
    QProcess server;
    Bench b;
    b.base = startProcess(server, QStringLiteral(QUILLMERE_BIN_DIR "/quillmere-cloud"),
                          { QStringLiteral("--data"), dir.path(), QStringLiteral("--listen"),
                            QStringLiteral("127.0.0.1:0"), QStringLiteral("--project"), kProject });
    if (b.base.isEmpty()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // The key file lies in the directory the server was given as its data directory, and it is
    // opened only after the server has reported its address. Tokens minted here have to come from
    // the same key and project as the server uses.
    quillmere::server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    tokens.open();
    // The engine's own figures on made-up rooms: a service token, past the access rules.
    b.token = tokens
                  .mint(QStringLiteral("bench"),
                        { { QLatin1String(quillmere::server::rules::kServiceClaim), true } })
                  .toLatin1();

    auto singleCommit = [&](QNetworkAccessManager &m, int i) {
        QJsonArray writes { messageWrite(QStringLiteral("chatRooms/w/messages"), i,
                                         QDateTime::currentMSecsSinceEpoch()) };
        return m.post(b.request(QStringLiteral(":commit")),
                      json(QJsonObject { { QStringLiteral("writes"), writes } }));
    };
    const int n1 = 2000, n16 = 8000;
    // run returns seconds, so dividing the request count by it gives a rate: 2,000 requests in
    // half a second are 4,000 per second.
    const double rate1 = n1 / run(1, n1, singleCommit);
    const double rate16 = n16 / run(16, n16, singleCommit);
    std::printf("single-document commits/s: 1 client %.0f, 16 clients %.0f, ratio 16/1 = %.2f\n", rate1,
                rate16, rate16 / rate1);
    {
        QProcess plain;
        // Only the address differs; token, path and body stay the same, so both servers receive
        // equal requests.
        Bench ceiling = b;
        ceiling.base = startProcess(plain, QCoreApplication::applicationFilePath(),
                                    { QStringLiteral("--plain-server") });
        if (ceiling.base.isEmpty()) {
            std::fprintf(stderr, "plain server did not start\n");
            return 1;
        }
        // The body is built inside the send function just as in singleCommit, so the client does
        // the same work against either server and the ratio reflects the servers.
        const double plain1
            = n1 / run(1, n1, [&](QNetworkAccessManager &m, int i) {
                  return m.post(ceiling.request(QStringLiteral(":commit")),
                                json(QJsonObject {
                                    { QStringLiteral("writes"),
                                      QJsonArray { messageWrite(QStringLiteral("chatRooms/w/messages"), i,
                                                                QDateTime::currentMSecsSinceEpoch()) } } }));
              });
        const double plain16
            = n16 / run(16, n16, [&](QNetworkAccessManager &m, int i) {
                  return m.post(ceiling.request(QStringLiteral(":commit")),
                                json(QJsonObject {
                                    { QStringLiteral("writes"),
                                      QJsonArray { messageWrite(QStringLiteral("chatRooms/w/messages"), i,
                                                                QDateTime::currentMSecsSinceEpoch()) } } }));
              });
        std::printf(
            "plain Qt HTTP server (no storage) requests/s: 1 client %.0f, 16 clients %.0f; "
            "ratio server/ceiling: 1 client %.2f, 16 clients %.2f (goal: 16 clients >= 5000/s and >= 0.50)\n",
            plain1, plain16, rate1 / plain1, rate16 / plain16);

        // The same commits from a client that is not the bottleneck, against both servers.
        const QByteArray commitPath = "/v1/" + kRoot.toUtf8() + ":commit";
        // The inner function copies the collection name, because it is called after this call and
        // its argument have ended.
        const auto threadedBody = [](const QString &collection) {
            return [collection](int i) {
                return json(QJsonObject {
                    { QStringLiteral("writes"),
                      QJsonArray { messageWrite(collection, i, QDateTime::currentMSecsSinceEpoch()) } } });
            };
        };
        const int nThreaded = 40000;
        // The result is dropped. The warm-up writes to a collection of its own, so the measured
        // run starts on one that holds no documents yet.
        runThreaded(b.base, 16, 2000, threadedBody(QStringLiteral("chatRooms/warm/messages")), b.token,
                    commitPath); // warm-up
        const double threaded = nThreaded
            / runThreaded(b.base, 16, nThreaded, threadedBody(QStringLiteral("chatRooms/t/messages")),
                          b.token, commitPath);
        const double plainThreaded = nThreaded
            / runThreaded(ceiling.base, 16, nThreaded, threadedBody(QStringLiteral("chatRooms/t/messages")),
                          b.token, commitPath);
        std::printf("single-document commits/s from 16 keep-alive connections on threads of their own: "
                    "server %.0f, plain Qt HTTP server %.0f, ratio server/ceiling = %.2f "
                    "(goal: >= 5000/s and >= 0.50)\n",
                    threaded, plainThreaded, threaded / plainThreaded);
        std::fflush(stdout);
        // Stopped here so that it does not take part in the later measurements; on the early
        // return above, the destructor ends it.
        plain.terminate();
        plain.waitForFinished(5000);
    }
    if (QCoreApplication::arguments().contains(QStringLiteral("--commits-only"))) {
        server.terminate();
        server.waitForFinished(15000);
        return 0;
    }

    // Commit round trips with and without one stream holding 100 limited targets on the collection.
    populate(b, QStringLiteral("load/c/items"), 2000, QDateTime::currentMSecsSinceEpoch() - 2000 * 1000);
    // Each of these runs has its own index range, so the warm-up does not turn later commits into
    // overwrites.
    commitLatency(b, QStringLiteral("load/c/items"), 50, 100000); // warm-up
    const auto quiet = commitLatency(b, QStringLiteral("load/c/items"), 400, 200000);
    {
        QProcess listener;
        // Starts from the current environment and adds to it, so the child keeps the settings it
        // needs to run.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLMERE_BENCH_TOKEN"), QString::fromLatin1(b.token));
        listener.setProcessEnvironment(environment);
        // Warnings from the child go straight to this program's stderr, while its stdout remains
        // free for the two lines read below.
        listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        listener.start(QCoreApplication::applicationFilePath(),
                       { QStringLiteral("--listener"), b.base, QStringLiteral("load/c"),
                         QStringLiteral("items"), QStringLiteral("100") });
        // The 90 seconds exceed the listener's own limit of 60, so a stream that does not become
        // current normally ends with the child exiting, not with this wait running out.
        if (nextLine(listener, 90000) != "current") {
            std::fprintf(stderr, "the 100 limited targets did not become current\n");
            return 1;
        }
        const int timed = 400;
        const auto watched = commitLatency(b, QStringLiteral("load/c/items"), timed, 300000);
        std::printf(
            "commit latency p50/p99: nobody listening %.2f/%.2f ms, 100 limited targets %.2f/%.2f ms, "
            "ratio p99 = %.2f (goal < 1.5)\n",
            quiet.first, quiet.second, watched.first, watched.second, watched.second / quiet.second);
        // The content does not matter, any input triggers the report. QProcess sends it from the
        // event loop, which nextLine runs.
        listener.write("report\n");
        // A good answer such as "read 40000 9000000" splits into three parts; the empty result of
        // a time-out or an exit splits into one and is caught below.
        const QList<QByteArray> read = nextLine(listener, 30000).split(' ');
        if (read.size() != 3 || read[0] != "read") {
            std::fprintf(stderr, "the listener did not report\n");
            return 1;
        }
        // With 400 commits and 100 targets, 40,000 messages would be 100 per commit.
        std::printf(
            "the listening client (own process) read %lld messages, %.1f per commit, %.1f M characters\n",
            read[1].toLongLong(), read[1].toDouble() / timed, read[2].toDouble() / 1e6);
        listener.waitForFinished(5000);
    }

    // Memory after 400 overwrites of a 900 KB document that nobody listens to.
    {
        const qint64 before = residentKiB(server.processId());
        // 921,600 letters that need no escaping in JSON, so they can be pasted into the body as
        // they are.
        const QByteArray big(900 * 1024, 'm');
        // A single client makes the overwrites follow one another, and the changing number n makes
        // each one a different document content.
        run(1, 400, [&](QNetworkAccessManager &m, int i) {
            QNetworkRequest req = b.request(QStringLiteral("/load/big"));
            return m.sendCustomRequest(req, "PATCH",
                                       R"({"fields":{"n":{"integerValue":")" + QByteArray::number(i)
                                           + R"("},"s":{"stringValue":")" + big + R"("}}})");
        });
        const qint64 after = residentKiB(server.processId());
        std::printf("server resident memory: %.1f MB before, %.1f MB after 400 overwrites of 900 KB, "
                    "ratio = %.2f (goal: under 100 MB)\n",
                    before / 1024.0, after / 1024.0, double(after) / double(before));
    }

    // The same single commits by a member of the room, each checked against the rules.
    Bench member = b;
    // This token carries no service claim. Its uid has to match the host and member of the room
    // below as well as the sender of the messages.
    member.token = tokens.mint(QStringLiteral("member")).toLatin1();
    {
        QNetworkAccessManager m;
        const QJsonObject room {
            { QStringLiteral("update"),
              QJsonObject {
                  { QStringLiteral("name"), QString(kRoot + QStringLiteral("/chatRooms/m")) },
                  { QStringLiteral("fields"),
                    QJsonObject {
                        { QStringLiteral("hostUid"),
                          QJsonObject { { QStringLiteral("stringValue"), QStringLiteral("member") } } },
                        { QStringLiteral("members"),
                          QJsonObject {
                              { QStringLiteral("arrayValue"),
                                QJsonObject { { QStringLiteral("values"),
                                                QJsonArray { QJsonObject {
                                                    { QStringLiteral("stringValue"),
                                                      QStringLiteral("member") } } } } } } } } } } } }
        };
        // run serves here as a way to wait: the room is answered before the first message commit
        // that depends on it is sent.
        run(1, 1, [&](QNetworkAccessManager &mm, int) {
            return mm.post(member.request(QStringLiteral(":commit")),
                           json(QJsonObject { { QStringLiteral("writes"), QJsonArray { room } } }));
        });
    }
    // The Bench is kept by reference and must outlive the run, which b and member do as locals of
    // main; the two strings are copied.
    auto commitAs = [&](const Bench &who, const QString &collection, const QString &sender) {
        return [&who, collection, sender](QNetworkAccessManager &m, int i) {
            QJsonArray writes { messageWrite(collection, i, QDateTime::currentMSecsSinceEpoch(), sender) };
            return m.post(who.request(QStringLiteral(":commit")),
                          json(QJsonObject { { QStringLiteral("writes"), writes } }));
        };
    };
    const int nRules = 4000;
    // Both runs use the same sender, client count and number of commits, and each writes to a
    // fresh collection, so they differ in the token and the room's path.
    const double unchecked = nRules
        / run(8, nRules, commitAs(b, QStringLiteral("chatRooms/s/messages"), QStringLiteral("member")));
    const double checked = nRules
        / run(8, nRules, commitAs(member, QStringLiteral("chatRooms/m/messages"), QStringLiteral("member")));
    std::printf(
        "member message commits/s from 8 clients: unchecked (service) %.0f, checked by the rules %.0f, "
        "ratio checked/unchecked = %.2f\n",
        unchecked, checked, checked / unchecked);

    // Message 199,999 is thus created about a second before now, and none lies in the future. Both
    // collections share this start, so pageMillis can work out its cursor in the same way for
    // each.
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(200000) * 1000;
    populate(b, QStringLiteral("chatRooms/small/messages"), 1000, start);
    populate(b, QStringLiteral("chatRooms/large/messages"), 200000, start);
    pageMillis(b, QStringLiteral("chatRooms/small/messages"), 1000, start, 3); // warm-up
    const double small = pageMillis(b, QStringLiteral("chatRooms/small/messages"), 1000, start, 31);
    const double large = pageMillis(b, QStringLiteral("chatRooms/large/messages"), 200000, start, 31);
    std::printf("page of 300 by createdAt: 1,000 docs %.2f ms, 200,000 docs %.2f ms, ratio = %.2f\n", small,
                large, large / small);

    // Asks the server to end and waits for it, so that it is normally gone before its data
    // directory is removed.
    server.terminate();
    server.waitForFinished(15000);
    return 0;
}

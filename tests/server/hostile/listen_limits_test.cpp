// What one signed-in account may cost the server through listen streams: frames and messages past the
// limit, more streams and more targets than an account may hold. Each row against the real server, with
// the figure it must stay under, and the server serving (and other accounts listening) after it.
#include "../auth/account_test_support.h"
#include "raw_listen.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <memory>
#include <vector>

using namespace quillmere::testing;

namespace {

qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

QJsonObject documentTarget(const CloudTestServer &server, int id, const QStringList &documents)
{
    QJsonArray names;
    for (const QString &d : documents)
        names.append(server.name(d));
    return { { QStringLiteral("addTarget"),
               QJsonObject { { QStringLiteral("targetId"), id },
                             { QStringLiteral("documents"),
                               QJsonObject { { QStringLiteral("documents"), names } } } } } };
}

// Per target id: how its addition ended (ADD then CURRENT, or REMOVE with the cause's code).
struct Outcomes {
    QHash<int, int> refusedWith; // target id → cause code
    QSet<int> current;
    void take(const QJsonObject &m)
    {
        const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
        const QString type = tc.value(QLatin1String("targetChangeType")).toString();
        for (const QJsonValue &id : tc.value(QLatin1String("targetIds")).toArray()) {
            if (type == QLatin1String("CURRENT"))
                current.insert(id.toInt());
            else if (type == QLatin1String("REMOVE"))
                refusedWith.insert(id.toInt(),
                                   tc.value(QLatin1String("cause")).toObject().value(u"code").toInt());
        }
    }
    int answered() const { return int(current.size() + refusedWith.size()); }
};

constexpr int kResourceExhausted = 8;

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

class ListenLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        hostile = cloud.signUp(QStringLiteral("hostile@example.com"));
        bystander = cloud.signUp(QStringLiteral("bystander@example.com"));
        pid = cloud.server->process()->processId();
    }

    // The server answers, and another account's stream still gets to a current target.
    void expectServing(const char *what)
    {
        EXPECT_EQ(cloud.http.get(cloud.server->base() + QStringLiteral("/healthz")).status, 200) << what;
        RawListen other(*cloud.server, bystander.idToken);
        Outcomes outcomes;
        other.onMessage = [&](const QJsonObject &m) { outcomes.take(m); };
        ASSERT_TRUE(other.waitFor([&] { return other.upgraded(); })) << what;
        other.sendText(documentTarget(*cloud.server, 1, { QStringLiteral("users/") + bystander.uid }));
        EXPECT_TRUE(other.waitFor([&] { return outcomes.current.contains(1); })) << what;
    }

    AccountServer cloud { "[General]\nlistenStreamsPerUser=4\nlistenTargetsPerUser=50\n"
                          "listenMaxMessageBytes=1048576\nlistenStallSeconds=2\n" };
    SignedIn hostile, bystander;
    qint64 pid = 0;
};

} // namespace

TEST_F(ListenLimits, FramesAndMessagesPastTheLimitEndTheStreamBeforeTheyAreHeld)
{
    struct Row {
        const char *what;
        std::function<void(RawListen &)> send; // writes until the server has closed or the row is done
        qint64 sentBytes; // what the row would write in all
    };
    const QByteArray chunk(1024 * 1024, 'a');
    const QList<Row> rows = {
        { "one text frame declaring 400 MB, its payload streamed",
          [&](RawListen &s) {
              s.sendHead(400LL * 1000 * 1000);
              for (int i = 0; i < 64 && !s.closed(); ++i) {
                  s.sendRaw(chunk);
                  s.waitFor([&] { return s.socket().bytesToWrite() == 0; }, 2000);
              }
          },
          64LL * 1024 * 1024 },
        { "a message that never ends: 1 MB continuation frames",
          [&](RawListen &s) {
              s.sendFrame(chunk.left(1000), 0x1, false);
              for (int i = 0; i < 64 && !s.closed(); ++i) {
                  s.sendFrame(chunk.left(1000 * 1000), 0x0, false);
                  s.waitFor([&] { return s.socket().bytesToWrite() == 0; }, 2000);
              }
          },
          64LL * 1000 * 1000 },
    };
    for (const Row &row : rows) {
        const qint64 before = residentBytes(pid);
        RawListen stream(*cloud.server, hostile.idToken);
        ASSERT_TRUE(stream.waitFor([&] { return stream.upgraded(); })) << row.what;
        row.send(stream);
        EXPECT_TRUE(stream.waitFor([&] { return stream.closed(); }, 10000))
            << row.what << ": the stream took it all";
        // The limit is 1 MiB: the server holds a few of those at most, not the 64 MB written at it.
        const qint64 grown = residentBytes(pid) - before;
        EXPECT_LT(grown, 16LL * 1024 * 1024) << row.what << ": the server grew by " << grown;
        expectServing(row.what);
    }
}

TEST_F(ListenLimits, AnAccountsStreamsAndTargetsPastItsLimitAreRefusedWithResourceExhausted)
{
    // Forty streams asked for at once: four are served, the rest closed with the hosted service's status.
    const qint64 before = residentBytes(pid);
    std::vector<std::unique_ptr<RawListen>> streams;
    for (int i = 0; i < 40; ++i)
        streams.push_back(std::make_unique<RawListen>(*cloud.server, hostile.idToken));
    auto closedCount = [&] {
        return std::count_if(streams.cbegin(), streams.cend(), [](const auto &s) { return s->closed(); });
    };
    auto upgraded = [&] {
        return std::count_if(streams.cbegin(), streams.cend(), [](const auto &s) { return s->upgraded(); });
    };
    // Every stream is upgraded (the refusal comes as a close frame after it) and the refused ones closed.
    RawListen &any = *streams.back();
    any.waitFor([&] { return upgraded() == 40 && closedCount() >= 36; }, 15000);
    QList<RawListen *> open;
    int refused = 0;
    for (const auto &s : streams) {
        if (!s->closed())
            open << s.get();
        else if (s->closeReason() == "RESOURCE_EXHAUSTED")
            ++refused;
    }
    EXPECT_EQ(open.size(), 4);
    EXPECT_EQ(refused, 36);

    // Targets: 50 over all of the account's streams; a documents target counts once per document.
    QList<Outcomes> outcomes(open.size());
    for (qsizetype s = 0; s < open.size(); ++s)
        open[s]->onMessage = [&outcomes, s](const QJsonObject &m) { outcomes[s].take(m); };
    int asked = 0;
    for (qsizetype s = 0; s < open.size(); ++s) {
        for (int t = 1; t <= 15; ++t) {
            open[s]->sendText(documentTarget(*cloud.server, t, { QStringLiteral("users/") + hostile.uid }));
            ++asked;
        }
    }
    auto answered = [&] {
        int n = 0;
        for (const Outcomes &o : outcomes)
            n += o.answered();
        return n;
    };
    for (RawListen *s : open)
        s->waitFor([&] { return answered() == asked; });
    int current = 0, exhausted = 0;
    for (const Outcomes &o : outcomes) {
        current += int(o.current.size());
        for (int code : o.refusedWith)
            exhausted += code == kResourceExhausted ? 1 : 0;
    }
    EXPECT_EQ(current, 50);
    EXPECT_EQ(exhausted, asked - 50);
    const qint64 grown = residentBytes(pid) - before;
    EXPECT_LT(grown, 32LL * 1024 * 1024) << "the server grew by " << grown;

    // A target given back makes room for one more, and only one; a documents target of two documents
    // does not fit in the room of one.
    open[0]->sendText({ { QStringLiteral("removeTarget"), 1 } });
    outcomes[0].current.remove(1);
    open[0]->sendText(documentTarget(*cloud.server, 100,
                                     { QStringLiteral("users/") + hostile.uid, QStringLiteral("users/x") }));
    open[0]->sendText(documentTarget(*cloud.server, 101, { QStringLiteral("users/") + hostile.uid }));
    open[0]->sendText(documentTarget(*cloud.server, 102, { QStringLiteral("users/") + hostile.uid }));
    open[0]->waitFor([&] {
        return outcomes[0].refusedWith.contains(100) && outcomes[0].current.contains(101)
            && outcomes[0].refusedWith.contains(102);
    });
    EXPECT_EQ(outcomes[0].refusedWith.value(100), kResourceExhausted);
    EXPECT_TRUE(outcomes[0].current.contains(101));
    EXPECT_EQ(outcomes[0].refusedWith.value(102), kResourceExhausted);

    // A closed stream gives its stream's and targets' room back, once the server has seen it close (a
    // stream opened before that is refused: it tries again then).
    open[1]->socket().abort();
    std::unique_ptr<RawListen> later;
    for (int attempt = 0; attempt < 20; ++attempt) {
        later = std::make_unique<RawListen>(*cloud.server, hostile.idToken);
        later->waitFor([&] { return later->upgraded(); });
        Outcomes laterOutcomes;
        later->onMessage = [&](const QJsonObject &m) { laterOutcomes.take(m); };
        later->sendText(documentTarget(*cloud.server, 1, { QStringLiteral("users/") + hostile.uid }));
        if (later->waitFor([&] { return laterOutcomes.current.contains(1); }, 5000))
            break;
        ASSERT_EQ(later->closeReason(), QByteArray("RESOURCE_EXHAUSTED")) << "attempt " << attempt;
        later.reset();
    }
    EXPECT_TRUE(later) << "the closed stream's room never came back";
    expectServing("streams and targets past the limit");
}

// A first state goes out as the reader takes it, so a reader that takes nothing is not cut by its queue
// filling up: it is cut once nothing went out for the stall time, and what it was to be sent goes with it.
TEST_F(ListenLimits, AReaderThatStopsInTheMiddleOfALargeFirstStateIsCutAfterTheStallTime)
{
    const QString service = cloud.mint(QStringLiteral("stall-service"), serviceClaims());
    cloud.http.token = service;
    const QString filler(1000, u'z');
    for (int start = 0; start < 8000; start += 500) {
        QJsonArray writes;
        for (int i = start; i < start + 500; ++i) {
            writes.append(QJsonObject {
                { QStringLiteral("update"),
                  QJsonObject {
                      { QStringLiteral("name"), cloud.server->name(QStringLiteral("bulk/d%1").arg(i)) },
                      { QStringLiteral("fields"),
                        QJsonObject {
                            { QStringLiteral("s"),
                              QJsonObject { { QStringLiteral("stringValue"), filler } } } } } } } });
        }
        ASSERT_EQ(cloud.http.request("POST", commitEndpoint(*cloud.server), commitBody(writes)).status, 200);
    }
    const int before = openDescriptors(pid);
    const qint64 memoryBefore = residentBytes(pid);
    auto stream = std::make_unique<RawListen>(*cloud.server, service);
    int changes = 0;
    stream->onMessage = [&](const QJsonObject &m) { changes += m.contains(QLatin1String("documentChange")); };
    ASSERT_TRUE(stream->waitFor([&] { return stream->upgraded(); }));
    stream->sendText(
        { { QStringLiteral("addTarget"),
            QJsonObject {
                { QStringLiteral("targetId"), 1 },
                { QStringLiteral("query"),
                  QJsonObject { { QStringLiteral("parent"), cloud.server->root() },
                                { QStringLiteral("structuredQuery"),
                                  QJsonObject { { QStringLiteral("from"),
                                                  QJsonArray { QJsonObject {
                                                      { QStringLiteral("collectionId"),
                                                        QStringLiteral("bulk") } } } } } } } } } } });
    ASSERT_TRUE(stream->waitFor([&] { return changes > 0; }));
    stream->stopReading();
    // Only the server's cut frees what the connection holds: its descriptor going away in the server
    // process is the sign. Nothing announces that to this process, so it looks.
    QEventLoop cut;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &cut, [&] {
        if (openDescriptors(pid) < before + 1)
            cut.quit();
    });
    look.start(100);
    QTimer::singleShot(20000, &cut, &QEventLoop::quit);
    cut.exec();
    EXPECT_LT(openDescriptors(pid), before + 1) << "the silent reader's stream is still held";
    EXPECT_LT(changes, 8000) << "the whole first state went out: nothing was held back for the reader";
    const qint64 grown = residentBytes(pid) - memoryBefore;
    EXPECT_LT(grown, 64LL * 1024 * 1024) << "the server grew by " << grown;
    stream.reset();
    expectServing("a reader that stopped in the middle of a first state");
}

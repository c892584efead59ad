// A listener attached again after its stream dropped, or after the network went off and on, resumes its
// query from the resume token the client holds: the server sends what changed meanwhile, counted here at
// the socket, and the listener ends where a fresh query stands.
#include "firestore_fixture.h"

#include <QTcpSocket>

using namespace quillmere::testing;

namespace {

// Passes every connection through to the server, counts the document changes the server sends down, and
// cuts every connection on demand (a dropped network, as the client sees it).
class CountingRelay : public QObject {
public:
    explicit CountingRelay(quint16 upstream)
        : m_upstream(upstream)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                accept(s);
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    int documentChanges = 0;

    void cut()
    {
        const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>();
        for (QTcpSocket *s : sockets)
            s->abort();
    }

private:
    void accept(QTcpSocket *client)
    {
        client->setParent(this);
        auto *up = new QTcpSocket(this);
        auto early = std::make_shared<QByteArray>();
        auto tail = std::make_shared<QByteArray>(); // the end of what came down, for a match split in two
        connect(client, &QTcpSocket::readyRead, this, [client, up, early] {
            const QByteArray data = client->readAll();
            if (up->state() == QAbstractSocket::ConnectedState)
                up->write(data);
            else
                *early += data;
        });
        connect(up, &QTcpSocket::connected, this, [up, early] { up->write(std::exchange(*early, {})); });
        connect(up, &QTcpSocket::readyRead, this, [this, client, up, tail] {
            const QByteArray data = up->readAll();
            static const QByteArray kChange = "{\"documentChange\"";
            const QByteArray seen = *tail + data;
            for (qsizetype at = seen.indexOf(kChange); at >= 0; at = seen.indexOf(kChange, at + 1))
                ++documentChanges;
            *tail = seen.right(kChange.size() - 1);
            client->write(data);
            changed();
        });
        connect(client, &QTcpSocket::disconnected, up, &QTcpSocket::disconnectFromHost);
        connect(up, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        up->connectToHost(QHostAddress::LocalHost, m_upstream);
    }

    QTcpServer m_server;
    quint16 m_upstream;
};

class ResumeTest : public FirestoreTest {
protected:
    void SetUp() override
    {
        FirestoreTest::SetUp();
        relay = std::make_unique<CountingRelay>(QUrl(server.base()).port());
    }
    std::unique_ptr<Firestore> throughRelay()
    {
        FirestoreSettings s = settings();
        s.endpoint = QUrl(relay->base());
        const QString token = tokens->mint(QStringLiteral("alice"));
        return watched(
            std::make_unique<Firestore>(s, [token]() -> QCoro::Task<QString> { co_return token; }));
    }
    std::unique_ptr<CountingRelay> relay;
};

QStringList idsAndValues(const QuerySnapshot &s)
{
    QStringList out;
    for (const DocumentSnapshot &d : s.docs())
        out << d.id() + u'=' + QString::number(d.get(QStringLiteral("n"))->integerValue());
    return out;
}

} // namespace

TEST_F(ResumeTest, AListenerAttachedAgainGetsOnlyWhatChangedWhileItWasAway)
{
    constexpr int kDocs = 5000;
    auto other = client(QStringLiteral("bob"));
    for (int start = 0; start < kDocs; start += 500) {
        WriteBatch batch = other->batch();
        for (int i = start; i < start + 500; ++i)
            batch.set(other->doc(QStringLiteral("room/r/m/%1").arg(i, 5, 10, QLatin1Char('0'))),
                      { { QStringLiteral("n"), qint64(i) } });
        await(batch.commit());
    }
    auto db = throughRelay();
    const QueryReference messages = db->collection(QStringLiteral("room/r/m")).orderBy(QStringLiteral("n"));
    int round = 0;
    auto changeTen = [&] {
        ++round;
        for (int i = 0; i < 10; ++i)
            await(other->doc(QStringLiteral("room/r/m/%1").arg(i * 41, 5, 10, QLatin1Char('0')))
                      .update({ { QStringLiteral("n"), qint64(kDocs * round + i * 41) } }));
    };

    struct Row {
        const char *what;
        std::function<void(QueryLog &)> away; // takes the listener away, lets ten documents change, and
                                              // returns with a new listener
    };
    const QList<Row> rows = {
        { "the listener goes, the stream drops, ten documents change, a listener comes again",
          [&](QueryLog &log) {
              log.registration.remove();
              relay->cut();
              changeTen();
              log = QueryLog();
              log.listen(messages, MetadataChanges::Include);
          } },
        { "the network goes off, ten documents change, it comes on and the listener is attached again",
          [&](QueryLog &log) {
              await(db->disableNetwork());
              changeTen();
              await(db->enableNetwork());
              log.registration.remove();
              log = QueryLog();
              log.listen(messages, MetadataChanges::Include);
          } },
    };
    QueryLog log;
    log.listen(messages, MetadataChanges::Include);
    auto fromServer = [&] { return !log.snapshots.isEmpty() && !log.snapshots.last().metadata().fromCache; };
    ASSERT_TRUE(waitFor(fromServer, 30000));
    ASSERT_EQ(log.snapshots.last().size(), kDocs);
    for (const Row &row : rows) {
        const int before = relay->documentChanges;
        row.away(log);
        // The first document's new value from the server: the target is current again, and everything it
        // missed came before that.
        auto resumed = [&] {
            if (!fromServer())
                return false;
            for (const DocumentSnapshot &d : log.snapshots.last().docs()) {
                if (d.id() == QLatin1String("00000"))
                    return d.get(QStringLiteral("n"))->integerValue() == kDocs * round;
            }
            return false;
        };
        ASSERT_TRUE(waitFor(resumed, 30000)) << row.what;
        EXPECT_EQ(relay->documentChanges - before, 10) << row.what;
        EXPECT_FALSE(log.snapshots.first().metadata().fromCache)
            << row.what << ": the kept result was shown before the server answered";
        EXPECT_EQ(log.snapshots.last().size(), kDocs) << row.what;
        const QuerySnapshot fresh = await(messages.get(Source::Server));
        EXPECT_EQ(idsAndValues(log.snapshots.last()), idsAndValues(fresh)) << row.what;
    }
}

// The listener a restart attaches takes over from the one it replaces: given what that one last heard, its
// first snapshot holds only the ten changes, and those replayed on what was heard give a fresh query's
// result.
TEST_F(ResumeTest, AListenerTakingOverHearsOnlyWhatChanged)
{
    constexpr int kDocs = 2000;
    auto other = client(QStringLiteral("bob"));
    for (int start = 0; start < kDocs; start += 500) {
        WriteBatch batch = other->batch();
        for (int i = start; i < start + 500; ++i)
            batch.set(other->doc(QStringLiteral("room/t/m/%1").arg(i, 5, 10, QLatin1Char('0'))),
                      { { QStringLiteral("n"), qint64(i) } });
        await(batch.commit());
    }
    auto db = throughRelay();
    const QueryReference messages = db->collection(QStringLiteral("room/t/m")).orderBy(QStringLiteral("n"));
    struct Row {
        const char *what;
        bool networkOff; // else the stream is cut after the old listener went
    };
    const QList<Row> rows = { { "the network goes off and on, then the listener is replaced", true },
                              { "the listener goes, the stream drops, a new one takes over", false } };
    QueryLog log;
    log.listen(messages, MetadataChanges::Include);
    auto fromServer = [](const QueryLog &l) {
        return !l.snapshots.isEmpty() && !l.snapshots.last().metadata().fromCache;
    };
    ASSERT_TRUE(waitFor([&] { return fromServer(log); }, 30000));
    int round = 0;
    for (const Row &row : rows) {
        ++round;
        const QuerySnapshot heard = log.snapshots.last();
        const int before = relay->documentChanges;
        // Five documents change, three go and two come.
        auto changeTen = [&] {
            for (int i = 0; i < 5; ++i)
                await(other->doc(QStringLiteral("room/t/m/%1").arg(i * 97 + round, 5, 10, QLatin1Char('0')))
                          .update({ { QStringLiteral("n"), qint64(kDocs * 10 * round + i) } }));
            for (int i = 0; i < 3; ++i)
                await(
                    other
                        ->doc(
                            QStringLiteral("room/t/m/%1").arg(1000 + i * 13 + round, 5, 10, QLatin1Char('0')))
                        .remove());
            for (int i = 0; i < 2; ++i)
                await(other->doc(QStringLiteral("room/t/m/new%1-%2").arg(round).arg(i))
                          .set({ { QStringLiteral("n"), qint64(-round * 10 - i) } }));
        };
        if (row.networkOff) {
            await(db->disableNetwork());
            changeTen();
            await(db->enableNetwork());
        } else {
            log.registration.remove();
            relay->cut();
            changeTen();
        }
        QueryLog next;
        next.registration = messages.addSnapshotListener(
            [&next](const QuerySnapshot &s, const FirestoreError *) {
                next.snapshots << s;
                changed();
            },
            QueryListenOptions { MetadataChanges::Exclude, 0, heard });
        ASSERT_TRUE(waitFor([&] { return fromServer(next); }, 30000)) << row.what;
        log.registration.remove();
        const QuerySnapshot fresh = await(messages.get(Source::Server));
        // Everything the new listener heard, replayed on what the old one had heard.
        QStringList shown;
        for (const DocumentSnapshot &d : heard.docs())
            shown << d.id() + u'=' + QString::number(d.get(QStringLiteral("n"))->integerValue());
        int changes = 0;
        for (const QuerySnapshot &s : std::as_const(next.snapshots)) {
            for (const DocumentChange &c : s.docChanges()) {
                ++changes;
                if (c.type != DocumentChange::Type::Added)
                    shown.removeAt(c.oldIndex);
                if (c.type != DocumentChange::Type::Removed)
                    shown.insert(c.newIndex,
                                 c.document.id() + u'='
                                     + QString::number(c.document.get(QStringLiteral("n"))->integerValue()));
            }
        }
        EXPECT_EQ(changes, 10) << row.what;
        EXPECT_EQ(shown, idsAndValues(fresh)) << row.what;
        EXPECT_EQ(idsAndValues(next.snapshots.last()), idsAndValues(fresh)) << row.what;
        EXPECT_LE(relay->documentChanges - before, 10) << row.what << ": the server sent the whole result";
        log.snapshots = next.snapshots;
        log.registration = std::move(next.registration);
    }
}

// A listener that keeps the last 100 of a query: a thousand documents later it holds the newest hundred,
// as a query for them does, heard nothing of the older ones leaving, and the older ones are no longer
// kept in the cache; a change to one of them is not heard either.
TEST_F(ResumeTest, AWindowKeepsTheNewestAndLetsTheRestGo)
{
    auto other = client(QStringLiteral("bob"));
    auto db = throughRelay();
    const QueryReference messages = db->collection(QStringLiteral("room/w/m")).orderBy(QStringLiteral("n"));
    QueryLog log;
    log.registration = messages.addSnapshotListener(
        [&log](const QuerySnapshot &s, const FirestoreError *) {
            log.snapshots << s;
            changed();
        },
        QueryListenOptions { MetadataChanges::Exclude, 100, std::nullopt });
    const auto name = [](int i) { return QStringLiteral("room/w/m/%1").arg(i, 5, 10, QLatin1Char('0')); };
    for (int start = 0; start < 1000; start += 50) {
        WriteBatch batch = other->batch();
        for (int i = start; i < start + 50; ++i)
            batch.set(other->doc(name(i)), { { QStringLiteral("n"), qint64(i) } });
        await(batch.commit());
    }
    auto newestArrived = [&] {
        if (log.snapshots.isEmpty())
            return false;
        const auto last = log.snapshots.last().last();
        return last && last->id() == QLatin1String("00999");
    };
    ASSERT_TRUE(waitFor(newestArrived, 30000));
    const QuerySnapshot newest = await(messages.limitToLast(100).get(Source::Server));
    // The turn that hears the newest rows may hold more than the window until the next one trims it (a row is
    // heard before it can leave), so its newest hundred are the query's.
    EXPECT_EQ(idsAndValues(log.snapshots.last()).mid(log.snapshots.last().size() - 100),
              idsAndValues(newest));
    int removed = 0;
    for (const QuerySnapshot &s : std::as_const(log.snapshots))
        for (const DocumentChange &c : s.docChanges())
            removed += c.type == DocumentChange::Type::Removed ? 1 : 0;
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(outcomeOf(db->doc(name(10)).get(Source::Cache)), QStringLiteral("unavailable"));
    EXPECT_EQ(outcomeOf(db->doc(name(950)).get(Source::Cache)), QString());

    // An old one changes, then a new one comes: only the new one is heard.
    const qsizetype heard = log.snapshots.size();
    await(other->doc(name(10)).update({ { QStringLiteral("n"), qint64(11) } }));
    await(other->doc(name(1000)).set({ { QStringLiteral("n"), qint64(1000) } }));
    auto thousandth = [&] {
        const auto last = log.snapshots.last().last();
        return last && last->id() == QLatin1String("01000");
    };
    ASSERT_TRUE(waitFor(thousandth, 30000));
    QStringList told;
    for (qsizetype i = heard; i < log.snapshots.size(); ++i)
        for (const DocumentChange &c : log.snapshots[i].docChanges())
            told << c.document.id();
    EXPECT_EQ(told, QStringList { QStringLiteral("01000") });
    EXPECT_EQ(log.snapshots.last().size(), 100);
}

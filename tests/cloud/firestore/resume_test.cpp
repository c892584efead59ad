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

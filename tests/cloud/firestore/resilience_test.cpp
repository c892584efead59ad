// The client under faults: a listener that throws, a server that accepts and never answers, a refused
// token, and a change of account.
#include "firestore_fixture.h"

#include "cloud/auth/auth.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

// ---- listener callbacks ----

TEST_F(FirestoreTest, ThrowingListenerStopsNoOtherAndNoCallbackRunsInsideACall)
{
    auto db = client();
    // inCall is raised around the calls into the client. Each listener folds it into calledInCall,
    // which stays true once set, so a single callback run from inside a call still shows at the
    // end of the test.
    bool inCall = false, calledInCall = false;
    int thrown = 0;
    QStringList healthy;
    auto bad = db->collection(QStringLiteral("t"))
                   .addSnapshotListener([&](const QuerySnapshot &, const FirestoreError *) {
                       calledInCall = calledInCall || inCall;
                       ++thrown;
                       // Wakes the waiting test before the throw, since nothing after the throw
                       // would run.
                       changed();
                       throw std::runtime_error("a listener's own fault");
                   });
    auto good = db->collection(QStringLiteral("t"))
                    .addSnapshotListener([&](const QuerySnapshot &s, const FirestoreError *) {
                        calledInCall = calledInCall || inCall;
                        healthy << describe(s);
                        changed();
                    });
    ASSERT_TRUE(waitFor([&] { return thrown >= 1 && healthy.size() >= 1; }));

    // The write and the batch commit are started but not yet awaited here. A client that told its
    // listeners straight from set() or commit() would do so while inCall is true and be caught.
    inCall = true;
    auto set = db->doc(QStringLiteral("t/a")).set({ { QStringLiteral("x"), 1 } });
    WriteBatch batch = db->batch();
    batch.set(db->doc(QStringLiteral("t/b")), { { QStringLiteral("x"), 2 } });
    auto commit = batch.commit();
    inCall = false;
    EXPECT_EQ(outcomeOf(std::move(set)), QString()) << "the listener's exception does not reach the writer";
    EXPECT_EQ(outcomeOf(std::move(commit)), QString());
    // The pattern takes each name with or without its star, so "[a*, b*]" (still pending) passes
    // as well as "[a, b]" (confirmed). The test asks that the healthy listener saw both writes,
    // not in which state.
    ASSERT_TRUE(waitFor([&] {
        return healthy.last().contains(QRegularExpression(QStringLiteral("\\[a\\*?, b\\*?\\]")));
    })) << healthy.join(u'\n').toStdString();
    EXPECT_GE(thrown, 2) << "the throwing listener is still called";

    // Destruction with a write and its snapshots still due: nobody is called from inside it.
    const int before = thrown;
    inCall = true;
    auto last = db->doc(QStringLiteral("t/c")).set({ { QStringLiteral("x"), 3 } });
    // Destroys the client while the task of its last write is still held. The task outlives it and
    // must end as "cancelled" rather than hang. Waiting for that outcome also gives a late
    // callback time to show up in thrown.
    db.reset();
    inCall = false;
    EXPECT_EQ(outcomeOf(std::move(last)), QStringLiteral("cancelled"));
    EXPECT_EQ(thrown, before);
    EXPECT_FALSE(calledInCall);
}

// ---- a server that never answers ----

// Between the client and the server: passes bytes both ways, or, while silent, takes connections and
// requests (on new connections and on those already open) and never answers them.
class Gate : public QObject {
public:
    explicit Gate(quint16 upstream)
        : m_upstream(upstream)
    {
        // Port 0 lets the system pick a free port, which base() then reports.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is drained each
            // time.
            while (QTcpSocket *s = m_server.nextPendingConnection())
                accept(s);
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // Looked at when a connection is accepted and again whenever client bytes arrive. Clearing it
    // lets connections that were opened before the silence forward again, but what they sent
    // meanwhile is lost. Connections accepted during the silence stay dead for good.
    bool silent = false;
    QByteArray swallowed; // every byte the client sent while silent
    QByteArray passed; // every byte the client sent that went on to the server

private:
    void accept(QTcpSocket *client)
    {
        // Sockets from nextPendingConnection() start as children of m_server. From here the Gate
        // owns them, as it does the upstream ones.
        client->setParent(this);
        // No upstream socket is made on this path, so such a connection cannot begin to work
        // later. A client gets through again only by opening a new one.
        if (silent) {
            connect(client, &QTcpSocket::readyRead, this, [this, client] {
                swallowed += client->readAll();
                changed();
            });
            return;
        }
        auto *up = new QTcpSocket(this);
        // Holds what the client sends before the upstream connection is up. It is shared because
        // two handlers use it: one fills it, the other empties it once connected.
        auto pending = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, this, [this, client, up, pending] {
            const QByteArray data = client->readAll();
            if (silent) {
                swallowed += data;
                changed();
                return;
            }
            passed += data;
            if (up->state() == QAbstractSocket::ConnectedState)
                up->write(data);
            else
                *pending += data;
        });
        connect(up, &QTcpSocket::connected, this, [client, up, pending] {
            // The held bytes go out before what is still unread on the client socket, so the
            // server gets the request in the order it was sent.
            up->write(std::exchange(*pending, {}));
            up->write(client->readAll());
        });
        // This direction does not look at silent: a request that had already gone on to the server
        // still gets its answer.
        connect(up, &QTcpSocket::readyRead, this, [client, up] { client->write(up->readAll()); });
        // Either side closing closes the other, so the client sees the server hang up and the
        // server sees the client abort a call.
        connect(up, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, up, &QTcpSocket::disconnectFromHost);
        up->connectToHost(QHostAddress::LocalHost, m_upstream);
    }

    QTcpServer m_server;
    quint16 m_upstream;
};

class SilentServerTest : public FirestoreTest {
protected:
    // Makes a client whose traffic goes through the gate, with its own deadline per request. The
    // token is minted once up front and handed out on each call, so no test here depends on a
    // refresh.
    std::unique_ptr<Firestore> throughGate(int requestTimeoutMs)
    {
        FirestoreSettings s = settings();
        s.endpoint = QUrl(gate->base());
        s.requestTimeoutMs = requestTimeoutMs;
        const QString token = tokens->mint(QStringLiteral("alice"));
        return std::make_unique<Firestore>(s, [token]() -> QCoro::Task<QString> { co_return token; });
    }
    // Reads through a second client and straight from the server, so the cache and pending writes
    // of the client under test cannot supply the answer.
    bool existsOnServer(const QString &path)
    {
        auto reader = client(QStringLiteral("reader"));
        return await(reader->doc(path).get(Source::Server)).exists();
    }
    void SetUp() override
    {
        FirestoreTest::SetUp();
        // The base class sets up first because the gate needs the server's port to forward to.
        gate = std::make_unique<Gate>(QUrl(server.base()).port());
    }
    std::unique_ptr<Gate> gate;
};

TEST_F(SilentServerTest, TimedOutWriteIsSentAgainAheadOfTheWritesBehindIt)
{
    auto db = throughGate(300);
    gate->silent = true;
    auto first = db->doc(QStringLiteral("gate/first")).set({ { QStringLiteral("n"), 1 } });
    auto second = db->doc(QStringLiteral("gate/second")).set({ { QStringLiteral("n"), 2 } });
    // Both writes are queued, so two POSTs alone could be one of each. Together with the check
    // that gate/second was not sent, they must be the first write and its repeat.
    ASSERT_TRUE(waitFor([&] { return gate->swallowed.count("POST /v1/") >= 2; }))
        << "the write is sent again after its deadline";
    EXPECT_FALSE(gate->swallowed.contains("gate/second")) << "nothing overtakes the write at the head";
    // The connections taken so far stay dead, so the first write gets through on a later attempt
    // over a new connection, and the second follows it.
    gate->silent = false;
    EXPECT_EQ(outcomeOf(std::move(first)), QString());
    EXPECT_EQ(outcomeOf(std::move(second)), QString());
    EXPECT_TRUE(existsOnServer(QStringLiteral("gate/first")));
    EXPECT_TRUE(existsOnServer(QStringLiteral("gate/second")));
}

TEST_F(SilentServerTest, TurningTheNetworkOffAndOnFreesAWedgedWrite)
{
    auto db = throughGate(120000); // far beyond the wait below: only the abort can free it
    gate->silent = true;
    auto write = db->doc(QStringLiteral("gate/wedged")).set({ { QStringLiteral("n"), 1 } });
    auto behind = db->doc(QStringLiteral("gate/behind")).set({ { QStringLiteral("n"), 2 } });
    // Waits until the request has reached the gate. Before that the write would merely be queued,
    // and turning the network off would have no call to abort.
    ASSERT_TRUE(waitFor([&] { return gate->swallowed.contains("POST /v1/"); }));
    gate->silent = false;
    // Off and on in one go: the aborted call must not come back later and take the queue from the new one.
    await(db->disableNetwork());
    await(db->enableNetwork());
    // The 20 seconds allowed are well short of the 120 second deadline, so a timeout and retry
    // cannot be what completes the write.
    EXPECT_EQ(outcomeOf(std::move(write), 20000), QString());
    EXPECT_EQ(outcomeOf(std::move(behind), 20000), QString());
    EXPECT_TRUE(existsOnServer(QStringLiteral("gate/wedged")));
    EXPECT_TRUE(existsOnServer(QStringLiteral("gate/behind")));
}

TEST_F(SilentServerTest, AddedDocumentMustNotExistYet)
{
    // The gate stays open in this test and serves as a recorder: passed holds the raw requests.
    auto db = throughGate(30000);
    const DocumentReference ref
        = await(db->collection(QStringLiteral("added")).add({ { QStringLiteral("n"), 1 } }));
    // Cuts out the last POST, from its request line to the end of the recording. The id is looked
    // for in the same piece, which ties the precondition to this document's commit.
    const QByteArray commit = gate->passed.mid(gate->passed.lastIndexOf("POST /v1/"));
    EXPECT_TRUE(commit.contains(ref.id().toUtf8()));
    EXPECT_TRUE(commit.contains(R"("currentDocument":{"exists":false})"))
        << "a fresh id never overwrites a document that has it";
}

// The server tells nothing about a delete of a missing document; when reading it back fails as well, the
// client gives up and the document stops being pending anyway.
TEST_F(SilentServerTest, ReadBackThatGivesUpStillEndsThePendingState)
{
    auto db = throughGate(300);
    // The pending flag of each snapshot in order. The document is missing before and after the
    // delete, so only its metadata changes, and the listener has to ask for metadata changes to
    // hear of the end.
    QList<bool> pending;
    auto reg = db->doc(QStringLiteral("gate/none"))
                   .addSnapshotListener(
                       [&](const DocumentSnapshot &s, const FirestoreError *) {
                           pending << s.metadata().hasPendingWrites;
                           changed();
                       },
                       MetadataChanges::Include);
    ASSERT_TRUE(waitFor([&] { return !pending.isEmpty(); }));
    EXPECT_EQ(outcomeOf(db->doc(QStringLiteral("gate/none")).remove()), QString());
    // Without a true on record, the wait for a last value of false could be met by the very first
    // snapshot.
    ASSERT_TRUE(pending.contains(true));
    // Set after the commit was answered, so the delete itself succeeds. Connections already open
    // fall silent too, so a reused one does not help the read-back.
    gate->silent = true; // the read-back after the commit gets no answer, attempt after attempt
    ASSERT_TRUE(waitFor([&] { return !pending.last(); }, 30000)) << "given up, the hold is released";
    EXPECT_GE(gate->swallowed.count("POST /v1/"), 5) << "every attempt was made";
}

// ---- a refused token ----

TEST_F(FirestoreTest, RefusedTokenIsRefreshedOnceThenListenersHearUnauthenticatedAndRetriesSlowDown)
{
    QElapsedTimer clock;
    clock.start();
    // Entry i of attempts and of refreshes belong to the same token request. The gaps checked at
    // the end must reach nine tenths of 100 ms doubled each time: 90, 180, 360 and 720 ms.
    QList<qint64> attempts;
    QList<bool> refreshes;
    Firestore db(settings(),
                 TokenProvider(TokenProvider::Fetch([&](bool forceRefresh) -> QCoro::Task<AccessToken> {
                     attempts << clock.elapsed();
                     refreshes << forceRefresh;
                     co_return AccessToken { QStringLiteral("not-a-token"), QString() };
                 })));
    QStringList errors;
    qsizetype attemptsAtFirstError = -1;
    ListenerRegistration reg;
    // A listener that listens again at once when it fails, as a careless screen would.
    std::function<void()> listen = [&] {
        // Runs again from inside the failing listener's callback, so reg is replaced while the
        // registration it held is still reporting its error.
        reg = db.collection(QStringLiteral("r"))
                  .addSnapshotListener([&](const QuerySnapshot &, const FirestoreError *e) {
                      if (!e)
                          return;
                      // Taken at the first error only, because the later listens add further
                      // attempts.
                      if (errors.isEmpty())
                          attemptsAtFirstError = attempts.size();
                      errors << e->code();
                      changed();
                      listen();
                  });
    };
    listen();
    // Four errors cover the five attempts compared below: two before the first error, then one for
    // each of the next three.
    ASSERT_TRUE(waitFor([&] { return errors.size() >= 4; }, 30000)) << errors.join(u' ').toStdString();
    EXPECT_EQ(errors.first(), QStringLiteral("unauthenticated"));
    EXPECT_EQ(attemptsAtFirstError, 2) << "one refresh before the listener hears of it";
    EXPECT_EQ(refreshes.mid(0, 5), (QList<bool> { false, true, false, false, false }))
        << "one refresh, not one per attempt";
    // The delay grows from 100 ms and is not reset by the refused connection opening.
    for (qsizetype i = 1; i < attempts.size() && i < 5; ++i)
        EXPECT_GE(attempts[i] - attempts[i - 1], (100 << (i - 1)) * 9 / 10) << "attempt " << i;
}

// ---- another account ----

class AccountTest : public FirestoreTest {
protected:
    void SetUp() override
    {
        // The settings file has to be written and closed before the base class sets up, so that
        // the server finds it when it starts.
        QFile ini(server.dataDir() + QStringLiteral("/server.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[auth]\npasswordHashing=fast\n");
        ini.close();
        FirestoreTest::SetUp();
    }
    AuthOptions authOptions() const
    {
        AuthOptions o;
        o.apiKey = QStringLiteral("quillmere-local-api-key");
        o.authBase = server.base() + QStringLiteral("/identitytoolkit.googleapis.com/v1");
        o.tokenBase = server.base() + QStringLiteral("/securetoken.googleapis.com/v1");
        o.sessionFile = server.dataDir() + QStringLiteral("/client/session");
        return o;
    }
};

TEST_F(AccountTest, AnotherAccountSeesNoneOfTheCacheAndSendsNoneOfTheQueuedWrites)
{
    Auth auth(authOptions());
    const QString password = QStringLiteral("secret123");
    const QString alice
        = await(auth.createUserWithEmailAndPassword(QStringLiteral("alice@example.com"), password)).uid;
    const QString bob
        = await(auth.createUserWithEmailAndPassword(QStringLiteral("bob@example.com"), password)).uid;
    // Bob's account was made last, so Alice is signed in by name before the client takes its
    // tokens from auth.
    await(auth.signInWithEmailAndPassword(QStringLiteral("alice@example.com"), password));
    auto db = watched(std::make_unique<Firestore>(settings(), auth.tokenProvider()));
    auto observer = client(QStringLiteral("observer"));

    QueryLog log;
    log.listen(db->collection(QStringLiteral("acct")), MetadataChanges::Include);
    ASSERT_TRUE(log.waitFor(1));
    await(db->doc(QStringLiteral("acct/a1")).set({ { QStringLiteral("by"), alice } }));
    barrier(*db, *observer);
    // Offline, the second write stays queued. Its task is kept instead of awaited, because it
    // would not finish here.
    await(db->disableNetwork());
    auto queued = db->doc(QStringLiteral("acct/a2")).set({ { QStringLiteral("by"), alice } });
    // Shows a1 confirmed and a2 pending in Alice's view. Without this, the empty view later would
    // prove little.
    ASSERT_TRUE(waitFor([&] {
        return log.lines.last().startsWith(QStringLiteral("cache pending [a1, a2*]"));
    })) << log.lines.join(u'\n').toStdString();

    // The network is still off, so the view must empty through the client's own handling of the
    // account change, not through an answer from the server.
    auth.signOut();
    await(auth.signInWithEmailAndPassword(QStringLiteral("bob@example.com"), password));
    ASSERT_TRUE(waitFor([&] { return log.snapshots.last().empty(); }))
        << "the view lets go of the old account's data";
    EXPECT_EQ(outcomeOf(db->doc(QStringLiteral("acct/a1")).get(Source::Cache)),
              QStringLiteral("unavailable"));
    EXPECT_EQ(outcomeOf(db->doc(QStringLiteral("acct/a2")).get(Source::Cache)),
              QStringLiteral("unavailable"));

    // Bob's own write, the wait for pending writes and the barrier give a2 every chance to go out
    // before its absence is checked. The wait must also end while Alice's write is still held.
    await(db->enableNetwork());
    await(db->doc(QStringLiteral("acct/b1")).set({ { QStringLiteral("by"), bob } }));
    await(db->waitForPendingWrites());
    barrier(*db, *observer);
    EXPECT_FALSE(await(observer->doc(QStringLiteral("acct/a2")).get(Source::Server)).exists())
        << "the old account's write did not go out with the new account's token";
    // Still open: the write was neither sent nor failed by the change of account.
    EXPECT_FALSE(queued.isReady());

    // The first account again: its write goes out now.
    auth.signOut();
    await(auth.signInWithEmailAndPassword(QStringLiteral("alice@example.com"), password));
    EXPECT_EQ(outcomeOf(std::move(queued)), QString());
    const DocumentSnapshot a2 = await(observer->doc(QStringLiteral("acct/a2")).get(Source::Server));
    ASSERT_TRUE(a2.exists());
    EXPECT_EQ(a2.get(QStringLiteral("by"))->stringValue(), alice);
}

// A sign-out leaves the stream refused; the next account's first read must still ask the server, not
// take the refusal for being offline.
TEST_F(AccountTest, TheFirstReadAfterSigningInAgainAsksTheServer)
{
    Auth auth(authOptions());
    const QString password = QStringLiteral("secret123");
    await(auth.createUserWithEmailAndPassword(QStringLiteral("alice@example.com"), password));
    auto db = watched(std::make_unique<Firestore>(settings(), auth.tokenProvider()));
    // Writes the document from outside, so the signed-in client has no pending write of its own
    // for it.
    auto observer = client(QStringLiteral("observer"));
    await(observer->doc(QStringLiteral("acct/theme"))
              .set({ { QStringLiteral("mode"), QStringLiteral("dark") } }));

    QueryLog log;
    log.listen(db->collection(QStringLiteral("acct")));
    ASSERT_TRUE(log.waitFor(1));
    auth.signOut();
    // Listening while signed out brings about the refused stream that the next read has to get
    // past.
    log.listen(db->collection(QStringLiteral("acct")));
    ASSERT_TRUE(waitFor([&] { return !log.error.isEmpty(); }, 30000)) << "the stream is refused";

    await(auth.signInWithEmailAndPassword(QStringLiteral("alice@example.com"), password));
    const DocumentSnapshot theme = await(db->doc(QStringLiteral("acct/theme")).get());
    // The earlier listener may have left this document in the cache, so the right value alone
    // would not show that the server was asked.
    EXPECT_FALSE(theme.metadata().fromCache);
    ASSERT_TRUE(theme.exists());
    EXPECT_EQ(theme.get(QStringLiteral("mode"))->stringValue(), QStringLiteral("dark"));
}

} // namespace

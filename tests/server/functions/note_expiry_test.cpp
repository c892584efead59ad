// Secret notes end on time: both copies go from the store and from the receiver's and the sender's live
// note lists within a second of their expireAt, also those whose time passed while the server was
// stopped. Every other note stays, though it carries an expireAt too. Against the real server.
#include "../hostile/listen_support.h"
#include "functions_fixture.h"

#include "server/store/document_store.h"

#include <QDateTime>
#include <QTest>
#include <QWebSocket>

using namespace quillmere::testing;

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QJsonObject byNewest()
{
    return { { QStringLiteral("field"),
               QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("createdAt") } } },
             { QStringLiteral("direction"), QStringLiteral("DESCENDING") } };
}

// The notes tab's two lists: the receiver's notes and the sender's copies, newest first.
QJsonObject receivedTarget(const CloudTestServer &server, const QString &uid)
{
    return { { QStringLiteral("parent"), server.name(QStringLiteral("users/") + uid) },
             { QStringLiteral("structuredQuery"),
               QJsonObject { { QStringLiteral("from"),
                               QJsonArray { QJsonObject {
                                   { QStringLiteral("collectionId"), QStringLiteral("notes") } } } },
                             { QStringLiteral("orderBy"), QJsonArray { byNewest() } } } } };
}

QJsonObject sentTarget(const CloudTestServer &server, const QString &uid)
{
    // sent_notes is one top-level collection that holds the copies of different senders, so a
    // sender's own list has to be picked out by fromUid.
    const QJsonObject fromMe {
        { QStringLiteral("fieldFilter"),
          QJsonObject {
              { QStringLiteral("field"),
                QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("fromUid") } } },
              { QStringLiteral("op"), QStringLiteral("EQUAL") },
              { QStringLiteral("value"), QJsonObject { { QStringLiteral("stringValue"), uid } } } } }
    };
    return { { QStringLiteral("parent"), server.root() },
             { QStringLiteral("structuredQuery"),
               QJsonObject { { QStringLiteral("from"),
                               QJsonArray { QJsonObject {
                                   { QStringLiteral("collectionId"), QStringLiteral("sent_notes") } } } },
                             { QStringLiteral("where"), fromMe },
                             { QStringLiteral("orderBy"), QJsonArray { byNewest() } } } } };
}

// One listen stream with one query target, and when each document left it.
class NoteList {
public:
    // Connects the handlers before opening the socket, so neither the connected signal nor an
    // early message is lost, and sends the target once the connection stands. The handlers use
    // this object, so it has to stay in place while the socket lives.
    NoteList(const CloudTestServer &server, const QString &token, const QJsonObject &query)
    {
        QNetworkRequest request(listenUrl(server));
        request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        const QJsonObject add { { QStringLiteral("addTarget"),
                                  QJsonObject { { QStringLiteral("targetId"), 1 },
                                                { QStringLiteral("query"), query } } } };
        QObject::connect(&socket, &QWebSocket::connected, &socket, [this, add] {
            socket.sendTextMessage(QString::fromUtf8(QJsonDocument(add).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString &text) {
            // A copy from before the message is applied; a name in it that is missing afterwards
            // has just left. Going from a, b to b, c, for example, adds c to seen and gives a its
            // time in left. That is the time the client learned of it, so delivery counts towards
            // the delay.
            const StreamResults before = model.targets[1];
            model.take(QJsonDocument::fromJson(text.toUtf8()).object());
            for (const auto &[name, updated] : model.targets[1])
                seen.insert(name);
            for (const auto &[name, updated] : before) {
                if (!model.targets[1].count(name))
                    left.insert(name, nowMs());
            }
        });
        socket.open(request);
    }

    // Target 1 is the one sent in addTarget. Until it is current an empty list proves nothing, as
    // the first results may still be on their way.
    bool current() const { return model.current.contains(1); }
    bool holds(const QString &name) { return model.targets[1].count(name) > 0; }

    QWebSocket socket;
    StreamModel model;
    QSet<QString> seen; // full names the list ever held
    QHash<QString, qint64> left; // full name → when it left the list
};

bool waitUntil(const std::function<bool()> &done, int guardMs)
{
    // Runs the event loop while it waits, without which the socket handlers would not be called.
    // It returns as soon as done() holds, and gives false if that has not happened within guardMs.
    return QTest::qWaitFor(done, guardMs);
}

class NoteExpiryTest : public FunctionsFixture {
protected:
    // The two copies of a note, relative to the documents root.
    QStringList copies(const QString &id) const
    {
        // The order matters: index 0 is the receiver's copy and index 1 the sender's, and the
        // tests match them to the received and sent lists by position.
        return { QStringLiteral("users/") + receiver.uid + QStringLiteral("/notes/") + id,
                 QStringLiteral("sent_notes/") + id };
    }

    // Sends one note through the note function, as the composer and the hub do; its id.
    QString send(bool secret, const QJsonValue &expireAt)
    {
        const QJsonObject request { { QStringLiteral("toUids"), QJsonArray { receiver.uid } },
                                    { QStringLiteral("fromUid"), sender.uid },
                                    { QStringLiteral("content"), QStringLiteral("쪽지") },
                                    { QStringLiteral("isSecret"), secret },
                                    { QStringLiteral("expireAt"), expireAt } };
        // Goes out with the sender's token from SetUp(), which has to match fromUid. An answer
        // without note ids gives an empty id, which the calling test checks for.
        const HttpAnswer a = cloud.http.post(fn("sendBulkNote"), request);
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return a.object().value(u"noteIds").toArray().first().toString();
    }

    // Writes a note's two copies straight into the data folder's store, the server being stopped.
    void storeWhileStopped(const QString &id, bool secret, qint64 expireAt)
    {
        // Works on the database file in the server's own data folder, so the server must be
        // stopped before and restarted after. The store object is gone when this method returns,
        // and with that before the restart.
        quillmere::server::DocumentStore store(
            cloud.server->project(), cloud.server->dataDir() + QStringLiteral("/documents.sqlite3"), false);
        ASSERT_TRUE(store.open());
        QList<quillmere::server::WriteOp> writes;
        for (const QString &relative : copies(id)) {
            quillmere::server::WriteOp op;
            op.name = cloud.server->name(relative);
            op.fields
                = { { QStringLiteral("fromUid"), quillmere::cloud::Value::string(sender.uid) },
                    { QStringLiteral("toUid"), quillmere::cloud::Value::string(receiver.uid) },
                    { QStringLiteral("content"), quillmere::cloud::Value::string(QStringLiteral("쪽지")) },
                    { QStringLiteral("createdAt"),
                      quillmere::cloud::Value::timestamp(quillmere::cloud::Timestamp::now()) },
                    { QStringLiteral("isSecret"), quillmere::cloud::Value::boolean(secret) },
                    { QStringLiteral("expireAt"), quillmere::cloud::Value::integer(expireAt) } };
            writes << op;
        }
        // The outcome comes through a callback that writes to this local, so the method has to
        // wait for it before returning, even if it arrives later through the event loop.
        bool answered = false;
        store.commit(writes, {}, [&](const quillmere::server::CommitOutcome &outcome) {
            EXPECT_TRUE(outcome.status.ok()) << outcome.status.message.toStdString();
            answered = true;
        });
        ASSERT_TRUE(waitUntil([&] { return answered; }, 10000));
    }

    int status(const QString &relative) { return admin.get(cloud.server->docUrl(relative)).status; }

    // A reference and not a copy: other is filled in by SetUp(), after this member is initialised,
    // so a copy would keep an empty sign-in.
    const SignedIn &receiver = other;
};

TEST_F(NoteExpiryTest, SecretNotesLeaveBothListsOnTimeAndOtherNotesStay)
{
    NoteList received(*cloud.server, receiver.idToken, receivedTarget(*cloud.server, receiver.uid));
    NoteList sent(*cloud.server, sender.idToken, sentTarget(*cloud.server, sender.uid));
    ASSERT_TRUE(waitUntil([&] { return received.current() && sent.current(); }, 15000));

    struct Case {
        const char *what;
        bool secret;
        std::optional<qint64> inMs; // expireAt from now; none: sent without one, as the hub may
        bool goes;
        QString id;
        qint64 expireAt = 0;
    };
    // The two secret notes end at least a second apart, so removing both at the first one's time
    // would make the second early. The normal notes show that a time alone does not end a note,
    // and the last case that being secret without a time does not either.
    Case cases[] = {
        { "a secret note", true, 1500, true, {} },
        { "a secret note that ends later", true, 2500, true, {} },
        { "a normal note past its expireAt", false, -1000, false, {} },
        { "a normal note with its three days", false, 259200000, false, {} },
        { "a secret note without a time", true, std::nullopt, false, {} },
    };
    for (Case &c : cases) {
        // Taken anew for each note just before it is sent, so sending the earlier ones does not
        // eat into its time. The double carries the value exactly, as today's millisecond times
        // are far below 2 to the power of 53.
        c.expireAt = c.inMs ? nowMs() + *c.inMs : 0;
        c.id = send(c.secret, c.inMs ? QJsonValue(double(c.expireAt)) : QJsonValue(QJsonValue::Null));
        ASSERT_FALSE(c.id.isEmpty()) << c.what;
    }
    // Asks seen and not holds(), because the first note may have run out again while the later
    // ones were being sent.
    const auto reachedBoth = [&](const Case &c) {
        const QStringList names = copies(c.id);
        return received.seen.contains(cloud.server->name(names[0]))
            && sent.seen.contains(cloud.server->name(names[1]));
    };
    const auto goneFromBoth = [&](const Case &c) {
        const QStringList names = copies(c.id);
        return received.left.contains(cloud.server->name(names[0]))
            && sent.left.contains(cloud.server->name(names[1]));
    };
    ASSERT_TRUE(
        waitUntil([&] { return std::all_of(std::begin(cases), std::end(cases), reachedBoth); }, 10000))
        << "a sent note did not reach the lists";
    // EXPECT lets the test go on after a timeout, so the loop below can name the case that stayed.
    // When the wait succeeds, the later secret note has gone too, so the normal note whose time
    // lay in the past has been through the same removals and must still be there.
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::all_of(std::begin(cases), std::end(cases),
                               [&](const Case &c) { return !c.goes || goneFromBoth(c); });
        },
        8000));

    for (const Case &c : cases) {
        const QStringList names = copies(c.id);
        for (const QString &relative : names)
            EXPECT_EQ(status(relative), c.goes ? 404 : 200) << c.what << ": " << relative.toStdString();
        EXPECT_EQ(received.holds(cloud.server->name(names[0])), !c.goes) << c.what;
        EXPECT_EQ(sent.holds(cloud.server->name(names[1])), !c.goes) << c.what;
        if (!c.goes)
            continue;
        for (NoteList *list : { &received, &sent }) {
            const QString name = cloud.server->name(list == &received ? names[0] : names[1]);
            if (!list->left.contains(name))
                continue; // failed above
            // An expireAt of 5000 and a departure seen at 5120 give 120. A negative value means
            // the note went early; the upper bound has to take in the delivery to the list as
            // well.
            const qint64 late = list->left.value(name) - c.expireAt;
            EXPECT_GE(late, 0) << c.what << " went before its time";
            EXPECT_LE(late, 1000) << c.what << " went " << late << " ms after its time";
        }
    }
    EXPECT_TRUE(received.model.problems.isEmpty()) << received.model.problems.join(u'\n').toStdString();
    EXPECT_TRUE(sent.model.problems.isEmpty()) << sent.model.problems.join(u'\n').toStdString();
}

TEST_F(NoteExpiryTest, SecretNotesWhoseTimePassedWhileTheServerWasStoppedGoAtItsStart)
{
    ASSERT_EQ(cloud.server->stop(), 0);
    struct Case {
        const char *what;
        QString id;
        bool secret;
        qint64 expireAt;
        bool goes;
    };
    const Case cases[] = {
        { "a secret note that expired while stopped", QStringLiteral("expiredWhileStopped"), true,
          nowMs() - 60000, true },
        { "a secret note due after the start", QStringLiteral("dueAfterStart"), true, nowMs() + 2000, true },
        { "a normal note past its expireAt", QStringLiteral("normalPast"), false, nowMs() - 60000, false },
    };
    for (const Case &c : cases)
        storeWhileStopped(c.id, c.secret, c.expireAt);
    ASSERT_TRUE(cloud.server->restart());

    // Opened after the restart, so the expired note may already be gone and then appears in
    // neither seen nor left. That is why the wait below asks for a settled state and not for
    // departures.
    NoteList received(*cloud.server, receiver.idToken, receivedTarget(*cloud.server, receiver.uid));
    NoteList sent(*cloud.server, sender.idToken, sentTarget(*cloud.server, sender.uid));
    const auto settled = [&] {
        if (!received.current() || !sent.current())
            return false;
        for (const Case &c : cases) {
            const QStringList names = copies(c.id);
            // holds() equal to goes is the wrong state either way: a note that should go is still
            // there, or one that should stay is missing. Both lists must be current first, or a
            // list still empty would pass for the notes that go.
            if (received.holds(cloud.server->name(names[0])) == c.goes
                || sent.holds(cloud.server->name(names[1])) == c.goes)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(waitUntil(settled, 8000));
    for (const Case &c : cases) {
        for (const QString &relative : copies(c.id))
            EXPECT_EQ(status(relative), c.goes ? 404 : 200) << c.what << ": " << relative.toStdString();
    }
    // The one whose time passed while the server was stopped goes at the start, not with the next one due:
    // the lists either never held it or lost it before that one's time.
    const QStringList expired = copies(cases[0].id);
    // The default 0 stands for a list that did not hold the note at all, and passes the
    // comparison. Had the note gone together with the second one, its time would be at or after
    // that one's expireAt and the check would fail.
    EXPECT_LT(received.left.value(cloud.server->name(expired[0]), 0), cases[1].expireAt);
    EXPECT_LT(sent.left.value(cloud.server->name(expired[1]), 0), cases[1].expireAt);
}

} // namespace

// The documents REST client on its own: URL parameters of one-document writes, token refresh, the shared
// error base.
#include "firestore_fixture.h"

#include <QJsonDocument>

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

// The same instant written with a +09:00 offset, so its "+" must survive the URL.
QString inSeoul(Timestamp t)
{
    // Moves the clock time nine hours ahead, which the offset takes back: 03:00:00Z becomes
    // 12:00:00+09:00. The nanoseconds are kept because the version has to match exactly.
    QString text = formatTimestamp(Timestamp { t.seconds + 9 * 3600, t.nanos });
    text.chop(1); // "Z"
    return text + QStringLiteral("+09:00");
}

QJsonObject fieldsBody(const Map &fields)
{
    return { { QStringLiteral("fields"), encodeFields(fields) } };
}

struct Outcome {
    QString code; // "" = accepted
    QJsonObject answer;
};

// Turns a refusal into a code, so the table of cases can compare it like any other result; the
// answer then stays empty. The arguments are taken by value because the coroutine may outlive the
// caller's temporaries, while db must stay alive until it ends.
QCoro::Task<Outcome> patch(Firestore *db, QString name, QJsonObject body, QueryParams params)
{
    Outcome out;
    try {
        const QJsonValue v = co_await db->rest().call("PATCH", name, body, params);
        out.answer = v.toObject();
    } catch (const ServiceError &e) { // the documents error is a ServiceError like the others
        out.code = e.code();
    }
    co_return out;
}

TEST_F(FirestoreTest, OneDocumentPatchCarriesMaskAndVersionInItsUrl)
{
    auto db = client();
    const DocumentReference ref = db->doc(QStringLiteral("presence/u1"));
    await(ref.set({ { QStringLiteral("state"), "online" }, { QStringLiteral("device"), "pc" } }));
    const DocumentSnapshot read = await(ref.get(Source::Server));

    struct Case {
        const char *label;
        QString version;
        const char *code; // "" = accepted
    };
    const Timestamp stale { read.updateTime().seconds - 60, 0 };
    // The order matters. The first case is refused and leaves the document as read, so the second
    // still matches its version. That write gives the document a new version, which makes the same
    // instant stale for the third.
    const QList<Case> cases {
        { "a stale version is refused", formatTimestamp(stale), "failed-precondition" },
        { "the version read, with an offset", inSeoul(read.updateTime()), "" },
        { "the old version once more, after the write", formatTimestamp(read.updateTime()),
          "failed-precondition" },
    };
    for (const Case &c : cases) {
        // The mask key appears twice and both entries must reach the URL. "since" is in the mask
        // but not in the body, and "device" is the other way about: stored, but not in the mask.
        const QueryParams params { { QStringLiteral("updateMask.fieldPaths"), QStringLiteral("state") },
                                   { QStringLiteral("updateMask.fieldPaths"), QStringLiteral("since") },
                                   { QStringLiteral("currentDocument.updateTime"), c.version } };
        const Outcome out
            = await(patch(db.get(), ref.name(),
                          fieldsBody({ { QStringLiteral("state"), Value::string("away") } }), params));
        EXPECT_EQ(out.code, QLatin1String(c.code)) << c.label;
        if (out.code.isEmpty()) {
            const auto doc = decodeDocument(out.answer);
            ASSERT_TRUE(doc) << c.label;
            EXPECT_EQ(doc->fields.value(QStringLiteral("state")).stringValue(), QStringLiteral("away"));
            EXPECT_EQ(doc->fields.value(QStringLiteral("device")).stringValue(), QStringLiteral("pc"))
                << "fields outside the mask stay";
            EXPECT_FALSE(doc->fields.contains(QStringLiteral("since")))
                << "a masked absent field stays absent";
        }
    }
}

TEST_F(FirestoreTest, RefusedTokenIsRefreshedOnceThenTheCallGoesThrough)
{
    FirestoreSettings s;
    s.endpoint = QUrl(server.base());
    s.projectId = server.project();
    const QString good = tokens->mint(QStringLiteral("alice"));
    QList<bool> asked;
    // Hands out the good token only when a refresh is forced, so the read can succeed only after
    // the client has asked a second time.
    Firestore db(s, TokenProvider(TokenProvider::Fetch([&](bool forceRefresh) -> QCoro::Task<AccessToken> {
                     asked << forceRefresh;
                     co_return AccessToken { forceRefresh ? good : QStringLiteral("expired"), QString() };
                 })));
    // The document does not exist, but an answer saying so still proves that the request was
    // accepted.
    const DocumentSnapshot snap = await(db.doc(QStringLiteral("rooms/none")).get(Source::Server));
    EXPECT_FALSE(snap.exists());
    EXPECT_EQ(asked, (QList<bool> { false, true }));

    // A token that stays refused ends as unauthenticated after that one refresh.
    Firestore refused(s, TokenProvider(TokenProvider::Fetch([&](bool) -> QCoro::Task<AccessToken> {
                          // Logs true whatever was asked for, so for this client only the number
                          // of requests means anything.
                          asked << true;
                          co_return AccessToken { QStringLiteral("expired"), QString() };
                      })));
    // Both clients log into the same list, so the first one's two entries are dropped before
    // counting.
    asked.clear();
    QString code;
    // A coroutine lambda reaches its captures through the lambda object. It is kept in a named
    // variable so that it outlives the wait.
    auto read = [&]() -> QCoro::Task<void> {
        try {
            co_await refused.doc(QStringLiteral("rooms/none")).get(Source::Server);
        } catch (const FirestoreError &e) {
            code = e.code();
        }
    };
    await(read());
    EXPECT_EQ(code, QStringLiteral("unauthenticated"));
    // The first request and one forced refresh; a third would mean that the client keeps trying a
    // token that stays refused.
    EXPECT_EQ(asked.size(), 2);
}

} // namespace

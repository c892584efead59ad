/*
 * Calls the server's bulk note, room number and nickname functions over HTTP and checks the status
 * and body of the answers, and for notes and room numbers also what the store holds afterwards.
 * The calls go out through cloud.http, whose token decides who is asking, while seeding and
 * reading back go through admin, so a check does not depend on what the caller may read. Tests
 * that change cloud.http.token leave it changed for their remaining steps; the next test gets a
 * new fixture. The rate limit test starts a server of its own, since it needs a different setting.
 */
#include "functions_fixture.h"

#include <QUrl>

using namespace quillmere::testing;

namespace {

class FunctionsTest : public FunctionsFixture {
protected:
    // The space in the name matters: downloadUrl() has to percent-encode it, so the bulk note test
    // covers a URL whose text differs from the plain path sent beside it.
    QString imagePath() const
    {
        return QStringLiteral("note_images/") + sender.uid + QStringLiteral("/1_a b.png");
    }
    // This storage's download URL of an object (the token is not checked by the function).
    QString downloadUrl(const QString &path) const
    {
        // The object's path must fit in one URL segment, so its slashes are encoded too:
        // note_images/u/1_a b.png becomes note_images%2Fu%2F1_a%20b.png. The bucket is the
        // project's name with .local added.
        return cloud.server->base() + QStringLiteral("/v0/b/") + cloud.server->project()
            + QStringLiteral(".local/o/") + QString::fromUtf8(QUrl::toPercentEncoding(path))
            + QStringLiteral("?alt=media&token=t0k");
    }
    // Gives the fields in their typed form, such as an object with stringValue inside. A missing
    // document and one without fields both come back as an empty object, so a caller that needs
    // the document has to check for that first.
    QJsonObject fields(const QString &relative)
    {
        const HttpAnswer a = admin.get(cloud.server->docUrl(relative));
        return a.status == 200 ? a.object().value(u"fields").toObject() : QJsonObject();
    }
};

TEST_F(FunctionsTest, BulkNoteWritesBothCopiesUnderOneIdPerReceiver)
{
    // The same receiver stands twice in toUids and two notes are expected, so duplicates are not
    // merged. The two ids must differ, or the second note would overwrite the first.
    const QJsonObject request { { QStringLiteral("toUids"), QJsonArray { other.uid, other.uid } },
                                { QStringLiteral("fromUid"), sender.uid },
                                { QStringLiteral("content"), QStringLiteral("안녕") },
                                { QStringLiteral("htmlContent"), QStringLiteral("<p>안녕</p>") },
                                { QStringLiteral("isSecret"), false },
                                { QStringLiteral("expireAt"), 1700000000000.0 },
                                { QStringLiteral("imageUrls"),
                                  QJsonArray {
                                      QJsonObject { { QStringLiteral("url"), downloadUrl(imagePath()) },
                                                    { QStringLiteral("path"), imagePath() } } } },
                                { QStringLiteral("files"), QJsonArray {} } };
    const HttpAnswer a = cloud.http.post(fn("sendBulkNote"), request);
    ASSERT_EQ(a.status, 200) << a.body.constData();
    const QJsonArray ids = a.object().value(u"noteIds").toArray();
    ASSERT_EQ(ids.size(), 2);
    EXPECT_NE(ids[0].toString(), ids[1].toString());
    for (const QJsonValue &id : ids) {
        const QJsonObject received
            = fields(QStringLiteral("users/") + other.uid + QStringLiteral("/notes/") + id.toString());
        const QJsonObject sent = fields(QStringLiteral("sent_notes/") + id.toString());
        ASSERT_FALSE(received.isEmpty());
        EXPECT_EQ(received, sent);
        EXPECT_EQ(received.value(u"toUid").toObject().value(u"stringValue").toString(), other.uid);
        EXPECT_EQ(received.value(u"fromNickname").toObject().value(u"stringValue").toString(),
                  QStringLiteral("보내는이"));
        EXPECT_EQ(received.value(u"toProfile").toObject().value(u"stringValue").toString(),
                  QStringLiteral("http://pic/o.png"));
        // Sent as a JSON double and expected back as an integer, which the typed form writes as
        // text: 1700000000000.0 becomes "1700000000000".
        EXPECT_EQ(received.value(u"expireAt").toObject().value(u"integerValue").toString(),
                  QStringLiteral("1700000000000"));
        EXPECT_TRUE(received.value(u"createdAt").toObject().contains(u"timestampValue"));
        // The default of true makes a missing or non-boolean isRead fail instead of passing as
        // false.
        EXPECT_EQ(received.value(u"isRead").toObject().value(u"booleanValue").toBool(true), false);
        EXPECT_TRUE(received.value(u"readAt").toObject().contains(u"nullValue"));
    }
}

TEST_F(FunctionsTest, BulkNoteRefusalsWriteNothing)
{
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
    };
    const QJsonObject base { { QStringLiteral("toUids"), QJsonArray { other.uid } },
                             { QStringLiteral("content"), QStringLiteral("x") } };
    QJsonObject forged = base, missing = base, empty = base, foreignPath = base, foreignUrl = base,
                climbing = base, otherBucket = base;
    forged.insert(QStringLiteral("fromUid"), other.uid);
    missing.insert(QStringLiteral("fromUid"), sender.uid);
    // One receiver exists and one does not. As the existing one's note list must be empty at the
    // end, a good receiver gets nothing when another in the same request is unknown.
    missing.insert(QStringLiteral("toUids"), QJsonArray { other.uid, QStringLiteral("nobody") });
    empty.insert(QStringLiteral("fromUid"), sender.uid);
    empty.insert(QStringLiteral("toUids"), QJsonArray {});
    auto withFile = [this](QJsonObject body, const QString &path, const QString &url) {
        body.insert(QStringLiteral("fromUid"), sender.uid);
        body.insert(QStringLiteral("files"),
                    QJsonArray { QJsonObject { { QStringLiteral("name"), QStringLiteral("a.txt") },
                                               { QStringLiteral("url"), url },
                                               { QStringLiteral("path"), path },
                                               { QStringLiteral("size"), 1 },
                                               { QStringLiteral("ext"), QStringLiteral("txt") } } });
        return body;
    };
    const QString othersFile = QStringLiteral("note_files/") + other.uid + QStringLiteral("/1_a.txt");
    const QString ownFile = QStringLiteral("note_files/") + sender.uid + QStringLiteral("/1_a.txt");
    foreignPath = withFile(base, othersFile, downloadUrl(othersFile));
    foreignUrl = withFile(base, ownFile, QStringLiteral("https://elsewhere.example/") + ownFile);
    // The URL is built from the same climbing path, so the two agree and the refusal has to come
    // from the path itself.
    climbing = withFile(base, ownFile + QStringLiteral("/../../x"),
                        downloadUrl(ownFile + QStringLiteral("/../../x")));
    otherBucket = withFile(
        base, ownFile,
        QString(downloadUrl(ownFile)).replace(QStringLiteral(".local/o/"), QStringLiteral(".other/o/")));
    // The last case reuses the body with the unknown receiver, which gets 404 when sent with a
    // token; expecting 401 shows that the caller is checked before the receivers.
    const Case cases[] = {
        { "fromUid of another user", sender.idToken, forged, 403 },
        { "an attachment in another user's folder", sender.idToken, foreignPath, 403 },
        { "an attachment's URL of another host", sender.idToken, foreignUrl, 403 },
        { "an attachment path that climbs out", sender.idToken, climbing, 403 },
        { "an attachment URL of another bucket", sender.idToken, otherBucket, 403 },
        { "a receiver without a user record", sender.idToken, missing, 404 },
        { "no receivers", sender.idToken, empty, 400 },
        { "no token", QString(), missing, 401 },
    };
    for (const Case &c : cases) {
        cloud.http.token = c.token;
        EXPECT_EQ(cloud.http.post(fn("sendBulkNote"), c.body).status, c.status) << c.name;
    }
    // Read after the whole loop, so a note written by any of the cases is found here. The status
    // is checked separately because an error answer has no documents either and would look like an
    // empty list.
    const HttpAnswer notes
        = admin.get(cloud.server->docUrl(QStringLiteral("users/") + other.uid + QStringLiteral("/notes")));
    EXPECT_EQ(notes.status, 200);
    EXPECT_TRUE(notes.object().value(u"documents").toArray().isEmpty()) << notes.body.constData();
    const HttpAnswer sent = admin.get(cloud.server->docUrl(QStringLiteral("sent_notes")));
    EXPECT_EQ(sent.status, 200);
    EXPECT_TRUE(sent.object().value(u"documents").toArray().isEmpty()) << sent.body.constData();
}

// The number a room takes comes from the index: the smallest free one, else the next, recorded for its
// caller. The number the creation sheet is told is the same one, and telling it takes nothing.
TEST_F(FunctionsTest, RoomNumbersComeFromTheIndex)
{
    struct Case {
        const char *label;
        const char *index; // fields of chatRoomIndex/meta; null: no index yet
        qint64 roomNo;
        const char *nextNo;
        QStringList freeNos;
    };
    // In the second case the free numbers are stored as 7, 3, 9: 3 is taken, 7 and 9 stay in their
    // order, and nextNo stays 12. In the third the list is empty, so 12 is taken and nextNo
    // becomes 13. Without an index, 1 is taken and nextNo becomes 2.
    const Case cases[] = {
        { "the first call makes the index", nullptr, 1, "2", {} },
        { "the smallest free number goes first",
          R"({"fields":{"nextNo":{"integerValue":"12"},"freeNos":{"arrayValue":{"values":[)"
          R"({"integerValue":"7"},{"integerValue":"3"},{"integerValue":"9"}]}}}})",
          3,
          "12",
          { QStringLiteral("7"), QStringLiteral("9") } },
        { "no free number: the next one",
          R"({"fields":{"nextNo":{"integerValue":"12"},"freeNos":{"arrayValue":{}}}})",
          12,
          "13",
          {} },
    };
    const QString meta = cloud.server->docUrl(QStringLiteral("chatRoomIndex/meta"));
    for (const Case &c : cases) {
        if (c.index)
            ASSERT_EQ(admin.request("PATCH", meta, c.index).status, 200) << c.label;
        else
            ASSERT_EQ(admin.request("DELETE", meta).status, 200) << c.label;
        // The whole answer is kept for comparison. In the first case it is the one for a document
        // that does not exist, so telling a number must not create the index either.
        const HttpAnswer before = admin.get(meta);
        const HttpAnswer told = cloud.http.request("POST", fn("allocateChatRoomNumberHttp"));
        ASSERT_EQ(told.status, 200) << c.label << ": " << told.body.constData();
        EXPECT_EQ(told.object().value(u"roomNo").toInteger(), c.roomNo) << c.label;
        EXPECT_EQ(admin.get(meta).body, before.body) << c.label << ": telling the number changes nothing";

        const HttpAnswer taken = cloud.http.request("POST", fn("allocateRoomNo"));
        ASSERT_EQ(taken.status, 200) << c.label << ": " << taken.body.constData();
        EXPECT_EQ(taken.object().value(u"roomNo").toInteger(), c.roomNo) << c.label;
        const QJsonObject index = fields(QStringLiteral("chatRoomIndex/meta"));
        EXPECT_EQ(index.value(u"nextNo").toObject().value(u"integerValue").toString(),
                  QLatin1String(c.nextNo))
            << c.label;
        QStringList free;
        for (const QJsonValue &v :
             index.value(u"freeNos").toObject().value(u"arrayValue").toObject().value(u"values").toArray())
            free << v.toObject().value(u"integerValue").toString();
        EXPECT_EQ(free, c.freeNos) << c.label;
        const QJsonObject record
            = fields(QStringLiteral("chatRoomIndex/meta/numbers/") + QString::number(c.roomNo));
        EXPECT_EQ(record.value(u"uid").toObject().value(u"stringValue").toString(), sender.uid) << c.label;
        EXPECT_FALSE(record.contains(u"roomId")) << c.label;
    }
    // A PATCH without an update mask replaces the whole document, so nextNo from the last case is
    // gone and not merely left unchanged.
    ASSERT_EQ(admin.request("PATCH", meta, R"({"fields":{"freeNos":{"arrayValue":{}}}})").status, 200);
    EXPECT_EQ(cloud.http.request("POST", fn("allocateChatRoomNumberHttp")).status, 500)
        << "an index without nextNo tells no number";
    EXPECT_EQ(cloud.http.request("POST", fn("allocateRoomNo")).status, 500);
    cloud.http.token.clear();
    EXPECT_EQ(cloud.http.request("POST", fn("allocateChatRoomNumberHttp")).status, 401)
        << "the bearer token is required";
    EXPECT_EQ(cloud.http.request("POST", fn("allocateRoomNo")).status, 401);
}

// Creators asking at the same moment never get the same number.
TEST_F(FunctionsTest, ConcurrentAllocationsNeverShareANumber)
{
    // The requests go out through one manager without waiting for answers, so they can overlap;
    // cloud.http hands back a finished answer per call and would send them one after another. Even
    // i speaks as the sender and odd i as the other user, so the numbers must differ across
    // accounts as well as within one.
    QNetworkAccessManager manager;
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 12; ++i) {
        QNetworkRequest request { QUrl(fn("allocateRoomNo")) };
        request.setRawHeader("Authorization", "Bearer " + (i % 2 ? other : sender).idToken.toLatin1());
        replies << manager.post(request, QByteArray());
    }
    QEventLoop loop;
    int open = int(replies.size());
    // Connected before the loop runs, so no finished signal is missed. The loop ends when the
    // twelfth reply has come, or after 30 seconds; a reply still open then has no status, reads as
    // 0 and fails the check for 200.
    for (QNetworkReply *reply : replies)
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
            if (--open == 0)
                loop.quit();
        });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    QSet<qint64> numbers;
    for (QNetworkReply *reply : replies) {
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        numbers.insert(QJsonDocument::fromJson(reply->readAll()).object().value(u"roomNo").toInteger());
        reply->deleteLater();
    }
    EXPECT_EQ(numbers.size(), replies.size());
    // An answer without a readable roomNo counts as 0, which could otherwise pass as one more
    // distinct number.
    EXPECT_FALSE(numbers.contains(0));
}

TEST_F(FunctionsTest, NicknameCheckAnswersOnlyTakenOrNot)
{
    putUser(QStringLiteral("third"), "Casey", "");
    struct Case {
        const char *name;
        QString token;
        const char *body;
        int status;
        std::optional<bool> taken;
    };
    const Case cases[] = {
        { "a nickname in use, asked without an account", {}, R"({"nickname":"받는이"})", 200, true },
        { "looked up trimmed", {}, R"({"nickname":"  받는이 "})", 200, true },
        { "case counts", {}, R"({"nickname":"casey"})", 200, false },
        { "exact match in another case", {}, R"({"nickname":"Casey"})", 200, true },
        { "free", {}, R"({"nickname":"새이름"})", 200, false },
        { "the caller's own record does not count", other.idToken, R"({"nickname":"받는이"})", 200, false },
        { "another caller's record counts", sender.idToken, R"({"nickname":"받는이"})", 200, true },
        { "a bad token is refused, not ignored",
          QStringLiteral("bogus"),
          R"({"nickname":"받는이"})",
          401,
          {} },
        { "no nickname", {}, R"({"name":"받는이"})", 400, {} },
        { "not an object", {}, R"(["받는이"])", 400, {} },
    };
    for (const Case &c : cases) {
        cloud.http.token = c.token;
        const HttpAnswer a = cloud.http.request("POST", fn("checkNicknameHttp"), QByteArray(c.body));
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.constData();
        if (c.taken) {
            const QJsonObject o = a.object();
            EXPECT_EQ(o.keys(), QStringList { QStringLiteral("taken") }) << c.name;
            // The default is the opposite of the expected value, so a taken that is missing or not
            // a boolean fails whichever answer is expected.
            EXPECT_EQ(o.value(u"taken").toBool(!*c.taken), *c.taken) << c.name;
        }
    }
}

TEST(NicknameCheck, IsRateLimitedPerAddress)
{
    // With the limit at 3, the first three requests get 200 and the fourth gets 429 although its
    // body is the same, so the refusal comes from the count and not from the content.
    AccountServer cloud("[functions]\nnicknameChecksPerMinute=3\n");
    ASSERT_TRUE(cloud.start());
    const QString url = cloud.functionsEndpoint() + QStringLiteral("/checkNicknameHttp");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cloud.http.post(url, R"({"nickname":"아무개"})").status, 200) << i;
    const HttpAnswer refused = cloud.http.post(url, R"({"nickname":"아무개"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.errorStatus(), QStringLiteral("RESOURCE_EXHAUSTED"));
}

} // namespace

// What one signed-in (or not yet signed-in) user may cost the server: bodies in flight, writes, stored
// bytes, sign-ups, what downloads a browser would run, and input the hosted service refuses. Each row runs
// against the real server with the figure it must stay under (bytes of the server's memory, requests let
// through, seconds to an answer), then shows the server still serving.
#include "server/tokens.h"

#include "../support/cloud_test_server.h"
#include "../support/raw_http.h"

#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>

using namespace quillmere::testing;

namespace {

const QByteArray kDocs = "/v1/projects/test-project/databases/(default)/documents";
const QByteArray kBucket = "/v0/b/test-project.local/o";

// A server with the given server.ini and a key to mint tokens with.
class LimitedServer {
public:
    explicit LimitedServer(const QByteArray &ini)
    {
        QFile file(server.dataDir() + QStringLiteral("/server.ini"));
        if (file.open(QIODevice::WriteOnly))
            file.write(ini);
        file.close();
        started = server.start();
        tokens = std::make_unique<quillmere::server::TokenService>(
            server.project(), server.dataDir() + QStringLiteral("/token.key"));
        started = started && tokens->open();
    }

    QByteArray bearer(const QString &uid, const QJsonObject &claims = {}) const
    {
        return "Authorization: Bearer " + tokens->mint(uid, claims).toLatin1() + "\r\n";
    }

    // A field of the server's /proc status in KiB: VmHWM (the peak) or VmRSS (now).
    qint64 memoryKiB(const char *field)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(server.process()->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

    int health() const
    {
        return sendRaw(server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            .status;
    }

    RawAnswer send(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                   const QByteArray &body = {}) const
    {
        return sendRaw(server.port(), request(method, target, headers, body));
    }

    static QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                              const QByteArray &body)
    {
        return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body;
    }

    CloudTestServer server;
    std::unique_ptr<quillmere::server::TokenService> tokens;
    bool started = false;
};

// Prints a row's figure beside its bound, so a run shows how close each row came.
void figure(const char *what, qint64 value, qint64 bound, const char *unit)
{
    std::printf("[ figure   ] %s: %lld %s (bound %lld)\n", what, qlonglong(value), unit, qlonglong(bound));
}

QString errorStatusOf(const RawAnswer &a)
{
    return QJsonDocument::fromJson(a.body).object().value(u"error").toObject().value(u"status").toString();
}

QString authCodeOf(const RawAnswer &a)
{
    return QJsonDocument::fromJson(a.body)
        .object()
        .value(u"error")
        .toObject()
        .value(u"message")
        .toString()
        .section(u' ', 0, 0);
}

QByteArray commitOne(const QByteArray &document)
{
    return R"({"writes":[{"update":{"name":"projects/test-project/databases/(default)/documents/)" + document
        + R"(","fields":{"n":{"integerValue":"1"}}}}]})";
}

} // namespace

// 100 connections each announcing a commit body of 11 MiB - 1 KiB without a token: each is refused at its
// head, nothing of the bodies is kept, and no answer waits for the request timeout.
TEST(Limits, LargeBodiesWithoutATokenAreRefusedAtTheirHead)
{
    LimitedServer s("");
    ASSERT_TRUE(s.started);
    const qint64 before = s.memoryKiB("VmHWM:");
    const QByteArray part(512 * 1024, 'x');
    QList<QByteArray> requests;
    for (int i = 0; i < 100; ++i)
        requests << "POST " + kDocs
                + ":commit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: "
                + QByteArray::number(11 * 1024 * 1024 - 1024) + "\r\n\r\n" + part;
    QElapsedTimer timer;
    timer.start();
    const QList<RawAnswer> answers = sendAll(s.server.port(), requests, 20000);
    const qint64 ms = timer.elapsed();
    int refused = 0;
    for (const RawAnswer &a : answers)
        refused += a.status == 401 ? 1 : 0;
    EXPECT_EQ(refused, 100);
    EXPECT_LT(ms, 10000) << "answered only after the request timeout";
    figure("100 anonymous 11 MiB commit bodies, time to every refusal", ms, 10000, "ms");
    const qint64 grownKiB = s.memoryKiB("VmHWM:") - before;
    figure("100 anonymous 11 MiB commit bodies, growth of the server's peak memory", grownKiB, 48 * 1024,
           "KiB");
    EXPECT_LT(grownKiB, 48 * 1024) << "the server's peak memory grew by " << grownKiB << " KiB";
    EXPECT_EQ(s.health(), 200);
}

// 60 uploads of 26 MiB from a signed-in user: the bodies being read together stay within the budget (64 MiB
// here), the rest are turned away at once, and what the admitted ones held goes back when they end.
TEST(Limits, BodiesInFlightShareOneBudget)
{
    LimitedServer s("bodyBytesInFlight=67108864\nrequestTimeoutMs=3000\n");
    ASSERT_TRUE(s.started);
    const qint64 before = s.memoryKiB("VmRSS:");
    const qint64 peakBefore = s.memoryKiB("VmHWM:");
    const QByteArray auth = s.bearer(QStringLiteral("uploader"));
    const QByteArray part(1024 * 1024, 'u');
    QList<QByteArray> requests;
    for (int i = 0; i < 60; ++i)
        requests << "POST " + kBucket + "?name=note_files%2Fuploader%2F" + QByteArray::number(i)
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" + auth
                + "Content-Length: " + QByteArray::number(26 * 1024 * 1024 - 4096) + "\r\n\r\n" + part;
    const QList<RawAnswer> answers = sendAll(s.server.port(), requests, 20000);
    int busy = 0, timedOut = 0;
    for (const RawAnswer &a : answers) {
        busy += a.status == 503 ? 1 : 0;
        timedOut += a.status == 408 ? 1 : 0;
    }
    // 64 MiB holds two bodies of 26 MiB; every other upload is refused before its body is read.
    EXPECT_EQ(timedOut, 2);
    EXPECT_EQ(busy, 58);
    const qint64 peakKiB = s.memoryKiB("VmHWM:") - peakBefore;
    figure("60 uploads of 26 MiB, growth of the server's peak memory", peakKiB, 96 * 1024, "KiB");
    EXPECT_LT(peakKiB, 96 * 1024) << "the server's peak memory grew by " << peakKiB << " KiB";
    EXPECT_EQ(s.health(), 200);

    // Two uploads that send 24 MiB of their 26 MiB and stop: once their time is up, the memory they held
    // goes back.
    const QByteArray most(24 * 1024 * 1024, 'm');
    QList<QByteArray> stalled;
    for (int i = 0; i < 2; ++i)
        stalled << "POST " + kBucket + "?name=note_files%2Fuploader%2Fs" + QByteArray::number(i)
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" + auth
                + "Content-Length: " + QByteArray::number(26 * 1024 * 1024 - 4096) + "\r\n\r\n" + most;
    for (const RawAnswer &a : sendAll(s.server.port(), stalled, 20000))
        EXPECT_EQ(a.status, 408);
    EXPECT_EQ(s.health(), 200);
    const qint64 keptKiB = s.memoryKiB("VmRSS:") - before;
    figure("uploads cut by their timeout, memory kept afterwards", keptKiB, 48 * 1024, "KiB");
    EXPECT_LT(keptKiB, 48 * 1024) << "the server kept " << keptKiB << " KiB after the uploads ended";
}

// An upload gets the object limit only once its sender is known: without a token a body past a small
// request is refused at once, with one the same upload is stored.
TEST(Limits, AnUploadGetsItsSizeOnlyAfterAuthentication)
{
    LimitedServer s("");
    ASSERT_TRUE(s.started);
    const QByteArray object(1024 * 1024, 'o');
    const QByteArray target = kBucket + "?name=note_files%2Fowner%2Fbig.bin";
    QElapsedTimer timer;
    timer.start();
    // Only the head: the answer must not wait for a body.
    const RawAnswer anonymous = sendRaw(
        s.server.port(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n",
        20000);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body.constData();
    figure("an anonymous 1 MiB upload, time to its refusal", timer.elapsed(), 5000, "ms");
    EXPECT_LT(timer.elapsed(), 5000);
    const RawAnswer signedIn = s.send("POST", target, s.bearer(QStringLiteral("owner")), object);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.constData();
    EXPECT_EQ(s.health(), 200);
}

// Heads the hosted front end refuses: lengths that are not lengths, and a head past its limit, each
// answered as soon as it is seen (the request timeout here is the default 30 s).
TEST(Limits, MalformedLengthsAndOversizedHeadsAreRefusedAtOnce)
{
    LimitedServer s("rules=off\n");
    ASSERT_TRUE(s.started);
    const QByteArray auth = s.bearer(QStringLiteral("tester"));
    const QByteArray start = "POST " + kDocs + ":commit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
    struct Row {
        const char *what;
        QByteArray request;
        int status;
    };
    const QList<Row> rows {
        { "a negative length", start + "Content-Length: -5\r\n\r\n{}", 400 },
        { "a length with letters", start + "Content-Length: 12abc\r\n\r\n{}", 400 },
        { "a length with a sign", start + "Content-Length: +2\r\n\r\n{}", 400 },
        { "two different lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400 },
        { "a head of 70 KB that never ends", start + "X-Filler: " + QByteArray(70 * 1024, 'h'), 431 },
        { "a head of 70 KB that ends", start + "X-Filler: " + QByteArray(70 * 1024, 'h') + "\r\n\r\n", 431 },
        { "the same commit, well formed", start + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", 200 },
    };
    for (const Row &row : rows) {
        QElapsedTimer timer;
        timer.start();
        const RawAnswer a = sendRaw(s.server.port(), row.request, 20000);
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.head.constData();
        EXPECT_LT(timer.elapsed(), 5000) << row.what;
        figure(row.what, timer.elapsed(), 5000, "ms to the answer");
        EXPECT_EQ(s.health(), 200) << row.what;
    }
}

// Document writes of one user past the allowance (50 a minute here) answer RESOURCE_EXHAUSTED; another
// user and a service token still write.
TEST(Limits, DocumentWritesPerUserAreLimited)
{
    LimitedServer s("rules=off\n[limits]\nwritesPerMinute=50\n");
    ASSERT_TRUE(s.started);
    const QByteArray flooder = s.bearer(QStringLiteral("flooder"));
    int accepted = 0, exhausted = 0;
    for (int i = 0; i < 80; ++i) {
        const RawAnswer a
            = s.send("POST", kDocs + ":commit", flooder, commitOne("f/d" + QByteArray::number(i)));
        accepted += a.status == 200 ? 1 : 0;
        if (a.status == 429 && errorStatusOf(a) == u"RESOURCE_EXHAUSTED")
            ++exhausted;
    }
    // The allowance refills by one every 1.2 s; the loop takes well under that per few writes.
    figure("commits let through of 80 against an allowance of 50 a minute", accepted, 55, "commits");
    EXPECT_GE(accepted, 50);
    EXPECT_LE(accepted, 55);
    EXPECT_EQ(accepted + exhausted, 80);
    // Nor is a further commit once the allowance is spent, nor the functions that write for the caller.
    EXPECT_EQ(s.send("POST", kDocs + ":commit", flooder, commitOne("f/late")).status, 429);
    const RawAnswer note = s.send("POST", "/test-project/asia-northeast3/sendBulkNote", flooder,
                                  R"({"fromUid":"flooder","toUids":["a","b"],"text":"hi"})");
    EXPECT_EQ(note.status, 429) << note.body.constData();
    EXPECT_EQ(errorStatusOf(note), QStringLiteral("RESOURCE_EXHAUSTED"));
    EXPECT_EQ(s.send("POST", "/test-project/asia-northeast3/allocateRoomNo", flooder, "{}").status, 429);
    EXPECT_EQ(
        s.send("POST", kDocs + ":commit", s.bearer(QStringLiteral("bystander")), commitOne("f/b")).status,
        200);
    const QJsonObject service { { QStringLiteral("qm_service"), true } };
    EXPECT_EQ(
        s.send("POST", kDocs + ":commit", s.bearer(QStringLiteral("tool"), service), commitOne("f/s")).status,
        200);
    EXPECT_EQ(s.health(), 200);
}

// Stored bytes per user: past the quota an upload answers 402 (quota exceeded) until the user removes
// something; replacing an object of one's own counts only the difference. Past the upload allowance an
// upload answers 429.
TEST(Limits, StoragePerUserHasAQuotaAndAnAllowance)
{
    LimitedServer s("[storage]\nuserQuotaBytes=350000\n[limits]\nstorageBytesPerMinute=800000\n");
    ASSERT_TRUE(s.started);
    const QByteArray auth = s.bearer(QStringLiteral("keeper")) + "Content-Type: application/octet-stream\r\n";
    const QByteArray data(100000, 'k');
    const auto upload = [&](const QByteArray &name) {
        return s.send("POST", kBucket + "?name=note_files%2Fkeeper%2F" + name, auth, data).status;
    };
    EXPECT_EQ(upload("1"), 200);
    EXPECT_EQ(upload("2"), 200);
    EXPECT_EQ(upload("3"), 200);
    EXPECT_EQ(upload("4"), 402) << "a fourth 100 KB object is past the 350 KB quota";
    EXPECT_EQ(upload("3"), 200) << "replacing an own object keeps the total";
    EXPECT_EQ(s.send("DELETE", kBucket + "/note_files%2Fkeeper%2F1", auth).status, 204);
    EXPECT_EQ(upload("4"), 200);
    // Another user has a quota of its own.
    EXPECT_EQ(s.send("POST", kBucket + "?name=note_files%2Fother%2F1",
                     s.bearer(QStringLiteral("other")) + "Content-Type: application/octet-stream\r\n", data)
                  .status,
              200);
    // 800 KB a minute: six uploads of 100 KB so far; the allowance ends within the next few.
    int limited = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.send("DELETE", kBucket + "/note_files%2Fkeeper%2F4", auth).status, 204);
        limited += upload("4") == 429 ? 1 : 0;
        if (limited)
            break;
    }
    EXPECT_EQ(limited, 1) << "the upload allowance never ran out";
    EXPECT_EQ(s.health(), 200);
}

// Sign-ups from one address past the allowance answer TOO_MANY_ATTEMPTS_TRY_LATER with 429.
TEST(Limits, SignUpsPerAddressAreLimited)
{
    LimitedServer s("[auth]\npasswordHashing=fast\n[limits]\nsignUpsPerMinute=5\n");
    ASSERT_TRUE(s.started);
    int accepted = 0, limited = 0;
    for (int i = 0; i < 8; ++i) {
        const RawAnswer a
            = s.send("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=quillmere-local-api-key",
                     "Content-Type: application/json\r\n",
                     R"({"email":"n)" + QByteArray::number(i)
                         + R"(@example.com","password":"secret123","returnSecureToken":true})");
        accepted += a.status == 200 ? 1 : 0;
        limited += a.status == 429 && authCodeOf(a) == u"TOO_MANY_ATTEMPTS_TRY_LATER" ? 1 : 0;
    }
    figure("sign-ups let through of 8 against an allowance of 5 a minute", accepted, 5, "sign-ups");
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(limited, 3);
    EXPECT_EQ(s.health(), 200);
}

// A flood of sign-ups of new addresses, with real password hashing and four hashing places, never makes
// the sign-in of an existing account answer 429: a place is kept for known accounts.
TEST(Limits, ASignUpFloodLeavesSignInsOfKnownAccountsAPlace)
{
    LimitedServer s("[auth]\nhashingAccounts=4\n");
    ASSERT_TRUE(s.started);
    const QByteArray path = "/identitytoolkit.googleapis.com/v1/accounts:";
    const QByteArray key = "?key=quillmere-local-api-key";
    const auto body = [](const QByteArray &email) -> QByteArray {
        return R"({"email":")" + email + R"(","password":"secret123","returnSecureToken":true})";
    };
    ASSERT_EQ(s.send("POST", path + "signUp" + key, {}, body("known@example.com")).status, 200);
    QList<QByteArray> requests;
    for (int i = 0; i < 40; ++i) {
        if (i == 20)
            requests << LimitedServer::request("POST", path + "signInWithPassword" + key, {},
                                               body("known@example.com"));
        requests << LimitedServer::request("POST", path + "signUp" + key, {},
                                           body("flood" + QByteArray::number(i) + "@example.com"));
    }
    const QList<RawAnswer> answers = sendAll(s.server.port(), requests, 60000);
    EXPECT_EQ(answers[20].status, 200) << answers[20].body.constData();
    int busy = 0;
    for (const RawAnswer &a : answers)
        busy += a.status == 429 ? 1 : 0;
    // The flood itself was held to the newcomers' places (three of four), so much of it was turned away.
    figure("sign-ups of a 40-address flood turned away (the known sign-in passed)", busy, 10, "at least");
    EXPECT_GE(busy, 10);
    EXPECT_EQ(s.health(), 200);
}

// Downloads: only pictures, sound, video and plain text named by one type are shown in place; every other
// type, and a type that hides a second one, comes as an attachment. A deleted object's link answers 404.
TEST(Limits, StorageServesActiveContentOnlyAsAnAttachment)
{
    LimitedServer s("");
    ASSERT_TRUE(s.started);
    const QByteArray auth = s.bearer(QStringLiteral("sharer"));
    struct Row {
        QByteArray contentType;
        bool inlined;
    };
    const QList<Row> rows {
        { "image/png", true },
        { "image/jpeg", true },
        { "text/plain; charset=utf-8", true },
        { "audio/mpeg", true },
        { "video/mp4", true },
        { "text/html", false },
        { "image/svg+xml", false },
        { "application/pdf", false },
        { "application/javascript", false },
        { "text/xml", false },
        { "image/png, text/html", false },
        { "image/png; x=text/html", false },
        { "text/plain; charset=utf-8; type=text/html", false },
        { "text/plain;charset=\"utf-8\",text/html", false },
        { "", false },
    };
    for (int i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        const QByteArray name = "note_files%2Fsharer%2F" + QByteArray::number(i);
        const RawAnswer up = s.send(
            "POST", kBucket + "?name=" + name,
            auth + (row.contentType.isEmpty() ? QByteArray() : "Content-Type: " + row.contentType + "\r\n"),
            "<html><script>1</script></html>");
        ASSERT_EQ(up.status, 200) << row.contentType.constData() << up.body.constData();
        const QString token = QJsonDocument::fromJson(up.body).object().value(u"downloadTokens").toString();
        const RawAnswer down
            = s.send("GET", kBucket + '/' + name + "?alt=media&token=" + token.toLatin1(), {});
        EXPECT_EQ(down.status, 200) << row.contentType.constData();
        EXPECT_EQ(down.header("content-disposition").startsWith("attachment"), !row.inlined)
            << row.contentType.constData() << ": " << down.head.constData();
        if (i == 0) {
            EXPECT_EQ(s.send("DELETE", kBucket + '/' + name, auth).status, 204);
            const RawAnswer gone
                = s.send("GET", kBucket + '/' + name + "?alt=media&token=" + token.toLatin1(), {});
            EXPECT_EQ(gone.status, 404) << gone.body.constData();
        }
    }
    EXPECT_EQ(s.health(), 200);
}

// Input the hosted service refuses, refused here too: names and masks that are not UTF-8 (two of them
// would otherwise become the same name), integers not written as the canonical decimal, NaN and infinity
// spelled other than "NaN", "Infinity" and "-Infinity", timestamps with an offset out of range, display
// names and custom metadata past the hosted limits.
TEST(Limits, InputIsParsedAsStrictlyAsTheHostedService)
{
    LimitedServer s("rules=off\n[auth]\npasswordHashing=fast\n");
    ASSERT_TRUE(s.started);
    const QByteArray auth = s.bearer(QStringLiteral("tester"));
    const auto doc
        = [](const QByteArray &value) -> QByteArray { return R"({"fields":{"v":)" + value + "}}"; };
    struct Row {
        const char *what;
        QByteArray method;
        QByteArray target;
        QByteArray body;
        int status;
    };
    const QList<Row> rows {
        { "a document id of the byte FF", "PATCH", kDocs + "/c/%FF", doc(R"({"integerValue":"1"})"), 400 },
        { "a document id of the byte FE", "PATCH", kDocs + "/c/%FE", doc(R"({"integerValue":"2"})"), 400 },
        { "a collection id cut inside a character", "GET", kDocs + "/%E2%82/d", {}, 400 },
        { "a mask path that is not UTF-8", "GET", kDocs + "/c/ok?mask.fieldPaths=%C3%28", {}, 400 },
        { "an update mask that is not UTF-8", "PATCH", kDocs + "/c/ok?updateMask.fieldPaths=%FF",
          doc(R"({"integerValue":"1"})"), 400 },
        { "a field name that is not UTF-8", "PATCH", kDocs + "/c/ok",
          "{\"fields\":{\"\xff\":{\"integerValue\":\"1\"}}}", 400 },
        { "an integer with a leading zero", "PATCH", kDocs + "/c/ok", doc(R"({"integerValue":"042"})"), 400 },
        { "an integer with a plus", "PATCH", kDocs + "/c/ok", doc(R"({"integerValue":"+42"})"), 400 },
        { "an integer with spaces", "PATCH", kDocs + "/c/ok", doc(R"({"integerValue":" 42"})"), 400 },
        { "minus zero as an integer", "PATCH", kDocs + "/c/ok", doc(R"({"integerValue":"-0"})"), 400 },
        { "an integer past int64", "PATCH", kDocs + "/c/ok", doc(R"({"integerValue":"9223372036854775808"})"),
          400 },
        { "an offset of 24 hours", "PATCH", kDocs + "/c/ok",
          doc(R"({"timestampValue":"2024-05-01T10:00:00+24:00"})"), 400 },
        { "an offset of 60 minutes", "PATCH", kDocs + "/c/ok",
          doc(R"({"timestampValue":"2024-05-01T10:00:00+05:60"})"), 400 },
        { "an offset that leaves year 9999", "PATCH", kDocs + "/c/ok",
          doc(R"({"timestampValue":"9999-12-31T23:00:00-02:00"})"), 400 },
        { "NaN spelled in lower case", "PATCH", kDocs + "/c/ok", doc(R"({"doubleValue":"nan"})"), 400 },
        { "a negative NaN", "PATCH", kDocs + "/c/ok", doc(R"({"doubleValue":"-NaN"})"), 400 },
        { "infinity spelled short", "PATCH", kDocs + "/c/ok", doc(R"({"doubleValue":"inf"})"), 400 },
        { "a number with a space", "PATCH", kDocs + "/c/ok", doc(R"({"doubleValue":" 1.5"})"), 400 },
        { "NaN as the hosted service writes it", "PATCH", kDocs + "/c/nan", doc(R"({"doubleValue":"NaN"})"),
          200 },
        { "a number as text", "PATCH", kDocs + "/c/text", doc(R"({"doubleValue":"-1.5e3"})"), 200 },
        { "the canonical integer", "PATCH", kDocs + "/c/ok",
          doc(R"({"integerValue":"-9223372036854775808"})"), 200 },
        { "an offset in range", "PATCH", kDocs + "/c/ok2",
          doc(R"({"timestampValue":"2024-05-01T10:00:00+05:30"})"), 200 },
    };
    for (const Row &row : rows) {
        const RawAnswer a = s.send(row.method, row.target, auth, row.body);
        EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body.left(300).constData();
    }
    // Nothing was stored under the replacement character the two ids would have decoded to.
    EXPECT_EQ(s.send("GET", kDocs + "/c/%EF%BF%BD", auth).status, 404);

    const QByteArray signUp
        = "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=quillmere-local-api-key";
    const auto named = [&](int length, const char *email) {
        return s.send("POST", signUp, {},
                      R"({"email":")" + QByteArray(email) + R"(","password":"secret123","displayName":")"
                          + QByteArray(length, 'n') + "\"}");
    };
    const RawAnswer longName = named(257, "long@example.com");
    EXPECT_EQ(longName.status, 400);
    EXPECT_EQ(authCodeOf(longName), QStringLiteral("INVALID_DISPLAY_NAME"));
    EXPECT_EQ(named(256, "fits@example.com").status, 200);

    const QByteArray storageAuth = s.bearer(QStringLiteral("tester"));
    const auto withMetadata = [&](int valueBytes) {
        const QByteArray boundary = "b0undary";
        const QByteArray meta
            = R"({"name":"note_files/tester/m","metadata":{"k":")" + QByteArray(valueBytes, 'm') + "\"}}";
        const QByteArray body = "--" + boundary + "\r\nContent-Type: application/json\r\n\r\n" + meta
            + "\r\n--" + boundary + "\r\nContent-Type: image/png\r\n\r\npng\r\n--" + boundary + "--";
        return s
            .send("POST", kBucket + "?uploadType=multipart",
                  storageAuth
                      + "X-Goog-Upload-Protocol: multipart\r\nContent-Type: multipart/related; boundary="
                      + boundary + "\r\n",
                  body)
            .status;
    };
    EXPECT_EQ(withMetadata(9000), 400) << "custom metadata past 8 KiB";
    EXPECT_EQ(withMetadata(8000), 200);
    EXPECT_EQ(s.health(), 200);
}

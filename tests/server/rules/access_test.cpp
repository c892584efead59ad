// The access rules against the real server: one table of (user, operation, path, data) → allowed or
// refused, over every route that reads or writes (gets, batch gets, queries, counts, listens, commits,
// transactions, storage objects, their metadata and listings, functions). The rows are the application's
// own cloud operations and the ways another user could abuse them.
#include "server/rules/access_rules.h"

#include "../auth/account_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUrlQuery>
#include <QWebSocket>

using namespace quillmere::testing;

namespace {

// The order of the values matters. The refusal check in run() compares with row.op < Op::Upload,
// so an operation whose refusal must also carry the PERMISSION_DENIED status text has to stand
// before Upload, while storage and function operations, judged by the HTTP code alone, stand from
// Upload on. A new value put in the wrong half is checked by the wrong standard.
enum class Op {
    Get,
    Set, // PATCH without a mask (replace or create)
    Update, // PATCH with the data's top-level field paths as the mask, document must exist
    Delete,
    Commit, // data: a list of writes, see writesJson
    Transaction, // read the document in a transaction, then commit data's writes in it
    BatchGet,
    Query, // path: the parent ("" = root); data: the structured query
    Count,
    ListenQuery,
    ListenDocument,
    Upload, // storage object; data: the bytes
    Metadata,
    RemoveObject,
    List, // path: the prefix
    Function, // path: the function name; data: the JSON body
};

// One expectation of the table, filled by position, so the order of the fields is part of every
// row. The strings are borrowed pointers: literals in kRows, and in the paired test the bytes of
// an Attempt that has to outlive the call to run().
struct Row {
    const char *label;
    // The uid a token is minted for. Any text works, a user record is not needed for it; token()
    // treats the uid "service" specially.
    const char *user;
    Op op;
    // Read differently by each operation. Commit ignores it, because its writes carry their own
    // paths, and such rows leave it empty.
    const char *path;
    // JSON written with single quotes, except for Upload, where the characters are sent as they
    // stand. It is nullptr for operations that send nothing.
    const char *data;
    // Only the caller of run() compares this with the result; run() itself never reads it, which
    // is why the paired test can fill in false for every attempt.
    bool allowed;
};

// Lets the rows hold JSON without escaping: {'mute': true} becomes {"mute": true}. Every
// apostrophe is replaced, so a value inside the data cannot contain one. A null pointer gives an
// empty array.
QByteArray quoted(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// Accepts an array or an object, since commits are written as lists and documents as maps. Text
// that does not parse gives a null document and so comes out as an empty object, without a failure
// here; a row whose data seems to have no effect is worth checking for a typing mistake.
QJsonValue plain(const char *text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(quoted(text));
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// The time is UTC with milliseconds, the form a timestamp value takes on the wire. The argument
// counts backwards: nowText(60) is one minute ago, and no argument means the moment of the call,
// so two uses in one document can differ slightly.
QString nowText(qint64 agoSeconds = 0)
{
    return QDateTime::currentDateTimeUtc().addSecs(-agoSeconds).toString(Qt::ISODateWithMs);
}

// Plain JSON as a typed value; "$now" is the current time, "$null" a null.
QJsonObject typed(const QJsonValue &v)
{
    // Recursive: arrays and maps wrap what this function returns for their elements, so nesting
    // can go to any depth. {'n': 5} becomes a mapValue whose fields hold n as {"integerValue":
    // "5"}.
    switch (v.type()) {
    case QJsonValue::Bool:
        return { { QStringLiteral("booleanValue"), v.toBool() } };
    case QJsonValue::Double:
        // Integers travel as strings because a JSON number cannot carry every 64-bit value
        // exactly. Only whole numbers are supported: there is no doubleValue branch, and
        // toInteger() turns a fraction such as 1.5 into 0.
        return { { QStringLiteral("integerValue"), QString::number(v.toInteger()) } };
    case QJsonValue::String:
        // The markers are tested before the plain string case, so the texts "$now" and "$null" can
        // never be sent as strings. The match is on the whole value; "at $now" stays an ordinary
        // string.
        if (v.toString() == u"$now")
            return { { QStringLiteral("timestampValue"), nowText() } };
        if (v.toString() == u"$null")
            return { { QStringLiteral("nullValue"), QJsonValue::Null } };
        return { { QStringLiteral("stringValue"), v.toString() } };
    case QJsonValue::Array: {
        // An empty list still yields an arrayValue with an empty values array, which keeps
        // 'bannedUsers': [] a list in the stored document and not a missing field.
        QJsonArray values;
        for (const QJsonValue &e : v.toArray())
            values.append(typed(e));
        return { { QStringLiteral("arrayValue"), QJsonObject { { QStringLiteral("values"), values } } } };
    }
    case QJsonValue::Object: {
        QJsonObject fields;
        const QJsonObject o = v.toObject();
        // Keys are taken as they stand, dots included. Reaching into a map by a dotted key is done
        // in writesJson, which splits the key before it gets here.
        for (auto it = o.begin(); it != o.end(); ++it)
            fields.insert(it.key(), typed(it.value()));
        return { { QStringLiteral("mapValue"), QJsonObject { { QStringLiteral("fields"), fields } } } };
    }
    // A JSON null and an undefined value both end here, so a bare null in the data means the same
    // as "$null".
    default:
        return { { QStringLiteral("nullValue"), QJsonValue::Null } };
    }
}

// typed() returns the map wrapped as a value, but the body of a document wants the bare fields.
// This takes the two wrappers off again: {'a': true} gives {"a": {"booleanValue": true}}. An empty
// object stays empty.
QJsonObject typedFields(const QJsonObject &o)
{
    return typed(o).value(u"mapValue").toObject().value(u"fields").toObject();
}

// All tests of the suite share one server and what it has stored, so a test sees the documents and
// objects earlier ones left behind. Tests that need their own state make records under names the
// table does not use, such as chatRooms/k1, users/pia or profile_images/kim.jpg.
class AccessTest : public ::testing::Test {
protected:
    // Runs once, before the first test. A fatal assertion only leaves the function it stands in,
    // so a server that does not start ends the setup here and nothing is seeded.
    static void SetUpTestSuite()
    {
        cloud = new AccountServer();
        ASSERT_TRUE(cloud->start());
        // Has to follow start(), since the seed goes in through the same HTTP routes the tests
        // use.
        seed();
    }
    // Runs once after the last test; the server made in SetUpTestSuite is owned through the static
    // pointer and is released here.
    static void TearDownTestSuite()
    {
        delete cloud;
        cloud = nullptr;
    }

    // The full resource name of a document, as used inside request bodies (writes, batch gets,
    // listen targets). An address to send a request to comes from docUrl() instead; the two are
    // not interchangeable.
    static QString name(const QString &path) { return cloud->server->name(path); }
    // Mints a new token at each call. The uid "service" gets the service claim, named by the
    // constant of the rules themselves so that both sides keep the same spelling; put() relies on
    // it to write documents that no ordinary user could. Every other uid gets a token without
    // extra claims.
    static QString token(const QString &uid)
    {
        if (uid == u"service")
            return cloud->mint(uid, { { QLatin1String(quillmere::server::rules::kServiceClaim), true } });
        return cloud->mint(uid, {});
    }
    // Makes a new client for each request, so no identity carries over from the user of the
    // previous row. It always sends a token; a test of a request without one has to use
    // TestHttpClient directly, as the download tests do.
    static HttpAnswer as(const QString &uid, const QByteArray &method, const QString &url,
                         const QByteArray &body = {},
                         const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        TestHttpClient http;
        http.token = token(uid);
        return http.request(method, url, body, headers);
    }
    // The suffix is joined on without a separator and has to bring its own, as in ":commit". An
    // empty suffix gives the root of the documents, to which the query operations add ":runQuery".
    static QString api(const QString &suffix)
    {
        return cloud->server->base() + QStringLiteral("/v1/") + cloud->server->root() + suffix;
    }
    // The object's slashes are encoded as well, because the whole name has to be a single segment
    // of the address: chat_files/r1/1_a.txt becomes chat_files%2Fr1%2F1_a.txt. With plain slashes
    // the route would see several segments.
    static QString objectUrl(const QString &object)
    {
        return cloud->storageBase() + QStringLiteral("/b/") + cloud->bucket() + QStringLiteral("/o/")
            + QString::fromLatin1(QUrl::toPercentEncoding(object));
    }

    // Writes in a short form: {'set': path, 'fields': {...}}, {'update': path, 'fields': {...}} (mask =
    // the fields' keys, dotted keys reach into maps), {'delete': path}, {'union': path, 'field': f,
    // 'values': [...]}, {'increment': path, 'field': f}, {'serverTime': path, 'field': f}.
    static QJsonArray writesJson(const QJsonArray &shortForm)
    {
        // One write comes out for each entry, in the order given. That order is kept in the
        // commit, so a row can set a message first and then stamp its creation time with a
        // serverTime entry on the same path.
        QJsonArray writes;
        for (const QJsonValue &v : shortForm) {
            const QJsonObject w = v.toObject();
            // Filled by the first key of the chain below that the entry has. An entry with none of
            // the known keys is appended as an empty write.
            QJsonObject out;
            // Builds a write that consists of one field transform and nothing else. Several
            // changes to one document are therefore several writes of the same commit: two
            // increment entries on one counter raise it twice, which the paired test uses to try a
            // rise of two.
            const auto transform = [&](const QString &path, QJsonObject t) {
                out.insert(QStringLiteral("transform"),
                           QJsonObject { { QStringLiteral("document"), name(path) },
                                         { QStringLiteral("fieldTransforms"), QJsonArray { t } } });
            };
            if (w.contains(u"set") || w.contains(u"update")) {
                // Both forms share this branch. They differ in the mask and the precondition added
                // further down: a set has neither and therefore creates the document or replaces
                // all of it.
                const bool update = w.contains(u"update");
                const QString path = w.value(update ? u"update" : u"set").toString();
                QJsonObject fields;
                QJsonArray mask;
                const QJsonObject given = w.value(u"fields").toObject();
                for (auto it = given.begin(); it != given.end(); ++it) {
                    // "a.b" in the short form sets key b of map a.
                    const QStringList parts = it.key().split(u'.');
                    // The value is made first and then wrapped from the inside out, so the
                    // innermost map is built before the ones around it.
                    QJsonObject leaf = typed(it.value());
                    // Stops before index 0, which becomes the key in fields. For
                    // 'presenceDevices.dMem.lastSeenAt' there are three parts: i = 2 wraps the
                    // time as {lastSeenAt: …}, i = 1 wraps that as {dMem: …}, and the result goes
                    // in under presenceDevices. A key without a dot skips the loop.
                    for (qsizetype i = parts.size() - 1; i > 0; --i)
                        leaf = { { QStringLiteral("mapValue"),
                                   QJsonObject {
                                       { QStringLiteral("fields"), QJsonObject { { parts[i], leaf } } } } } };
                    // insert() replaces an earlier value under the same key, so two dotted keys
                    // that begin with the same map would not be merged; one entry may reach into
                    // each map once. Where two are needed, use two update entries.
                    fields.insert(parts[0], leaf);
                    // The mask gets the whole dotted key and not just its first part. With
                    // 'presenceDevices.dMem.lastSeenAt' only that one time is written; a mask of
                    // presenceDevices would replace the map and drop dHost and the other fields of
                    // dMem.
                    mask.append(it.key());
                }
                out.insert(QStringLiteral("update"),
                           QJsonObject { { QStringLiteral("name"), name(path) },
                                         { QStringLiteral("fields"), fields } });
                if (update) {
                    out.insert(QStringLiteral("updateMask"),
                               QJsonObject { { QStringLiteral("fieldPaths"), mask } });
                    // A masked write would otherwise create a missing document. The precondition
                    // keeps a mistyped path from turning an update into a creation, which the
                    // rules may judge differently.
                    out.insert(QStringLiteral("currentDocument"),
                               QJsonObject { { QStringLiteral("exists"), true } });
                }
            } else if (w.contains(u"delete")) {
                out.insert(QStringLiteral("delete"), name(w.value(u"delete").toString()));
            } else if (w.contains(u"union")) {
                // typed() turns the list into an arrayValue, while the transform wants the object
                // inside it, {"values": […]}, hence the unwrapping. A union adds just the elements
                // that are not there yet, so readBy ['mem'] with 'sub' becomes ['mem', 'sub']
                // whatever others wrote in between.
                transform(w.value(u"union").toString(),
                          { { QStringLiteral("fieldPath"), w.value(u"field") },
                            { QStringLiteral("appendMissingElements"),
                              typed(w.value(u"values")).value(u"arrayValue").toObject() } });
            } else if (w.contains(u"increment")) {
                // The step is fixed at one, the amount a single message adds to an unread count.
                // The field may be a dotted path such as unreadCountMap.alice, which is passed on
                // unsplit because a transform takes paths directly.
                transform(w.value(u"increment").toString(),
                          { { QStringLiteral("fieldPath"), w.value(u"field") },
                            { QStringLiteral("increment"),
                              QJsonObject { { QStringLiteral("integerValue"), QStringLiteral("1") } } } });
            } else if (w.contains(u"serverTime")) {
                // The server fills in the time of the request, so unlike "$now" the value does not
                // come from the test's own clock.
                transform(w.value(u"serverTime").toString(),
                          { { QStringLiteral("fieldPath"), w.value(u"field") },
                            { QStringLiteral("setToServerValue"), QStringLiteral("REQUEST_TIME") } });
            }
            writes.append(out);
        }
        return writes;
    }

    // Puts all writes into one request, because several rules are about writes that belong
    // together, such as a message and the unread count it raises. The transaction id is added only
    // when there is one, so a plain commit does not carry an empty id.
    static HttpAnswer commit(const QString &uid, const QJsonArray &writes, const QString &transaction = {})
    {
        QJsonObject body { { QStringLiteral("writes"), writes } };
        if (!transaction.isEmpty())
            body.insert(QStringLiteral("transaction"), transaction);
        return as(uid, "POST", api(QStringLiteral(":commit")),
                  QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // Writes test state as the service user and not as the user it belongs to. It uses a set, so
    // an existing document at the path is replaced whole. The assertion leaves only this helper;
    // the caller goes on, with the path in the failure message to show which record is missing.
    static void put(const QString &path, const char *fields)
    {
        const HttpAnswer a
            = commit(QStringLiteral("service"),
                     writesJson({ QJsonObject { { QStringLiteral("set"), path },
                                                { QStringLiteral("fields"), plain(fields) } } }));
        ASSERT_EQ(a.status, 200) << path.toStdString() << ": " << a.body.constData();
    }

    static HttpAnswer upload(const QString &uid, const QString &object, const QByteArray &bytes)
    {
        QUrlQuery query;
        // The name is encoded before it enters the query, because QUrlQuery leaves characters such
        // as '+' as they are and a server may read them as something else.
        query.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(object)));
        QUrl url(cloud->storageBase() + QStringLiteral("/b/") + cloud->bucket() + QStringLiteral("/o"));
        url.setQuery(query);
        // FullyEncoded keeps the escapes made above in the address. The content type is the same
        // for every upload, pictures included, so upload rows differ in the user, the name and the
        // bytes alone.
        return as(uid, "POST", url.toString(QUrl::FullyEncoded), bytes,
                  { { "Content-Type", "application/octet-stream" } });
    }

    // The starting state the rows count on; changing an id or a member here changes what many rows
    // mean. Rooms are written before the files, because the uploads at the end are made by
    // ordinary users and need their membership to exist.
    static void seed()
    {
        // Nicknames follow the uid, so the equality query of the table finds alice as nick-alice.
        // The temporary strings in the call live until put() has returned, which keeps the pointer
        // from constData() valid.
        for (const char *uid : { "alice", "bob", "host", "sub", "mem", "out", "joiner", "banned" })
            put(QStringLiteral("users/") + QLatin1String(uid),
                QStringLiteral("{'uid': '%1', 'nickname': 'nick-%1'}")
                    .arg(QLatin1String(uid))
                    .toUtf8()
                    .constData());
        // Gives the rows on room switches an existing record: alice reads and updates it, while
        // out is refused.
        put(QStringLiteral("users/alice/room_settings/r1"), "{'mute': false}");
        // Each note is stored twice under the same id, once in the receiver's inbox and once as
        // the sender's copy. The table marks n1 as read and leaves it in place, and uses n2 for
        // the recalls, the last of which deletes both copies.
        for (const char *id : { "n1", "n2" }) {
            const QByteArray note = "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi', 'isRead': false}";
            put(QStringLiteral("users/bob/notes/") + QLatin1String(id), note.constData());
            put(QStringLiteral("sent_notes/") + QLatin1String(id), note.constData());
        }
        // Has to exist for the rows on the index: the client-side transaction reads this document
        // first and then tries to move nextNo from 5 to 6.
        put(QStringLiteral("chatRoomIndex/meta"), "{'nextNo': 5, 'freeNos': []}");
        // Two entries with different owners, so that mem's heartbeat can be tried on its own
        // entry, dMem, and on someone else's, dHost.
        const QString devices = QStringLiteral(
            "{'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': '$now'},"
            " 'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': '$now'}}");
        // Holds one user for each role: host, sub as sub-admin, mem as plain member and banned on
        // the ban list. The users out and joiner are in none of the lists and stand for outsiders;
        // joiner becomes a member partway through the table.
        put(QStringLiteral("chatRooms/r1"),
            (QStringLiteral(
                 "{'name': '방', 'roomNo': 4, 'isSecret': false, 'hostUid': 'host', "
                 "'members': ['host', 'sub', 'mem'], 'subAdmins': ['sub'], 'bannedUsers': ['banned'], "
                 "'maxMembers': 10, 'presenceVersion': 1, 'presenceDevices': ")
             + devices + u'}')
                .toUtf8()
                .constData());
        // A second room with alice as its only member. It serves to try uploads across rooms, and
        // later the password rows, which need it to start without a password.
        put(QStringLiteral("chatRooms/r2"), "{'hostUid': 'alice', 'members': ['alice']}");
        // All three were sent by mem, and each has its own use: m1 takes the read marks and the
        // refused deletions, m2 is deleted by the sub-admin, m3 gets its sender's soft delete.
        for (const char *id : { "m1", "m2", "m3" })
            put(QStringLiteral("chatRooms/r1/messages/") + QLatin1String(id),
                "{'kind': 'text', 'text': 'hi', 'senderUid': 'mem', 'readBy': ['mem']}");
        // Both counters start at 0 and lastReadMap is empty. The rows raise alice's count with
        // bob's message and set it back to 0 with alice's read mark.
        put(QStringLiteral("privateChats/dm_alice_bob"),
            "{'users': ['alice', 'bob'], 'unreadCountMap': {'alice': 0, 'bob': 0}, 'lastReadMap': {}}");
        // Sent by bob and read by bob alone, which leaves alice's read mark something to add.
        put(QStringLiteral("privateChats/dm_alice_bob/messages/m1"),
            "{'kind': 'text', 'text': 'hi', 'senderUid': 'bob', 'readBy': ['bob']}");
        // These uploads go through the rules as ordinary users, unlike the documents above, so the
        // seed itself already needs the allowed cases to work. The status is checked at once: a
        // missing object would otherwise show up much later as an unexpected answer in some row.
        ASSERT_EQ(upload(QStringLiteral("mem"), QStringLiteral("chat_files/r1/1_a.txt"), "a").status, 200);
        ASSERT_EQ(upload(QStringLiteral("alice"), QStringLiteral("chat_files/r2/1_b.txt"), "b").status, 200);
        ASSERT_EQ(upload(QStringLiteral("alice"), QStringLiteral("note_files/alice/1_a.txt"), "n").status,
                  200);
        // The content "r" is read back by the download link test, so it has to match the byte
        // expected there.
        ASSERT_EQ(
            upload(QStringLiteral("alice"), QStringLiteral("room_images/alice/1_a1b2c3.jpg"), "r").status,
            200);
    }

    // Whether the operation went through; a refusal must be the permission error of its surface.
    static bool run(const Row &row)
    {
        const QString uid = QString::fromUtf8(row.user);
        const QString path = QString::fromUtf8(row.path);
        // Turns an answer into allowed or refused, and also checks how it was refused. A 404 or a
        // 500 returns false like a 403 but records a failure, so a row that expects a refusal
        // cannot pass because of a wrong path or a broken server.
        auto refusedOrOk = [&](const HttpAnswer &a, int denied = 403) {
            // Both codes count as success, as an answer without a body may come as 204.
            if (a.status == 200 || a.status == 204)
                return true;
            EXPECT_EQ(a.status, denied) << row.label << ": " << a.body.constData();
            // The document routes must also name the refusal in the body. Storage and functions
            // are left out by their place in Op, and a caller that expects another code than 403
            // skips the check too.
            if (denied == 403 && a.errorStatus() != u"PERMISSION_DENIED" && row.op < Op::Upload)
                ADD_FAILURE() << row.label << ": " << a.body.constData();
            return false;
        };
        switch (row.op) {
        case Op::Get:
            return refusedOrOk(as(uid, "GET", cloud->server->docUrl(path)));
        case Op::Set:
        case Op::Update: {
            // One path for both writes. Set keeps the query empty, and a PATCH without a mask
            // replaces the document; Update adds the mask and the precondition.
            QJsonObject fields = plain(row.data).toObject();
            QUrlQuery query;
            if (row.op == Op::Update) {
                // The parameter is repeated once per key, so {'nickname': …, 'statusMessage': …}
                // gives two updateMask.fieldPaths. Fields outside the mask keep their stored
                // value.
                for (const QString &key : fields.keys())
                    query.addQueryItem(QStringLiteral("updateMask.fieldPaths"), key);
                query.addQueryItem(QStringLiteral("currentDocument.exists"), QStringLiteral("true"));
            }
            QUrl url(cloud->server->docUrl(path));
            url.setQuery(query);
            const QByteArray body
                = QJsonDocument(QJsonObject { { QStringLiteral("fields"), typedFields(fields) } }).toJson();
            return refusedOrOk(as(uid, "PATCH", url.toString(QUrl::FullyEncoded), body));
        }
        case Op::Delete:
            return refusedOrOk(as(uid, "DELETE", cloud->server->docUrl(path)));
        case Op::Commit:
            return refusedOrOk(commit(uid, writesJson(plain(row.data).toArray())));
        case Op::Transaction: {
            // Three requests by the same user: begin, read, commit. Beginning one touches no
            // document, so it has to succeed even in a row that expects a refusal.
            const HttpAnswer begin = as(uid, "POST", api(QStringLiteral(":beginTransaction")), "{}");
            EXPECT_EQ(begin.status, 200) << row.label;
            const QString id = begin.object().value(u"transaction").toString();
            QUrl url(cloud->server->docUrl(path));
            // The id is opaque text that may hold characters with a meaning of their own in a
            // query, such as '+' or '='; unencoded it could arrive changed and name no
            // transaction.
            url.setQuery(QStringLiteral("transaction=") + QString::fromLatin1(QUrl::toPercentEncoding(id)));
            // A refused read settles the row and the writes are not sent. A refusal at either step
            // gives the same result, so a refused row does not say which of the two stopped it.
            if (!refusedOrOk(as(uid, "GET", url.toString(QUrl::FullyEncoded))))
                return false;
            return refusedOrOk(commit(uid, writesJson(plain(row.data).toArray()), id));
        }
        case Op::BatchGet: {
            // The refusal has to come as the status of the whole request. A 200 counts as allowed
            // whatever the answer lists, even if it reports the document as missing.
            const QJsonObject body { { QStringLiteral("documents"), QJsonArray { name(path) } } };
            return refusedOrOk(
                as(uid, "POST", api(QStringLiteral(":batchGet")), QJsonDocument(body).toJson()));
        }
        case Op::Query:
        case Op::Count: {
            // A collection at the top level has the root as its parent, and a collection below a
            // document has that document: 'notes' with the path users/bob asks for bob's inbox.
            const QString parent = path.isEmpty() ? api(QString()) : cloud->server->docUrl(path);
            const QJsonObject query = plain(row.data).toObject();
            QJsonObject body { { QStringLiteral("structuredQuery"), query } };
            // A count wraps the same query a Query row would send, which lets both be tried with
            // the same data. Its result is not read; being allowed to count at all is what
            // matters, since a number already tells something about documents the user may not
            // see. The alias is just a label in the answer.
            if (row.op == Op::Count)
                body = { { QStringLiteral("structuredAggregationQuery"),
                           QJsonObject { { QStringLiteral("structuredQuery"), query },
                                         { QStringLiteral("aggregations"),
                                           QJsonArray { QJsonObject {
                                               { QStringLiteral("alias"), QStringLiteral("n") },
                                               { QStringLiteral("count"), QJsonObject {} } } } } } } };
            return refusedOrOk(as(uid, "POST",
                                  parent
                                      + (row.op == Op::Count ? QStringLiteral(":runAggregationQuery")
                                                             : QStringLiteral(":runQuery")),
                                  QJsonDocument(body).toJson()));
        }
        case Op::ListenQuery:
        case Op::ListenDocument:
            return listen(row, uid, path);
        case Op::Upload:
            // The data goes in as raw bytes and not through quoted(), so apostrophes would survive
            // here.
            return refusedOrOk(upload(uid, path, row.data));
        case Op::Metadata:
            // Without alt=media the address returns the object's metadata and not its content. The
            // metadata includes the download tokens, and a token opens the file to anyone, so this
            // read is guarded like the file itself.
            return refusedOrOk(as(uid, "GET", objectUrl(path)));
        case Op::RemoveObject:
            return refusedOrOk(as(uid, "DELETE", objectUrl(path)));
        case Op::List: {
            QUrlQuery query;
            // A prefix is plain text and does not have to end at a folder. "chat_files/r1/" stays
            // within one room, while "chat_files/r" would match r1 and r2 alike and is refused
            // even to a member of r1.
            query.addQueryItem(QStringLiteral("prefix"), QString::fromLatin1(QUrl::toPercentEncoding(path)));
            // Passed in its encoded form, in the same manner as the prefix above. A slash as
            // delimiter limits the listing to one folder level.
            query.addQueryItem(QStringLiteral("delimiter"), QStringLiteral("%2F"));
            QUrl url(cloud->storageBase() + QStringLiteral("/b/") + cloud->bucket() + QStringLiteral("/o"));
            url.setQuery(query);
            return refusedOrOk(as(uid, "GET", url.toString(QUrl::FullyEncoded)));
        }
        case Op::Function:
            // Functions are called with a POST whatever they do. Empty data gives an empty body,
            // which the two room-number functions of the table accept.
            return refusedOrOk(as(uid, "POST", cloud->functionsEndpoint() + u'/' + path, quoted(row.data)),
                               403);
        }
        // Every value of Op returns from its own case, so this is here for the compiler; a value
        // outside the enum would count as refused.
        return false;
    }

    // A listen target: allowed when it becomes CURRENT, refused when the server removes it with
    // PERMISSION_DENIED.
    static bool listen(const Row &row, const QString &uid, const QString &path)
    {
        // A listen row has no HTTP status to judge: the outcome comes as messages on an open
        // socket. The function therefore waits in an event loop of its own until the target is
        // settled, and returns true or false like the other branches of run().
        QWebSocket socket;
        // section(0, 3) keeps the first four parts of the root: projects/p/databases/d/documents
        // becomes projects/p/databases/d. The ending is then added again with the listen verb
        // attached.
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/").arg(cloud->server->port())
                                     + cloud->server->root().section(u'/', 0, 3)
                                     + QStringLiteral("/documents:listen")));
        // The user is identified once, in the opening handshake; the messages that follow carry no
        // token.
        request.setRawHeader("Authorization", "Bearer " + token(uid).toLatin1());
        // Declared after the socket and used as the context of every connection below. It is
        // destroyed first, which disconnects the lambdas, so a signal from the closing socket
        // cannot reach the local variables they refer to.
        QEventLoop loop;
        // Three states: empty means no answer yet, which must not be mistaken for a refusal.
        std::optional<bool> outcome;
        // The target can be sent only once the socket is open, so the request waits for the
        // signal. A document target lists full names, while a query target needs its parent and
        // the structured query apart; an empty path again stands for the root.
        QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
            QJsonObject target { { QStringLiteral("targetId"), 1 } };
            if (row.op == Op::ListenDocument)
                target.insert(QStringLiteral("documents"),
                              QJsonObject { { QStringLiteral("documents"), QJsonArray { name(path) } } });
            else
                target.insert(QStringLiteral("query"),
                              QJsonObject { { QStringLiteral("parent"),
                                              path.isEmpty() ? cloud->server->root() : name(path) },
                                            { QStringLiteral("structuredQuery"), plain(row.data) } });
            socket.sendTextMessage(
                QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("addTarget"), target } })
                                      .toJson(QJsonDocument::Compact)));
        });
        // Messages without a targetChange, such as the documents found, give an empty type and are
        // passed over, and so is the first ADD. Waiting for CURRENT means the server has answered
        // the whole query and not merely accepted the target.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &text) {
            const QJsonObject change
                = QJsonDocument::fromJson(text.toUtf8()).object().value(u"targetChange").toObject();
            const QString type = change.value(u"targetChangeType").toString();
            if (type == u"CURRENT")
                outcome = true;
            else if (type == u"REMOVE") {
                // 7 is the gRPC code for PERMISSION_DENIED. A target removed for another reason,
                // such as a malformed query, still counts as refused but fails this check, as with
                // the HTTP codes in run().
                EXPECT_EQ(change.value(u"cause").toObject().value(u"code").toInt(), 7) << row.label;
                outcome = false;
            }
            if (outcome)
                loop.quit();
        });
        // A connection that closes early ends the wait at once, with the outcome still empty.
        QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        // Upper limit of the wait. The loop is the context here as well, so a timer left over
        // after a quick answer goes away with the loop.
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        socket.open(request);
        loop.exec();
        // Makes silence a failure in its own right. Without it, the false returned below would let
        // a row that expects a refusal pass on a timeout.
        EXPECT_TRUE(outcome.has_value()) << row.label << ": the target got no answer";
        return outcome.value_or(false);
    }

    // Shared by all static helpers above, so none of them may be called before SetUpTestSuite has
    // started the server.
    static AccountServer *cloud;
};

AccountServer *AccessTest::cloud = nullptr;

// Rows run in order against one server; rows that are let through change only documents of their own
// or documents no later row depends on.
const Row kRows[] = {
    // ---- users/{uid}: the sign-up, sign-in, profile, theme and sign-out writers, every profile reader ----
    { "sign-up replaces the own record", "alice", Op::Set, "users/alice",
      "{'uid': 'alice', 'nickname': 'nick-alice', 'nickname_lower': 'nick-alice', 'isOnline': true, "
      "'isDeleted': false}",
      true },
    { "sign-up's private document", "alice", Op::Set, "users/alice/private/account", "{'email': 'a@x'}",
      true },
    { "sign-out marks the own record offline", "alice", Op::Update, "users/alice", "{'isOnline': false}",
      true },
    { "the own profile's nickname, status message and picture", "alice", Op::Update, "users/alice",
      "{'nickname': 'nick-alice', 'nickname_lower': 'nick-alice', 'statusMessage': '안녕', "
      "'profileImageUrl': 'https://img/alice.jpg'}",
      true },
    { "the own display mode", "alice", Op::Update, "users/alice", "{'themeMode': 'dark'}", true },
    { "another user's display mode", "out", Op::Update, "users/alice", "{'themeMode': 'light'}", false },
    { "another user's profile picture address", "out", Op::Update, "users/alice",
      "{'profileImageUrl': 'https://evil/x.jpg'}", false },
    { "another user's document written", "out", Op::Update, "users/alice", "{'nickname': 'hacked'}", false },
    { "another user's document deleted", "out", Op::Delete, "users/alice", nullptr, false },
    { "a profile read by another user", "out", Op::Get, "users/alice", nullptr, true },
    { "the friends list reads every profile", "out", Op::Query, "", "{'from': [{'collectionId': 'users'}]}",
      true },
    { "the nickname check's equality query", "out", Op::Query, "",
      "{'from': [{'collectionId': 'users'}], 'where': {'fieldFilter': {'field': {'fieldPath': 'nickname'}, "
      "'op': 'EQUAL', 'value': {'stringValue': 'nick-alice'}}}, 'limit': 2}",
      true },
    { "the recipient picker follows who lists the caller as a friend", "alice", Op::ListenQuery, "",
      "{'from': [{'collectionId': 'users'}], 'where': {'fieldFilter': {'field': {'fieldPath': 'friends'}, "
      "'op': 'ARRAY_CONTAINS', 'value': {'stringValue': 'alice'}}}}",
      true },
    { "a profile listened to by another user", "out", Op::ListenDocument, "users/alice", nullptr, true },
    // ---- users/{uid}/…: room switches and every other record below a user ----
    { "the own room switch read", "alice", Op::Get, "users/alice/room_settings/r1", nullptr, true },
    { "the own room switch merged", "alice", Op::Commit, "",
      "[{'update': 'users/alice/room_settings/r1', 'fields': {'mute': true}}, {'serverTime': "
      "'users/alice/room_settings/r1', 'field': 'updatedAt'}]",
      true },
    { "another user's room switch read", "out", Op::Get, "users/alice/room_settings/r1", nullptr, false },
    { "another user's room switch written", "out", Op::Set, "users/alice/room_settings/r1", "{'mute': false}",
      false },
    { "the own friend group created", "alice", Op::Set, "users/alice/friendGroups/g1",
      "{'name': '친구', 'order': 0}", true },
    { "another user's friend groups queried", "out", Op::Query, "users/alice",
      "{'from': [{'collectionId': 'friendGroups'}]}", false },
    // ---- favourite groups: the owner's groups, members and index ----
    { "the own group's member added", "alice", Op::Set, "users/alice/friendGroups/g1/members/bob",
      "{'uid': 'bob', 'addedAt': '$now'}", true },
    { "the own group's member moved in (no uid)", "alice", Op::Set, "users/alice/friendGroups/g1/members/bob",
      "{'addedAt': '$now'}", true },
    { "a member whose uid names another user", "alice", Op::Set, "users/alice/friendGroups/g1/members/bob",
      "{'uid': 'mallory'}", false },
    { "a member added to another user's group", "out", Op::Set, "users/alice/friendGroups/g1/members/out",
      "{'uid': 'out'}", false },
    { "the own membership removed", "alice", Op::Delete, "users/alice/friendGroups/g1/members/bob", nullptr,
      true },
    { "the own index entry written", "alice", Op::Set, "users/alice/favoriteFriendIndex/bob",
      "{'groupId': 'g1', 'groupName': '친구', 'updatedAt': '$now'}", true },
    { "the own index entry cleared", "alice", Op::Update, "users/alice/favoriteFriendIndex/bob",
      "{'groupId': '$null'}", true },
    { "an index entry that names another friend", "alice", Op::Set, "users/alice/favoriteFriendIndex/bob",
      "{'groupId': 'g1', 'friendUid': 'mallory'}", false },
    { "another user's index entry written", "out", Op::Set, "users/alice/favoriteFriendIndex/out",
      "{'groupId': 'g1'}", false },
    { "the own group renamed", "alice", Op::Update, "users/alice/friendGroups/g1", "{'name': '가족'}", true },
    { "another user's group deleted", "out", Op::Delete, "users/alice/friendGroups/g1", nullptr, false },
    { "the own group deleted", "alice", Op::Delete, "users/alice/friendGroups/g1", nullptr, true },
    // ---- notes: created by the note function only ----
    { "a note planted with a forged sender", "out", Op::Set, "users/bob/notes/forged",
      "{'fromUid': 'alice', 'toUid': 'bob', 'content': '돈 보내', 'isRead': false}", false },
    { "a sender copy planted with a forged sender", "out", Op::Set, "sent_notes/forged",
      "{'fromUid': 'alice', 'toUid': 'bob', 'content': '돈 보내'}", false },
    { "the note function refuses a forged sender", "out", Op::Function, "sendBulkNote",
      "{'toUids': ['bob'], 'fromUid': 'alice', 'content': 'x'}", false },
    { "the note function delivers the caller's note", "alice", Op::Function, "sendBulkNote",
      "{'toUids': ['bob'], 'fromUid': 'alice', 'content': '안녕', 'isSecret': false, 'imageUrls': [], "
      "'files': []}",
      true },
    { "another user's inbox queried", "out", Op::Query, "users/bob", "{'from': [{'collectionId': 'notes'}]}",
      false },
    { "another user's inbox listened to", "out", Op::ListenQuery, "users/bob",
      "{'from': [{'collectionId': 'notes'}]}", false },
    { "the note arrival listener on the own inbox", "bob", Op::ListenQuery, "users/bob",
      "{'from': [{'collectionId': 'notes'}], 'orderBy': [{'field': {'fieldPath': 'createdAt'}}]}", true },
    { "the receiver opens a note: its copy marked read", "bob", Op::Commit, "",
      "[{'update': 'users/bob/notes/n1', 'fields': {'isRead': true}}, {'serverTime': 'users/bob/notes/n1', "
      "'field': 'readAt'}]",
      true },
    { "the receiver opens a note: the sender copy marked read", "bob", Op::Commit, "",
      "[{'update': 'sent_notes/n1', 'fields': {'isRead': true}}, {'serverTime': 'sent_notes/n1', 'field': "
      "'readAt'}]",
      true },
    { "the receiver rewrites a sender copy", "bob", Op::Update, "sent_notes/n1", "{'content': 'changed'}",
      false },
    { "a sender copy read by its sender", "alice", Op::Get, "sent_notes/n1", nullptr, true },
    { "a sender copy read by a stranger", "out", Op::Get, "sent_notes/n1", nullptr, false },
    { "the sent list", "alice", Op::Query, "",
      "{'from': [{'collectionId': 'sent_notes'}], 'where': {'fieldFilter': {'field': {'fieldPath': "
      "'fromUid'}, 'op': 'EQUAL', 'value': {'stringValue': 'alice'}}}, 'orderBy': [{'field': {'fieldPath': "
      "'createdAt'}, 'direction': 'DESCENDING'}]}",
      true },
    { "every sender copy counted", "out", Op::Count, "", "{'from': [{'collectionId': 'sent_notes'}]}",
      false },
    { "a stranger deletes a received note", "out", Op::Delete, "users/bob/notes/n1", nullptr, false },
    { "a stranger's recall of another's note", "out", Op::Commit, "",
      "[{'delete': 'sent_notes/n2'}, {'delete': 'users/bob/notes/n2'}]", false },
    { "the receiver's recall of the sender's copy", "bob", Op::Delete, "sent_notes/n2", nullptr, false },
    { "the hub's recall deletes both copies in one batch", "alice", Op::Commit, "",
      "[{'delete': 'sent_notes/n2'}, {'delete': 'users/bob/notes/n2'}]", true },
    // ---- the room-number index ----
    { "the room index overwritten", "out", Op::Set, "chatRoomIndex/meta", "{'nextNo': 1, 'freeNos': []}",
      false },
    { "the client-side room-number transaction", "alice", Op::Transaction, "chatRoomIndex/meta",
      "[{'update': 'chatRoomIndex/meta', 'fields': {'nextNo': 6}}]", false },
    { "the next room number, told to a creator", "alice", Op::Function, "allocateChatRoomNumberHttp", "",
      true },
    { "the room-number function that hands one out", "alice", Op::Function, "allocateRoomNo", "", true },
    // ---- group rooms ----
    { "a group room read by a non-member", "out", Op::Get, "chatRooms/r1", nullptr, true },
    { "the chats tab lists every room", "out", Op::ListenQuery, "",
      "{'from': [{'collectionId': 'chatRooms'}], 'orderBy': [{'field': {'fieldPath': 'roomNo'}}]}", true },
    { "another room's messages read by a non-member", "out", Op::Query, "chatRooms/r1",
      "{'from': [{'collectionId': 'messages'}]}", false },
    { "another room's messages listened to by a non-member", "out", Op::ListenQuery, "chatRooms/r1",
      "{'from': [{'collectionId': 'messages'}]}", false },
    { "another room's message fetched by a non-member", "out", Op::BatchGet, "chatRooms/r1/messages/m1",
      nullptr, false },
    { "another room's messages counted by a non-member", "out", Op::Count, "chatRooms/r1",
      "{'from': [{'collectionId': 'messages'}]}", false },
    { "the room listener of a member", "mem", Op::ListenQuery, "chatRooms/r1",
      "{'from': [{'collectionId': 'messages'}], 'orderBy': [{'field': {'fieldPath': 'createdAt'}}]}", true },
    { "a member's message commit with the room's update time", "mem", Op::Commit, "",
      "[{'set': 'chatRooms/r1/messages/m9', 'fields': {'kind': 'text', 'text': '안녕', 'senderUid': 'mem', "
      "'readBy': ['mem']}}, {'serverTime': 'chatRooms/r1/messages/m9', 'field': 'createdAt'}, {'serverTime': "
      "'chatRooms/r1', 'field': 'updatedAt'}]",
      true },
    { "a message with another user as sender", "mem", Op::Set, "chatRooms/r1/messages/forged",
      "{'kind': 'text', 'text': 'x', 'senderUid': 'host', 'readBy': ['host']}", false },
    { "a non-member's message", "out", Op::Set, "chatRooms/r1/messages/intruder",
      "{'kind': 'text', 'text': 'x', 'senderUid': 'out', 'readBy': ['out']}", false },
    { "a member's read mark (array union)", "sub", Op::Commit, "",
      "[{'union': 'chatRooms/r1/messages/m1', 'field': 'readBy', 'values': ['sub']}]", true },
    { "a read mark for someone else", "sub", Op::Commit, "",
      "[{'union': 'chatRooms/r1/messages/m1', 'field': 'readBy', 'values': ['host']}]", false },
    { "a non-member's read mark", "out", Op::Commit, "",
      "[{'union': 'chatRooms/r1/messages/m1', 'field': 'readBy', 'values': ['out']}]", false },
    { "the sender's soft delete", "mem", Op::Commit, "",
      "[{'update': 'chatRooms/r1/messages/m3', 'fields': {'isDeleted': true}}, {'serverTime': "
      "'chatRooms/r1/messages/m3', 'field': 'deletedAt'}]",
      true },
    { "host-only fields changed by a member: settings", "mem", Op::Update, "chatRooms/r1",
      "{'name': '내 방', 'isSecret': true, 'password': 'x'}", false },
    { "host-only fields changed by a member: host transfer", "mem", Op::Update, "chatRooms/r1",
      "{'hostUid': 'mem'}", false },
    { "host-only fields changed by a sub-admin: bans", "sub", Op::Update, "chatRooms/r1",
      "{'bannedUsers': []}", false },
    { "host-only fields changed by a member: sub-admins", "mem", Op::Commit, "",
      "[{'union': 'chatRooms/r1', 'field': 'subAdmins', 'values': ['mem']}]", false },
    { "the host's settings update", "host", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'name': '새 방', 'maxMembers': 12, 'isSecret': false}}, "
      "{'serverTime': 'chatRooms/r1', 'field': 'updatedAt'}]",
      true },
    { "the host names a sub-admin (array union)", "host", Op::Commit, "",
      "[{'union': 'chatRooms/r1', 'field': 'subAdmins', 'values': ['alice']}]", true },
    { "a member's kick", "mem", Op::Update, "chatRooms/r1",
      "{'members': ['host', 'mem'], 'bannedUsers': ['banned', 'sub']}", false },
    { "a presence join of a non-member", "joiner", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'presenceVersion': 1, 'presenceDevices.dJoin': {'uid': "
      "'joiner', 'token': 'tj', 'platform': 'windows', 'lastSeenAt': '$now'}, 'members': ['host', 'sub', "
      "'mem', 'joiner'], 'updatedAt': '$now'}}]",
      true },
    { "a presence join that adds another user", "out", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'presenceDevices.dOut': {'uid': 'out', 'token': 'to', "
      "'platform': 'windows', 'lastSeenAt': '$now'}, 'members': ['host', 'sub', 'mem', 'joiner', 'out', "
      "'alice']}}]",
      false },
    { "a banned user's presence join", "banned", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'presenceDevices.dBan': {'uid': 'banned', 'token': 'tb', "
      "'platform': 'windows', 'lastSeenAt': '$now'}, 'members': ['host', 'sub', 'mem', 'joiner', "
      "'banned']}}]",
      false },
    { "a member's heartbeat on its own entry", "mem", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'presenceDevices.dMem.lastSeenAt': '$now'}}]", true },
    { "a member's heartbeat on another member's entry", "mem", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'presenceDevices.dHost.lastSeenAt': '$now'}}]", false },
    { "a member clears the room's last message", "mem", Op::Update, "chatRooms/r1",
      "{'lastMessage': '$null', 'lastMessageAt': '$null'}", false },
    { "a sub-admin's room clearing: the room's fields", "sub", Op::Commit, "",
      "[{'update': 'chatRooms/r1', 'fields': {'lastMessage': '$null', 'lastMessageAt': '$null'}}, "
      "{'serverTime': 'chatRooms/r1', 'field': 'updatedAt'}]",
      true },
    { "a member deletes a room's message", "mem", Op::Delete, "chatRooms/r1/messages/m1", nullptr, false },
    { "a sub-admin's room clearing: a batch of messages", "sub", Op::Commit, "",
      "[{'delete': 'chatRooms/r1/messages/m2'}]", true },
    { "a room created by its host (without a number)", "alice", Op::Set, "chatRooms/created",
      "{'name': '새 방', 'isSecret': false, 'members': ['alice'], 'hostUid': 'alice', "
      "'subAdmins': [], 'bannedUsers': [], 'maxMembers': 10, 'roomImageUrl': 'assets/logo.png'}",
      true },
    { "a room created in another user's name", "out", Op::Set, "chatRooms/fake",
      "{'members': ['alice'], 'hostUid': 'alice'}", false },
    // ---- one-to-one rooms ----
    { "a one-to-one room read by one of its users", "bob", Op::Get, "privateChats/dm_alice_bob", nullptr,
      true },
    { "a one-to-one room read by a stranger", "out", Op::Get, "privateChats/dm_alice_bob", nullptr, false },
    { "the own one-to-one rooms (array-contains)", "alice", Op::Query, "",
      "{'from': [{'collectionId': 'privateChats'}], 'where': {'fieldFilter': {'field': {'fieldPath': "
      "'users'}, 'op': 'ARRAY_CONTAINS', 'value': {'stringValue': 'alice'}}}}",
      true },
    { "every one-to-one room", "out", Op::Query, "", "{'from': [{'collectionId': 'privateChats'}]}", false },
    { "the unread counter listened to by its user", "alice", Op::ListenDocument, "privateChats/dm_alice_bob",
      nullptr, true },
    { "the unread counter listened to by a stranger", "out", Op::ListenDocument, "privateChats/dm_alice_bob",
      nullptr, false },
    { "a one-to-one room created by one of a new pair", "alice", Op::Set, "privateChats/dm_alice_out",
      "{'users': ['alice', 'out'], 'lastMessage': '', 'unreadCountMap': {'alice': 0, 'out': 0}}", true },
    { "a one-to-one room of two others created", "out", Op::Set, "privateChats/dm_alice_bob2",
      "{'users': ['alice', 'bob2']}", false },
    { "a one-to-one room created with the creator alone in users", "alice", Op::Set,
      "privateChats/dm_alice_out2", "{'users': ['alice'], 'lastMessage': ''}", false },
    { "a one-to-one room created with the other user's count raised", "alice", Op::Set,
      "privateChats/dm_alice_out3", "{'users': ['alice', 'out3'], 'unreadCountMap': {'alice': 0, 'out3': 4}}",
      false },
    { "a second creator's plain set over a room in use", "bob", Op::Set, "privateChats/dm_alice_bob",
      "{'users': ['bob', 'alice'], 'lastMessage': '', 'unreadCountMap': {'alice': 0, 'bob': 0}, "
      "'lastReadMap': {'bob': '$now', 'alice': '$null'}}",
      false },
    { "a one-to-one message with the unread bump", "bob", Op::Commit, "",
      "[{'set': 'privateChats/dm_alice_bob/messages/m2', 'fields': {'kind': 'text', 'text': 'hi', "
      "'senderUid': 'bob', 'readBy': ['bob']}}, {'serverTime': 'privateChats/dm_alice_bob', 'field': "
      "'updatedAt'}, {'increment': 'privateChats/dm_alice_bob', 'field': 'unreadCountMap.alice'}]",
      true },
    { "a one-to-one message with the unread bump by a stranger", "out", Op::Commit, "",
      "[{'set': 'privateChats/dm_alice_bob/messages/m3', 'fields': {'kind': 'text', 'text': 'hi', "
      "'senderUid': 'out', 'readBy': ['out']}}, {'serverTime': 'privateChats/dm_alice_bob', 'field': "
      "'updatedAt'}, {'increment': 'privateChats/dm_alice_bob', 'field': 'unreadCountMap.alice'}]",
      false },
    { "a user resets the other user's counter", "bob", Op::Update, "privateChats/dm_alice_bob",
      "{'unreadCountMap.alice': 0}", false },
    { "a one-to-one read mark", "alice", Op::Commit, "",
      "[{'update': 'privateChats/dm_alice_bob', 'fields': {'unreadCountMap.alice': 0}}, {'serverTime': "
      "'privateChats/dm_alice_bob', 'field': 'lastReadMap.alice'}, {'union': "
      "'privateChats/dm_alice_bob/messages/m1', 'field': 'readBy', 'values': ['alice']}]",
      true },
    { "a one-to-one room's messages read by a stranger", "out", Op::Query, "privateChats/dm_alice_bob",
      "{'from': [{'collectionId': 'messages'}]}", false },
    // ---- storage ----
    { "a member uploads a picture into its room", "mem", Op::Upload, "chat_images/r1/2.png", "png", true },
    { "a non-member uploads into a room", "out", Op::Upload, "chat_images/r1/3.png", "png", false },
    { "storage objects overwritten across rooms", "mem", Op::Upload, "chat_files/r2/1_b.txt", "replaced",
      false },
    { "a room object overwritten by a member", "mem", Op::Upload, "chat_files/r1/1_a.txt", "replaced",
      false },
    { "metadata with download tokens read by a stranger", "out", Op::Metadata, "chat_files/r1/1_a.txt",
      nullptr, false },
    { "metadata read by a member (its download link)", "mem", Op::Metadata, "chat_files/r1/1_a.txt", nullptr,
      true },
    { "a room folder listed by a stranger", "out", Op::List, "chat_files/r1/", nullptr, false },
    { "a prefix that spans rooms", "mem", Op::List, "chat_files/r", nullptr, false },
    { "a room folder listed by a member", "mem", Op::List, "chat_files/r1/", nullptr, true },
    { "a room object deleted by a stranger", "out", Op::RemoveObject, "chat_files/r1/1_a.txt", nullptr,
      false },
    { "a room object deleted by a member", "mem", Op::RemoveObject, "chat_files/r1/1_a.txt", nullptr, false },
    { "a note attachment uploaded by its sender", "alice", Op::Upload, "note_files/alice/2_b.txt", "b",
      true },
    { "a note attachment under another sender", "out", Op::Upload, "note_files/alice/3_c.txt", "c", false },
    { "a note attachment's tokens read by another", "bob", Op::Metadata, "note_files/alice/1_a.txt", nullptr,
      false },
    { "the own profile picture", "alice", Op::Upload, "profile_images/alice.jpg", "jpg", true },
    { "another user's profile picture replaced", "out", Op::Upload, "profile_images/alice.jpg", "evil",
      false },
    { "the own profile picture replaced", "alice", Op::Upload, "profile_images/alice.jpg", "jpg2", true },
    { "a profile picture under another name in the folder", "alice", Op::Upload, "profile_images/alice.png",
      "png", false },
    { "a room picture uploaded before its room exists", "out", Op::Upload, "room_images/out/2_x9y8z7.jpg",
      "jpg", true },
    { "a room picture in another user's folder", "out", Op::Upload, "room_images/alice/3_x9y8z7.jpg", "jpg",
      false },
    { "a room picture overwritten by its uploader", "alice", Op::Upload, "room_images/alice/1_a1b2c3.jpg",
      "evil", false },
    { "a room picture under a name of another shape", "out", Op::Upload, "room_images/out/../x.jpg", "jpg",
      false },
    { "a room picture without its random part", "out", Op::Upload, "room_images/out/4.jpg", "jpg", false },
    { "a room picture deleted by its uploader", "alice", Op::RemoveObject, "room_images/alice/1_a1b2c3.jpg",
      nullptr, false },
    { "the host clears the room's stored files", "host", Op::RemoveObject, "chat_files/r1/1_a.txt", nullptr,
      true },
    // ---- room passwords (r2: alice's room) ----
    { "a room created with its password in the document", "alice", Op::Set, "chatRooms/pw1",
      "{'name': '비밀', 'isSecret': true, 'password': '1234', 'members': ['alice'], 'hostUid': 'alice'}",
      false },
    { "a secret room created with its password to follow", "alice", Op::Set, "chatRooms/pw2",
      "{'name': '비밀', 'isSecret': true, 'hasPassword': true, 'members': ['alice'], 'hostUid': 'alice'}",
      true },
    { "the host writes a password into the room document", "alice", Op::Update, "chatRooms/r2",
      "{'password': '1234'}", false },
    { "the host says the room has a password", "alice", Op::Update, "chatRooms/r2", "{'hasPassword': true}",
      false },
    { "a room's password set by another user", "out", Op::Function, "setRoomPassword",
      "{'roomId': 'r2', 'password': 'pw'}", false },
    { "a room's password set by its host", "alice", Op::Function, "setRoomPassword",
      "{'roomId': 'r2', 'password': ' pw '}", true },
    { "the host says the room has no password after all", "alice", Op::Update, "chatRooms/r2",
      "{'hasPassword': false}", false },
    { "a password hash read", "out", Op::Get, "roomSecrets/r2", nullptr, false },
    { "a password hash read by the host", "alice", Op::Get, "roomSecrets/r2", nullptr, false },
    { "an admission written by its user", "out", Op::Set, "roomSecrets/r2/admissions/out",
      "{'expiresAt': '$now'}", false },
    { "a join into a room with a password, without an admission", "out", Op::Commit, "",
      "[{'update': 'chatRooms/r2', 'fields': {'presenceVersion': 1, 'presenceDevices.dOut': {'uid': 'out', "
      "'token': 'to', 'platform': 'windows', 'lastSeenAt': '$now'}, 'members': ['alice', 'out'], "
      "'updatedAt': '$now'}}]",
      false },
    { "a member's own join into it needs none", "alice", Op::Commit, "",
      "[{'update': 'chatRooms/r2', 'fields': {'presenceVersion': 1, 'presenceDevices.dAlice': {'uid': "
      "'alice', 'token': 'ta', 'platform': 'windows', 'lastSeenAt': '$now'}, 'updatedAt': '$now'}}]",
      true },
    { "the typed password checked", "out", Op::Function, "checkRoomPassword",
      "{'roomId': 'r2', 'password': 'pw'}", true },
    { "the join with the admission", "out", Op::Commit, "",
      "[{'update': 'chatRooms/r2', 'fields': {'presenceVersion': 1, 'presenceDevices.dOut': {'uid': 'out', "
      "'token': 'to', 'platform': 'windows', 'lastSeenAt': '$now'}, 'members': ['alice', 'out'], "
      "'updatedAt': '$now'}}]",
      true },
};

// Uses EXPECT, so one wrong row does not hide the rest. Since the rows share state, look first at
// the earliest failure: a later one may be its consequence.
TEST_F(AccessTest, EachOperationIsAllowedOrRefusedAsItsRowSays)
{
    // Some rows build on earlier ones. The group g1 is created, filled, renamed and then deleted.
    // In r2 the password is set as ' pw ' and accepted as 'pw', so spaces around it do not count;
    // the same join is refused before that check and goes through after it, because the check has
    // left an admission.
    for (const Row &row : kRows)
        EXPECT_EQ(run(row), row.allowed) << row.label;
}

// A download link keeps working for anyone who holds it, signed in or not.
TEST_F(AccessTest, DownloadLinksNeedNoRule)
{
    // Asks as the owner, who may read the metadata and so learn the token. The object comes from
    // the seed and has to be there still, which also relies on the table's attempts to replace and
    // delete it being refused.
    const HttpAnswer meta
        = as(QStringLiteral("alice"), "GET", objectUrl(QStringLiteral("room_images/alice/1_a1b2c3.jpg")));
    ASSERT_EQ(meta.status, 200) << meta.body.constData();
    // The field may hold several tokens separated by commas; any one of them opens the object, so
    // the first is enough.
    const QString token = meta.object().value(u"downloadTokens").toString().section(u',', 0, 0);
    // No token is set, so these requests come from nobody in particular.
    TestHttpClient anonymous;
    // alt=media asks for the content and not the metadata. The token in the address takes the
    // place of a signed-in user.
    const HttpAnswer a = anonymous.get(objectUrl(QStringLiteral("room_images/alice/1_a1b2c3.jpg"))
                                       + QStringLiteral("?alt=media&token=") + token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, QByteArray("r"));
    // The counterpart to the request above: the same address with another token is refused, so it
    // is the token that opens the object and not a picture being public.
    EXPECT_EQ(anonymous
                  .get(objectUrl(QStringLiteral("room_images/alice/1_a1b2c3.jpg"))
                       + QStringLiteral("?alt=media&token=wrong"))
                  .status,
              403);
}

// A profile picture written again keeps its download link: a record that still names the old address
// shows the new picture, never a dead link.
TEST_F(AccessTest, AnObjectWrittenAgainKeepsItsDownloadLink)
{
    // The user kim has no record in the seed. The rule for profile pictures goes by the file name
    // matching the uid, so none is needed, and no other test touches this object.
    const QString object = objectUrl(QStringLiteral("profile_images/kim.jpg"));
    ASSERT_EQ(upload(QStringLiteral("kim"), QStringLiteral("profile_images/kim.jpg"), "first").status, 200);
    const HttpAnswer meta = as(QStringLiteral("kim"), "GET", object);
    ASSERT_EQ(meta.status, 200) << meta.body.constData();
    // Taken whole and not cut at a comma as in the test above: the comparison further down then
    // also notices a token added by the second upload.
    const QString token = meta.object().value(u"downloadTokens").toString();
    // Two missing tokens would be equal, and the comparison after the second upload would pass
    // without proving anything.
    ASSERT_FALSE(token.isEmpty());
    ASSERT_EQ(upload(QStringLiteral("kim"), QStringLiteral("profile_images/kim.jpg"), "second").status, 200);
    EXPECT_EQ(as(QStringLiteral("kim"), "GET", object).object().value(u"downloadTokens").toString(), token);
    TestHttpClient anonymous;
    // Uses the token read before the second upload, as a record holding the old address would, and
    // expects the new bytes.
    const HttpAnswer a = anonymous.get(object + QStringLiteral("?alt=media&token=") + token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, QByteArray("second"));
}

// A kicked member's listener on the room's messages ends with the next message it may no longer read.
TEST_F(AccessTest, ListenerEndsWhenItsReaderLosesAccess)
{
    // A room of its own, without messages, so the listener starts on an empty result and any
    // document it reports later can only be the one written after the kick.
    put(QStringLiteral("chatRooms/k1"), "{'hostUid': 'host', 'members': ['host', 'mem']}");
    QWebSocket socket;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/").arg(cloud->server->port())
                                 + cloud->server->root().section(u'/', 0, 3)
                                 + QStringLiteral("/documents:listen")));
    request.setRawHeader("Authorization", "Bearer " + token(QStringLiteral("mem")).toLatin1());
    // A log of what arrived, in order: "doc" for a document, otherwise the type of the change
    // followed by its cause code. A change without a cause gets 0, giving ADD0 and CURRENT0, and a
    // removal for lack of permission gives REMOVE7.
    QStringList seen;
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
        const QJsonObject target {
            { QStringLiteral("targetId"), 1 },
            { QStringLiteral("query"),
              QJsonObject {
                  { QStringLiteral("parent"), name(QStringLiteral("chatRooms/k1")) },
                  { QStringLiteral("structuredQuery"), plain("{'from': [{'collectionId': 'messages'}]}") } } }
        };
        socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("addTarget"), target } })
                                  .toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QJsonObject change = message.value(u"targetChange").toObject();
        const QString type = change.value(u"targetChangeType").toString();
        // Documents are logged without their content, because the mere arrival of one after the
        // kick is what the test must catch. Target changes without a type are left out, so they do
        // not disturb the exact comparison.
        if (message.contains(u"documentChange"))
            seen << QStringLiteral("doc");
        else if (!type.isEmpty())
            seen << type + QString::number(change.value(u"cause").toObject().value(u"code").toInt());
        // Ends either of the two waits: the first at CURRENT, the second at REMOVE.
        if (type == u"CURRENT" || type == u"REMOVE")
            loop.quit();
    });
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    socket.open(request);
    loop.exec();
    // Checks the state before the kick: the target was accepted, is up to date and has delivered
    // no document. An assertion, because the rest means nothing if mem could not listen in the
    // first place.
    ASSERT_EQ(seen, QStringList({ QStringLiteral("ADD0"), QStringLiteral("CURRENT0") }));

    // The host kicks mem, then writes a message.
    ASSERT_EQ(
        commit(
            QStringLiteral("host"),
            writesJson(
                plain("[{'update': 'chatRooms/k1', 'fields': {'members': ['host'], 'bannedUsers': ['mem']}}]")
                    .toArray()))
            .status,
        200);
    // The kick changes the room document, which the listener does not follow. The new message is
    // in the collection it does follow, and that is what makes the server look at mem's access
    // again.
    ASSERT_EQ(commit(QStringLiteral("host"),
                     writesJson(plain("[{'set': 'chatRooms/k1/messages/after', 'fields': {'senderUid': "
                                      "'host', 'readBy': ['host']}}]")
                                    .toArray()))
                  .status,
              200);
    // A second limit for the second wait. If the removal was already logged before this loop
    // starts, the timer ends the wait, and the check below reads the same log either way.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    // mid(2) skips the two entries checked earlier. The comparison is exact, so a "doc" before the
    // removal would fail it: the target must be removed instead of delivering the message, not
    // after it.
    EXPECT_EQ(seen.mid(2), QStringList { QStringLiteral("REMOVE7") })
        << "the message after the kick is not sent";
}

// One request of a pair: who, how, where, with what.
struct Attempt {
    // Has the same meaning as the fields of Row, but without label and expectation, which belong
    // to the pair.
    const char *user;
    Op op;
    // Owns its bytes, unlike Row, because many paths and data here are put together at run time
    // from room numbers and fragments.
    QByteArray path;
    // Null and empty differ: {} stands for no data and reaches run() as nullptr, while "" would be
    // passed on as an empty text.
    QByteArray data;
};

// A guarded field as a pair: the request the application makes goes through; the look-alike beside it,
// or another user's reach for the secret, is refused. The refused ones run first, on the state the
// allowed one starts from.
struct Pair {
    // One label for the whole pair; the failure messages add the path and data of the attempt to
    // tell the refused ones apart.
    const char *label;
    Attempt allowed;
    // A list, since one allowed request can have several look-alikes, each changed in a single
    // respect where possible, so that a wrong answer points to the check concerned.
    QList<Attempt> refused;
};

// Replaces every "$n" wherever it stands, and "$now" and "$null" begin with the same two
// characters: numbered("{'at': '$now'}", 5) would give '5ow'. A template with these markers has to
// be joined on outside this call.
QByteArray numbered(const char *text, qint64 n)
{
    return QByteArray(text).replace("$n", QByteArray::number(n));
}

// Secrets in the private document, senders that are their writers, no system notices, room numbers
// from the function, unread counts and last messages that follow the messages sent.
TEST_F(AccessTest, LookAlikesAndSecretsArePairedWithTheApplicationsOwnWrite)
{
    // The users are made so that each has a case: pia has a nickname and a picture to copy, noname
    // has neither and must show the defaults, and legacy still keeps its secrets in the public
    // record. None of them appears in the table.
    put(QStringLiteral("users/pia"),
        "{'uid': 'pia', 'nickname': '피아', 'profileImageUrl': 'https://img/pia.jpg'}");
    put(QStringLiteral("users/pia/private/account"), "{'email': 'pia@x', 'sessionToken': '1'}");
    put(QStringLiteral("users/noname"), "{'uid': 'noname'}");
    put(QStringLiteral("users/legacy"),
        "{'uid': 'legacy', 'nickname': 'old', 'email': 'old@x', 'sessionToken': '5'}");
    // Both users are members, so a refused message in this room is refused for what it says and
    // not for who may write there.
    put(QStringLiteral("chatRooms/lr"), "{'name': '방', 'hostUid': 'pia', 'members': ['pia', 'noname']}");
    // Both counters start at 0. One message with one increment brings pia's to 1 and is allowed;
    // setting it to 99, adding two increments, or an increment without a message is refused.
    put(QStringLiteral("privateChats/dm_noname_pia"),
        "{'users': ['noname', 'pia'], 'lastMessage': '', 'unreadCountMap': {'noname': 0, 'pia': 0}}");
    // Asks the server for a number as the given user, since a room may only take a number handed
    // to its creator. A failed call is reported and returns 0, so the later attempts that use the
    // number fail as well.
    const auto roomNumber = [](const char *uid) {
        const HttpAnswer a = as(QString::fromLatin1(uid), "POST",
                                cloud->functionsEndpoint() + QStringLiteral("/allocateRoomNo"));
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return a.object().value(u"roomNo").toInteger();
    };
    // Pia gets two numbers and noname one. The first goes to room nr1, and nr3 then tries to reuse
    // it; the second proves that another room is still possible; noname's is what pia tries to
    // take for her own room.
    const qint64 piaNo = roomNumber("pia"), piaSecondNo = roomNumber("pia"), nonameNo = roomNumber("noname");
    // A fragment without braces, so that each attempt can put its roomNo in front. It has no $n
    // and is joined on outside numbered().
    const QByteArray room = "'name': '새 방', 'isSecret': false, 'hostUid': 'pia', 'members': ['pia'], "
                            "'subAdmins': [], 'bannedUsers': [], 'maxMembers': 10";
    // Fragments of a message without the sender's name and picture. Attempts add these, true or
    // false, so everything else in an allowed message and its look-alike is the same. The
    // one-to-one fragment also leaves out the text, because the pairs on the last message depend
    // on it.
    const QByteArray text = "'kind': 'text', 'text': 'hi', 'readBy': ['pia'], 'senderUid': 'pia'";
    const QByteArray dmText = "'kind': 'text', 'readBy': ['noname'], 'senderUid': 'noname'";
    const QByteArray byNickname
        = "{'from': [{'collectionId': 'users'}], 'where': {'fieldFilter': {'field': "
          "{'fieldPath': 'nickname'}, 'op': 'EQUAL', 'value': {'stringValue': '피아'}}}}";
    // Makes the same query as the nickname one above with another field and value. The value "5"
    // really is the sessionToken of legacy, so if such a query were let through it would find that
    // user and confirm the secret.
    const auto where = [](const char *field, const char *value) -> QByteArray {
        return QByteArray(
                   "{'from': [{'collectionId': 'users'}], 'where': {'fieldFilter': {'field': {'fieldPath': '")
            + field + "'}, 'op': 'EQUAL', 'value': {'stringValue': '" + value + "'}}}}";
    };
    // Gives two writes, the message and its creation time, separated by a comma but without
    // brackets. The caller adds the brackets and can append further writes to the same commit.
    const auto message = [](const QByteArray &path, const QByteArray &fields) -> QByteArray {
        return "{'set': '" + path + "', 'fields': {" + fields + "}}, {'serverTime': '" + path
            + "', 'field': 'createdAt'}";
    };
    const QByteArray dm = "privateChats/dm_noname_pia";

    // The pairs run in the order given, and some need the ones before: nr1 must hold pia's first
    // number before nr3 is refused it, and the rename comes at the end because all earlier
    // messages show the old nickname. The list is built completely before the first request, with
    // the numbers already fetched above.
    const QList<Pair> pairs {
        // ---- the session token and the e-mail address ----
        { "the session token is written to the private document, never to the public record",
          { "pia", Op::Update, "users/pia/private/account", "{'sessionToken': '2'}" },
          { { "pia", Op::Update, "users/pia", "{'sessionToken': '2'}" } } },
        { "the e-mail address likewise",
          { "pia", Op::Set, "users/pia/private/account", "{'email': 'pia@x', 'sessionToken': '2'}" },
          { { "pia", Op::Update, "users/pia", "{'email': 'pia@x'}" },
            { "noname", Op::Set, "users/pia/private/account",
              "{'email': 'evil@x', 'sessionToken': '9'}" } } },
        { "the private document is read by its owner alone",
          { "pia", Op::Get, "users/pia/private/account", {} },
          { { "noname", Op::Get, "users/pia/private/account", {} },
            { "noname", Op::BatchGet, "users/pia/private/account", {} } } },
        { "and listened to by its owner alone (the session guard)",
          { "pia", Op::ListenDocument, "users/pia/private/account", {} },
          { { "noname", Op::ListenDocument, "users/pia/private/account", {} } } },
        { "and listed by its owner alone",
          { "pia", Op::Query, "users/pia", "{'from': [{'collectionId': 'private'}]}" },
          { { "noname", Op::Query, "users/pia", "{'from': [{'collectionId': 'private'}]}" },
            { "noname", Op::Count, "users/pia", "{'from': [{'collectionId': 'private'}]}" } } },
        { "the users are queried by nickname, never by a secret",
          { "noname", Op::Query, "", byNickname },
          { { "noname", Op::Query, "", where("sessionToken", "5") },
            { "noname", Op::Query, "", where("email", "old@x") },
            { "noname", Op::Count, "", where("sessionToken", "5") },
            { "noname", Op::ListenQuery, "", where("email", "old@x") },
            { "noname", Op::Query, "",
              "{'from': [{'collectionId': 'users'}], 'orderBy': [{'field': {'fieldPath': 'email'}}]}" },
            { "noname", Op::Query, "",
              "{'from': [{'collectionId': 'users'}], 'where': {'compositeFilter': {'op': 'OR', 'filters': "
              "[{'fieldFilter': {'field': {'fieldPath': 'nickname'}, 'op': 'EQUAL', 'value': {'stringValue': "
              "'x'}}}, {'unaryFilter': {'op': 'IS_NOT_NULL', 'field': {'fieldPath': "
              "'sessionToken'}}}]}}}" } } },
        { "a secret an older version left in the record may go, never change",
          { "legacy", Op::Update, "users/legacy", "{'sessionToken': '$null', 'email': '$null'}" },
          { { "legacy", Op::Update, "users/legacy", "{'sessionToken': '6'}" } } },
        // ---- who a message says sent it ----
        { "a message shows its writer's own nickname and picture",
          { "pia", Op::Set, "chatRooms/lr/messages/a1",
            "{" + text + ", 'senderNickname': '피아', 'senderAvatarUrl': 'https://img/pia.jpg'}" },
          { { "pia", Op::Set, "chatRooms/lr/messages/x1",
              "{" + text + ", 'senderNickname': 'nick-host', 'senderAvatarUrl': 'https://img/pia.jpg'}" },
            { "pia", Op::Set, "chatRooms/lr/messages/x2",
              "{" + text + ", 'senderNickname': '피아', 'senderAvatarUrl': 'https://img/other.jpg'}" },
            { "pia", Op::Set, "chatRooms/lr/messages/x3",
              "{" + text + ", 'senderNickname': '익명', 'senderAvatarUrl': ''}" },
            { "pia", Op::Set, "chatRooms/lr/messages/x4",
              "{" + text + ", 'senderNickname': 7, 'senderAvatarUrl': 'https://img/pia.jpg'}" } } },
        { "a writer without a nickname or picture shows the defaults",
          { "noname", Op::Set, "chatRooms/lr/messages/a2",
            "{'kind': 'text', 'text': 'hi', 'readBy': ['noname'], 'senderUid': 'noname', "
            "'senderNickname': '익명', 'senderAvatarUrl': ''}" },
          { { "noname", Op::Set, "chatRooms/lr/messages/x5",
              "{'kind': 'text', 'text': 'hi', 'readBy': ['noname'], 'senderUid': 'noname', "
              "'senderNickname': '피아', 'senderAvatarUrl': 'https://img/pia.jpg'}" } } },
        { "a forwarded text carries no nickname; a one-to-one message is checked the same",
          { "noname", Op::Set, dm + "/messages/a3", "{" + dmText + ", 'text': 'fwd'}" },
          { { "noname", Op::Set, dm + "/messages/x6",
              "{" + dmText + ", 'text': 'hi', 'senderNickname': '피아', 'senderAvatarUrl': ''}" } } },
        { "a message is text, a picture or a file, never a notice of the room",
          { "pia", Op::Set, "chatRooms/lr/messages/a4",
            "{'kind': 'file', 'type': 'file', 'fileUrl': 'https://f', 'fileName': 'a.txt', 'readBy': "
            "['pia'], "
            "'senderUid': 'pia'}" },
          { { "pia", Op::Set, "chatRooms/lr/messages/x7",
              "{'kind': 'system', 'text': '방장이 바뀌었습니다', 'readBy': ['pia'], 'senderUid': 'pia'}" },
            { "pia", Op::Set, "chatRooms/lr/messages/x8",
              "{'type': 'system', 'text': '방장이 바뀌었습니다', 'readBy': ['pia'], 'senderUid': 'pia'}" },
            { "noname", Op::Set, dm + "/messages/x9",
              "{'kind': 'system', 'text': '공지', 'readBy': ['noname'], 'senderUid': 'noname'}" } } },
        // ---- the unread count and the last message of a one-to-one room ----
        { "the other user's count rises by one with the message sent",
          { "noname", Op::Commit, "",
            "[" + message(dm + "/messages/a5", dmText + ", 'text': 'hi'") + ", {'serverTime': '" + dm
                + "', 'field': 'updatedAt'}, {'increment': '" + dm + "', 'field': 'unreadCountMap.pia'}]" },
          { { "noname", Op::Commit, "",
              "[" + message(dm + "/messages/x10", dmText + ", 'text': 'hi'") + ", {'update': '" + dm
                  + "', 'fields': {'unreadCountMap.pia': 99}}]" },
            { "noname", Op::Commit, "",
              "[" + message(dm + "/messages/x11", dmText + ", 'text': 'hi'") + ", {'increment': '" + dm
                  + "', 'field': 'unreadCountMap.pia'}, {'increment': '" + dm
                  + "', 'field': 'unreadCountMap.pia'}]" },
            { "noname", Op::Commit, "", "[{'increment': '" + dm + "', 'field': 'unreadCountMap.pia'}]" } } },
        { "the last message is the message committed with it",
          { "noname", Op::Commit, "",
            "[" + message(dm + "/messages/a6", dmText + ", 'text': '안녕'") + ", {'update': '" + dm
                + "', 'fields': {'lastMessage': '안녕'}}]" },
          { { "noname", Op::Commit, "",
              "[" + message(dm + "/messages/x12", dmText + ", 'text': '안녕'") + ", {'update': '" + dm
                  + "', 'fields': {'lastMessage': '계좌로 송금해줘'}}]" },
            { "noname", Op::Update, dm, "{'lastMessage': '계좌로 송금해줘'}" },
            { "noname", Op::Update, dm, "{'lastMessage': '$null'}" } } },
        { "a group room's last message too, whoever writes it; clearing empties it",
          { "pia", Op::Update, "chatRooms/lr", "{'lastMessage': '$null', 'lastMessageAt': '$null'}" },
          { { "pia", Op::Update, "chatRooms/lr", "{'lastMessage': '공지: 송금'}" },
            { "pia", Op::Commit, "",
              "[" + message("chatRooms/lr/messages/x13", text)
                  + ", {'update': 'chatRooms/lr', 'fields': "
                    "{'lastMessage': '다른 말'}}]" } } },
        { "a new one-to-one room shows nothing of the other user yet",
          { "pia", Op::Set, "privateChats/dm_pia_zed",
            "{'users': ['pia', 'zed'], 'lastMessage': '', 'lastReadMap': {'pia': '$now', 'zed': '$null'}, "
            "'unreadCountMap': {'pia': 0, 'zed': 0}}" },
          { { "pia", Op::Set, "privateChats/dm_pia_zed",
              "{'users': ['pia', 'zed'], 'lastMessage': '송금 부탁'}" },
            { "pia", Op::Set, "privateChats/dm_pia_zed",
              "{'users': ['pia', 'zed'], 'unreadCountMap': {'zed': 5}}" },
            { "pia", Op::Set, "privateChats/dm_pia_zed",
              "{'users': ['pia', 'zed'], 'lastReadMap': {'zed': '$now'}}" } } },
        // ---- room numbers ----
        { "a new room holds a number handed to its creator, claimed in the same commit",
          { "pia", Op::Commit, "",
            numbered("[{'set': 'chatRooms/nr1', 'fields': {'roomNo': $n, ", piaNo) + room
                + numbered("}}, {'update': 'chatRoomIndex/meta/numbers/$n', 'fields': {'roomId': 'nr1'}}]",
                           piaNo) },
          { { "pia", Op::Set, "chatRooms/nr0", "{'roomNo': 999, " + room + "}" },
            { "pia", Op::Set, "chatRooms/nr0", numbered("{'roomNo': $n, ", piaNo) + room + "}" },
            { "pia", Op::Commit, "",
              numbered("[{'set': 'chatRooms/nr0', 'fields': {'roomNo': $n, ", nonameNo) + room
                  + numbered("}}, {'update': 'chatRoomIndex/meta/numbers/$n', 'fields': {'roomId': 'nr0'}}]",
                             nonameNo) },
            { "pia", Op::Commit, "",
              numbered("[{'set': 'chatRooms/nr0', 'fields': {'roomNo': $n, ", piaNo) + room
                  + numbered("}}, {'update': 'chatRoomIndex/meta/numbers/$n', 'fields': {'roomId': 'nr9'}}]",
                             piaNo) },
            { "pia", Op::Update, "chatRoomIndex/meta/numbers/" + QByteArray::number(piaNo),
              "{'roomId': 'nr0'}" } } },
        { "a number serves one room",
          { "pia", Op::Commit, "",
            numbered("[{'set': 'chatRooms/nr2', 'fields': {'roomNo': $n, ", piaSecondNo) + room
                + numbered("}}, {'update': 'chatRoomIndex/meta/numbers/$n', 'fields': {'roomId': 'nr2'}}]",
                           piaSecondNo) },
          { { "pia", Op::Commit, "",
              numbered("[{'set': 'chatRooms/nr3', 'fields': {'roomNo': $n, ", piaNo) + room
                  + numbered("}}, {'update': 'chatRoomIndex/meta/numbers/$n', 'fields': {'roomId': 'nr3'}}]",
                             piaNo) },
            { "pia", Op::Update, "chatRoomIndex/meta/numbers/" + QByteArray::number(piaNo),
              "{'roomId': 'nr3'}" },
            { "pia", Op::Update, "chatRooms/nr1", numbered("{'roomNo': $n}", piaSecondNo) } } },
        { "a number's record is read by the user it went to",
          { "noname", Op::Get, "chatRoomIndex/meta/numbers/" + QByteArray::number(nonameNo), {} },
          { { "pia", Op::Get, "chatRoomIndex/meta/numbers/" + QByteArray::number(nonameNo), {} },
            { "noname", Op::Set, "chatRoomIndex/meta/numbers/" + QByteArray::number(nonameNo),
              "{'uid': 'noname', 'roomId': 'nr1'}" } } },
        // Last: it renames pia. The name a message shows is the record's as the commit leaves it.
        { "a rename and a message in one commit show the new name",
          { "pia", Op::Commit, "",
            "[{'update': 'users/pia', 'fields': {'nickname': '피아2'}}, "
                + message("chatRooms/lr/messages/a7", text + ", 'senderNickname': '피아2'") + "]" },
          { { "pia", Op::Set, "chatRooms/lr/messages/x14", "{" + text + ", 'senderNickname': '피아2'}" } } },
    };
    // Reuses run(), so a refusal here must also be the permission error of its route. The row
    // borrows the bytes of the attempt, which live in the list for the whole test.
    const auto attempt = [](const char *label, const Attempt &a) {
        return run(Row { label, a.user, a.op, a.path.constData(),
                         a.data.isNull() ? nullptr : a.data.constData(), false });
    };
    for (const Pair &pair : pairs) {
        // If a look-alike does get through, it changes the state, and the allowed request after it
        // may fail for that reason alone; read the "refused" failures of a pair first. The message
        // prints path and data, as the label is the same for all.
        for (const Attempt &a : pair.refused)
            EXPECT_FALSE(attempt(pair.label, a))
                << "refused: " << pair.label << " | " << a.path.constData() << " " << a.data.constData();
        // Proves that the refusals above were not caused by something missing, such as a room or a
        // membership: the same state lets the proper request through.
        EXPECT_TRUE(attempt(pair.label, pair.allowed)) << "allowed: " << pair.label;
    }
}

} // namespace

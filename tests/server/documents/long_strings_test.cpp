#include "documents_fixture.h"

#include "cloud/core/index_key.h"
#include "server/store/sqlite.h"

#include <set>
#include <tuple>

using namespace quillmere::testing;

namespace {

const QString kM1497(1497, u'm'), kM1499(1499, u'm'), kM1500(1500, u'm');
const QString kBigText = kM1500 + QString(900000, u'Z');
const QByteArray kQ1500(1500, 'q');

QJsonObject str(const QString &s)
{
    return { { QStringLiteral("stringValue"), s } };
}

QJsonObject bytes(const QByteArray &b)
{
    return { { QStringLiteral("bytesValue"), QString::fromLatin1(b.toBase64()) } };
}

QJsonObject fieldRef(const char *path)
{
    return { { QStringLiteral("fieldPath"), QLatin1String(path) } };
}

QJsonObject where(const char *field, const char *op, const QJsonValue &value)
{
    return { { QStringLiteral("fieldFilter"),
               QJsonObject { { QStringLiteral("field"), fieldRef(field) },
                             { QStringLiteral("op"), QLatin1String(op) },
                             { QStringLiteral("value"), value } } } };
}

QJsonArray orderBy(const char *field, bool descending = false)
{
    return { QJsonObject { { QStringLiteral("field"), fieldRef(field) },
                           { QStringLiteral("direction"),
                             descending ? QStringLiteral("DESCENDING") : QStringLiteral("ASCENDING") } } };
}

// What each document's first 1,500 bytes are is what queries see: big and twin share theirs, hangul and
// plain are cut to the same 1,499 bytes, emoji loses its emoji, over and under differ inside the prefix.
struct Seed {
    const char *id;
    QString s; // also in tags (with "t") and as m.s, except that big's are shorter than its s
    QByteArray b; // none when empty
};

QList<Seed> seeds()
{
    return {
        { "big", kBigText, kQ1500 + QByteArray(500, '1') },     { "twin", kM1500 + u'A', kQ1500 + '2' },
        { "over", kM1499 + u'n', QByteArray(1499, 'q') + 'r' }, { "under", kM1499 + u'a', {} },
        { "hangul", kM1499 + QStringLiteral("가나"), {} },      { "plain", kM1499, {} },
        { "emoji", kM1497 + QStringLiteral("😀"), {} },
    };
}

QJsonObject seedWrite(const CloudTestServer &server, const Seed &seed)
{
    // The big document's array and map hold a text of their own past the cut, so it stays below 1 MiB.
    const QString inner
        = QLatin1String(seed.id) == QLatin1String("big") ? QString(kM1500 + QString(2000, u'Y')) : seed.s;
    QJsonObject fields {
        { QStringLiteral("s"), str(seed.s) },
        { QStringLiteral("tags"),
          QJsonObject { { QStringLiteral("arrayValue"),
                          QJsonObject { { QStringLiteral("values"),
                                          QJsonArray { str(QStringLiteral("t")), str(inner) } } } } } },
        { QStringLiteral("m"),
          QJsonObject { { QStringLiteral("mapValue"),
                          QJsonObject { { QStringLiteral("fields"),
                                          QJsonObject { { QStringLiteral("s"), str(inner) } } } } } } },
    };
    if (!seed.b.isEmpty())
        fields.insert(QStringLiteral("b"), bytes(seed.b));
    return { { QStringLiteral("update"),
               QJsonObject {
                   { QStringLiteral("name"), server.name(QStringLiteral("long/") + QLatin1String(seed.id)) },
                   { QStringLiteral("fields"), fields } } } };
}

class LongStrings : public DocumentsTest {
protected:
    void seed(const QList<Seed> &list)
    {
        QJsonArray writes;
        for (const Seed &s : list)
            writes.append(seedWrite(server, s));
        const HttpAnswer a
            = http.post(api(QStringLiteral(":commit")), QJsonObject { { QStringLiteral("writes"), writes } });
        ASSERT_EQ(a.status, 200) << a.body.left(500).toStdString();
    }

    // group: as a collection-group query, which the server answers from the documents alone instead of
    // from the field index.
    HttpAnswer query(QJsonObject structured, bool group)
    {
        QJsonObject from { { QStringLiteral("collectionId"), QStringLiteral("long") } };
        if (group)
            from.insert(QStringLiteral("allDescendants"), true);
        structured.insert(QStringLiteral("from"), QJsonArray { from });
        return http.post(api(QStringLiteral(":runQuery")),
                         QJsonObject { { QStringLiteral("structuredQuery"), structured } });
    }

    QString file() const { return server.dataDir() + QStringLiteral("/documents.sqlite3"); }
};

using Row = std::tuple<QString, qint64, QByteArray>; // path, kind, key

std::set<Row> indexRowsOf(quillmere::server::Database &db, const QString &name)
{
    quillmere::server::Statement rows(db.handle(),
                                      "SELECT path, kind, value FROM field_index WHERE name = ?1");
    rows.bind(1, name);
    std::set<Row> out;
    while (rows.step())
        out.insert({ rows.text(0), rows.integer(1), rows.blob(2) });
    return out;
}

// A string's key as data folders written before the cut hold it: the whole text between its tag and end mark.
QByteArray wholeTextKey(const QString &s)
{
    return '\x40' + s.toUtf8() + QByteArray("\x00\x01", 2);
}

} // namespace

// Queries consider the first 1,500 bytes of a text or bytes value; the stored document stays whole. Each
// query runs through the field index and as a collection-group query over the documents themselves, and
// both must give the same answer.
TEST_F(LongStrings, QueriesSeeTheFirst1500BytesAndDocumentsComeBackWhole)
{
    seed(seeds());
    const HttpAnswer got = getDoc(QStringLiteral("long/big"));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(fieldsOf(got).value(u"s").toObject().value(u"stringValue").toString(), kBigText);

    const QJsonObject bigS = str(kBigText);
    struct QueryRow {
        const char *what;
        QJsonObject query;
        QStringList expected;
    } rows[] = {
        { "equal to the 900 KB text: every text sharing its first 1,500 bytes",
          { { "where", where("s", "EQUAL", bigS) } },
          { "big", "twin" } },
        { "equal to the bare prefix", { { "where", where("s", "EQUAL", str(kM1500)) } }, { "big", "twin" } },
        { "equal where the cut falls before a Hangul syllable",
          { { "where", where("s", "EQUAL", str(kM1499)) } },
          { "hangul", "plain" } },
        { "equal where the cut falls before an emoji",
          { { "where", where("s", "EQUAL", str(kM1497 + QStringLiteral("😀😀"))) } },
          { "emoji" } },
        { "not equal",
          { { "where", where("s", "NOT_EQUAL", bigS) } },
          { "emoji", "hangul", "plain", "under", "over" } },
        { "greater than, past the prefix",
          { { "where", where("s", "GREATER_THAN", str(kM1500 + u'z')) } },
          { "over" } },
        { "at least",
          { { "where", where("s", "GREATER_THAN_OR_EQUAL", str(kM1500 + u'B')) } },
          { "big", "twin", "over" } },
        { "less than",
          { { "where", where("s", "LESS_THAN", bigS) } },
          { "emoji", "hangul", "plain", "under" } },
        { "ordered by the text",
          { { "orderBy", orderBy("s") } },
          { "emoji", "hangul", "plain", "under", "big", "twin", "over" } },
        { "descending with a limit",
          { { "orderBy", orderBy("s", true) }, { "limit", 3 } },
          { "over", "twin", "big" } },
        { "from a cursor on a long text",
          { { "orderBy", orderBy("s") },
            { "startAt",
              QJsonObject { { "values", QJsonArray { str(kM1500 + u'Q') } }, { "before", true } } } },
          { "big", "twin", "over" } },
        { "after a cursor on a long text",
          { { "orderBy", orderBy("s") },
            { "startAt", QJsonObject { { "values", QJsonArray { str(kM1500 + u'Q') } } } } },
          { "over" } },
        { "in",
          { { "where",
              where(
                  "s", "IN",
                  QJsonObject {
                      { "arrayValue",
                        QJsonObject { { "values", QJsonArray { str(kM1500 + u'B'), str(kM1497) } } } } }) } },
          { "big", "emoji", "twin" } },
        { "array-contains a long element",
          { { "where", where("tags", "ARRAY_CONTAINS", str(kM1500 + u'C')) } },
          { "big", "twin" } },
        { "a nested field", { { "where", where("m.s", "EQUAL", str(kM1500 + u'D')) } }, { "big", "twin" } },
        { "bytes equal", { { "where", where("b", "EQUAL", bytes(kQ1500 + '3')) } }, { "big", "twin" } },
        { "bytes ordered", { { "orderBy", orderBy("b") } }, { "big", "twin", "over" } },
    };
    for (const QueryRow &row : rows) {
        for (bool group : { false, true }) {
            const HttpAnswer a = query(row.query, group);
            ASSERT_EQ(a.status, 200) << row.what << ": " << a.body.left(500).toStdString();
            EXPECT_EQ(ids(a), row.expected) << row.what << (group ? " (collection group)" : "");
            for (const QJsonValue &e : a.array()) {
                const QJsonObject doc = e.toObject().value(u"document").toObject();
                if (doc.value(u"name").toString().endsWith(u"/big")) {
                    EXPECT_EQ(doc.value(u"fields")
                                  .toObject()
                                  .value(u"s")
                                  .toObject()
                                  .value(u"stringValue")
                                  .toString(),
                              kBigText)
                        << row.what << ": the document comes back whole";
                }
            }
        }
    }

    // The index holds the cut: the big document's rows are each a 1,500-byte text and a few bytes around it.
    quillmere::server::Database db;
    QString error;
    ASSERT_TRUE(db.open(file(), &error)) << error.toStdString();
    const std::set<Row> bigRows = indexRowsOf(db, QStringLiteral("long/big"));
    ASSERT_FALSE(bigRows.empty());
    for (const Row &r : bigRows)
        EXPECT_LT(std::get<2>(r).size(), 1600) << std::get<0>(r).toStdString();
}

// A data folder written before keys were cut holds whole texts in its index; the server rewrites those
// rows when it starts, once, and equality then finds the document through its cut key.
TEST_F(LongStrings, IndexRowsWrittenWithWholeTextsAreCutAtStart)
{
    const QString longTag = kM1500 + QStringLiteral("tag");
    seed({ { "twin", kM1500 + QStringLiteral("A"), {} }, { "over", kM1499 + u'n', {} } });
    ASSERT_EQ(server.stop(), 0);
    std::set<Row> cutRows;
    {
        quillmere::server::Database db;
        QString error;
        ASSERT_TRUE(db.open(file(), &error)) << error.toStdString();
        cutRows = indexRowsOf(db, QStringLiteral("long/twin"));
        // The rows as the earlier build wrote them: the whole text in s, tags and m.s, their arrays and maps.
        const QString s = kM1500 + QStringLiteral("A");
        const QByteArray t = wholeTextKey(QStringLiteral("t")), whole = wholeTextKey(s);
        const QList<Row> old = {
            { QStringLiteral("s"), 0, whole },
            { QStringLiteral("tags"), 0, '\x80' + t + whole + '\0' },
            { QStringLiteral("tags"), 1, t },
            { QStringLiteral("tags"), 1, whole },
            { QStringLiteral("m"), 0, '\x90' + QByteArray("s\x00\x01", 3) + whole + '\0' },
            { QStringLiteral("m.s"), 0, whole },
        };
        ASSERT_EQ(cutRows.size(), size_t(old.size()));
        quillmere::server::Statement drop(db.handle(), "DELETE FROM field_index WHERE name = ?1");
        drop.bind(1, QStringLiteral("long/twin"));
        drop.step();
        ASSERT_FALSE(drop.failed());
        quillmere::server::Statement insert(
            db.handle(),
            "INSERT INTO field_index(parent, path, kind, value, name_key, name)"
            " SELECT parent, ?1, ?2, ?3, name_key, name FROM documents WHERE name = ?4");
        for (const Row &r : old) {
            insert.reset();
            insert.bind(1, std::get<0>(r)).bind(2, std::get<1>(r)).bind(3, std::get<2>(r));
            insert.bind(4, QStringLiteral("long/twin"));
            insert.step();
            ASSERT_FALSE(insert.failed());
        }
        quillmere::server::Statement unversioned(db.handle(), "DELETE FROM meta WHERE key = ?1");
        unversioned.bind(1, QStringLiteral("schema_version"));
        unversioned.step();
        ASSERT_FALSE(unversioned.failed());
    }

    // Twice: the second start finds nothing left to do, and a repeated rewrite changes nothing.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(server.start());
        const HttpAnswer equal = query({ { "where", where("s", "EQUAL", str(kM1500 + u'B')) } }, false);
        EXPECT_EQ(ids(equal), QStringList { QStringLiteral("twin") }) << "start " << start;
        const HttpAnswer contains
            = query({ { "where", where("tags", "ARRAY_CONTAINS", str(longTag)) } }, false);
        EXPECT_EQ(ids(contains), QStringList { QStringLiteral("twin") }) << "start " << start;
        const HttpAnswer ordered = query({ { "orderBy", orderBy("s", true) } }, false);
        EXPECT_EQ(ids(ordered), (QStringList { QStringLiteral("over"), QStringLiteral("twin") }))
            << "start " << start;
        ASSERT_EQ(server.stop(), 0);

        quillmere::server::Database db;
        QString error;
        ASSERT_TRUE(db.open(file(), &error)) << error.toStdString();
        EXPECT_EQ(indexRowsOf(db, QStringLiteral("long/twin")), cutRows) << "start " << start;
        if (start == 0) {
            quillmere::server::Statement unversioned(db.handle(), "DELETE FROM meta WHERE key = ?1");
            unversioned.bind(1, QStringLiteral("schema_version"));
            unversioned.step();
            ASSERT_FALSE(unversioned.failed());
        }
    }
}

/*
 * Checks how dotted field paths and full resource names are parsed from text, and how a path
 * reads, writes, removes and projects values in a nested map. Path text becomes segments, then
 * canonical text, which is parsed once more and must give the same segments. The nested field test
 * works on one map from start to end, so its later expectations rest on the earlier writes.
 */
#include "cloud/core/path.h"

#include <gtest/gtest.h>

using namespace quillmere::cloud;

TEST(FieldPath, ParsesDottedAndQuotedSegments)
{
    // A doubled backslash in these literals is a single one in the path, where it escapes the
    // character after it. In the last row the bare Hangul names are accepted, yet the canonical
    // text quotes them and so differs from the input.
    struct Row {
        const char *text;
        QStringList segments;
        const char *canonical;
    } rows[] = {
        { "a", { "a" }, "a" },
        { "a.b_1.c", { "a", "b_1", "c" }, "a.b_1.c" },
        { "foo.`x&y`", { "foo", "x&y" }, "foo.`x&y`" },
        { "`a.b`.c", { "a.b", "c" }, "`a.b`.c" },
        { "`back\\`tick`", { "back`tick" }, "`back\\`tick`" },
        { "`sl\\\\ash`", { "sl\\ash" }, "`sl\\\\ash`" },
        { "`1st`", { "1st" }, "`1st`" },
        { "``", { "" }, "``" },
        { "__name__", { "__name__" }, "__name__" },
        { "한글.키", { "한글", "키" }, "`한글`.`키`" },
    };
    for (const Row &row : rows) {
        auto path = FieldPath::parse(QString::fromUtf8(row.text));
        ASSERT_TRUE(path) << row.text;
        EXPECT_EQ(path->segments(), row.segments) << row.text;
        EXPECT_EQ(path->canonical(), QString::fromUtf8(row.canonical)) << row.text;
        EXPECT_EQ(FieldPath::parse(path->canonical())->segments(), row.segments) << row.text;
    }
    // A quoted empty segment parses above, but an unquoted one is refused here, as are an unclosed
    // quote, text that touches a quoted segment without a dot, and an escape with nothing after
    // it.
    for (const char *bad : { "", ".", "a.", ".a", "a..b", "`open", "`a`b", "a`b`", "`a\\" }) {
        QString error;
        EXPECT_FALSE(FieldPath::parse(QString::fromUtf8(bad), &error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_TRUE(FieldPath::parse(QStringLiteral("__name__"))->isDocumentId());
}

TEST(FieldPath, ReadsAndWritesNestedFields)
{
    Map fields { { QStringLiteral("a"), Value::map({ { QStringLiteral("b"), Value::integer(1) } }) },
                 { QStringLiteral("s"), Value::string(QStringLiteral("x")) } };
    const FieldPath ab({ QStringLiteral("a"), QStringLiteral("b") });
    const FieldPath sx({ QStringLiteral("s"), QStringLiteral("x") });
    EXPECT_EQ(fieldValue(fields, ab)->integerValue(), 1);
    EXPECT_FALSE(fieldValue(fields, sx)); // through a string
    setFieldValue(fields, sx, Value::boolean(true)); // the string becomes a map
    EXPECT_TRUE(fieldValue(fields, sx)->booleanValue());
    setFieldValue(fields, FieldPath({ QStringLiteral("a"), QStringLiteral("c") }), Value::null());
    EXPECT_EQ(fields.value(QStringLiteral("a")).mapValue().size(), 2);
    removeFieldValue(fields, ab);
    EXPECT_FALSE(fieldValue(fields, ab));
    EXPECT_EQ(projectFields(fields, { sx }).keys(), QStringList { QStringLiteral("s") });
    EXPECT_EQ(leafPaths(fields).size(), 2); // a.c and s.x
}

TEST(ResourceName, AcceptsNamesInsideTheProjectOnly)
{
    const QString root = documentsRoot(QStringLiteral("p"));
    auto doc = ResourceName::parse(root + QStringLiteral("/rooms/r1/messages/m1"), QStringLiteral("p"));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->isDocument());
    EXPECT_EQ(doc->id(), QLatin1String("m1"));
    EXPECT_EQ(doc->parent().relativePath(), QLatin1String("rooms/r1/messages"));
    EXPECT_EQ(doc->fullName(), root + QStringLiteral("/rooms/r1/messages/m1"));
    EXPECT_TRUE(ResourceName::parse(root, QStringLiteral("p"))->isRoot());

    // The first name is well formed but belongs to another project. The last one merely begins
    // like the documents root, because no slash follows the word documents.
    const QString bad[] = {
        documentsRoot(QStringLiteral("other")) + QStringLiteral("/rooms/r1"),
        root + QStringLiteral("/rooms/../r1"),
        root + QStringLiteral("/rooms/./r1"),
        root + QStringLiteral("/rooms//r1"),
        root + QStringLiteral("/rooms/__x__"),
        root + QStringLiteral("/rooms/") + QString(1501, u'x'),
        QStringLiteral("projects/p/databases/(default)/documentsX/a"),
    };
    for (const QString &name : bad) {
        QString error;
        EXPECT_FALSE(ResourceName::parse(name, QStringLiteral("p"), &error)) << name.left(80).toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

// Queries see a text through its first 1,500 bytes. The server's listen matching, this client's own views
// of its pending writes and a fresh query of the server must all agree on which documents that takes in.
#include "firestore_fixture.h"

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

const QString kM1499(1499, u'm'), kM1500(1500, u'm');

QString idsOf(const QuerySnapshot &s)
{
    QStringList ids;
    for (const DocumentSnapshot &d : s.docs())
        ids << d.id();
    return ids.join(u',');
}

// Built outside the coroutine: GCC 12 cannot keep an initializer list in a coroutine frame.
MapFieldValue fieldsWith(const QString &s)
{
    return { { QStringLiteral("s"), s },
             { QStringLiteral("tags"),
               FieldValue::array({ Value::string(QStringLiteral("t")), Value::string(s) }) } };
}

struct Step {
    const char *what;
    bool local; // written by the listening client itself, so its views apply the write before the server
    const char *id;
    std::optional<QString> s; // none: deleted
    QStringList expect; // each listened query's documents afterwards, in order
};

} // namespace

TEST_F(FirestoreTest, ViewsOfLongTextsAgreeWithTheServerOnTheFirst1500Bytes)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    const CollectionReference col = db->collection(QStringLiteral("long"));
    const struct {
        QueryReference query;
        bool limited; // a limited view cannot refill from what it never held before the server answers
    } listened[] = {
        { col.where(QStringLiteral("s"), QStringLiteral("=="), QString(kM1500 + u'x')), false },
        { col.where(QStringLiteral("s"), QStringLiteral(">="), kM1500).orderBy(QStringLiteral("s")), false },
        { col.orderBy(QStringLiteral("s"), true).limit(2), true },
        { col.where(QStringLiteral("tags"), QStringLiteral("array-contains"),
                    QString(kM1500 + QStringLiteral("tag"))),
          false },
        { col.where(QStringLiteral("s"), QStringLiteral("=="), kM1499), false },
    };
    constexpr int kQueries = 5;
    QueryLog logs[kQueries];
    for (int q = 0; q < kQueries; ++q) {
        logs[q].listen(listened[q].query);
        ASSERT_TRUE(logs[q].waitFor(1));
    }
    // Expectations: (s == prefix + x) | (s >= prefix, by s) | (by s descending, 2) | (tags contains
    // prefix + tag) | (s == the 1,499 bytes before a cut Hangul syllable).
    const Step steps[] = {
        { "a text past the prefix", false, "a", QString(kM1500 + u'A'), { "a", "a", "a", "a", "" } },
        { "another sharing the prefix",
          true,
          "b",
          QString(kM1500 + u'B'),
          { "a,b", "a,b", "b,a", "a,b", "" } },
        { "a Hangul syllable across the cut",
          false,
          "c",
          QString(kM1499 + QStringLiteral("가")),
          { "a,b", "a,b", "b,a", "a,b", "c" } },
        { "different inside the prefix",
          true,
          "d",
          QString(kM1499 + u'n'),
          { "a,b", "a,b,d", "d,b", "a,b", "c" } },
        { "a leaves the prefix", true, "a", kM1499, { "b", "b,d", "d,b", "b", "a,c" } },
        { "b is cut before its Hangul",
          false,
          "b",
          QString(kM1499 + QStringLiteral("나다")),
          { "", "d", "d,c", "", "a,b,c" } },
        { "the top one goes", true, "d", std::nullopt, { "", "", "c,b", "", "a,b,c" } },
    };
    auto write = [](DocumentReference ref, std::optional<QString> s) -> QCoro::Task<void> {
        if (!s) {
            co_await ref.remove();
            co_return;
        }
        co_await ref.set(fieldsWith(*s));
    };
    for (const Step &step : steps) {
        const QString path = QStringLiteral("long/") + QLatin1String(step.id);
        if (!step.local) {
            await(write(other->doc(path), step.s));
        } else {
            // Offline, so what the listeners show next is this client's own view of its write.
            await(db->disableNetwork());
            QCoro::Task<void> running = write(db->doc(path), step.s);
            auto local = [&](int q) {
                return listened[q].limited || idsOf(logs[q].snapshots.last()) == step.expect[q];
            };
            EXPECT_TRUE(waitFor([&] {
                for (int q = 0; q < kQueries; ++q) {
                    if (!local(q))
                        return false;
                }
                return true;
            })) << step.what;
            for (int q = 0; q < kQueries; ++q)
                EXPECT_TRUE(local(q)) << step.what << ": this client's own view of query " << q << " shows "
                                      << idsOf(logs[q].snapshots.last()).toStdString();
            await(db->enableNetwork());
            await(std::move(running));
        }
        barrier(*db, *other);
        for (int q = 0; q < kQueries; ++q) {
            const QString fresh = idsOf(await(listened[q].query.get(Source::Server)));
            EXPECT_EQ(fresh, step.expect[q]) << step.what << ": a fresh query of query " << q;
            EXPECT_EQ(idsOf(logs[q].snapshots.last()), fresh) << step.what << ": the listener of query " << q;
        }
    }
}

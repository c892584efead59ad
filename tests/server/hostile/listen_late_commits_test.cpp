// The hub hears of each commit through a queue from the store's thread, after the writer was answered: a
// client may add a target (or resume one) in between. Here the hub hears of the store's commits only when
// the test hands them on, so that gap is held open: what the target is told is current must still hold
// the commit the store had acknowledged before the target was added.
#include "listen_support.h"

#include "server/listen/listen_hub.h"
#include "server/rules/access_rules.h"
#include "server/store/document_store.h"

#include <QTemporaryDir>
#include <QTest>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using namespace quillmere::testing;
using namespace quillmere::server;
using namespace quillmere::cloud;

namespace {

const QString kProject = QStringLiteral("late-commits");

QString fullName(const QString &path)
{
    return QStringLiteral("projects/%1/databases/(default)/documents/%2").arg(kProject, path);
}

WriteOp setN(qint64 n)
{
    WriteOp op;
    op.name = fullName(QStringLiteral("p/d"));
    op.fields.insert(QStringLiteral("n"), Value::integer(n));
    return op;
}

WriteOp removeD()
{
    WriteOp op;
    op.kind = WriteOp::Kind::Delete;
    op.name = fullName(QStringLiteral("p/d"));
    return op;
}

QJsonObject queryTarget()
{
    return { { QStringLiteral("query"),
               QJsonObject {
                   { QStringLiteral("parent"), fullName({}).chopped(1) },
                   { QStringLiteral("structuredQuery"),
                     QJsonObject { { QStringLiteral("from"),
                                     QJsonArray { QJsonObject {
                                         { QStringLiteral("collectionId"), QStringLiteral("p") } } } },
                                   { QStringLiteral("orderBy"),
                                     QJsonArray { QJsonObject {
                                         { QStringLiteral("field"),
                                           QJsonObject { { QStringLiteral("fieldPath"),
                                                           QStringLiteral("n") } } } } } } } } } } };
}

QJsonObject documentsTarget()
{
    return { { QStringLiteral("documents"),
               QJsonObject {
                   { QStringLiteral("documents"), QJsonArray { fullName(QStringLiteral("p/d")) } } } } };
}

struct LateCase {
    const char *label;
    QJsonObject (*target)();
    bool resume; // with the token of the first target, holding its documents, or a new one from nothing
    WriteOp (*change)(); // committed and answered, not yet heard by the hub, when the target is added
};

void PrintTo(const LateCase &c, std::ostream *os)
{
    *os << c.label;
}

class LateCommits : public ::testing::TestWithParam<LateCase> {
protected:
    void SetUp() override
    {
        testApp();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(store.open());
        QObject::connect(&store, &DocumentStore::committed,
                         [this](const QList<CommitRecord> &records) { unheard << records; });
        ListenHub::Limits limits;
        limits.tokenIntervalMs = 0;
        // Its commits come from a store that never writes: the test hands the real one's on.
        hub = std::make_unique<ListenHub>(silent, store.openReader(), kProject, limits, rules);
        ListenHub::Transport transport;
        transport.send = [this](const QByteArray &message) {
            model.take(QJsonDocument::fromJson(message).object());
            return true;
        };
        transport.queued = [] { return qint64(0); };
        hub->openConnection(1, std::move(transport), rules::Caller { QStringLiteral("reader"), true });
    }

    // Returns once the writer was answered and the store has said the commit is made.
    void commit(const WriteOp &op)
    {
        bool answered = false;
        const qsizetype before = unheard.size();
        store.commit({ op }, {}, [&](const CommitOutcome &outcome) {
            EXPECT_TRUE(outcome.status.ok()) << outcome.status.message.toStdString();
            answered = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered && unheard.size() > before; }, 30000));
    }

    void handOn() { hub->onCommitted(std::exchange(unheard, {})); }

    void add(int id, const QJsonObject &target, const QString &token = {})
    {
        QJsonObject t = target;
        t.insert(QStringLiteral("targetId"), id);
        if (!token.isEmpty())
            t.insert(QStringLiteral("resumeToken"), token);
        hub->handleRequest(1, { { QStringLiteral("addTarget"), t } });
    }

    // p/d as the store has it now, as a stream shows it.
    StreamResults stored()
    {
        Status status;
        const std::optional<Document> d = store.get(fullName(QStringLiteral("p/d")), status);
        EXPECT_TRUE(status.ok());
        if (!d)
            return {};
        return { { d->name, formatTimestamp(d->updateTime) } };
    }

    QTemporaryDir dir;
    DocumentStore store { kProject, dir.filePath(QStringLiteral("documents.sqlite3")), false };
    DocumentStore silent { kProject, dir.filePath(QStringLiteral("unused.sqlite3")), false };
    rules::AccessRules rules { kProject, false };
    QList<CommitRecord> unheard;
    std::unique_ptr<ListenHub> hub;
    StreamModel model;
};

TEST_P(LateCommits, ATargetAddedBeforeTheHubHeardOfACommitIsNotCurrentWithoutIt)
{
    const LateCase &c = GetParam();
    commit(setN(1));
    handOn();
    add(1, c.target());
    ASSERT_TRUE(model.current.contains(1));
    ASSERT_FALSE(model.points.isEmpty());
    ASSERT_EQ(model.targets[1].size(), size_t(1));
    const QString token = model.points.last().resumeToken;
    ASSERT_FALSE(token.isEmpty());
    hub->handleRequest(1, { { QStringLiteral("removeTarget"), 1 } });

    commit(c.change());
    const StreamResults expected = stored();
    if (c.resume)
        model.targets[2] = model.targets[1]; // the reader still holds what target 1 was sent
    // What target 2 holds at the first consistent point after it is current.
    std::optional<StreamResults> atCurrent;
    model.onPoint = [&](const StreamModel::Point &) {
        if (!atCurrent && model.current.contains(2))
            atCurrent = model.targets[2];
    };
    add(2, c.target(), c.resume ? token : QString());
    handOn();

    ASSERT_TRUE(atCurrent.has_value()) << "target 2 never became current";
    EXPECT_EQ(*atCurrent, expected);
    EXPECT_EQ(model.targets[2], expected);
    EXPECT_TRUE(model.problems.isEmpty()) << model.problems.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateCommits,
    ::testing::Values(
        LateCase { "query_resumed_after_a_delete", queryTarget, true, removeD },
        LateCase { "query_resumed_after_an_update", queryTarget, true, [] { return setN(2); } },
        LateCase { "documents_resumed_after_a_delete", documentsTarget, true, removeD },
        LateCase { "documents_resumed_after_an_update", documentsTarget, true, [] { return setN(2); } },
        LateCase { "query_new_after_a_delete", queryTarget, false, removeD },
        LateCase { "documents_new_after_an_update", documentsTarget, false, [] { return setN(2); } }),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace

// The notes tab against a real cloud server, as two users use it: Alice's note shows unread in Bob's list;
// Bob opens it, both copies are marked and one note-detail window is started with the note (a recording
// starter stands for the process); Alice's sent tile shows the read time. Deleting and recalling single
// notes and whole days go through the server's rules: a recall takes both copies and then the stored files,
// a day of 600 notes goes in batches, and a day's recall where one note is refused leaves that note and its
// files whole. Screenshots go to the build folder's test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/floating_notice.h"
#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/data/note_actions.h"
#include "app/data/paths.h"
#include "app/features/home/notes/confirm_dialog.h"
#include "app/features/home/notes/notes_tab.h"
#include "cloud/firestore/error.h"
#include "cloud/storage/storage.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Creates the folder on demand, because saving a picture does not create missing folders.
QString shotsFolder()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// Answers the confirmation of that title once it shows; false when none came.
bool answerConfirm(const QString &title, bool yes)
{
    ConfirmDialog *found = nullptr;
    // The dialog is opened by a coroutine that a test has spawned just before, so it may not exist
    // yet. Polling runs the event loop, which lets the coroutine reach its question, and the title
    // picks the right dialog among the visible top-level widgets.
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<ConfirmDialog *>(w); d && d->isVisible() && d->title() == title)
                    found = d;
            return found != nullptr;
        },
        10000);
    if (found) {
        if (yes)
            found->accept();
        else
            found->reject();
    }
    return shown;
}

// Noon keeps a note well away from both ends of its day. Tests add up to a minute to it and still
// get the same date key, which a time taken from the clock shortly before midnight would not
// promise.
qint64 localNoon(int daysAgo)
{
    return QDateTime(QDate::currentDate().addDays(-daysAgo), QTime(12, 0)).toMSecsSinceEpoch();
}

// Uses the default zone of dateKeyOf, so the keys the tests expect are built by the same function
// as the app's date keys and not by formatting of their own.
QString keyOf(qint64 ms)
{
    return data::dateKeyOf(ms);
}

// Runs two signed-in clients against one server. Alice and Bob act through their own machines and
// are bound by the server's rules, while writer and admin carry a service token to prepare
// documents and to look at the stored result without going through a client's view of it.
class NotesTabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes the test framework skip the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE(cloud.start());
        a = std::make_unique<Machine>(cloud, folderA.path());
        b = std::make_unique<Machine>(cloud, folderB.path());
        aliceUid = cloud.signUp(QStringLiteral("alice@example.com"), QStringLiteral("secret1")).uid;
        bobUid = cloud.signUp(QStringLiteral("bob@example.com"), QStringLiteral("secret1")).uid;
        // Both sign-ins are awaited before a tab is opened, since the tabs read and write notes
        // under the signed-in user's uid.
        await(a->auth->signInWithEmailAndPassword(QStringLiteral("alice@example.com"),
                                                  QStringLiteral("secret1")));
        await(b->auth->signInWithEmailAndPassword(QStringLiteral("bob@example.com"),
                                                  QStringLiteral("secret1")));
        // This storage client takes its tokens from Alice's sign-in and is attached to her session
        // alone. Uploads, recalls that remove files and the stored() check therefore all act as
        // Alice.
        storage = std::make_unique<cloud::Storage>(cloud::StorageOptions {
            cloud.storageBase(), cloud.bucket(), a->auth->tokenProvider(), &a->network });
        a->session().attachStorage(*storage);
        serviceToken = cloud.mint(QStringLiteral("service"), serviceClaims());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        const QString token = serviceToken;
        // The token provider is a coroutine that hands back a fixed string. The lambda owns its
        // copy of the token, so it does not depend on the fixture member staying unchanged.
        writer = std::make_unique<cloud::Firestore>(settings,
                                                    [token]() -> QCoro::Task<QString> { co_return token; });
        admin.token = serviceToken;
        // The user records come before any note, because the sent list takes the receiver's name
        // from his record and a tile counts as waiting until it has what it needs.
        user(aliceUid, QStringLiteral("앨리스"));
        user(bobUid, QStringLiteral("밥"));
    }
    // The tabs have no parent and work on the machines' sessions, so they must go before the
    // fixture's members are destroyed. A tab that a test never opened is a null QPointer, and
    // deleting null does nothing.
    void TearDown() override
    {
        delete tabA;
        delete tabB;
    }

    void user(const QString &uid, const QString &nickname)
    {
        await(writer->doc(data::paths::user(uid))
                  .set({ { QStringLiteral("uid"), uid },
                         { QStringLiteral("nickname"), nickname },
                         { QStringLiteral("profileImageUrl"), QString() } }));
    }
    // Both copies of a note as the note function writes them; `receiverFrom` forges the receiver copy's
    // sender.
    void putNote(cloud::WriteBatch &batch, const QString &id, const QString &from, const QString &to,
                 qint64 createdAt, const QString &content, const cloud::Array &images = {},
                 const QString &receiverFrom = {})
    {
        // One field map serves both copies. The sender's copy is queued first, so a forged fromUid
        // set afterwards reaches the receiver's copy alone. Nothing is written until the caller
        // commits the batch.
        cloud::MapFieldValue fields { { QStringLiteral("noteId"), id },
                                      { QStringLiteral("fromUid"), from },
                                      { QStringLiteral("toUid"), to },
                                      { QStringLiteral("fromNickname"),
                                        from == aliceUid ? QStringLiteral("앨리스") : QStringLiteral("밥") },
                                      { QStringLiteral("toNickname"),
                                        to == aliceUid ? QStringLiteral("앨리스") : QStringLiteral("밥") },
                                      { QStringLiteral("content"), content },
                                      { QStringLiteral("createdAt"),
                                        cloud::Timestamp::fromMillis(createdAt) },
                                      { QStringLiteral("isRead"), false },
                                      { QStringLiteral("imageUrls"), cloud::FieldValue::array(images) } };
        batch.set(writer->doc(data::paths::sentNote(id)), fields);
        if (!receiverFrom.isEmpty())
            fields.insert(QStringLiteral("fromUid"), receiverFrom);
        batch.set(writer->doc(data::paths::note(to, id)), fields);
    }
    // The usual case: one note from Alice to Bob in a batch of its own. It returns after the
    // commit, so a tab opened next finds the note on the server.
    void putNote(const QString &id, qint64 createdAt, const QString &content, const cloud::Array &images = {},
                 const QString &receiverFrom = {})
    {
        cloud::WriteBatch batch = writer->batch();
        putNote(batch, id, aliceUid, bobUid, createdAt, content, images, receiverFrom);
        await(batch.commit());
    }
    // A picture of Alice's in storage, as the composer uploads it: its path and download address.
    std::pair<QString, QString> upload(const QString &name)
    {
        // The path carries the uploader's uid as a folder, for example
        // note_images/<uid>/1700000000000_a.png. The returned pair has the path first and the
        // download address second; imageEntry() relies on that order.
        const QString path
            = QStringLiteral("note_images/") + aliceUid + QStringLiteral("/1700000000000_") + name;
        const cloud::StorageReference ref = storage->ref(path);
        await(ref.putData(QByteArray("picture bytes"),
                          cloud::UploadMetadata { QStringLiteral("image/png"), {} }));
        return { path, await(ref.getDownloadURL()) };
    }
    // The note keeps both values for a picture: the address to show it and the storage path that
    // names the file itself.
    cloud::Value imageEntry(const std::pair<QString, QString> &uploaded)
    {
        return cloud::Value::map({ { QStringLiteral("url"), cloud::Value::string(uploaded.second) },
                                   { QStringLiteral("path"), cloud::Value::string(uploaded.first) } });
    }
    // Asks for the metadata only, without loading the bytes. A StorageError of any kind counts as
    // "not stored", so tests that expect a file to be gone should first have seen it there or know
    // that its upload succeeded.
    bool stored(const QString &path)
    {
        try {
            await(storage->ref(path).getMetadata());
            return true;
        } catch (const cloud::StorageError &) {
            return false;
        }
    }
    // Returns the raw fields in the server's typed form, where a flag reads as {"booleanValue":
    // true}. A missing document gives an empty object, in which a flag reads as false; use
    // exists() where absence itself matters.
    QJsonObject doc(const QString &path)
    {
        const HttpAnswer got = admin.get(cloud.server->docUrl(path));
        return got.status == 200 ? got.object().value(u"fields").toObject() : QJsonObject();
    }
    bool exists(const QString &path) { return admin.get(cloud.server->docUrl(path)).status == 200; }

    // Opens a tab on list 0 (received) or 1 (sent) and returns once the first result is in. The
    // caller owns the tab and must store it in tabA or tabB, which TearDown deletes.
    MessageTab *openTab(Machine &m, int list)
    {
        auto *tab = new MessageTab(m.session());
        // Records the window's kind and its JSON instead of starting a process. Both tabs append
        // to the same list, so counts in a test run across Alice and Bob until the list is
        // cleared.
        tab->setWindowStarter(
            [this](const QString &kind, const QByteArray &json) { started << qMakePair(kind, json); });
        tab->resize(560, 720);
        tab->show();
        if (list == 1)
            tab->selectTab(1);
        // EXPECT is used because ASSERT needs a function that returns void. On a timeout the
        // failure is recorded and the tab is still returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tab->view() != MessageTab::View::Waiting; }, 10000))
            << "the first result";
        return tab;
    }
    bool waitForRows(MessageTab *, const std::function<bool()> &ready)
    {
        // Polls with the event loop running, so snapshots from the server can arrive between two
        // tries. The predicate runs many times and must have no side effects.
        return QTest::qWaitFor(ready, 10000);
    }
    // Hands out a copy, so a caller's value does not depend on the model's rows, which change with
    // each new result. A note hidden by the search gives nullopt, just like an unknown id.
    std::optional<data::NoteDocument> shown(MessageTab *tab, const QString &id)
    {
        const data::NoteDocument *n = tab->rows().noteById(id);
        return n ? std::optional(*n) : std::nullopt;
    }
    // Sends the enter and move events straight to the cell, so the test needs no real cursor. The
    // cell gets both, the enter for its hover state and the move for the position inside it.
    void hover(QWidget *cell, const QPoint &at)
    {
        QEnterEvent enter(at, cell->mapTo(cell->window(), at), cell->mapToGlobal(at));
        QApplication::sendEvent(cell, &enter);
        QMouseEvent move(QEvent::MouseMove, at, cell->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(cell, &move);
    }

    // Members are destroyed in reverse order, so the storage and writer clients go before the
    // machines whose network and tokens they may use, and the server goes last.
    AccountServer cloud;
    QTemporaryDir folderA, folderB;
    std::unique_ptr<Machine> a, b;
    std::unique_ptr<cloud::Storage> storage;
    std::unique_ptr<cloud::Firestore> writer;
    TestHttpClient admin;
    QString serviceToken, aliceUid, bobUid;
    QPointer<MessageTab> tabA, tabB;
    QList<QPair<QString, QByteArray>> started;
};

TEST_F(NotesTabTest, BobOpensAliceNoteMarkingBothCopiesAndAliceSeesItRead)
{
    // The time is taken once and used for the note and its day key alike. Reading the clock again
    // for the key could give another day if midnight passed in between.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    putNote(QStringLiteral("n1"), now - 5000, QStringLiteral("안녕 밥"));
    tabB = openTab(*b, 0);
    ASSERT_TRUE(waitForRows(tabB, [&] { return shown(tabB, QStringLiteral("n1")).has_value(); }));
    EXPECT_FALSE(shown(tabB, QStringLiteral("n1"))->isRead);
    EXPECT_EQ(tabB->rows().unreadOf(keyOf(now - 5000)), 1);
    EXPECT_EQ(tabB->tileName(*shown(tabB, QStringLiteral("n1"))), QStringLiteral("앨리스"));

    // Opening: both copies marked, then one window with the note.
    QSignalSpy opened(tabB.data(), &MessageTab::opened);
    // The spy must exist before the call, because spawn() runs the coroutine up to its first
    // suspension at once and a signal sent there would be missed.
    spawn(tabB.data(), tabB->openNote(QStringLiteral("n1")));
    ASSERT_TRUE(opened.wait(10000));
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.first().first, QStringLiteral("received"));
    const QJsonObject json = QJsonDocument::fromJson(started.first().second).object();
    EXPECT_EQ(json.value(u"docId").toString(), QStringLiteral("n1"));
    EXPECT_EQ(json.value(u"_refPath").toString(),
              QStringLiteral("users/") + bobUid + QStringLiteral("/notes/n1"));
    EXPECT_EQ(json.value(u"content").toString(), QStringLiteral("안녕 밥"));
    EXPECT_FALSE(json.contains(u"myUid")) << "a received note with a sender replies to its sender";
    // The read mark is checked on the server in both places, so it does not matter whether Bob's
    // own list has caught up yet.
    for (const QString &path :
         { data::paths::note(bobUid, QStringLiteral("n1")), data::paths::sentNote(QStringLiteral("n1")) }) {
        const QJsonObject fields = doc(path);
        EXPECT_TRUE(fields.value(u"isRead").toObject().value(u"booleanValue").toBool()) << path.toStdString();
        EXPECT_TRUE(fields.value(u"readAt").toObject().contains(u"timestampValue")) << path.toStdString();
    }
    // The list changes when the listener delivers the new document, which may be later than the
    // opened signal, so this needs its own wait.
    ASSERT_TRUE(waitForRows(tabB, [&] { return shown(tabB, QStringLiteral("n1"))->isRead; }));
    EXPECT_EQ(tabB->rows().unreadOf(keyOf(now - 5000)), 0) << "the day's badge drops";

    // Opening it again writes nothing and starts the window at once (before the call returns).
    const QString readAt = doc(data::paths::note(bobUid, QStringLiteral("n1")))
                               .value(u"readAt")
                               .toObject()
                               .value(u"timestampValue")
                               .toString();
    spawn(tabB.data(), tabB->openNote(QStringLiteral("n1")));
    // There is no wait between the call and this count. It can hold only if the opening of a read
    // note runs to its end without suspending on the network.
    EXPECT_EQ(opened.count(), 2);
    EXPECT_EQ(started.size(), 2);
    // An unchanged timestamp shows that the first read time was kept; a second mark would have
    // replaced it with a later one.
    EXPECT_EQ(doc(data::paths::note(bobUid, QStringLiteral("n1")))
                  .value(u"readAt")
                  .toObject()
                  .value(u"timestampValue")
                  .toString(),
              readAt);

    // Alice's sent list: the receiver's name from his record, and the read time instead of "읽지않음".
    tabA = openTab(*a, 1);
    ASSERT_TRUE(waitForRows(tabA, [&] {
        const auto n = shown(tabA, QStringLiteral("n1"));
        return n && n->isRead && n->readAt && !tabA->tileWaiting(*n);
    }));
    EXPECT_EQ(tabA->tileName(*shown(tabA, QStringLiteral("n1"))), QStringLiteral("밥"));
    EXPECT_EQ(tabA->users().held(), 1) << "one listener for the one receiver";
    spawn(tabA.data(), tabA->openNote(QStringLiteral("n1")));
    // Bob's two openings are already in the shared list, so Alice's window is the third entry.
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.size() == 3; }, 5000));
    EXPECT_EQ(started.last().first, QStringLiteral("sent"));
    const QJsonObject sentJson = QJsonDocument::fromJson(started.last().second).object();
    // In the sent list the reply goes to the receiver, and myUid names Alice as the one who writes
    // it.
    EXPECT_EQ(sentJson.value(u"replyUid").toString(), bobUid);
    EXPECT_EQ(sentJson.value(u"myUid").toString(), aliceUid);
}

TEST_F(NotesTabTest, AnOpeningStopsOnlyWhenTheReceiverCopyCannotBeMarked)
{
    // The sender copy names another receiver: its read mark is refused, logged, and the window opens.
    putNote(QStringLiteral("half"), QDateTime::currentMSecsSinceEpoch(), QStringLiteral("반쪽"));
    // The service writer alters the sender's copy alone. Bob is then no longer its receiver, so
    // the rules refuse his mark there while his own copy still accepts one.
    await(writer->doc(data::paths::sentNote(QStringLiteral("half")))
              .update({ { QStringLiteral("toUid"), QStringLiteral("carol") } }));
    putNote(QStringLiteral("gone"), QDateTime::currentMSecsSinceEpoch(), QStringLiteral("곧 사라짐"));
    tabB = openTab(*b, 0);
    ASSERT_TRUE(waitForRows(tabB, [&] {
        return shown(tabB, QStringLiteral("gone")).has_value()
            && shown(tabB, QStringLiteral("half")).has_value();
    }));
    QSignalSpy opened(tabB.data(), &MessageTab::opened);
    spawn(tabB.data(), tabB->openNote(QStringLiteral("half")));
    ASSERT_TRUE(opened.wait(10000));
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(doc(data::paths::note(bobUid, QStringLiteral("half")))
                    .value(u"isRead")
                    .toObject()
                    .value(u"booleanValue")
                    .toBool());
    EXPECT_FALSE(doc(data::paths::sentNote(QStringLiteral("half")))
                     .value(u"isRead")
                     .toObject()
                     .value(u"booleanValue")
                     .toBool());
    started.clear();

    // A note without a sender: the preview sheet over the tab, then the window, replying to the receiver.
    await(writer->doc(data::paths::note(bobUid, QStringLiteral("anon")))
              .set({ { QStringLiteral("content"), QStringLiteral("보낸이 없음") },
                     { QStringLiteral("toUid"), bobUid },
                     { QStringLiteral("createdAt"),
                       cloud::Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch()) } }));
    ASSERT_TRUE(waitForRows(tabB, [&] { return shown(tabB, QStringLiteral("anon")).has_value(); }));
    spawn(tabB.data(), tabB->openNote(QStringLiteral("anon")));
    // The spy already holds the signal for "half". wait() reports only a new signal, so the count
    // is looked at first in case the second one came during the calls above.
    ASSERT_TRUE(opened.count() > 1 || opened.wait(10000));
    ASSERT_EQ(started.size(), 1);
    const QJsonObject anon = QJsonDocument::fromJson(started.first().second).object();
    EXPECT_EQ(anon.value(u"replyUid").toString(), bobUid);
    EXPECT_EQ(anon.value(u"myUid").toString(), bobUid);
    // The preview is a sheet inside the tab and not a window of its own, so it is looked up
    // through the tab's sheet host.
    components::Sheet *preview = components::SheetHost::of(tabB)->current();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->content()->objectName(), QStringLiteral("NotePreview"));
    EXPECT_NE(preview->content()->findChild<QWidget *>(QStringLiteral("receivedTime")), nullptr);
    EXPECT_EQ(preview->content()->findChild<QWidget *>(QStringLiteral("readTime")), nullptr)
        << "the data the tile saw, before its read mark";
    tabB->grab().save(shotsFolder() + QStringLiteral("/notes_preview.png"));
    preview->finish(1);
    started.clear();

    // The receiver copy's read mark fails (the server refuses the client's token): no window.
    QSignalSpy finished(tabB.data(), &MessageTab::actionFinished);
    // The tokens are spoiled after the row has loaded, so that the mark is what fails. They are
    // restored once the action has finished, since the switch applies to the whole machine.
    b->spoilTokens = true;
    spawn(tabB.data(), tabB->openNote(QStringLiteral("gone")));
    ASSERT_TRUE(finished.wait(15000));
    b->spoilTokens = false;
    EXPECT_TRUE(started.isEmpty()) << "no window without the read mark";
    // The sender's copy must stay unread too: when the receiver's mark fails, the opening has to
    // stop before it touches the other copy.
    EXPECT_FALSE(doc(data::paths::sentNote(QStringLiteral("gone")))
                     .value(u"isRead")
                     .toObject()
                     .value(u"booleanValue")
                     .toBool());
}

TEST_F(NotesTabTest, ARecallTakesBothCopiesAndThenTheFilesAndOnlyTheSendersOwn)
{
    const auto picture = upload(QStringLiteral("a.png"));
    const auto file = upload(QStringLiteral("b.png"));
    putNote(QStringLiteral("r1"), QDateTime::currentMSecsSinceEpoch(), QStringLiteral("회수할 쪽지"),
            { imageEntry(picture), imageEntry(file) });
    // Makes sure the file is there at the start, so that its absence after the recall means
    // something.
    ASSERT_TRUE(stored(picture.first));

    // Bob cannot recall Alice's note: nothing goes.
    EXPECT_EQ(await(b->session().noteActions().recall(bobUid, QStringLiteral("r1"))),
              data::NoteActions::Recall::NotFound);
    EXPECT_TRUE(exists(data::paths::sentNote(QStringLiteral("r1"))));
    EXPECT_TRUE(exists(data::paths::note(bobUid, QStringLiteral("r1"))));

    tabA = openTab(*a, 1);
    ASSERT_TRUE(waitForRows(tabA, [&] { return shown(tabA, QStringLiteral("r1")).has_value(); }));
    // Cancelled: everything stays.
    QSignalSpy finished(tabA.data(), &MessageTab::actionFinished);
    spawn(tabA.data(), tabA->recallNote(QStringLiteral("r1")));
    ASSERT_TRUE(answerConfirm(QStringLiteral("쪽지 회수"), false));
    // A cancelled question must send no actionFinished. This wait is expected to run out, which
    // also gives a wrongly started recall 300 ms to show itself.
    EXPECT_FALSE(finished.wait(300));
    EXPECT_TRUE(exists(data::paths::sentNote(QStringLiteral("r1"))));

    spawn(tabA.data(), tabA->recallNote(QStringLiteral("r1")));
    ASSERT_TRUE(answerConfirm(QStringLiteral("쪽지 회수"), true));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(exists(data::paths::sentNote(QStringLiteral("r1"))));
    EXPECT_FALSE(exists(data::paths::note(bobUid, QStringLiteral("r1"))));
    EXPECT_FALSE(stored(picture.first));
    EXPECT_FALSE(stored(file.first));
    // The row leaves through the listener's next result, so the empty view can come after
    // actionFinished.
    ASSERT_TRUE(waitForRows(tabA, [&] { return tabA->view() == MessageTab::View::Empty; }));
    EXPECT_EQ(tabA->shownText(), QStringLiteral("보낸 쪽지가 없습니다"));

    // A recall of a recalled note finds nothing and does nothing.
    EXPECT_EQ(await(a->session().noteActions().recall(aliceUid, QStringLiteral("r1"))),
              data::NoteActions::Recall::NotFound);
}

TEST_F(NotesTabTest, ADeleteTakesOnlyTheCopyOfItsList)
{
    putNote(QStringLiteral("d1"), QDateTime::currentMSecsSinceEpoch(), QStringLiteral("하나"));
    tabA = openTab(*a, 1);
    ASSERT_TRUE(waitForRows(tabA, [&] { return shown(tabA, QStringLiteral("d1")).has_value(); }));
    QSignalSpy finished(tabA.data(), &MessageTab::actionFinished);
    spawn(tabA.data(), tabA->deleteNote(QStringLiteral("d1")));
    ASSERT_TRUE(answerConfirm(QStringLiteral("쪽지 삭제"), true));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(exists(data::paths::sentNote(QStringLiteral("d1"))));
    EXPECT_TRUE(exists(data::paths::note(bobUid, QStringLiteral("d1")))) << "Bob keeps his copy";
}

TEST_F(NotesTabTest, ADayOf600NotesGoesInBatchesAndTheDaysAroundItStay)
{
    // The day lies two days back, so the note placed at the start of the following day is still in
    // the past.
    const QDate day = QDate::currentDate().addDays(-2);
    const data::DayRange range = data::dayRange(day);
    // Each note takes two writes, so 200 notes make 400 in one commit, below Firestore's known
    // limit of 500 per batch. Deleting Bob's 600 copies exceeds that limit and cannot go in a
    // single batch.
    for (int from = 0; from < 600; from += 200) {
        cloud::WriteBatch batch = writer->batch();
        for (int i = from; i < from + 200; ++i)
            putNote(batch, QStringLiteral("m%1").arg(i), aliceUid, bobUid, range.startMs + 1000 + i,
                    QStringLiteral("쪽지 %1").arg(i));
        await(batch.commit(), 60000);
    }
    // These two notes sit directly outside the half-open range: one millisecond before its start
    // and exactly at its end. An inclusive end or a start that is off by one would delete one of
    // them.
    putNote(QStringLiteral("before"), range.startMs - 1, QStringLiteral("전날 23:59:59.999"));
    putNote(QStringLiteral("after"), range.endMs, QStringLiteral("다음날 0시"));
    tabB = openTab(*b, 0);
    // Waits for all 600 notes and the two neighbours, so the delete starts from a complete list.
    ASSERT_TRUE(waitForRows(tabB, [&] { return tabB->rows().allNotes().size() == 602; }));
    QSignalSpy finished(tabB.data(), &MessageTab::actionFinished);
    spawn(tabB.data(), tabB->deleteAllByDate(keyOf(range.startMs)));
    ASSERT_TRUE(answerConfirm(keyOf(range.startMs) + QStringLiteral(" 전체 삭제"), true));
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("600개 삭제됨"));
    ASSERT_TRUE(waitForRows(tabB, [&] { return tabB->rows().allNotes().size() == 2; }));
    EXPECT_TRUE(exists(data::paths::note(bobUid, QStringLiteral("before"))));
    EXPECT_TRUE(exists(data::paths::note(bobUid, QStringLiteral("after"))));
    EXPECT_TRUE(exists(data::paths::sentNote(QStringLiteral("m0")))) << "Alice's copies stay";
}

TEST_F(NotesTabTest, ADayRecallCountsWhatWentAndLeavesARefusedNoteWhole)
{
    // The three notes are one millisecond apart at noon yesterday, so they share a day key and a
    // single day recall covers them all.
    const qint64 noon = localNoon(1);
    const auto kept = upload(QStringLiteral("kept.png"));
    const auto gone = upload(QStringLiteral("gone.png"));
    putNote(QStringLiteral("t1"), noon, QStringLiteral("하나"), { imageEntry(gone) });
    putNote(QStringLiteral("t2"), noon + 1, QStringLiteral("둘"));
    // Bob's copy of t3 names another sender: the rules refuse Alice its deletion, so the batch fails.
    putNote(QStringLiteral("t3"), noon + 2, QStringLiteral("셋"), { imageEntry(kept) },
            QStringLiteral("mallory"));
    tabA = openTab(*a, 1);
    ASSERT_TRUE(waitForRows(tabA, [&] { return tabA->rows().allNotes().size() == 3; }));
    QSignalSpy finished(tabA.data(), &MessageTab::actionFinished);
    spawn(tabA.data(), tabA->recallAllByDate(keyOf(noon)));
    ASSERT_TRUE(answerConfirm(keyOf(noon) + QStringLiteral(" 전체 회수"), true));
    ASSERT_TRUE(finished.wait(30000));
    // Three notes were tried and two went. The message counts the successes, and the refusal of t3
    // must not undo or stop the others.
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("2개 회수됨"));
    for (const char *id : { "t1", "t2" }) {
        EXPECT_FALSE(exists(data::paths::sentNote(QLatin1String(id)))) << id;
        EXPECT_FALSE(exists(data::paths::note(bobUid, QLatin1String(id)))) << id;
    }
    EXPECT_FALSE(stored(gone.first));
    EXPECT_TRUE(exists(data::paths::sentNote(QStringLiteral("t3"))));
    EXPECT_TRUE(exists(data::paths::note(bobUid, QStringLiteral("t3"))));
    EXPECT_TRUE(stored(kept.first)) << "the refused note keeps its picture";

    // A day without sent notes.
    finished.clear();
    // Five days ago has no notes. The question is still asked, and the result is a message of its
    // own instead of a count of 0.
    spawn(tabA.data(), tabA->recallAllByDate(keyOf(localNoon(5))));
    ASSERT_TRUE(answerConfirm(keyOf(localNoon(5)) + QStringLiteral(" 전체 회수"), true));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.first().first().toString(), QStringLiteral("회수할 쪽지가 없습니다."));
}

// A tile's content takes at most two lines, and both lie inside the tile.
TEST_F(NotesTabTest, ATilesTwoLinesOfContentFitInIt)
{
    // The short note gives the height of a single line. The long one is measured against it, so
    // the test needs no font metrics.
    putNote(QStringLiteral("short"), localNoon(0), QStringLiteral("짧은 쪽지"));
    putNote(QStringLiteral("long"), localNoon(0) + 60000,
            QStringLiteral("이 쪽지는 한 줄에 다 들어가지 않을 만큼 길게 썼습니다. 두 번째 줄도 넘쳐서 "
                           "말줄임표로 끝나야 하고, 세 번째 줄은 보이지 않아야 합니다."));
    tabB = openTab(*b, 0);
    ASSERT_TRUE(waitForRows(tabB, [&] {
        const auto a = shown(tabB, QStringLiteral("short"));
        const auto b = shown(tabB, QStringLiteral("long"));
        return a && b && !tabB->tileWaiting(*a) && !tabB->tileWaiting(*b);
    }));
    // Cells are looked up by id below, so the layout is brought up to date first.
    tabB->list()->rows()->layoutNow();
    // The lowest row of the text column that is not the tile's ground (the divider's rows left out).
    const auto textBottom = [&](const QString &id) {
        QWidget *cell = tabB->list()->cellOf(id);
        if (!cell)
            return -1;
        const QImage image = cell->grab().toImage();
        // The grabbed image is in device pixels while the cell's size is in logical ones. With a
        // ratio of 2, a lowest row of 91 in the image becomes 45 in the result.
        const qreal dpr = image.devicePixelRatio();
        const QColor ground = AppTheme::current().surface;
        int bottom = -1;
        // Scans downwards and keeps the last row that differs from the ground. The two lowest
        // logical rows and the margins of 80 on the left and 120 on the right are left out; -1
        // means that no text was found.
        for (int y = 0; y < int((cell->height() - 2) * dpr); ++y)
            for (int x = int(80 * dpr); x < int((cell->width() - 120) * dpr); ++x)
                if (image.pixelColor(x, y) != ground)
                    bottom = y;
        return bottom < 0 ? -1 : int(bottom / dpr);
    };
    QWidget *cell = tabB->list()->cellOf(QStringLiteral("long"));
    ASSERT_NE(cell, nullptr);
    const int longBottom = textBottom(QStringLiteral("long"));
    const int shortBottom = textBottom(QStringLiteral("short"));
    EXPECT_LE(longBottom, cell->height() - 5) << "the second line is cut by the tile's edge";
    // If the long text were cut to one line, both bottoms would be about equal; a difference of
    // ten logical pixels needs a second line.
    EXPECT_GE(longBottom - shortBottom, 10) << "a second line is drawn";
    tabB->grab().save(shotsFolder() + QStringLiteral("/notes_two_lines.png"));
}

TEST_F(NotesTabTest, TheListsShareTheirCollapsedDaysAndTheSearchIsClearedOnASwitch)
{
    putNote(QStringLiteral("s1"), localNoon(0), QStringLiteral("오늘의 쪽지"));
    putNote(QStringLiteral("s2"), localNoon(1), QStringLiteral("어제의 쪽지"));
    putNote(QStringLiteral("s3"), localNoon(1) + 60000, QStringLiteral("또 하나 더"));
    tabB = openTab(*b, 0);
    ASSERT_TRUE(waitForRows(tabB, [&] { return tabB->rows().allNotes().size() == 3; }));
    tabB->searchField()->setText(QStringLiteral("없는 말"));
    EXPECT_EQ(tabB->view(), MessageTab::View::NoResults);
    EXPECT_EQ(tabB->shownText(), QStringLiteral("검색 결과가 없습니다"));
    // The spaces around the word must be dropped before matching: s2 contains "어제" but not with a
    // space in front of it. s3 is of the same day and does not match, which makes the header's 1
    // differ from the badge's 2.
    tabB->searchField()->setText(QStringLiteral(" 어제 "));
    EXPECT_EQ(tabB->rows().days().size(), 1);
    EXPECT_EQ(tabB->list()->header(keyOf(localNoon(1)))->count, 1)
        << "the header counts what the search leaves";
    EXPECT_EQ(tabB->rows().unreadOf(keyOf(localNoon(1))), 2) << "the badge counts every unread note";
    tabB->searchField()->clear();
    // Days start open, so one toggle collapses this one.
    tabB->toggleDay(keyOf(localNoon(1)));
    EXPECT_FALSE(tabB->list()->isSectionOpen(keyOf(localNoon(1))));

    // Hovering a tile swaps its time for the buttons in 150 ms.
    tabB->list()->rows()->layoutNow();
    QWidget *cell = tabB->list()->cellOf(QStringLiteral("s1"));
    ASSERT_NE(cell, nullptr);
    hover(cell, QPoint(60, 20));
    // Progress runs up to 1.0, so the picture is taken after the swap has ended and not in the
    // middle of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabB->hoverProgress(QStringLiteral("s1")) >= 1.0; }, 2000));
    tabB->grab().save(shotsFolder() + QStringLiteral("/notes_received.png"));

    tabB->searchField()->setText(QStringLiteral("오늘"));
    tabB->selectTab(1);
    EXPECT_TRUE(tabB->searchField()->text().isEmpty());
    // Bob sent nothing; Alice's sent list has the same day collapsed when she collapses it here.
    tabA = openTab(*a, 1);
    ASSERT_TRUE(waitForRows(tabA, [&] {
        const auto n = shown(tabA, QStringLiteral("s1"));
        return n && !tabA->tileWaiting(*n);
    }));
    // Collapses the day in the sent list, goes to the received list and comes back. Waiting for
    // the first result on each side makes sure that the check reads a freshly filled list.
    tabA->toggleDay(keyOf(localNoon(1)));
    tabA->selectTab(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return tabA->view() != MessageTab::View::Waiting; }, 10000));
    tabA->selectTab(1);
    ASSERT_TRUE(waitForRows(tabA, [&] { return tabA->rows().allNotes().size() == 3; }));
    EXPECT_FALSE(tabA->list()->isSectionOpen(keyOf(localNoon(1)))) << "one collapse state for both lists";
    tabA->list()->rows()->layoutNow();
    QTest::qWait(0);
    // The wait above guarantees that s1 is among the rows, so shown() can be dereferenced here.
    ASSERT_TRUE(waitForRows(tabA, [&] { return !tabA->tileWaiting(*shown(tabA, QStringLiteral("s1"))); }));
    QWidget *sentCell = tabA->list()->cellOf(QStringLiteral("s1"));
    ASSERT_NE(sentCell, nullptr);
    hover(sentCell, QPoint(60, 20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabA->hoverProgress(QStringLiteral("s1")) >= 1.0; }, 2000));
    QWidget *header = tabA->list()->headerCell(keyOf(localNoon(0)));
    ASSERT_NE(header, nullptr);
    hover(header, QPoint(header->width() - 100, header->height() / 2));
    // A day header shares the progress lookup with the tiles, under the key "day:" followed by its
    // date, which keeps it apart from note ids.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tabA->hoverProgress(QStringLiteral("day:") + keyOf(localNoon(0))) >= 1.0; }, 2000));
    tabA->grab().save(shotsFolder() + QStringLiteral("/notes_sent_hovered.png"));
}

} // namespace

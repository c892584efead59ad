// The note-detail page over a stand-in of the host and the hub: what it shows of a note JSON (names, time,
// links, attachments), the recall (refused without an id, kept open on a failure or no answer, ended on
// done), the reply (the host refusing its window brings this one back), and the picture save, which keeps
// every file it finds. Screenshots go to the build folder's test-shots/.
#include "app/core/spawn.h"
#include "app/features/home/notes/confirm_dialog.h"
#include "app/features/notes/note_detail_page.h"
#include "app/platform/desktop/desktop_shell.h"

#include "tests/app/files/test_http_server.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QJsonDocument>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using quillmere::testing::await;

namespace {

// The folder comes from the build. mkpath also succeeds when it already exists, so every caller
// may ask for it afresh.
QString shotsFolder()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// Answers the question that a running recall has put on the screen. It runs the event loop for up
// to five seconds until a visible ConfirmDialog appears, then accepts or rejects it. The result
// tells whether a dialog came up, not what was answered, so a caller must start the recall first
// and check the result.
bool answerConfirm(bool yes)
{
    ConfirmDialog *found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<ConfirmDialog *>(w); d && d->isVisible())
                    found = d;
            return found != nullptr;
        },
        5000);
    if (found)
        yes ? found->accept() : found->reject();
    return shown;
}

// Text that does not parse gives an empty map, which the page accepts as a note without fields.
QVariantMap noteOf(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}

// Stands in for the desktop, so that no file manager opens during a test; the paths it was asked
// to show are kept for checking.
class RecordingShell : public DesktopShell {
public:
    QStringList shown;
    bool openFile(const QString &) override { return true; }
    bool showInFolder(const QString &path) override
    {
        shown << path;
        return true;
    }
};

// Plays the program around the page. The page acts through the functions of reach, each of which
// writes down its call, and the tests set opens and answer beforehand to choose the outcome. Those
// functions hold a pointer to this object, so a Host must be declared before its page and outlive
// it.
struct Host {
    QStringList calls;
    QList<int> exits;
    bool opens = true;
    RecallAnswer answer = RecallAnswer::Done;
    QStringList recalls;
    QStringList files;
    QList<QUrl> links;

    NoteDetailReach reach(const QString &signedIn = QStringLiteral("me"))
    {
        NoteDetailReach r;
        // Used as the own uid when the note carries no myUid.
        r.signedInUid = signedIn;
        r.hideWindow = [this] { calls << QStringLiteral("hide"); };
        r.showWindow = [this] { calls << QStringLiteral("show"); };
        // The strings are taken by value, so the coroutine owns them whatever happens to the
        // caller's. The result is read from opens at the time of the call, not when reach was
        // built.
        r.openNoteWindow = [this](QString uid, QString nickname) -> QCoro::Task<bool> {
            calls << QStringLiteral("open %1 %2").arg(uid, nickname);
            co_return opens;
        };
        // Only records the code. The page lives on after its exit, so the tests can still look at
        // it.
        r.exit = [this](int code) { exits << code; };
        r.recall = [this](QString noteId, QString toUid) -> QCoro::Task<RecallAnswer> {
            recalls << noteId + u' ' + toUid;
            co_return answer;
        };
        r.openFile = [this](QString url, QString name) { files << name + u' ' + url; };
        r.openUrl = [this](const QUrl &url) {
            links << url;
            return true;
        };
        return r;
    }
};

// A sent note with one good and one addressless entry in both the picture list and the file list.
// Nothing is expected to answer at its addresses.
const char *kSent
    = R"({"docId": "n1", "fromUid": "me", "toUid": "bob", "toNickname": "밥", "fromNickname": "나",
  "content": "see A and https://x.io/p. and ftp://nope", "htmlContent": "<a href=\"https://a.example\">A</a>",
  "createdAt": 1700000000000, "myUid": "me", "replyUid": "bob",
  "imageUrls": [{"url": "http://127.0.0.1:1/a.png"}, {"url": ""}],
  "files": [{"name": "report.pdf", "url": "http://127.0.0.1:1/r.pdf"}, {"url": ""}]})";

TEST(NoteDetailPage, ShowsTheNoteItsLinksAndItsAttachments)
{
    Host host;
    NoteDetailPage page(noteOf(kSent), true, host.reach());
    page.resize(460, 560);
    page.show();
    EXPECT_EQ(page.counterpartName(), QStringLiteral("밥"));
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1700000000000);
    // Built in local time like the page's text, so the check holds in any time zone. Numbers are
    // not padded: five past nine reads 9:5.
    EXPECT_EQ(page.timeText(),
              QStringLiteral("%1.%2.%3 %4:%5")
                  .arg(created.date().year())
                  .arg(created.date().month())
                  .arg(created.date().day())
                  .arg(created.time().hour())
                  .arg(created.time().minute()));
    EXPECT_EQ(page.imageUrls(), QStringList { QStringLiteral("http://127.0.0.1:1/a.png") })
        << "empty addresses dropped";
    // Files are treated differently from pictures: one without an address keeps its row and
    // counts, and only clicking it does nothing.
    EXPECT_EQ(page.fileCount(), 2);
    ASSERT_NE(page.recallButton(), nullptr);
    ASSERT_NE(page.attachmentRow(), nullptr);
    EXPECT_TRUE(page.attachmentsExpanded());
    // Lets pending layout and paint events run before the picture is taken.
    QTest::qWait(50);
    page.grab().save(shotsFolder() + QStringLiteral("/note_detail_sent.png"));

    // Links: http(s) open outside, any other scheme does nothing.
    page.openLink(QUrl(QStringLiteral("https://a.example")));
    page.openLink(QUrl(QStringLiteral("ftp://nope")));
    page.openLink(QUrl(QStringLiteral("javascript:alert(1)")));
    // The full list is compared, so the ftp and javascript links must have left no trace beside
    // the https one.
    EXPECT_EQ(host.links, QList<QUrl> { QUrl(QStringLiteral("https://a.example")) });
    QList<QPushButton *> rows;
    for (QPushButton *b : page.findChildren<QPushButton *>(QStringLiteral("fileRow")))
        rows << b;
    ASSERT_EQ(rows.size(), 2);
    rows.at(0)->click();
    rows.at(1)->click();
    EXPECT_EQ(host.files, QStringList { QStringLiteral("report.pdf http://127.0.0.1:1/r.pdf") })
        << "a file without an address does nothing";
    page.setAttachmentsExpanded(false);
    EXPECT_FALSE(page.findChild<QWidget *>(QStringLiteral("attachments"))->isVisible());

    // A received note: the sender's name, no recall; an empty note shows its placeholder and no attachments.
    NoteDetailPage received(noteOf(R"({"fromNickname": "앨리스", "fromUid": "alice", "content": ""})"), false,
                            host.reach());
    EXPECT_EQ(received.counterpartName(), QStringLiteral("앨리스"));
    EXPECT_EQ(received.recallButton(), nullptr);
    EXPECT_EQ(received.attachmentRow(), nullptr);
    EXPECT_EQ(received.displayText(), QStringLiteral("내용이 없습니다."));
    // The note has no replyUid, so the reply goes to its fromUid.
    EXPECT_EQ(received.replyTarget(), QStringLiteral("alice"));
    NoteDetailPage broken(QVariantMap(), false, host.reach());
    EXPECT_EQ(broken.counterpartName(), QStringLiteral("알 수 없음"));
    EXPECT_TRUE(broken.timeText().isEmpty());
}

// An attached picture's thumbnail shows the middle square of a picture that is not square, with rounded
// corners. The tall test picture is green in the middle and red above and below.
TEST(NoteDetailPage, AThumbnailShowsThePicturesMiddleWithRoundedCorners)
{
    // Taller than wide, so that squeezing it into a square and cutting out its middle give
    // different results.
    QImage tall(200, 300, QImage::Format_RGB32);
    tall.fill(Qt::red);
    // Green covers rows 50 to 249, the middle 200 of 300. The painter is a temporary and ends with
    // this statement, which frees the image for saving.
    QPainter(&tall).fillRect(QRect(0, 50, 200, 200), Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    tall.save(&buffer, "PNG");
    quillmere::testing::RawHttpServer server;
    server.route("/tall.png", [png](QTcpSocket *s) {
        quillmere::testing::RawHttpServer::answer(s, 200, "image/png", png);
    });
    Host host;
    QVariantMap note = noteOf(R"({"fromNickname": "앨리스", "fromUid": "alice", "content": "사진"})");
    // Added here and not in the JSON text, because the server's address is known only once it
    // runs.
    note.insert(QStringLiteral("imageUrls"),
                QVariantList { QVariantMap { { QStringLiteral("url"), server.url("/tall.png") } } });
    NoteDetailPage page(note, false, host.reach());
    page.show();
    auto *thumb = page.findChild<QToolButton *>(QStringLiteral("thumbnail"));
    ASSERT_NE(thumb, nullptr);
    // The picture arrives over HTTP after the page is shown, so the 74 by 74 icon is waited for,
    // not expected at once.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return thumb->icon().availableSizes().contains(QSize(74, 74)); }, 5000));
    // A ratio of 1.0 asks for 74 real pixels, so the points below hold on a scaled screen too.
    const QImage shown = thumb->icon().pixmap(QSize(74, 74), 1.0).toImage();
    ASSERT_EQ(shown.size(), QSize(74, 74));
    EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0) << "a rounded corner";
    EXPECT_EQ(shown.pixelColor(73, 73).alpha(), 0) << "a rounded corner";
    // The centre and a point near the middle of each side. If the whole picture were squeezed in,
    // row 3 of 74 would come from about row 12 of 300, which is red.
    for (const QPoint at : { QPoint(37, 3), QPoint(37, 37), QPoint(37, 70), QPoint(3, 37), QPoint(70, 37) }) {
        const QColor c = shown.pixelColor(at);
        // The limits leave room for small colour shifts from scaling, yet keep out red.
        EXPECT_TRUE(c.green() > 200 && c.red() < 60)
            << at.x() << "," << at.y() << " " << c.name().toStdString();
    }
}

// Every case passes the confirm dialog first, even the note without an id; there the refusal comes
// after the yes, and the hub is never asked. Any answer but Done must leave the window open and
// say why.
TEST(NoteDetailPage, ARecallEndsTheWindowOnlyOnDone)
{
    const struct {
        const char *label;
        const char *note;
        RecallAnswer answer;
        bool asked;
        bool ends;
        const char *notice;
    } cases[] = {
        { "done", kSent, RecallAnswer::Done, true, true, "" },
        { "refused by the hub", kSent, RecallAnswer::Failed, true, false, "쪽지를 회수하지 못했습니다." },
        { "no answer in time", kSent, RecallAnswer::NoAnswer, true, false,
          "회수 응답이 없습니다. 다시 시도해 주세요." },
        { "no docId", R"({"toUid": "bob", "toNickname": "밥"})", RecallAnswer::Done, false, false,
          "회수할 수 없는 쪽지입니다" },
    };
    for (const auto &c : cases) {
        Host host;
        host.answer = c.answer;
        NoteDetailPage page(noteOf(c.note), true, host.reach());
        page.show();
        // Set up before the recall starts, so no notice is missed. The count is looked at before
        // waiting, because wait sees only notices that come after it is called.
        QSignalSpy notices(&page, &NoteDetailPage::noticeShown);
        // Started without waiting for its end: the recall stays at its dialog until answerConfirm
        // answers, so waiting here would block the test.
        spawn(&page, page.recall());
        ASSERT_TRUE(answerConfirm(true)) << c.label;
        if (c.ends)
            ASSERT_TRUE(QTest::qWaitFor([&] { return !host.exits.isEmpty(); }, 2000)) << c.label;
        else
            ASSERT_TRUE(notices.count() > 0 || notices.wait(2000)) << c.label;
        EXPECT_EQ(host.recalls.size(), c.asked ? 1 : 0) << c.label;
        if (c.asked) {
            // The request names the note and its receiver, taken from docId and toUid.
            EXPECT_EQ(host.recalls.value(0), QStringLiteral("n1 bob")) << c.label;
        }
        EXPECT_EQ(!host.exits.isEmpty(), c.ends) << c.label;
        if (!c.ends) {
            EXPECT_EQ(notices.value(0).value(0).toString(), QString::fromUtf8(c.notice)) << c.label;
        }
    }
    // Cancelled: nothing is asked.
    Host host;
    NoteDetailPage page(noteOf(kSent), true, host.reach());
    page.show();
    spawn(&page, page.recall());
    ASSERT_TRUE(answerConfirm(false));
    // Nothing signals that a request was not made, so the event loop gets a short while in which a
    // wrong one would show.
    QTest::qWait(50);
    EXPECT_TRUE(host.recalls.isEmpty());
}

// The window hides before the host is asked for the reply window. If the host agrees, this one
// exits; if not, it shows itself again with one notice. The first argument to the host joins the
// own uid and the other user's with "|||", as in "me|||bob", and the nickname follows.
TEST(NoteDetailPage, AReplyGoesToTheOtherUserAndARefusedWindowBringsThisOneBack)
{
    const struct {
        const char *label;
        const char *note;
        bool sent;
        bool opens;
        QStringList calls;
        bool ends;
    } cases[] = {
        { "a sent note replies to its receiver", kSent, true, true, { "hide", "open me|||bob 밥" }, true },
        { "a received note without myUid uses the signed-in user",
          R"({"fromUid": "alice", "fromNickname": "앨리스"})",
          false,
          true,
          { "hide", "open me|||alice 앨리스" },
          true },
        { "the host refuses the window",
          R"({"fromUid": "alice", "fromNickname": "앨리스"})",
          false,
          false,
          { "hide", "open me|||alice 앨리스", "show" },
          false },
    };
    for (const auto &c : cases) {
        Host host;
        host.opens = c.opens;
        NoteDetailPage page(noteOf(c.note), c.sent, host.reach());
        QSignalSpy notices(&page, &NoteDetailPage::noticeShown);
        spawn(&page, page.reply());
        // Waits for at least the expected number of calls; the comparison after it then catches a
        // wrong order or a call too many.
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.calls.size() >= c.calls.size(); }, 2000)) << c.label;
        EXPECT_EQ(host.calls, c.calls) << c.label;
        EXPECT_EQ(!host.exits.isEmpty(), c.ends) << c.label;
        EXPECT_EQ(notices.count(), c.ends ? 0 : 1) << c.label;
    }
}

TEST(NoteDetailPage, APictureSaveKeepsEveryFileAndFailsWithoutLeavingOne)
{
    quillmere::testing::RawHttpServer server;
    server.route("/p.png", [](QTcpSocket *s) {
        quillmere::testing::RawHttpServer::answer(s, 200, "image/png", "PNGDATA");
    });
    server.route("/missing.png", [](QTcpSocket *s) {
        quillmere::testing::RawHttpServer::answer(s, 404, "text/plain", "no");
    });
    QTemporaryDir folder;
    Host host;
    RecordingShell shell;
    // The folder and the shell are filled in before the page is built, since the page is handed
    // the reach in its constructor. The shell is held by pointer and so is declared ahead of the
    // page.
    NoteDetailReach reach = host.reach();
    reach.saveFolder = folder.path();
    reach.shell = &shell;
    NoteDetailPage page(noteOf(kSent), true, reach);
    page.show();

    // The clock is read on both sides of the first save, so the time in the file name can be
    // checked without knowing it exactly.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString first = await(page.saveImage(server.url("/p.png")));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QString second = await(page.saveImage(server.url("/p.png")));
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second) << "a taken name gets the next free one";
    // "orvane_", the time of the save in epoch milliseconds and ".jpg", with nothing in front.
    const QString firstName = QFileInfo(first).fileName();
    const QRegularExpressionMatch named
        = QRegularExpression(QStringLiteral("^orvane_(\\d+)\\.jpg$")).match(firstName);
    ASSERT_TRUE(named.hasMatch()) << firstName.toStdString();
    EXPECT_GE(named.captured(1).toLongLong(), before);
    EXPECT_LE(named.captured(1).toLongLong(), after);
    // The second file is read to show that the save under another name holds the served bytes
    // unchanged. The name ends in .jpg although the server calls the content image/png.
    QFile saved(second);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("PNGDATA"));

    QSignalSpy notices(&page, &NoteDetailPage::noticeShown);
    // One address the server answers with 404 and one that is not http. Both must give an empty
    // path and one notice each.
    for (const QString &bad : { server.url("/missing.png"), QStringLiteral("file:///etc/passwd") })
        EXPECT_TRUE(await(page.saveImage(bad)).isEmpty()) << bad.toStdString();
    EXPECT_EQ(notices.count(), 2);
    EXPECT_EQ(notices.first().first().toString(), QStringLiteral("저장 실패"));
    // The two good saves are the only files; a failed one must not leave a partial file beside
    // them.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 2) << "no part file left behind";

    // "폴더 열기" shows the saved file.
    QDialog *dialog = nullptr;
    // saveImage returned while its dialog was still open, so the dialog is looked up among the
    // visible top-level windows.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == u"savedDialog" && w->isVisible())
                    dialog = qobject_cast<QDialog *>(w);
            return dialog != nullptr;
        },
        2000));
    dialog->grab().save(shotsFolder() + QStringLiteral("/note_detail_saved.png"));
    // The button is found by its label, so changing that text in the dialog means changing it
    // here.
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->text() == u"폴더 열기")
            b->click();
    EXPECT_FALSE(shell.shown.isEmpty());
}

} // namespace

// The message list widget on the offscreen platform: the empty state and the search filter, the spacer
// row, what each kind of row shows, hover, the reply jump with its highlight, local pictures only for our
// own placeholders, and a screenshot of a whole conversation.
#include "app/features/chat/message_list/bubble_paint.h"
#include "app/features/chat/message_list/message_list.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace quillmere::app::chat;

namespace {

// Takes the day of March 2024 and the clock time as local time and gives milliseconds since the
// epoch, the form createdAt has in these messages.
qint64 at(int day, int hour, int minute)
{
    return QDateTime(QDate(2024, 3, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

// Without a nickname the sender's uid serves as the name, so senderNickname is empty only if the
// uid is.
QVariantMap message(const QString &id, const QString &sender, const QString &text, qint64 createdAt,
                    const QString &nickname = {})
{
    return { { QStringLiteral("id"), id },
             { QStringLiteral("senderUid"), sender },
             { QStringLiteral("text"), text },
             { QStringLiteral("createdAt"), createdAt },
             { QStringLiteral("senderNickname"), nickname.isEmpty() ? sender : nickname } };
}

// Ids, senders, words and times all follow from the running number, so two calls join without a
// seam: numbered(100, 0) ends with m99 and numbered(200, 100) starts with m100, one minute later.
// m150, for example, is from "me", holds "even" and was written at 11:30.
QList<QVariantMap> numbered(int count, int from = 0)
{
    QList<QVariantMap> out;
    for (int i = from; i < from + count; ++i)
        out << message(
            QStringLiteral("m%1").arg(i), i % 3 == 0 ? QStringLiteral("me") : QStringLiteral("you"),
            QStringLiteral("메시지 %1 %2").arg(i).arg(i % 2 ? QStringLiteral("odd") : QStringLiteral("even")),
            at(5, 9, 0) + i * 60000);
    return out;
}

// Each test gets a new list with its own uid and four members set before any message arrives. The
// member count matters to the unread numbers: a message of mine read by one other person leaves
// two who have not read it.
class MessageListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list.setMyUid(QStringLiteral("me"));
        list.setMembers({ "me", "you", "third", "fourth" });
        list.resize(490, 640);
        list.show();
    }

    // The height of the visible part, in the same coordinates as rowTop, so expected scroll
    // positions are written as fractions of it.
    int vh() const { return list.rows()->viewport()->height(); }

    // Searches the messages as shown, after the filter, and gives -1 for an id that is not among
    // them. An index holds just until the list or its filter changes, so the tests look it up
    // again.
    int indexOf(const QString &id) const
    {
        for (int i = 0; i < list.shownMessages().size(); ++i)
            if (list.shownMessages()[i].value(QStringLiteral("id")).toString() == id)
                return i;
        return -1;
    }

    MessageList list;
};

TEST_F(MessageListTest, EmptyRoomAndEmptySearchShowTheEmptyState)
{
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_EQ(list.rowCount(), 0);
    auto *text = list.findChild<QLabel *>(QStringLiteral("emptyText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("대화를 시작해보세요"));

    list.setMessages(numbered(10));
    EXPECT_FALSE(list.showsEmptyState());
    EXPECT_EQ(list.rowCount(), 11); // ten messages and the spacer
    list.scrollToEnd();
    EXPECT_NE(dynamic_cast<SpacerRow *>(list.rows()->rowWidget(10)), nullptr);

    // The upper-case query finds lower-case text. Of m0 to m9 the numbers 1, 3, 5, 7 and 9 carry
    // "odd", which makes five.
    list.setSearchQuery(QStringLiteral("ODD"));
    EXPECT_EQ(list.shownMessages().size(), 5);
    for (const QVariantMap &m : list.shownMessages())
        EXPECT_TRUE(m.value(QStringLiteral("text")).toString().contains(QStringLiteral("odd")));
    // A search without a hit counts as empty like a room without messages: the spacer row goes
    // too, so the count is 0 and not 1.
    list.setSearchQuery(QStringLiteral("없는 말"));
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_EQ(list.rowCount(), 0);
    // An empty query lifts the filter and brings back the ten messages and the spacer, without the
    // messages being set again.
    list.setSearchQuery(QString());
    EXPECT_EQ(list.rowCount(), 11);
}

// While the first history is on its way the list shows nothing; the empty state only for a history known to
// be empty.
TEST_F(MessageListTest, NoEmptyStateBeforeTheFirstHistory)
{
    struct Case {
        const char *name;
        int history; // messages in the first history
        bool emptyState; // shown once it has arrived
    };
    for (const Case &c : { Case { "messages", 4, false }, Case { "an empty room", 0, true } }) {
        SCOPED_TRACE(c.name);
        MessageList room;
        room.resize(490, 640);
        // Set before the list is shown, so that there is no moment in which an empty list could
        // pass for an empty room.
        room.setHistoryPending(true);
        room.show();
        EXPECT_FALSE(room.showsEmptyState());
        // A history that has not arrived yet reads as no messages: still nothing.
        room.setMessages({});
        EXPECT_FALSE(room.showsEmptyState());
        EXPECT_EQ(room.rowCount(), 0);
        room.setMessages(numbered(c.history));
        // The flag is lifted after the history is in place. In the other order the room with four
        // messages would for a moment be empty with nothing pending, which is the case that shows
        // the empty state.
        room.setHistoryPending(false);
        EXPECT_EQ(room.showsEmptyState(), c.emptyState);
        // The spacer comes with messages alone: four messages make five rows, none make none.
        EXPECT_EQ(room.rowCount(), c.history ? c.history + 1 : 0);
    }
}

// A conversation's first list is shown at its newest message before anything asks it to scroll; a search's
// first results at their top.
TEST_F(MessageListTest, TheFirstListShowsItsEndAndAFirstSearchItsTop)
{
    // True when the whole row lies inside the viewport. A row without a widget, or with a hidden
    // one, counts as out of view, so the check also works for messages far from the scroll
    // position.
    const auto shownInView = [this](int index) {
        const QWidget *row = list.rowAt(index);
        if (!row || !row->isVisible())
            return false;
        const int top = row->mapTo(list.rows()->viewport(), QPoint(0, 0)).y();
        return top >= 0 && top + row->height() <= vh();
    };
    list.setMessages(numbered(60));
    EXPECT_TRUE(shownInView(59)) << "the newest message";
    EXPECT_FALSE(shownInView(0)) << "the oldest is far above";

    // A list of its own, because the query has to be there before the first messages. The shared
    // list has already had its first list above.
    MessageList searched;
    searched.resize(490, 640);
    searched.show();
    searched.setSearchQuery(QStringLiteral("even"));
    searched.setMessages(numbered(60));
    // Half of m0 to m59 carry "even", far more than fit the height, so top and end are different
    // scroll positions.
    ASSERT_EQ(searched.shownMessages().size(), 30);
    const QWidget *first = searched.rowAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->mapTo(searched.rows()->viewport(), QPoint(0, 0)).y(), 0);
}

// The messages are a minute apart, three of "you" and then two of mine, so the same list also
// shows where a run of one sender begins and ends.
TEST_F(MessageListTest, RowsShowTheirKindOfContent)
{
    QVariantMap emoji = message("e", "you", QStringLiteral("😀😀"), at(5, 9, 0));
    QVariantMap word = message("w", "you", QStringLiteral("😀 hello"), at(5, 9, 1));
    // A deleted message that still carries a reply and a picture. Had it neither, the missing
    // boxes checked below would prove nothing about the deletion.
    QVariantMap deleted = message("d", "you", QString(), at(5, 9, 2));
    deleted.insert(QStringLiteral("isDeleted"), true);
    deleted.insert(QStringLiteral("replyTo"), QVariantMap { { QStringLiteral("id"), QStringLiteral("e") } });
    deleted.insert(QStringLiteral("imageUrl"), QStringLiteral("http://127.0.0.1:9/p.png"));
    // The older form of a reply, written into the text itself. The part between the markers must
    // end up in the reply box and the rest, "응 먹었어", in the text.
    QVariantMap legacy
        = message("l", "me", QStringLiteral("[REPLY][민수] 점심?[/REPLY]응 먹었어"), at(5, 9, 3));
    QVariantMap own = message("o", "me", QStringLiteral("안녕"), at(5, 9, 4));
    own.insert(QStringLiteral("readBy"), QStringList { "you" });
    list.setMessages({ emoji, word, deleted, legacy, own });

    MessageRow *e = list.rowAt(0);
    ASSERT_NE(e, nullptr);
    // Text of nothing but emoji is shown as a large label without a bubble; one word beside the
    // emoji, as in the next message, brings the bubble back.
    EXPECT_EQ(e->bubble(), nullptr);
    ASSERT_NE(e->emojiLabel(), nullptr);
    EXPECT_EQ(e->emojiLabel()->font().pointSizeF(), 48);
    EXPECT_FALSE(e->showsTime());
    EXPECT_TRUE(e->avatarRect().isValid()); // other people's emoji rows keep avatar and name

    MessageRow *w = list.rowAt(1);
    ASSERT_NE(w->bubble(), nullptr);
    ASSERT_NE(w->bubble()->textView(), nullptr);
    EXPECT_FALSE(w->avatarRect().isValid()); // same sender directly after: no avatar
    EXPECT_FALSE(w->showsTime()); // not the end of the run

    MessageRow *d = list.rowAt(2);
    ASSERT_NE(d->bubble(), nullptr);
    EXPECT_EQ(d->bubble()->replyBox(), nullptr);
    EXPECT_EQ(d->bubble()->imageBox(), nullptr);
    EXPECT_EQ(d->bubble()->textView(), nullptr);
    // The next message is mine, so this one ends the run of "you" and carries its time, deleted or
    // not.
    EXPECT_TRUE(d->showsTime());

    MessageRow *l = list.rowAt(3);
    ASSERT_NE(l->bubble()->replyBox(), nullptr);
    ASSERT_NE(l->bubble()->textView(), nullptr);
    EXPECT_EQ(l->bubble()->textView()->text().contains(QStringLiteral("REPLY")), false);
    EXPECT_TRUE(l->bubble()->textView()->text().contains(QStringLiteral("응 먹었어")));

    MessageRow *o = list.rowAt(4);
    // Four members less the sender and the one reader leave two.
    EXPECT_EQ(o->view().unread, 2);
    ASSERT_NE(o->deleteButton(), nullptr);
    // The button exists from the start but stays hidden until the pointer is over the row.
    EXPECT_FALSE(o->deleteButton()->isVisible());
}

TEST_F(MessageListTest, HoverShowsTheTimeAndTheDeleteButton)
{
    // Two of mine in a row, so the first does not end its run and shows no time by itself. The
    // time seen later can then come from the hover alone.
    list.setMessages({ message("a", "me", QStringLiteral("하나"), at(5, 9, 0)),
                       message("b", "me", QStringLiteral("둘"), at(5, 9, 1)) });
    MessageRow *first = list.rowAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->showsTime());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // sendEvent delivers the event before it returns, so the hover can be checked at once without
    // moving a real pointer.
    QApplication::sendEvent(first, &enter);
    EXPECT_EQ(list.hoveredId(), QStringLiteral("a"));
    EXPECT_TRUE(first->showsTime());
    EXPECT_TRUE(first->deleteButton()->isVisible());
    EXPECT_EQ(first->deleteButton()->toolTip(), QStringLiteral("삭제"));

    // The signal carries the whole message map, from which the id is read below.
    QSignalSpy deletes(&list, &MessageList::deleteRequested);
    first->deleteButton()->click();
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(deletes.first().first().toMap().value(QStringLiteral("id")), QStringLiteral("a"));

    // Leaving a row that is no longer the hovered one clears nothing.
    QEnterEvent enterSecond(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // The second row is entered before the first is left. If a leave cleared the hover whatever
    // row it came from, the "b" just set would be lost.
    QApplication::sendEvent(list.rowAt(1), &enterSecond);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(first, &leave);
    EXPECT_EQ(list.hoveredId(), QStringLiteral("b"));
    EXPECT_FALSE(first->deleteButton()->isVisible());
}

TEST_F(MessageListTest, ReplyJumpFindsTheMessageInTheListAsItIsNow)
{
    // m100 to m299 at indices 0 to 199, so the reply added below sits at 200 and its target m150
    // at 50, far outside the view once the list is at its end.
    QList<QVariantMap> rows = numbered(200, 100);
    QVariantMap reply = message("r", "you", QStringLiteral("답장"), at(5, 18, 0));
    reply.insert(QStringLiteral("replyTo"),
                 QVariantMap { { QStringLiteral("id"), QStringLiteral("m150") },
                               { QStringLiteral("text"), QStringLiteral("원문") },
                               { QStringLiteral("senderNickname"), QStringLiteral("나") } });
    rows << reply;
    list.setMessages(rows);
    list.scrollToEnd();

    // The reply box is tapped: the list scrolls the replied message to a quarter of the height.
    MessageRow *replyRow = list.rowAt(indexOf(QStringLiteral("r")));
    ASSERT_NE(replyRow, nullptr);
    ReplyBox *box = replyRow->bubble()->replyBox();
    ASSERT_NE(box, nullptr);
    // Made before the click and kept for the whole test, since each of the three jumps reports its
    // end through it.
    QSignalSpy finished(&list, &MessageList::jumpFinished);
    QTest::mouseClick(box, Qt::LeftButton);
    // QSignalSpy::wait needs a signal that comes after it is called. The spy may be made after the
    // click because the scroll runs on in the event loop and does not finish inside the click.
    QSignalSpy scrolled(list.rows(), &LazyRowList::scrollFinished);
    ASSERT_TRUE(scrolled.wait(5000));
    // The target is looked up by its id and its top compared with a whole-number quarter of the
    // view, the same division the list has to come to.
    EXPECT_EQ(list.rows()->rowTop(indexOf(QStringLiteral("m150"))), vh() / 4);
    EXPECT_EQ(list.highlightedId(), QStringLiteral("m150"));
    MessageRow *target = list.rowAt(indexOf(QStringLiteral("m150")));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(target->highlight(), nullptr);
    // The highlight outlasts the scroll: it is still there when the scroll finishes and gone by
    // the time jumpFinished arrives. Waiting here also keeps this signal from being taken for that
    // of the next jump.
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(list.highlightedId().isEmpty());

    // Older rows arrive in front: the jump still finds m150, now 100 rows further down.
    list.prependOlder(numbered(100, 0));
    ASSERT_TRUE(list.jumpToMessage(QStringLiteral("m150")));
    ASSERT_TRUE(scrolled.wait(5000));
    EXPECT_EQ(indexOf(QStringLiteral("m150")), 150);
    ASSERT_NE(list.rowAt(150), nullptr);
    EXPECT_EQ(list.rowAt(150)->view().id, QStringLiteral("m150"));
    EXPECT_EQ(list.rows()->rowTop(150), vh() / 4);
    ASSERT_TRUE(finished.wait(5000));

    // Under a search filter the indices shift again; the jump lands on the same message.
    list.setSearchQuery(QStringLiteral("even"));
    // With just the even numbers shown, m150 has 75 rows before it, m0 to m148. The check asks no
    // more than that the index is found and is no longer 150.
    const int filtered = indexOf(QStringLiteral("m150"));
    ASSERT_GE(filtered, 0);
    EXPECT_NE(filtered, 150);
    ASSERT_TRUE(list.jumpToMessage(QStringLiteral("m150")));
    ASSERT_TRUE(scrolled.wait(5000));
    EXPECT_EQ(list.rowAt(filtered)->view().id, QStringLiteral("m150"));
    EXPECT_EQ(list.rows()->rowTop(filtered), vh() / 4);

    // A message the list does not hold (filtered out, or never there) is no jump.
    EXPECT_FALSE(list.jumpToMessage(QStringLiteral("m151")));
    EXPECT_FALSE(list.jumpToMessage(QStringLiteral("nowhere")));
}

TEST_F(MessageListTest, LocalPicturesOnlyForOurOwnPlaceholders)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("local.png"));
    // A real, readable picture on disk. If the path led nowhere, the second message would show no
    // local picture for that reason alone and the test would prove nothing.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(picture));

    // It has a path but no imageUrl, as while an upload runs, so there is no address a click could
    // open.
    QVariantMap pending = message("__pending_1", "me", QString(), at(5, 9, 0));
    pending.insert(QStringLiteral("localPath"), picture);
    pending.insert(QStringLiteral("isUploading"), true);
    // Its id has the look of a placeholder and its path is readable, but the sender is someone
    // else and the id is not in the set handed to the list below.
    QVariantMap spoofed = message("__pending_2", "you", QString(), at(5, 9, 1));
    spoofed.insert(QStringLiteral("localPath"), picture);
    spoofed.insert(QStringLiteral("imageUrl"), QStringLiteral("http://127.0.0.1:9/p.png"));
    // Given before the messages, so that the rows are built knowing which placeholders are our
    // own.
    list.setLocalPlaceholderIds({ QStringLiteral("__pending_1") });
    list.setMessages({ pending, spoofed });

    ImageBox *own = list.rowAt(0)->bubble()->imageBox();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->shows(), ImageBox::Shows::Local);
    // One spy for both clicks. The single entry at the end must be the network address, so the
    // click on the local picture added nothing.
    QSignalSpy opened(&list, &MessageList::imageOpenRequested);
    QTest::mouseClick(own, Qt::LeftButton);
    EXPECT_TRUE(opened.isEmpty()); // a local-only picture does not open

    // Another sender's message that names a path on this machine: the path is never read.
    ImageBox *other = list.rowAt(1)->bubble()->imageBox();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->shows(), ImageBox::Shows::Network);
    QTest::mouseClick(other, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().first().toString(), QStringLiteral("http://127.0.0.1:9/p.png"));
}

TEST_F(MessageListTest, FileCardStatesAndTheirSignals)
{
    QVariantMap file = message("f", "you", QString(), at(5, 9, 0));
    file.insert(QStringLiteral("kind"), QStringLiteral("file"));
    file.insert(QStringLiteral("fileName"), QStringLiteral("보고서.pdf"));
    file.insert(QStringLiteral("fileUrl"), QStringLiteral("http://127.0.0.1:9/f"));
    // The source hands out a copy of the test's own state whenever it is asked. Changing the
    // variable tells the list nothing, which is why each change below is followed by
    // refreshFileCard for the id.
    FileCardState state;
    list.setFileStateSource([&state](const QString &) { return state; });
    list.setMessages({ file });

    // Finds row and label anew on each call, so it does not depend on whether a refresh keeps the
    // widgets or makes new ones.
    auto status = [this] { return list.rowAt(0)->findChild<QLabel *>(QStringLiteral("fileStatus"))->text(); };
    EXPECT_EQ(status(), QStringLiteral("파일"));
    QSignalSpy downloads(&list, &MessageList::fileDownloadRequested);
    auto *download = list.rowAt(0)->findChild<QPushButton *>();
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->text(), QStringLiteral("다운로드"));
    download->click();
    ASSERT_EQ(downloads.size(), 1);
    // The id is the second argument of the signal.
    EXPECT_EQ(downloads.first().value(1).toString(), QStringLiteral("f"));

    state.downloading = true;
    // 0.426 is 42.6 percent and has to read "43%": the figure is rounded, not cut off.
    state.progress = 0.426;
    list.refreshFileCard(QStringLiteral("f"));
    EXPECT_EQ(list.rowAt(0)->findChild<QLabel *>(QStringLiteral("filePercent"))->text(),
              QStringLiteral("43%"));

    // Replaces the whole state, so neither the running flag nor the old progress is left over from
    // the step before.
    state = FileCardState { true, false, 0 };
    list.refreshFileCard(QStringLiteral("f"));
    EXPECT_EQ(status(), QStringLiteral("다운로드 완료"));
    QSignalSpy folders(&list, &MessageList::fileFolderRequested);
    // Picks the button by its text, since the card may hold others. The count of one afterwards
    // shows both that the button is there and that one click sends one signal.
    for (QPushButton *b : list.rowAt(0)->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("폴더 열기"))
            b->click();
    EXPECT_EQ(folders.size(), 1);
}

// A whole conversation as the chat window shows it, saved under the build folder.
TEST_F(MessageListTest, Screenshot)
{
    // The folder is deleted when this object goes, so it has to live until the list has read and
    // drawn the picture.
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("sent.png"));
    {
        QImage image(900, 600, QImage::Format_RGB32);
        QPainter p(&image);
        p.fillRect(image.rect(), QColor(0x6FA8DC));
        p.setBrush(QColor(0x3D7A3D));
        p.setPen(Qt::NoPen);
        // The ellipse has its centre at y 700, below the 600 pixel high image. With a vertical
        // radius of 260 just its top from y 440 shows, as a hill.
        p.drawEllipse(QPoint(250, 700), 500, 260);
        p.setBrush(QColor(0xFFF2B0));
        p.drawEllipse(QPoint(700, 150), 70, 70);
        // Ends the painting before the image is saved, so the painter no longer holds it.
        p.end();
        ASSERT_TRUE(image.save(picture));
    }
    list.setHostUid(QStringLiteral("minsu"));
    // Chosen to bring many kinds of row into one picture: two days, runs of one sender, a link, an
    // emoji row. A reply, a file and a running upload are added below.
    QList<QVariantMap> rows {
        message("1", "minsu", QStringLiteral("내일 회의 몇 시였죠?"), at(4, 17, 2), QStringLiteral("민수")),
        message("2", "minsu", QStringLiteral("자료는 https://example.com/plan 에 올려 두었어요"),
                at(4, 17, 3), QStringLiteral("민수")),
        message("3", "me", QStringLiteral("10시요! 확인할게요"), at(4, 17, 10)),
        message("4", "jisu", QStringLiteral("저도 들어갈게요 👍"), at(5, 9, 1), QStringLiteral("지수")),
        message("5", "jisu", QStringLiteral("😀😀"), at(5, 9, 2), QStringLiteral("지수")),
    };
    QVariantMap reply = message("6", "me", QStringLiteral("네, 10시에 봬요"), at(5, 9, 5));
    reply.insert(QStringLiteral("replyTo"),
                 QVariantMap { { QStringLiteral("id"), QStringLiteral("1") },
                               { QStringLiteral("text"), QStringLiteral("내일 회의 몇 시였죠?") },
                               { QStringLiteral("senderNickname"), QStringLiteral("민수") } });
    rows << reply;
    QVariantMap file = message("7", "minsu", QString(), at(5, 9, 8), QStringLiteral("민수"));
    file.insert(QStringLiteral("kind"), QStringLiteral("file"));
    file.insert(QStringLiteral("fileName"), QStringLiteral("회의자료_최종.pdf"));
    file.insert(QStringLiteral("fileUrl"), QStringLiteral("http://127.0.0.1:9/f"));
    rows << file;
    QVariantMap pending = message("__pending_1", "me", QString(), at(5, 9, 9));
    pending.insert(QStringLiteral("localPath"), picture);
    pending.insert(QStringLiteral("isUploading"), true);
    rows << pending;
    list.setLocalPlaceholderIds({ QStringLiteral("__pending_1") });
    // Taller than the other tests use, so that much more of the conversation fits one picture. The
    // size is set before the messages, so the rows are laid out for it from the start.
    list.resize(490, 1100);
    list.setMessages(rows);
    list.scrollToEnd();
    // Lets the event loop run, so that work put off by the list is done before the picture is
    // taken.
    QTest::qWait(50);

    // The build folder comes from the environment. Without the variable the path would begin at
    // the root of the file system, and the check on saving would most likely fail.
    const QString folder = qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/test-shots");
    QDir().mkpath(folder);
    const QImage shot = list.grab().toImage();
    EXPECT_TRUE(shot.save(folder + QStringLiteral("/message_list.png")));
    // The own bubbles are drawn in the accent colour.
    MessageRow *own = list.rowAt(2);
    ASSERT_NE(own, nullptr);
    // The bubble's geometry is relative to its row, so the point is mapped on to the list. Five
    // pixels in from the left edge at half height lies past the border and away from the rounded
    // corners.
    const QRect bubble = own->bubble()->geometry();
    const QPoint inside = own->mapTo(&list, QPoint(bubble.left() + 5, bubble.center().y()));
    // The grabbed image counts device pixels while the widget counts logical ones, hence the
    // factor. The mask drops the alpha byte before the colours are compared.
    EXPECT_EQ(shot.pixelColor(inside * shot.devicePixelRatio()).rgb() & 0xFFFFFF, 0xCC465Cu);
}

} // namespace

namespace {

// A picture host on the loopback interface: "/ok.png" is a picture, "/tall.png" a 200 x 300 one whose
// middle square is green with red bands above and below it; anything else is not found.
class PictureHost : public QObject {
public:
    // Encodes both pictures to PNG in memory first and listens last, so a request never meets an
    // unfinished body.
    PictureHost()
    {
        QImage image(120, 80, QImage::Format_RGB32);
        image.fill(QColor(0x336699));
        QBuffer buffer(&m_png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QImage tall(200, 300, QImage::Format_RGB32);
        tall.fill(Qt::red);
        // Fills rows 50 to 249 and leaves 50 red rows above and 50 below. The temporary painter
        // ends with the statement, before the image is saved.
        QPainter(&tall).fillRect(QRect(0, 50, 200, 200), Qt::green);
        QBuffer tallBuffer(&m_tallPng);
        tallBuffer.open(QIODevice::WriteOnly);
        tall.save(&tallBuffer, "PNG");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection may stand for several waiting sockets, so they are taken until
            // none is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    // Counts reads, not parsed requests. The two agree as long as a request
                    // arrives in one piece, which a short GET over loopback is expected to do.
                    ++requests;
                    // The space after the path makes the match cover the whole path and not just
                    // its beginning.
                    const bool isTall = request.startsWith("GET /tall.png ");
                    const bool ok = isTall || request.startsWith("GET /ok.png ");
                    const QByteArray body = isTall ? m_tallPng : ok ? m_png : QByteArray("missing");
                    socket->write((ok ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")
                                      : QByteArray("HTTP/1.1 404 Not Found\r\n"))
                                  + "Content-Length: " + QByteArray::number(body.size())
                                  + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes once the pending bytes are written. One answer per connection matches
                    // the "Connection: close" in the header, so no second request comes over the
                    // same socket.
                    socket->disconnectFromHost();
                });
                // The socket is its own context for both handlers and deletes itself when the
                // connection ends, so nobody has to keep a list of open ones.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system choose a free one, so test runs side by side do not collide.
        // url() asks the server for the port it got.
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    // The slash comes from the pattern, so the path is given without one: url("ok.png") is asked
    // for as "/ok.png".
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(path);
    }
    // The answers so far, misses included, so the tests can tell a shared load from repeated ones.
    int requests = 0;

private:
    QTcpServer m_server;
    QByteArray m_png;
    QByteArray m_tallPng;
};

TEST_F(MessageListTest, NetworkPicturesLoadOnceAndFailToTheBrokenBox)
{
    PictureHost host;
    QNetworkAccessManager network;
    list.setNetwork(&network);
    QList<QVariantMap> rows;
    // Three different messages with one and the same address, followed by one whose address the
    // host does not know.
    for (int i = 0; i < 3; ++i) {
        QVariantMap m = message(QStringLiteral("p%1").arg(i), "you", QString(), at(5, 9, i));
        m.insert(QStringLiteral("imageUrl"), host.url(QStringLiteral("ok.png")));
        rows << m;
    }
    QVariantMap broken = message("b", "you", QString(), at(5, 9, 5));
    broken.insert(QStringLiteral("imageUrl"), host.url(QStringLiteral("gone.png")));
    rows << broken;
    // Turned on before the messages are set, so that it already holds for the first picture to
    // arrive.
    list.setScrollAfterImageLoad(true);
    list.setMessages(rows);

    ChatImageCache *cache = list.imageCache();
    QSignalSpy changed(cache, &ChatImageCache::changed);
    // One changed signal may be about either picture, so both states are read again after each. A
    // load that never ends fails at the wait after five seconds and does not hang the test.
    while (cache->state(host.url(QStringLiteral("ok.png"))) == ChatImageCache::State::Loading
           || cache->state(host.url(QStringLiteral("gone.png"))) == ChatImageCache::State::Loading)
        ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(cache->state(host.url(QStringLiteral("ok.png"))), ChatImageCache::State::Loaded);
    EXPECT_EQ(cache->image(host.url(QStringLiteral("ok.png"))).size(), QSize(120, 80));
    EXPECT_EQ(cache->state(host.url(QStringLiteral("gone.png"))), ChatImageCache::State::Failed);
    // Three rows with the same picture asked for it once.
    EXPECT_EQ(host.requests, 2);

    // The first loaded picture scrolled the list to its end.
    QSignalSpy scrolled(list.rows(), &LazyRowList::scrollFinished);
    ASSERT_TRUE(scrolled.wait(5000));
    // The spacer is the last row. Its top at the height of the view means that the last message
    // ends exactly at the lower edge and the spacer lies just below it.
    const int spacer = list.rowCount() - 1;
    ASSERT_TRUE(list.rows()->rowTop(spacer).has_value());
    EXPECT_EQ(*list.rows()->rowTop(spacer), vh());
}

// A sender's picture that is not square shows its middle in the circle beside the messages, not the whole
// picture squeezed into it.
// A picture that is not square shows its middle square wherever the list shows it in a square: the sender's
// circle, a reply's thumbnail and a link preview's picture. The tall test picture is green in the middle and
// red above and below: a squeezed picture shows red.
TEST_F(MessageListTest, ATallPictureShowsItsMiddleInEverySquare)
{
    PictureHost host;
    QNetworkAccessManager network;
    list.setNetwork(&network);
    list.setLinkPreviewsEnabled(true);
    const QString tall = host.url(QStringLiteral("tall.png"));
    struct Case {
        const char *name;
        QVariantMap message;
        // Works on the row built for the message, because the widget to grab does not exist before
        // then.
        std::function<QWidget *(MessageRow *)> part; // the widget that shows the picture
    };
    QVariantMap avatar
        = message("a", "you", QStringLiteral("안녕하세요"), at(5, 9, 0), QStringLiteral("바다"));
    avatar.insert(QStringLiteral("senderAvatarUrl"), tall);
    QVariantMap reply
        = message("r", "you", QStringLiteral("이 사진 봤어요"), at(5, 9, 1), QStringLiteral("바다"));
    reply.insert(QStringLiteral("replyTo"),
                 QVariantMap { { QStringLiteral("id"), QStringLiteral("p") },
                               { QStringLiteral("kind"), QStringLiteral("image") },
                               { QStringLiteral("imageUrl"), tall },
                               { QStringLiteral("senderNickname"), QStringLiteral("민수") } });
    const QVariantMap link = message("l", "you", QStringLiteral("https://tall.example/page"), at(5, 9, 2),
                                     QStringLiteral("바다"));
    // The preview is handed over before its message is shown, so the card can be built with its
    // picture and the test need not answer a request for it.
    list.setLinkPreview(QStringLiteral("https://tall.example/page"),
                        LinkMeta { QStringLiteral("긴 사진"), QStringLiteral("설명"), tall, {} });
    const Case cases[] = {
        { "the sender's circle", avatar, [](MessageRow *row) { return static_cast<QWidget *>(row); } },
        { "a reply's thumbnail", reply,
          [](MessageRow *row) { return static_cast<QWidget *>(row->bubble()->replyBox()); } },
        { "a link preview's picture", link,
          [](MessageRow *row) { return static_cast<QWidget *>(row->findChild<LinkPreviewCard *>()); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        list.setMessages({ c.message });
        ChatImageCache *cache = list.imageCache();
        QSignalSpy changed(cache, &ChatImageCache::changed);
        // Waits for either final state, not just while loading, since the load may not have begun
        // yet. From the second case on the picture can already be loaded, and then there is no
        // wait at all.
        while (cache->state(tall) != ChatImageCache::State::Loaded
               && cache->state(tall) != ChatImageCache::State::Failed)
            ASSERT_TRUE(changed.wait(5000));
        ASSERT_EQ(cache->state(tall), ChatImageCache::State::Loaded);
        // Handles what the loaded picture has set off, such as repaints, before the row is looked
        // up and grabbed.
        QCoreApplication::processEvents();
        MessageRow *row = list.rowAt(0);
        ASSERT_NE(row, nullptr);
        QWidget *part = c.part(row);
        ASSERT_NE(part, nullptr);
        const QImage shot = part->grab().toImage();
        // Counts just pixels close to pure green or pure red. The mixed ones at a smoothed rim,
        // and the colours of text and background, fall in neither count.
        int green = 0;
        int red = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor px = shot.pixelColor(x, y);
                green += px.green() > 200 && px.red() < 60 && px.blue() < 60 ? 1 : 0;
                red += px.red() > 200 && px.green() < 60 && px.blue() < 60 ? 1 : 0;
            }
        EXPECT_GT(green, 20) << "the picture shows";
        // Each band is a sixth of the picture's height, so one squeezed into a square of 36 pixels
        // would have about 6 red rows at the top and as many at the bottom. The check on green
        // above rules out passing because no picture was drawn.
        EXPECT_EQ(red, 0) << "nothing of the bands above and below the middle square";
        const QString folder = qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/test-shots");
        QDir().mkpath(folder);
        // The case's place in the array numbers the file, 0 to 2, so the cases do not overwrite
        // each other.
        shot.save(folder + QStringLiteral("/tall_picture_") + QString::number(&c - cases)
                  + QStringLiteral(".png"));
        // Empties the list so that the next case starts from a row of its own.
        list.setMessages({});
    }
}

TEST_F(MessageListTest, BubbleGesturesReachTheirSignals)
{
    QVariantMap theirs = message("t", "you", QStringLiteral("링크 www.example.com, 확인"), at(5, 9, 0),
                                 QStringLiteral("민수"));
    QVariantMap mine = message("m", "me", QStringLiteral("네"), at(5, 9, 1));
    list.setMessages({ theirs, mine });
    MessageRow *row = list.rowAt(0);
    ASSERT_NE(row, nullptr);

    QSignalSpy menus(&list, &MessageList::messageMenuRequested);
    // The event is sent straight to the bubble, with the same point in the bubble's own and in
    // global coordinates, as a real right click would have them.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), row->bubble()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(row->bubble(), &menu);
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.first().first().toMap().value(QStringLiteral("id")), QStringLiteral("t"));
    // The text inside offers no menu of its own, so a right click on it is the bubble's too.
    EXPECT_EQ(row->bubble()->textView()->contextMenuPolicy(), Qt::NoContextMenu);

    QSignalSpy avatars(&list, &MessageList::avatarMenuRequested);
    // A press alone is sent, without a release: the avatar menu is asked for as soon as the button
    // goes down.
    QTest::mousePress(row, Qt::LeftButton, {}, row->avatarRect().center());
    EXPECT_EQ(avatars.size(), 1);

    // A horizontal drag reports its velocity; whether it is a reply is the actions' rule.
    QSignalSpy swipes(&list, &MessageList::replySwiped);
    Bubble *bubble = list.rowAt(1)->bubble();
    // The pointer goes from x 40 to x 5 and just 2 pixels down, so the drag is clearly horizontal.
    // Moving left makes the velocity in the third argument negative.
    QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(40, 10));
    QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(5, 12), 50);
    ASSERT_EQ(swipes.size(), 1);
    EXPECT_TRUE(swipes.first().value(1).toBool());
    EXPECT_LT(swipes.first().value(2).toDouble(), 0);
    QTest::mouseClick(bubble, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(swipes.size(), 1); // a plain tap is nothing

    QSignalSpy links(&list, &MessageList::linkActivated);
    Q_EMIT row->bubble()->textView()->linkActivated(QStringLiteral("https://www.example.com,"));
    ASSERT_EQ(links.size(), 1);
    EXPECT_TRUE(
        row->bubble()->textView()->text().contains(QStringLiteral("href=\"https://www.example.com,\"")));
}

// A bubble paints its text itself until the pointer comes to it; the selectable view that takes over then
// shows the very same pixels, at the same height, with the whole text inside the bubble.
TEST_F(MessageListTest, BubbleTextLooksTheSameBeforeAndAfterItsLabelTakesOver)
{
    // Each text is a different risk for the layout: one syllable, lines that wrap, a link, empty
    // lines, runs of spaces beside an emoji, and a word with no place to break.
    const QStringList texts {
        QStringLiteral("네"),
        QStringLiteral("오늘 회의는 세 시에 시작합니다. 자료는 미리 읽어 오시고, 질문이 있으면 채팅으로 "
                       "남겨 주세요. 늦으시는 분은 미리 알려 주시면 감사하겠습니다."),
        QStringLiteral("링크 https://www.example.com/path?q=1 확인해 주세요"),
        QStringLiteral("첫 줄\n둘째 줄\n\n넷째 줄"),
        QStringLiteral("  앞의 빈칸과   사이의 빈칸 😀 그리고 이모지"),
        QStringLiteral(
            "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789"),
    };
    for (const QString &sender : { QStringLiteral("me"), QStringLiteral("you") }) {
        for (const QString &text : texts) {
            SCOPED_TRACE(qPrintable(sender + u' ' + text));
            list.setMessages({ message("x", sender, text, at(5, 9, 0), QStringLiteral("민수")) });
            MessageRow *row = list.rowAt(0);
            ASSERT_NE(row, nullptr);
            // Makes sure that the row is still in its first form. If the view were already there,
            // both pictures would come from it and their being equal would say nothing.
            ASSERT_EQ(row->bubble()->findChild<BubbleText *>(QStringLiteral("bubbleText")), nullptr);
            // Taken before the pointer arrives, since entering the bubble changes who draws the
            // text.
            const QImage painted = row->grab().toImage();

            QEnterEvent enter(QPointF(5, 5), row->bubble()->mapTo(row->window(), QPointF(5, 5)),
                              row->bubble()->mapToGlobal(QPointF(5, 5)));
            QApplication::sendEvent(row->bubble(), &enter);
            auto *label = row->bubble()->findChild<BubbleText *>(QStringLiteral("bubbleText"));
            ASSERT_NE(label, nullptr);
            EXPECT_TRUE(label->isVisible());
            // All of the text is inside the bubble: no line runs out of it, a long word included, and no
            // line is cut off below.
            EXPECT_LE(label->document()->size().width(), label->viewport()->width());
            // The document's height may be a fraction while the viewport's is whole pixels.
            // Rounding up demands room for the last, partly filled pixel row.
            EXPECT_LE(std::ceil(label->document()->size().height()), label->viewport()->height());
            EXPECT_EQ(row->grab().toImage(), painted);
            // The messages share the id "x". Emptying the list in between makes sure that the next
            // text gets a new row, not one whose view has already taken over.
            list.setMessages({});
        }
    }
}

TEST_F(MessageListTest, LinkPreviewsAreAskedForOncePerAddress)
{
    list.setLinkPreviewsEnabled(true);
    QList<QVariantMap> rows;
    for (int i = 0; i < 10; ++i)
        rows << message(QStringLiteral("l%1").arg(i), "you", QStringLiteral("https://same.example/a"),
                        at(5, 9, i));
    // Made before the messages are set, so that a request sent while the rows are being built
    // would be counted as well.
    QSignalSpy wanted(&list, &MessageList::linkPreviewWanted);
    list.setMessages(rows);
    ASSERT_TRUE(wanted.wait(2000));
    // Handles events still waiting after the first request. A second request for the same address
    // would come in here and break the count of one.
    QTest::qWait(0);
    EXPECT_EQ(wanted.size(), 1);
    EXPECT_EQ(wanted.first().first().toString(), QStringLiteral("https://same.example/a"));

    list.setLinkPreview(QStringLiteral("https://same.example/a"),
                        LinkMeta { QStringLiteral("같은 페이지"), QStringLiteral("설명"), {}, {} });
    // The row is already on screen, so the card shows that a result arriving later reaches rows
    // built without one.
    auto *card = list.rowAt(0)->findChild<LinkPreviewCard *>();
    ASSERT_NE(card, nullptr);
    EXPECT_GT(card->height(), 0);
    // No result: no card and no space.
    list.setLinkPreview(QStringLiteral("https://same.example/a"), std::nullopt);
    card = list.rowAt(0)->findChild<LinkPreviewCard *>();
    // Either form is accepted, no card at all or one without height, because both take no space in
    // the row.
    EXPECT_TRUE(card == nullptr || card->height() == 0);
    // Neither a result nor the news that there is none sets off a second request.
    EXPECT_EQ(wanted.size(), 1);
}

} // namespace

namespace {

TEST_F(MessageListTest, NewMessagesRebuildOnlyTheRowsTheyChange)
{
    QList<QVariantMap> rows { message("a", "you", QStringLiteral("하나"), at(5, 9, 0)),
                              message("b", "me", QStringLiteral("둘"), at(5, 9, 1)),
                              message("c", "me", QStringLiteral("셋"), at(5, 9, 2)) };
    list.setMessages(rows);
    // A QPointer turns null when its widget is deleted. A new row that happened to get the same
    // address could therefore not pass for the old one.
    QPointer<MessageRow> first = list.rowAt(0);
    QPointer<MessageRow> second = list.rowAt(1);
    QPointer<MessageRow> last = list.rowAt(2);
    ASSERT_TRUE(first && second && last);
    EXPECT_TRUE(last->view().run.ends);

    // What a row made from scratch for the same messages looks like.
    const auto remade = [this](int index) {
        // The picture of the row as it stands is taken first, because refreshRow then replaces the
        // widget. Pointers to that row are out of date afterwards, which is why one of them is
        // fetched again below.
        const QImage moved = list.rowAt(index)->grab().toImage();
        list.rows()->refreshRow(index);
        return std::pair { moved, list.rowAt(index)->grab().toImage() };
    };

    // Another of mine after the last: the time leaves the row above, which keeps its widgets.
    rows << message("d", "me", QStringLiteral("넷"), at(5, 9, 3));
    list.setMessages(rows);
    EXPECT_EQ(list.rowAt(0), first.data());
    EXPECT_EQ(list.rowAt(1), second.data());
    ASSERT_EQ(list.rowAt(2), last.data());
    EXPECT_FALSE(last->view().run.ends);
    EXPECT_FALSE(last->showsTime());
    EXPECT_EQ(last->view().message, rows[2]);
    {
        const auto [moved, fresh] = remade(2);
        EXPECT_EQ(moved, fresh) << "the row that moved its time looks as one made anew";
    }

    // Someone read "b": its unread count changes in place, the others stay.
    rows[1].insert(QStringLiteral("readBy"), QStringList { "you" });
    list.setMessages(rows);
    EXPECT_EQ(list.rowAt(0), first.data());
    ASSERT_EQ(list.rowAt(1), second.data());
    EXPECT_EQ(second->view().unread, 2);
    {
        const auto [moved, fresh] = remade(1);
        EXPECT_EQ(moved, fresh) << "the row that changed its count looks as one made anew";
    }
    // The comparison above has replaced this row's widget, so the pointer is set to the new one.
    second = list.rowAt(1);

    // A deletion changes what the row holds: it is made again.
    QPointer<MessageRow> deleted = list.rowAt(3);
    rows[3].insert(QStringLiteral("isDeleted"), true);
    list.setMessages(rows);
    // Whether the old widget is already gone, and the pointer null, or still waits to be deleted,
    // it must differ from the row now shown.
    EXPECT_NE(list.rowAt(3), deleted.data());
    EXPECT_TRUE(list.rowAt(3)->view().deleted);

    // "a" gets its stored time, of the same minute: nothing its row shows changes, so the row stays and
    // hands on the new message.
    rows[0].insert(QStringLiteral("createdAt"), at(5, 9, 0) + 250);
    list.setMessages(rows);
    EXPECT_EQ(list.rowAt(0), first.data());
    EXPECT_EQ(list.rowAt(0)->view().message, rows[0]);
    QSignalSpy menus(&list, &MessageList::messageMenuRequested);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5),
                           first->bubble()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(first->bubble(), &menu);
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.first().first().toMap(), rows[0]) << "the bubble's menu is for the message as it is now";

    // Older messages in front keep every row on screen as it was.
    QPointer<MessageRow> shifted = list.rowAt(1);
    // The indices of the rows move up by one. The new message is from the day before, so "a" is
    // still the first of its own day and has nothing to change.
    list.prependOlder({ message("z", "me", QStringLiteral("옛날"), at(4, 9, 0)) });
    EXPECT_EQ(list.rowAt(1), first.data());
    EXPECT_EQ(list.rowAt(2), shifted.data());
}

} // namespace

namespace {

// A white canvas of `size` at `ratio` with the bubble `paint` puts on it.
QImage bubbleOnWhite(QSize size, qreal ratio, const std::function<void(QPainter &, const QRect &)> &paint)
{
    // The image has size times ratio device pixels. With the ratio set on it before the painter
    // starts, the callback draws in logical units: 120 x 45 at 2 gives 240 x 90 pixels.
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, QRect(QPoint(0, 0), size));
    return image;
}

// A bubble drawn straight with QPainter, as the fast path must look.
void drawDirectly(QPainter &p, const QRect &box, const QColor &fill, const std::optional<QColor> &border)
{
    // The half pixels put a one pixel wide border on whole pixels. Below, one more pixel is left
    // free for the shadow: in a box 38 high the shape ends at 36.5 and the shadow, moved down by
    // one, at 37.5.
    const QRectF r = QRectF(box).adjusted(0.5, 0.5, -0.5, -1.5);
    p.setPen(Qt::NoPen);
    // Border and shadow go together; without a border there is just the filled shape. The shadow
    // is drawn first, so the shape covers all of it but the lower rim.
    if (border) {
        p.setBrush(QColor(0, 0, 0, 14));
        p.drawRoundedRect(r.translated(0, 1), bubbleRadius, bubbleRadius);
        p.setPen(QPen(*border, 1));
    }
    p.setBrush(fill);
    p.drawRoundedRect(r, bubbleRadius, bubbleRadius);
}

// Gives the largest gap in a single channel of a single pixel, so one wrong pixel is not averaged
// away. Both images must have the same size, because b is read at the coordinates of a; the caller
// checks that first.
int largestChannelDifference(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            worst = std::max({ worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                               std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q)) });
        }
    return worst;
}

} // namespace

TEST_F(MessageListTest, RowRangesLeaveTheRowsAFreshListWouldShow)
{
    // Two days, so day headers move with the ranges.
    QList<QVariantMap> rows;
    // m0 to m2 are from "you" and the rest mine; m0 to m3 fall on the 5th, m4 and m5 on the 6th.
    // So the sender and the day change at different places.
    for (int i = 0; i < 6; ++i)
        rows << message(QStringLiteral("m%1").arg(i), i < 3 ? QStringLiteral("you") : QStringLiteral("me"),
                        QStringLiteral("메시지 %1").arg(i), at(i < 4 ? 5 : 6, 9, i));
    // The two functions must describe the same change, one on the plain list that serves as the
    // model and one through the range calls under test.
    struct Step {
        const char *name;
        std::function<void(QList<QVariantMap> &)> change; // on the expected rows
        std::function<void()> tell; // the same, as a range
    };
    const QVariantMap late = message("n1", "me", QStringLiteral("새 메시지"), at(7, 10, 0));
    const QVariantMap older = message("o1", "you", QStringLiteral("예전 메시지"), at(6, 8, 0));
    const QVariantMap sameRun = message("n2", "me", QStringLiteral("또 새 메시지"), at(7, 10, 0));
    // A copy of a starting row with one field changed. It replaces the row at the same index,
    // which is still right when its step comes, because the steps before it touch just the end.
    const QVariantMap read = [&] {
        QVariantMap m = rows[4];
        m.insert(QStringLiteral("readBy"), QStringList { "you", "third" });
        return m;
    }();
    const QVariantMap moved = [&] {
        QVariantMap m = rows[3];
        m.insert(QStringLiteral("createdAt"), at(6, 7, 0)); // to the next day: the headers move
        return m;
    }();
    // The steps build on each other and their indices hold in this order alone. The count goes
    // from 6 to 7 and 8, back to 7, stays there for the two changes, then goes to 6, 5 and 6
    // again. By the removal at index 3 that row has moved to the 6th, which makes it the first of
    // its day.
    const Step steps[] = {
        { "a new message at the end, on a new day", [&](auto &r) { r.append(late); },
          [&] { list.insertMessages(6, { late }); } },
        { "another of the same run at the end: the time leaves the row above",
          [&](auto &r) { r.append(sameRun); }, [&] { list.insertMessages(7, { sameRun }); } },
        { "the last row goes", [&](auto &r) { r.removeLast(); }, [&] { list.removeMessages(7, 1); } },
        { "read marks change one row", [&](auto &r) { r[4] = read; },
          [&] { list.changeMessages(4, { read }); } },
        { "a row moves to another day", [&](auto &r) { r[3] = moved; },
          [&] { list.changeMessages(3, { moved }); } },
        { "the last row goes", [&](auto &r) { r.removeLast(); }, [&] { list.removeMessages(6, 1); } },
        { "a row in the middle, first of its day, goes", [&](auto &r) { r.removeAt(3); },
          [&] { list.removeMessages(3, 1); } },
        { "a row put in the middle", [&](auto &r) { r.insert(2, older); },
          [&] { list.insertMessages(2, { older }); } },
    };
    for (const bool searching : { false, true }) {
        SCOPED_TRACE(searching ? "with a search shown" : "without a search");
        QList<QVariantMap> expected = rows;
        // The query occurs in each of the texts used here, so the filter hides nothing. The same
        // steps and indices hold for both rounds, and the second one takes the ranges through the
        // search.
        list.setSearchQuery(searching ? QStringLiteral("메시지") : QString());
        // Starts each round from the same six rows, since the steps have changed the list in the
        // round before.
        list.setMessages(expected);
        for (const Step &step : steps) {
            SCOPED_TRACE(step.name);
            step.change(expected);
            step.tell();
            // Lays the rows out at once, so the checks need not wait for the event loop.
            list.rows()->layoutNow();
            EXPECT_EQ(list.shownMessages(), expected);
            EXPECT_EQ(list.rowCount(), expected.size() + 1) << "the rows and the spacer";
            // Every row on screen shows what a list made anew for these messages shows.
            MessageList fresh;
            // Given the same uid, members, query and size as the list under test, since a
            // difference in one of these could by itself change what the rows show.
            fresh.setMyUid(QStringLiteral("me"));
            fresh.setMembers({ "me", "you", "third", "fourth" });
            fresh.setSearchQuery(searching ? QStringLiteral("메시지") : QString());
            fresh.setMessages(expected);
            fresh.resize(list.size());
            fresh.show();
            // Both lists go to the top, so that they have the same rows on screen to compare.
            fresh.jumpToIndex(0, 0);
            list.jumpToIndex(0, 0);
            fresh.rows()->layoutNow();
            list.rows()->layoutNow();
            for (int i = 0; i < expected.size(); ++i) {
                MessageRow *ours = list.rowAt(i);
                MessageRow *theirs = fresh.rowAt(i);
                // A row out of view may have no widget in one of the lists, so a pair is compared
                // just where both have one. The messages themselves were all compared above.
                if (ours && theirs) {
                    EXPECT_EQ(ours->view(), theirs->view()) << "row " << i;
                }
            }
        }
    }
}

TEST(BubbleShape, PiecedFromItsCornersItLooksAsDrawnStraight)
{
    const QColor accent(0x4a, 0x7d, 0xff);
    const QColor bubble(Qt::white);
    const QColor border(0xe3, 0xe6, 0xea);
    struct Case {
        QSize size;
        qreal ratio;
        bool bordered;
    };
    // The sizes lie on both sides of the rule for piecing: just large enough, much wider or
    // higher, and too small. The ratios do the same with 1 and 2 against 1.5.
    const Case cases[] = {
        { { 37, 38 }, 1, false }, // the smallest that is pieced
        { { 37, 38 }, 1, true },   { { 212, 39 }, 1, true }, { { 64, 140 }, 1, false },
        { { 500, 310 }, 1, true }, { { 120, 45 }, 2, true }, { { 120, 45 }, 2, false },
        { { 30, 34 }, 1, true }, // smaller than its corners: drawn as it is
        { { 90, 50 }, 1.5, true }, // a fractional scale: drawn as it is
    };
    for (const Case &c : cases) {
        const std::optional<QColor> edge = c.bordered ? std::optional<QColor>(border) : std::nullopt;
        // The bordered bubble is white on a white canvas, so what is compared there is its edge
        // and shadow. The one without a border takes the accent colour, or it could not be seen.
        const QColor &fill = c.bordered ? bubble : accent;
        const QImage want = bubbleOnWhite(
            c.size, c.ratio, [&](QPainter &p, const QRect &box) { drawDirectly(p, box, fill, edge); });
        const QImage got = bubbleOnWhite(
            c.size, c.ratio, [&](QPainter &p, const QRect &box) { paintBubbleShape(p, box, fill, edge); });
        ASSERT_EQ(got.size(), want.size());
        // One step per channel is allowed, for the rounding when pieces drawn beforehand are
        // blended on to the canvas.
        EXPECT_LE(largestChannelDifference(got, want), 1)
            << c.size.width() << "x" << c.size.height() << " at " << c.ratio
            << (c.bordered ? " with" : " without") << " a border";
    }
}

// Inside a text bubble an emoji stands as tall as the syllables around it.
TEST_F(MessageListTest, AnEmojiInABubbleTakesTheLinesTextSize)
{
    list.setMessages(
        { message("x", "you", QStringLiteral("가나다 😀 라마바"), at(5, 9, 0), QStringLiteral("민수")) });
    MessageRow *row = list.rowAt(0);
    ASSERT_NE(row, nullptr);
    const QImage bubble = row->bubble()->grab().toImage();
    // The syllables are the dark pixels, the face the yellow ones; each one's height is its rows' extent.
    auto extent = [&bubble](const std::function<bool(const QColor &)> &is) {
        // Starting values for the case that nothing matches: top stays at the height and bottom at
        // -1, so the result is zero or less and the checks on the sizes stop the test.
        int top = bubble.height();
        int bottom = -1;
        for (int y = 0; y < bubble.height(); ++y)
            for (int x = 0; x < bubble.width(); ++x)
                if (is(bubble.pixelColor(x, y))) {
                    top = qMin(top, y);
                    bottom = qMax(bottom, y);
                }
        return bottom - top + 1;
    };
    // Opaque, dark and almost without colour picks the strokes of the letters. The pale pixels at
    // their smoothed edges are left out.
    const int text
        = extent([](const QColor &c) { return c.alpha() == 255 && c.value() < 90 && c.saturation() < 60; });
    const int emoji = extent([](const QColor &c) {
        return c.alpha() == 255 && c.red() > 200 && c.green() > 140 && c.blue() < 90;
    });
    // Makes sure that real letters were found and not a stray dark row or two, since both limits
    // below are measured against this height.
    ASSERT_GT(text, 10);
    ASSERT_GT(emoji, 0);
    // With letters 20 pixels high the emoji may be between 18.4 and 25. The range leaves room for
    // fonts whose faces do not fill the line exactly, yet an emoji at twice the text's size fails.
    EXPECT_GE(emoji, 0.92 * text) << "emoji " << emoji << " px, text " << text << " px";
    EXPECT_LE(emoji, 1.25 * text) << "emoji " << emoji << " px, text " << text << " px";
}

// Two users chatting end to end: the cloud server, each user's main process with its hub, and each user's
// chat window. What A sends in A's window (a text, a picture, a file) shows in B's window in the order it
// was sent; B reading it brings A's unread marks and B's unread counter to zero; A deleting a message
// shows the deleted notice on both sides.
#include "tests/e2e/two_machines.h"

#include "app/features/chat/composer/composer_send.h"
#include "app/features/chat/message_list/message_row.h"
#include "channel/native_methods.h"

#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

QString textOf(const QVariantMap &m, const char *key)
{
    return m.value(QString::fromLatin1(key)).toString();
}

// The stored copy of a message of `uid` of this kind that the list shows and that is not in `known`: what
// the other user's window shows comes from the cloud only (a file's upload placeholders stay on the
// sender's side).
std::optional<QVariantMap> newStoredCopy(const app::chat::MessageList &list, const QString &uid,
                                         const QString &kind, const QStringList &known)
{
    for (const QVariantMap &m : list.shownMessages()) {
        const QString id = textOf(m, "id");
        if (textOf(m, "senderUid") == uid && textOf(m, "kind") == kind && !id.isEmpty()
            && !known.contains(id))
            return m;
    }
    return std::nullopt;
}

// The rows a window's list has made for the messages it shows, by index; null where it has none (yet).
QList<app::chat::MessageRow *> madeRows(const app::chat::MessageList &list)
{
    QList<app::chat::MessageRow *> rows;
    for (int i = 0; i < list.shownMessages().size(); ++i)
        rows << list.rowAt(i);
    return rows;
}

bool allMade(const QList<app::chat::MessageRow *> &rows)
{
    return std::all_of(rows.begin(), rows.end(), [](const auto *row) { return row != nullptr; });
}

QStringList idsOf(const QList<QVariantMap> &messages)
{
    QStringList ids;
    for (const QVariantMap &m : messages)
        ids << textOf(m, "id");
    return ids;
}

class TwoUsersChat : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        ASSERT_TRUE(machines.start(&why)) << why.toStdString();
        // The room's document as the cloud holds it, followed live.
        roomDoc = machines.admin()
                      .doc(QStringLiteral("privateChats/") + machines.roomId)
                      .addSnapshotListener(
                          [this](const cloud::DocumentSnapshot &s, const cloud::FirestoreError *) {
                              room = s;
                              changed();
                          });
    }
    void TearDown() override { roomDoc.remove(); }

    std::optional<qint64> unreadOf(const QString &uid) const
    {
        if (!room)
            return std::nullopt;
        const auto v = room->get(cloud::FieldPath({ QStringLiteral("unreadCountMap"), uid }));
        if (!v || v->kind() != cloud::Value::Kind::Integer)
            return std::nullopt;
        return v->integerValue();
    }

    // Sends one composer send from A's window and waits until B's window shows it.
    QVariantMap sendFromA(const app::ComposerSend &send, const QString &kind)
    {
        machines.a.window->sendComposed(send);
        std::optional<QVariantMap> copy;
        waitFor(
            [&] {
                copy = newStoredCopy(*machines.b.list, machines.a.uid, kind, sent);
                return copy.has_value();
            },
            60000);
        if (!copy) {
            ADD_FAILURE() << "B's window never showed A's " << kind.toStdString() << " send";
            return {};
        }
        sent << textOf(*copy, "id");
        return *copy;
    }

    TwoMachines machines;
    cloud::ListenerRegistration roomDoc;
    std::optional<cloud::DocumentSnapshot> room;
    QStringList sent; // ids of A's messages, in the order A sent them
    QTemporaryDir files;
};

TEST_F(TwoUsersChat, SendsReachTheOtherWindowInOrderAreReadAndDeleted)
{
    app::ChatRoomWindow &windowB = *machines.b.window;
    app::chat::MessageList &listA = *machines.a.list;
    app::chat::MessageList &listB = *machines.b.list;
    const QString a = machines.a.uid;
    const QString b = machines.b.uid;
    // B is away from its window while A sends: its read marks wait until it comes back.
    finish(windowB.handleHostCall(
        { channel::native::kChatWindowFocusChanged, QVariantMap { { QStringLiteral("focused"), false } } }));
    ASSERT_FALSE(windowB.state().isWindowActive())
        << "application state " << int(QGuiApplication::applicationState());

    // A text, a picture and a file, each sent once the one before has reached B.
    const QString text = QStringLiteral("안녕하세요, 사진이랑 파일 보낼게요");
    const QVariantMap textCopy = sendFromA({ text, {}, std::nullopt, {} }, QStringLiteral("text"));
    ASSERT_EQ(textOf(textCopy, "text"), text);

    QImage picture(320, 200, QImage::Format_ARGB32);
    picture.fill(QColor(40, 120, 220));
    const QString picturePath = files.filePath(QStringLiteral("바다.png"));
    ASSERT_TRUE(picture.save(picturePath));
    const QVariantMap pictureCopy = sendFromA({ {}, picturePath, std::nullopt, {} }, QStringLiteral("image"));
    ASSERT_TRUE(textOf(pictureCopy, "imageUrl").startsWith(QStringLiteral("http")))
        << textOf(pictureCopy, "imageUrl").toStdString();

    const QString filePath = files.filePath(QStringLiteral("회의록.txt"));
    QFile file(filePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("3시 회의: 출시 일정\n");
    file.close();
    const QVariantMap fileCopy
        = sendFromA({ {},
                      {},
                      app::PendingFile { QStringLiteral("회의록.txt"), filePath, QFileInfo(filePath).size() },
                      {} },
                    QStringLiteral("file"));
    ASSERT_EQ(textOf(fileCopy, "fileName"), QStringLiteral("회의록.txt"));
    ASSERT_TRUE(textOf(fileCopy, "fileUrl").startsWith(QStringLiteral("http")))
        << textOf(fileCopy, "fileUrl").toStdString();

    // B's window shows exactly those three, in the order sent, as A's own window does once its placeholders
    // are retired, and has made a row for each: the text, the picture's box and the file's card.
    ASSERT_TRUE(
        pollFor([&] { return idsOf(listB.shownMessages()) == sent && allMade(madeRows(listB)); }, 60000))
        << "B shows " << idsOf(listB.shownMessages()).join(u' ').toStdString() << ", A sent "
        << sent.join(u' ').toStdString();
    ASSERT_TRUE(
        pollFor([&] { return idsOf(listA.shownMessages()) == sent && allMade(madeRows(listA)); }, 30000))
        << "A shows " << idsOf(listA.shownMessages()).join(u' ').toStdString();
    {
        const QList<app::chat::MessageRow *> rows = madeRows(listB);
        EXPECT_FALSE(rows[0]->view().mine);
        EXPECT_EQ(rows[0]->view().reply.displayText, text);
        ASSERT_NE(rows[0]->bubble()->textView(), nullptr);
        EXPECT_NE(rows[1]->bubble()->imageBox(), nullptr);
        EXPECT_EQ(rows[1]->view().imageUrl, textOf(pictureCopy, "imageUrl"));
        ASSERT_NE(rows[2]->bubble()->fileCard(), nullptr);
        EXPECT_EQ(rows[2]->view().fileName, QStringLiteral("회의록.txt"));
        for (const auto *row : rows)
            EXPECT_EQ(row->view().sender, a);
    }

    // Unread while B is away: A's rows count B as not having read them, and B's counter in the room went up.
    ASSERT_TRUE(pollFor(
        [&] {
            const auto rows = madeRows(listA);
            return allMade(rows)
                && std::all_of(rows.begin(), rows.end(), [](auto *r) { return r->view().unread == 1; });
        },
        30000))
        << "A's rows do not show B's unread mark";
    ASSERT_TRUE(waitFor([&] { return unreadOf(b).value_or(0) > 0; }, 30000))
        << "B's unread counter never rose";

    // B comes back to its window: its read marks reach the cloud, and A's rows and B's counter go to zero.
    finish(windowB.handleHostCall(
        { channel::native::kChatWindowFocusChanged, QVariantMap { { QStringLiteral("focused"), true } } }));
    ASSERT_TRUE(pollFor(
        [&] {
            const auto rows = madeRows(listA);
            return rows.size() == 3 && allMade(rows)
                && std::all_of(rows.begin(), rows.end(), [](auto *r) { return r->view().unread == 0; });
        },
        60000))
        << "A's rows still count unread readers";
    for (const QVariant &entry : machines.a.window->timeline().messages())
        EXPECT_TRUE(entry.toMap().value(QStringLiteral("readBy")).toStringList().contains(b))
            << textOf(entry.toMap(), "id").toStdString();
    ASSERT_TRUE(waitFor([&] { return unreadOf(b) == 0; }, 30000))
        << "B's unread counter is " << unreadOf(b).value_or(-1);
    EXPECT_EQ(unreadOf(a).value_or(0), 0);

    // A deletes its text: both windows show the deleted notice in its place, the rest untouched.
    machines.a.client->deleteMessage(sent[0]);
    const auto deletedOnBothSides = [&] {
        for (app::chat::MessageList *list : { &listA, &listB }) {
            const auto rows = madeRows(*list);
            if (rows.size() != 3 || !allMade(rows) || !rows[0]->view().deleted)
                return false;
            if (rows[0]->bubble()->textView() != nullptr)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(pollFor(deletedOnBothSides, 60000)) << "the deletion did not reach both windows";
    for (app::chat::MessageList *list : { &listA, &listB }) {
        const auto rows = madeRows(*list);
        EXPECT_EQ(idsOf(list->shownMessages()), sent);
        EXPECT_FALSE(rows[1]->view().deleted);
        EXPECT_FALSE(rows[2]->view().deleted);
    }
    // Nothing made either window end, and no send of A's window stayed unconfirmed.
    EXPECT_FALSE(machines.a.ended.has_value());
    EXPECT_FALSE(machines.b.ended.has_value());
    EXPECT_EQ(machines.a.window->timeline().waitingCount(), 0);
    EXPECT_TRUE(machines.a.running() && machines.b.running());
}

} // namespace

// How a send ends as a person sees it, end to end (the cloud server, both users' main processes with their
// hubs, both chat windows): a text sent while the cloud server is stopped shows it is being sent, then that
// it failed, and is delivered once when the server comes back on the same data; the first text of a pair
// who never chatted is stored and reaches the other user; a text the cloud refuses keeps its failed row.
#include "tests/e2e/two_machines.h"

#include "app/features/chat/composer/composer_send.h"
#include "app/features/chat/message_list/message_row.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

QString textOf(const QVariantMap &m, const char *key)
{
    return m.value(QString::fromLatin1(key)).toString();
}

// The rows of a list that show this text, made or not.
QList<int> rowsWithText(const app::chat::MessageList &list, const QString &text)
{
    QList<int> rows;
    for (int i = 0; i < list.shownMessages().size(); ++i)
        if (textOf(list.shownMessages().at(i), "text") == text)
            rows << i;
    return rows;
}

// The one made row of a list that shows this text; none while there is not exactly one.
app::chat::MessageRow *onlyRowWith(const app::chat::MessageList &list, const QString &text)
{
    const QList<int> rows = rowsWithText(list, text);
    return rows.size() == 1 ? list.rowAt(rows.first()) : nullptr;
}

QString sendState(const app::chat::MessageRow *row)
{
    return row && row->sendStateLabel() ? row->sendStateLabel()->text() : QString();
}

// Written where the test shots go, and under /work/shots for the closing note when that folder is there.
void shoot(QWidget *window, const QString &name)
{
    const QImage shot = window->grab().toImage();
    const QString dir = qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/test-shots");
    QDir().mkpath(dir);
    shot.save(dir + u'/' + name + QStringLiteral(".png"));
}

int storedWithText(TwoMachines &machines, const QString &text)
{
    const auto all = finish(
        machines.admin()
            .collection(QStringLiteral("privateChats/") + machines.roomId + QStringLiteral("/messages"))
            .get(cloud::Source::Server));
    if (!all)
        return -1;
    int n = 0;
    for (const cloud::DocumentSnapshot &doc : all->docs()) {
        const auto value = doc.get(cloud::FieldPath({ QStringLiteral("text") }));
        n += value && value->kind() == cloud::Value::Kind::String && value->stringValue() == text ? 1 : 0;
    }
    return n;
}

TEST(SendOutcomes, ATextSentWhileTheCloudIsStoppedIsPendingThenFailedThenDeliveredOnce)
{
    TwoMachines machines;
    QString why;
    ASSERT_TRUE(machines.start(&why)) << why.toStdString();
    app::ChatRoomWindow &windowA = *machines.a.window;
    app::chat::MessageList &listA = *machines.a.list;
    app::chat::MessageList &listB = *machines.b.list;
    // The program's 40 s, shortened: what matters is what the row shows before and after.
    windowA.timeline().setTimings({ 8000 });

    // A conversation under way: one text reaches B while the server runs.
    const QString before = QStringLiteral("서버가 멈추기 전");
    windowA.sendComposed({ before, {}, std::nullopt, {} });
    ASSERT_TRUE(waitFor([&] { return rowsWithText(listB, before).size() == 1; }, 60000));

    machines.server.stop();
    const QString during = QStringLiteral("서버가 멈춘 동안 보낸 메시지");
    windowA.sendComposed({ during, {}, std::nullopt, {} });
    // Being sent: A's one row of it says so in place of its time.
    ASSERT_TRUE(
        pollFor([&] { return sendState(onlyRowWith(listA, during)) == QStringLiteral("전송중..."); }, 30000))
        << "A's row says " << sendState(onlyRowWith(listA, during)).toStdString();
    EXPECT_FALSE(onlyRowWith(listA, during)->showsTime());
    shoot(&windowA, QStringLiteral("e2e_send_pending"));
    // Not acknowledged in time: the same row has failed and offers to send it again.
    ASSERT_TRUE(pollFor(
        [&] {
            app::chat::MessageRow *row = onlyRowWith(listA, during);
            return row && row->retryButton() && sendState(row) == QStringLiteral("전송 실패");
        },
        60000))
        << "A's row says " << sendState(onlyRowWith(listA, during)).toStdString();
    EXPECT_EQ(onlyRowWith(listA, during)->removeButton()->text(), QStringLiteral("삭제"));
    EXPECT_EQ(rowsWithText(listA, during).value(0), listA.shownMessages().size() - 1)
        << "the newest row stays last until the cloud gives it a time";
    shoot(&windowA, QStringLiteral("e2e_send_failed"));
    EXPECT_TRUE(rowsWithText(listB, during).isEmpty());

    // The server comes back on the same data: the write A's main process kept lands, once; A's row loses
    // its mark and shows its time, and B sees it.
    ASSERT_TRUE(machines.server.restart());
    ASSERT_TRUE(pollFor(
        [&] {
            app::chat::MessageRow *row = onlyRowWith(listA, during);
            return row && !row->sendStateLabel() && row->showsTime()
                && rowsWithText(listB, during).size() == 1;
        },
        120000))
        << "A's row says " << sendState(onlyRowWith(listA, during)).toStdString() << ", B shows "
        << rowsWithText(listB, during).size();
    EXPECT_EQ(storedWithText(machines, during), 1);
    EXPECT_EQ(rowsWithText(listA, during).size(), 1);
    EXPECT_TRUE(machines.a.window->timeline().localRows().isEmpty());

    // A's main process recorded the save of that message: started while the server was down, confirmed
    // once it was back. What it recorded about the send is printed for whoever reads the run.
    const QString id = textOf(listA.shownMessages().at(rowsWithText(listA, during).first()), "id");
    QStringList saves;
    ASSERT_TRUE(pollFor(
        [&] {
            saves.clear();
            const QString logs = machines.a.home.filePath(QStringLiteral("data/Orvane/logs"));
            for (const QString &name : QDir(logs).entryList(QDir::Files, QDir::Name)) {
                QFile log(logs + u'/' + name);
                if (!log.open(QIODevice::ReadOnly))
                    continue;
                for (const QByteArray &line : log.readAll().split('\n'))
                    if (line.contains(id.toUtf8()) || line.contains("recovery") || line.contains("send_"))
                        saves << QString::fromUtf8(line);
            }
            return saves.filter(QStringLiteral("message_save_confirmed")).filter(id).size() == 1;
        },
        30000))
        << saves.join(u'\n').toStdString();
    EXPECT_EQ(saves.filter(QStringLiteral("message_save_started")).filter(id).size(), 1);
    std::printf("diagnostics of A's main process about the send:\n%s\n", qPrintable(saves.join(u'\n')));
}

} // namespace

namespace {

TEST(SendOutcomes, TheFirstTextOfAPairWhoNeverChattedMakesTheirRoomAndReachesTheOther)
{
    TwoMachines machines;
    machines.makeRoom = false;
    QString why;
    ASSERT_TRUE(machines.start(&why)) << why.toStdString();
    const auto room = finish(
        machines.admin().doc(QStringLiteral("privateChats/") + machines.roomId).get(cloud::Source::Server));
    ASSERT_TRUE(room.has_value());
    ASSERT_FALSE(room->exists()) << "the pair never chatted";

    const QString text = QStringLiteral("처음 인사드려요");
    machines.a.window->sendComposed({ text, {}, std::nullopt, {} });
    ASSERT_TRUE(waitFor([&] { return rowsWithText(*machines.b.list, text).size() == 1; }, 60000))
        << "B never saw A's first text";
    ASSERT_TRUE(pollFor(
        [&] {
            app::chat::MessageRow *row = onlyRowWith(*machines.a.list, text);
            return row && !row->sendStateLabel() && row->showsTime();
        },
        30000));
    EXPECT_EQ(storedWithText(machines, text), 1);
    const auto made = finish(
        machines.admin().doc(QStringLiteral("privateChats/") + machines.roomId).get(cloud::Source::Server));
    ASSERT_TRUE(made && made->exists());
    const auto users = made->get(cloud::FieldPath({ QStringLiteral("users") }));
    ASSERT_TRUE(users && users->kind() == cloud::Value::Kind::Array);
    QStringList uids;
    for (const cloud::Value &uid : users->arrayValue())
        uids << uid.stringValue();
    uids.sort();
    QStringList pair { machines.a.uid, machines.b.uid };
    pair.sort();
    EXPECT_EQ(uids, pair);
    // The message counted for B in the room that was made for it, unless B's open window has read it
    // meanwhile: its read mark sets the count to 0 and B's read time, which the new room holds as null.
    const auto unread = made->get(cloud::FieldPath({ QStringLiteral("unreadCountMap"), machines.b.uid }));
    ASSERT_TRUE(unread && unread->kind() == cloud::Value::Kind::Integer);
    const auto readByB = made->get(cloud::FieldPath({ QStringLiteral("lastReadMap"), machines.b.uid }));
    const bool bRead = readByB && readByB->kind() == cloud::Value::Kind::Timestamp;
    EXPECT_EQ(unread->integerValue(), bRead ? 0 : 1);
}

TEST(SendOutcomes, ATextTheCloudRefusesKeepsItsFailedRowAndGoesAgainOnce)
{
    // A window that does not make the room (as every window did before): the cloud refuses the text of a
    // room never made, the row fails with the text kept, and once the room exists it goes again, once.
    TwoMachines machines;
    machines.makeRoom = false;
    QString why;
    ASSERT_TRUE(machines.start(&why, TwoMachines::Windows::Neither)) << why.toStdString();
    machines.a.documents.reset();
    ASSERT_TRUE(machines.a.openWindow(machines.roomId, machines.b.name, TwoMachines::kWindowOfA, &why, false))
        << why.toStdString();
    ASSERT_TRUE(machines.b.openWindow(machines.roomId, machines.a.name, TwoMachines::kWindowOfB, &why, false))
        << why.toStdString();
    app::chat::MessageList &listA = *machines.a.list;

    const QString text = QStringLiteral("방이 아직 없을 때 보낸 메시지");
    machines.a.window->sendComposed({ text, {}, std::nullopt, {} });
    ASSERT_TRUE(pollFor(
        [&] {
            app::chat::MessageRow *row = onlyRowWith(listA, text);
            return row && row->retryButton() && sendState(row) == QStringLiteral("전송 실패");
        },
        60000))
        << "A's row says " << sendState(onlyRowWith(listA, text)).toStdString();
    const QList<QVariantMap> &local = machines.a.window->timeline().localRows();
    ASSERT_EQ(local.size(), 1);
    EXPECT_EQ(textOf(local.first(), "text"), text) << "what A typed is kept";
    EXPECT_FALSE(local.first().value(app::kSendUncertainKey).toBool()) << "the cloud's refusal is final";
    EXPECT_EQ(storedWithText(machines, text), 0);

    cloud::MapFieldValue room;
    room.insert(
        QStringLiteral("users"),
        cloud::Value::array({ cloud::Value::string(machines.a.uid), cloud::Value::string(machines.b.uid) }));
    ASSERT_TRUE(finish(machines.admin().doc(QStringLiteral("privateChats/") + machines.roomId).set(room)));
    onlyRowWith(listA, text)->retryButton()->click();
    ASSERT_TRUE(waitFor([&] { return rowsWithText(*machines.b.list, text).size() == 1; }, 60000));
    ASSERT_TRUE(pollFor([&] { return machines.a.window->timeline().localRows().isEmpty(); }, 30000));
    EXPECT_EQ(rowsWithText(listA, text).size(), 1);
    EXPECT_EQ(storedWithText(machines, text), 1);
}

} // namespace

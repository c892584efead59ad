// What the user must see stays on screen: a failed row that appears at the end, the last message when the
// input area grows (the attachment strip opens), and where the list was once a search closes. Each is
// checked by the row's geometry against the list's viewport.
#include "app/components/lazy_row_list.h"
#include "app/features/chat/chat_app_bar.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/message_list/message_list.h"
#include "tests/app/chat/chat_fixture.h"

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWebSocket>

#include <QCoroSignal>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString kRoom = QStringLiteral("g-view");

QVariantMap message(int n)
{
    return { { QStringLiteral("id"), QStringLiteral("m%1").arg(n, 2, 10, QLatin1Char('0')) },
             { QStringLiteral("roomId"), kRoom },
             { QStringLiteral("senderUid"), n % 3 ? QStringLiteral("u2") : QStringLiteral("me") },
             { QStringLiteral("kind"), QStringLiteral("text") },
             { QStringLiteral("text"), QStringLiteral("메시지 %1 입니다").arg(n) },
             { QStringLiteral("createdAt"), qint64(1765000000000) + n * 60000 } };
}

class InView : public ChatHub {
protected:
    // A window of a room with 40 messages, at the end of its list, with an input area of `inputHeight`.
    ChatRoomWindow &openLongRoom()
    {
        storeGroupRoom(kRoom, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        QVariantList history;
        for (int n = 1; n <= 40; ++n)
            history.append(message(n));
        services->groupPageResult = history;
        ChatRoomWindow &w = openWindow(kRoom);
        QObject::connect(&w.state(), &ChatRoomState::olderStateChanged, &w, [this, &w] {
            if (w.state().isLoadingOlder())
                ++olderPagesAsked;
        });
        list = new chat::MessageList;
        w.attachMessageList(list);
        input = new QWidget;
        input->setFixedHeight(60);
        w.setInputBar(input);
        EXPECT_TRUE(waitJoined());
        EXPECT_TRUE(spinUntil([&] { return list->shownMessages().size() == 40; }));
        rows = list->findChild<components::LazyRowList *>(QStringLiteral("messageRows"));
        EXPECT_NE(rows, nullptr);
        EXPECT_TRUE(spinUntil([&] {
            return lastMessageBottom() && *lastMessageBottom() <= viewportHeight();
        })) << "the window opens at its end";
        return w;
    }

    int viewportHeight() const { return rows->viewport()->height(); }

    // The bottom edge of a widget in the viewport's coordinates, when it is shown there.
    std::optional<int> bottomOf(const QWidget *widget) const
    {
        if (!widget || !widget->isVisible())
            return std::nullopt;
        return widget->mapTo(rows->viewport(), QPoint(0, widget->height())).y();
    }
    std::optional<int> lastMessageBottom() const
    {
        return bottomOf(list->rowAt(static_cast<int>(list->shownMessages().size()) - 1));
    }
    // The id of the message whose row holds the viewport's top, and how far above it that row begins.
    std::pair<QString, int> topRow() const
    {
        for (int i = 0; i < list->shownMessages().size(); ++i) {
            const QWidget *row = list->rowAt(i);
            if (!row || !row->isVisible())
                continue;
            const int top = row->mapTo(rows->viewport(), QPoint(0, 0)).y();
            if (top <= 0 && top + row->height() > 0)
                return { list->shownMessages().at(i).value(QStringLiteral("id")).toString(), top };
        }
        return {};
    }
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    chat::MessageList *list = nullptr;
    QWidget *input = nullptr;
    components::LazyRowList *rows = nullptr;
    int olderPagesAsked = 0;
};

TEST_F(InView, AFailedRowAtTheEndIsShownWithItsChoices)
{
    // The hub shows a text's local copy and never answers; a file's placeholder waits likewise. Each row
    // fails where it stands, at the end, and grows by its "전송 실패 / 다시 보내기 / 삭제" line.
    QTimer never;
    services->onSendMessage = [this, &never](QString room, QVariantMap message) -> QCoro::Task<void> {
        if (message.value("kind") == QLatin1String("text"))
            hub->broadcastMessage(room,
                                  data::ChatMessage::fromMap({ { "id", message.value("messageId") },
                                                               { "kind", "text" },
                                                               { "text", message.value("text") },
                                                               { "senderUid", "me" } }));
        co_await qCoro(&never, &QTimer::timeout);
    };
    QTemporaryDir dir;
    const QString document = dir.filePath(QStringLiteral("회의록.txt"));
    QFile file(document);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("3시 회의");
    file.close();
    for (const bool text : { true, false }) {
        SCOPED_TRACE(text ? "a text" : "a file");
        window.reset();
        client.reset();
        ChatRoomWindow &w = openLongRoom();
        w.timeline().setTimings({ 300 });
        if (text)
            w.sendComposed({ QStringLiteral("연결이 끊긴 동안 보낸 꽤 긴 메시지입니다. 두 줄이 넘도록 길게 "
                                            "씁니다. 전송 실패 줄까지 보여야 합니다."),
                             {},
                             std::nullopt,
                             {} });
        else
            w.sendComposed({ {}, {}, PendingFile { QStringLiteral("회의록.txt"), document, 11 }, {} });
        chat::MessageRow *row = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            row = list->rowAt(static_cast<int>(list->shownMessages().size()) - 1);
            return row && row->retryButton() && row->retryButton()->isVisible();
        }));
        EXPECT_EQ(list->shownMessages().size(), 41);
        settle();
        // The whole line is inside the viewport.
        for (const QWidget *part :
             { static_cast<QWidget *>(row->sendStateLabel()), static_cast<QWidget *>(row->retryButton()),
               static_cast<QWidget *>(row->removeButton()) }) {
            if (!part)
                continue;
            const std::optional<int> bottom = bottomOf(part);
            ASSERT_TRUE(bottom.has_value());
            EXPECT_LE(*bottom, viewportHeight()) << part->objectName().toStdString();
            EXPECT_GE(part->mapTo(rows->viewport(), QPoint(0, 0)).y(), 0);
        }
    }
}

// A window opens at its end: the rows at the top of its history never come into view on the way, so no
// older page is asked for until the user scrolls up to them.
TEST_F(InView, OpeningAtTheEndAsksForNoOlderPage)
{
    openLongRoom();
    settle();
    EXPECT_EQ(olderPagesAsked, 0);
    list->jumpToIndex(0, 0);
    EXPECT_TRUE(spinUntil([&] { return olderPagesAsked == 1; })) << "scrolled to the top, it pages";
}

TEST_F(InView, TheLastMessageStaysInViewWhenTheInputAreaGrows)
{
    openLongRoom();
    // The attachment strip opens above the editor: the input area grows, the list gets smaller.
    input->setFixedHeight(190);
    settle();
    ASSERT_TRUE(spinUntil([&] { return lastMessageBottom() && *lastMessageBottom() <= viewportHeight(); }))
        << "last message ends at " << lastMessageBottom().value_or(-1) << " of " << viewportHeight();
    EXPECT_GT(*lastMessageBottom(), viewportHeight() - 80) << "at the end, not somewhere above it";

    // A list the user scrolled up in stays where the user put it.
    list->jumpToIndex(10, 0);
    settle();
    const auto [topId, topEdge] = topRow();
    ASSERT_FALSE(topId.isEmpty());
    input->setFixedHeight(60);
    settle();
    EXPECT_EQ(topRow().first, topId);
}

TEST_F(InView, AClosedSearchReturnsToWhereTheListWas)
{
    ChatRoomWindow &w = openLongRoom();
    const auto search = [&](const QString &query) {
        w.appBar()->searchButton()->click();
        w.searchField()->setText(query);
        settle();
        ASSERT_EQ(list->shownMessages().size(), 1);
        w.appBar()->searchButton()->click(); // closes it
        settle();
        ASSERT_EQ(list->shownMessages().size(), 40);
    };
    // At the end before the search: at the end after it.
    search(QStringLiteral("메시지 3 입니다"));
    ASSERT_TRUE(spinUntil([&] { return lastMessageBottom() && *lastMessageBottom() <= viewportHeight(); }))
        << "last message ends at " << lastMessageBottom().value_or(-1) << " of " << viewportHeight();

    // Scrolled up to a message: that message is at the top again, at the same pixel.
    list->jumpToIndex(12, 0);
    settle();
    const auto before = topRow();
    ASSERT_EQ(before.first, QStringLiteral("m13"));
    search(QStringLiteral("메시지 37 입니다"));
    const auto after = topRow();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second, before.second);
}

} // namespace

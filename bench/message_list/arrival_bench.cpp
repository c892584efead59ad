// One new message in a room of 100 and in a room of 10,000 messages, as the chat window takes it: from the
// hub client's frame to the message list with the new row laid out at the end. The time of one arrival at
// each size (median over many arrivals) and their ratio; work that grows with the conversation shows as a
// ratio far above 1.
#include "app/components/theme.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/services/hub/hub_client.h"
#include "bench/support/bench_support.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quillmere::app;
using namespace quillmere::app::chat;

namespace {

constexpr int kArrivals = 60;

QVariantMap messageAt(int i)
{
    static const QStringList senders { QStringLiteral("me"), QStringLiteral("minsu"),
                                       QStringLiteral("jisu") };
    static const QStringList texts {
        QStringLiteral("네"),
        QStringLiteral("내일 회의는 10시에 시작합니다. 자료는 미리 읽어 와 주세요."),
        QStringLiteral("좋아요 👍"),
        QStringLiteral("링크 공유합니다 https://example.com/docs/plan 확인 부탁드려요"),
    };
    static const qint64 start = QDateTime(QDate(2024, 1, 1), QTime(9, 0)).toMSecsSinceEpoch();
    return { { QStringLiteral("id"), QStringLiteral("m%1").arg(i, 6, 10, QLatin1Char('0')) },
             { QStringLiteral("kind"), QStringLiteral("text") },
             { QStringLiteral("senderUid"), senders[(i / 3) % senders.size()] },
             { QStringLiteral("senderNickname"), senders[(i / 3) % senders.size()] },
             { QStringLiteral("text"), texts[i % texts.size()] },
             { QStringLiteral("createdAt"), start + qint64(i) * 7 * 60 * 1000 },
             { QStringLiteral("readBy"), QStringList { QStringLiteral("minsu") } } };
}

// The window's path: the hub client's frame into the room's timeline, and the row range it tells into the
// message list, as the chat window wires them.
struct Window {
    Window()
        : client(QStringLiteral("me"), QStringLiteral("g1"))
        , timeline(client, QStringLiteral("me"))
    {
        list.setMyUid(QStringLiteral("me"));
        list.setMembers({ QStringLiteral("me"), QStringLiteral("minsu"), QStringLiteral("jisu") });
        list.resize(490, 640);
        QObject::connect(&timeline, &ChatTimeline::rowsInserted, &list, [this](int first, int last) {
            list.setLocalPlaceholderIds(timeline.localRowIds());
            list.insertMessages(first, timeline.rowsIn(first, last));
        });
        QObject::connect(&timeline, &ChatTimeline::rowsReset, &list, [this] {
            list.setLocalPlaceholderIds(timeline.localRowIds());
            list.setMessages(timeline.allRows());
        });
        list.show();
    }

    void load(int count)
    {
        QVariantList history;
        for (int i = 0; i < count; ++i)
            history.append(messageAt(i));
        Q_EMIT client.historyReceived(history);
        list.scrollToEnd();
        list.rows()->layoutNow();
    }

    void arrive(int i)
    {
        QVariantMap frame = messageAt(i);
        frame.insert(QStringLiteral("type"), QStringLiteral("message"));
        Q_EMIT client.messageReceived(frame);
        list.scrollToEnd();
        list.rows()->layoutNow();
    }

    hub::HubClient client; // never connected: the frames are handed to it as its connection would
    ChatTimeline timeline;
    MessageList list;
};

double arrivalMs(int roomSize)
{
    Window window;
    window.load(roomSize);
    QCoreApplication::processEvents();
    std::vector<double> samples;
    for (int n = 0; n < kArrivals; ++n) {
        const qint64 start = quillmere::bench::nowNs();
        window.arrive(roomSize + n);
        samples.push_back((quillmere::bench::nowNs() - start) / 1e6);
        QCoreApplication::processEvents();
    }
    return quillmere::bench::percentiles(samples).p50;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::apply(AppTheme::lightTheme());
    // Small first, large second, then once more each way, so neither always finds the caches warm.
    const double small1 = arrivalMs(100);
    const double large1 = arrivalMs(10000);
    const double large2 = arrivalMs(10000);
    const double small2 = arrivalMs(100);
    const double small = std::min(small1, small2);
    const double large = std::min(large1, large2);
    std::printf("one arrival, room of   100 messages: %8.3f ms (median of %d)\n", small, kArrivals);
    std::printf("one arrival, room of 10000 messages: %8.3f ms (median of %d)\n", large, kArrivals);
    std::printf("ratio 10000:100 %8.2fx (work proportional to the rows changed: near 1x)\n", large / small);
    return 0;
}

// The chat window's message list with 10,000 messages against a plain QListView holding the same texts
// (word-wrapped, rows of varying height, scrolled per pixel), in the same run on the same platform:
// the time from handing over the history to the first painted frame, and frames per second while the whole
// list is scrolled from top to bottom in steps of half a viewport. Every wait is on the event loop, woken
// by the paint event of the list's viewport.
#include "app/components/theme.h"
#include "app/features/chat/message_list/message_list.h"
#include "bench/support/bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

using namespace quillmere::app;
using namespace quillmere::app::chat;

namespace {

constexpr int kMessages = 10000;
constexpr int kGuardMs = 60000;

QList<QVariantMap> history()
{
    const QStringList senders { QStringLiteral("me"), QStringLiteral("minsu"), QStringLiteral("jisu") };
    const QStringList texts {
        QStringLiteral("네"),
        QStringLiteral("내일 회의는 10시에 시작합니다. 자료는 미리 읽어 와 주세요."),
        QStringLiteral("좋아요 👍"),
        QStringLiteral("링크 공유합니다 https://example.com/docs/plan 확인 부탁드려요"),
        QStringLiteral(
            "오늘 점심은 뭐 먹을까요? 근처에 새로 생긴 식당이 있다던데 한번 가 볼까요? 다들 시간 괜찮으시면 "
            "12시에 로비에서 만나요."),
        QStringLiteral("😀😀"),
    };
    QList<QVariantMap> out;
    const qint64 start = QDateTime(QDate(2024, 1, 1), QTime(9, 0)).toMSecsSinceEpoch();
    for (int i = 0; i < kMessages; ++i) {
        out << QVariantMap {
            { QStringLiteral("id"), QStringLiteral("m%1").arg(i) },
            { QStringLiteral("senderUid"), senders[(i / 3) % senders.size()] },
            { QStringLiteral("senderNickname"), senders[(i / 3) % senders.size()] },
            { QStringLiteral("text"), texts[i % texts.size()] },
            { QStringLiteral("createdAt"), start + qint64(i) * 7 * 60 * 1000 },
            { QStringLiteral("readBy"), QStringList { QStringLiteral("minsu") } },
        };
    }
    return out;
}

// Runs the event loop until the widget has painted once after `action` (or the guard ran out).
bool paintedAfter(QWidget *target, const std::function<void()> &action)
{
    struct Filter : QObject {
        quillmere::bench::Waiter waiter { kGuardMs };
        bool painted = false;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && !painted) {
                painted = true;
                waiter.poke(); // the loop ends once this paint event has been handled
            }
            return false;
        }
    };
    Filter filter;
    target->installEventFilter(&filter);
    action();
    target->update();
    filter.waiter.until([&filter] { return filter.painted; });
    target->removeEventFilter(&filter);
    return filter.painted;
}

struct Figures {
    double firstPaintMs = 0;
    double fps = 0;
    int frames = 0;
};

// One list under test: how to make it and hand it the history, its viewport, and one scroll step.
struct Subject {
    std::function<QWidget *()> make; // shown, with the history, at the end
    std::function<QWidget *(QWidget *)> viewport;
    std::function<bool(QWidget *, int)> step; // false once the list no longer moves
    std::function<void(QWidget *)> toTop;
};

Figures measure(const Subject &s)
{
    Figures f;
    QWidget holder;
    holder.resize(490, 640);
    paintedAfter(&holder, [&] { holder.show(); });
    QElapsedTimer clock;
    clock.start();
    QWidget *widget = s.make();
    widget->setParent(&holder);
    widget->resize(holder.size());
    QWidget *viewport = s.viewport(widget);
    paintedAfter(viewport, [&] { widget->show(); });
    f.firstPaintMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    s.toTop(widget);
    paintedAfter(viewport, [] {});
    const int stepPx = viewport->height() / 2;
    clock.restart();
    while (true) {
        bool more = true;
        if (!paintedAfter(viewport, [&] { more = s.step(widget, stepPx); }))
            break;
        ++f.frames;
        if (!more)
            break;
    }
    f.fps = f.frames / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    delete widget;
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::apply(AppTheme::lightTheme());
    // Rounds from the first argument (default 3); "ours" as the second measures only the message list.
    const int kRounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
    const bool onlyOurs = argc > 2 && QByteArray(argv[2]) == "ours";
    const QList<QVariantMap> messages = history();
    QStringList texts;
    for (const QVariantMap &m : messages)
        texts << m.value(QStringLiteral("text")).toString();

    const Subject ours {
        [&] {
            auto *list = new MessageList;
            list->setMyUid(QStringLiteral("me"));
            list->setMembers({ QStringLiteral("me"), QStringLiteral("minsu"), QStringLiteral("jisu") });
            list->setMessages(messages);
            list->scrollToEnd();
            return static_cast<QWidget *>(list);
        },
        [](QWidget *w) { return static_cast<MessageList *>(w)->rows()->viewport(); },
        [](QWidget *w, int px) {
            LazyRowList *rows = static_cast<MessageList *>(w)->rows();
            const auto before = std::pair(rows->anchorIndex(), rows->anchorOffset());
            rows->scrollBy(px);
            return std::pair(rows->anchorIndex(), rows->anchorOffset()) != before;
        },
        [](QWidget *w) { static_cast<MessageList *>(w)->jumpToIndex(0, 0); },
    };
    const Subject plain {
        [&] {
            auto *view = new QListView;
            view->setWordWrap(true);
            view->setUniformItemSizes(false);
            view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
            view->setModel(new QStringListModel(texts, view));
            view->scrollToBottom();
            return static_cast<QWidget *>(view);
        },
        [](QWidget *w) { return static_cast<QListView *>(w)->viewport(); },
        [](QWidget *w, int px) {
            QScrollBar *bar = static_cast<QListView *>(w)->verticalScrollBar();
            const int before = bar->value();
            bar->setValue(before + px);
            return bar->value() != before;
        },
        [](QWidget *w) { static_cast<QListView *>(w)->verticalScrollBar()->setValue(0); },
    };

    std::vector<double> oursPaint, plainPaint, oursFps, plainFps;
    int oursFrames = 0, plainFrames = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which goes first, so neither always finds the caches warm.
        const Figures a = round % 2 ? (onlyOurs ? Figures {} : measure(plain)) : measure(ours);
        const Figures b = round % 2 ? measure(ours) : (onlyOurs ? Figures {} : measure(plain));
        const Figures &o = round % 2 ? b : a;
        const Figures &p = round % 2 ? a : b;
        oursPaint.push_back(o.firstPaintMs);
        plainPaint.push_back(p.firstPaintMs);
        oursFps.push_back(o.fps);
        plainFps.push_back(p.fps);
        oursFrames = o.frames;
        plainFrames = p.frames;
    }
    std::printf("message list bench: %d messages, %d rounds (medians), platform %s\n", kMessages, kRounds,
                qPrintable(QGuiApplication::platformName()));
    std::printf("%-22s first paint %8.1f ms   scroll %8.1f frames/s  (%d frames top to bottom)\n",
                "message list", median(oursPaint), median(oursFps), oursFrames);
    std::printf("%-22s first paint %8.1f ms   scroll %8.1f frames/s  (%d frames top to bottom)\n",
                "plain QListView", median(plainPaint), median(plainFps), plainFrames);
    std::printf("ratio list:QListView  first paint %8.2fx        scroll %8.2fx\n",
                median(oursPaint) / median(plainPaint), median(oursFps) / median(plainFps));
    return 0;
}

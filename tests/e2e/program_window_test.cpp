// The chat window the program opens itself: B has no window of the room open, so A's message pops up on B's
// screen; a click on the pop-up makes B's main process start a chat window of the room, which finds B's hub
// through what the main process handed down (its port and key), receives the room's messages and marks them
// read, as it does with the next one while it stays open.
#include "tests/e2e/two_machines.h"

#include "app/features/chat/composer/composer_send.h"

#include <QFile>
#include <QProcess>
#include <QRect>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// The tool's output lines; none when it failed (a search that finds nothing fails).
std::optional<QStringList> xdotoolRun(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

QStringList xdotool(const QStringList &args)
{
    return xdotoolRun(args).value_or(QStringList {});
}

// Where a window is on the screen now; empty when it is not there.
QRect geometryOf(const QString &window)
{
    QRect rect;
    for (const QString &line :
         xdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window })) {
        const QString value = line.section(u'=', 1);
        if (line.startsWith(QLatin1String("X=")))
            rect.moveLeft(value.toInt());
        else if (line.startsWith(QLatin1String("Y=")))
            rect.moveTop(value.toInt());
        else if (line.startsWith(QLatin1String("WIDTH=")))
            rect.setWidth(value.toInt());
        else if (line.startsWith(QLatin1String("HEIGHT=")))
            rect.setHeight(value.toInt());
    }
    return rect;
}

bool readBy(const app::ChatTimeline &timeline, const QString &messageText, const QString &uid)
{
    for (const QVariant &entry : timeline.messages()) {
        const QVariantMap m = entry.toMap();
        if (m.value(QStringLiteral("text")).toString() == messageText)
            return m.value(QStringLiteral("readBy")).toStringList().contains(uid);
    }
    return false;
}

TEST(ProgramsOwnWindow, APopUpClickOpensTheRoomsWindowWhichGetsItsMessagesFromTheHub)
{
    TwoMachines machines;
    QString why;
    ASSERT_TRUE(machines.start(&why, TwoMachines::Windows::OnlyA)) << why.toStdString();
    const QString b = machines.b.uid;
    app::ChatRoomWindow &windowA = *machines.a.window;

    // B's main process begins to watch its one-to-one rooms a moment after it signed in: until its
    // pop-up shows, A says something again now and then.
    QString popup;
    QStringList said;
    for (int attempt = 0; attempt < 8 && popup.isEmpty(); ++attempt) {
        said << QStringLiteral("B야, 보고 있어? (%1)").arg(attempt + 1);
        windowA.sendComposed({ said.last(), {}, std::nullopt, {} });
        pollFor(
            [&] {
                const QStringList found = xdotool({ QStringLiteral("search"), QStringLiteral("--name"),
                                                    QStringLiteral("^QuillMerePopup$") });
                popup = found.value(0);
                return !popup.isEmpty();
            },
            5000);
    }
    ASSERT_FALSE(popup.isEmpty()) << "B's main process showed no pop-up for A's message";
    // It slides into place first.
    QRect place;
    ASSERT_TRUE(pollFor(
        [&] {
            const QRect now = geometryOf(popup);
            const bool settled = now.isValid() && now == place;
            place = now;
            return settled;
        },
        10000))
        << "the pop-up never came to rest";
    ASSERT_TRUE(
        xdotoolRun({ QStringLiteral("mousemove"), QString::number(place.center().x()),
                     QString::number(place.center().y()), QStringLiteral("click"), QStringLiteral("1") }));

    // B's main process starts the room's chat window: a child of it, started with the window's arguments
    // (the room, its title, the user), and it shows a window.
    qint64 windowPid = 0;
    QStringList arguments;
    ASSERT_TRUE(pollFor(
        [&] {
            for (const qint64 pid : machines.b.childProcesses()) {
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                if (!cmdline.open(QIODevice::ReadOnly))
                    continue;
                arguments = QString::fromUtf8(cmdline.readAll()).split(QChar(0), Qt::SkipEmptyParts);
                if (arguments.value(1) == QLatin1String("chat_window")) {
                    windowPid = pid;
                    return !xdotool(
                                { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid) })
                                .isEmpty();
                }
            }
            return false;
        },
        60000))
        << "B's main process showed no chat window";
    EXPECT_EQ(arguments.mid(2), QStringList({ machines.roomId, QStringLiteral("사용자A"), b }));

    // It joined B's hub and got the room's messages: it marks what A said read, which A's window sees.
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(said.begin(), said.end(), [&](const QString &text) {
                return readBy(machines.a.window->timeline(), text, b);
            });
        },
        60000))
        << "A's messages were never read by B's window";
    // While it is open, the next message reaches it live and is read there too.
    const QString next = QStringLiteral("창 열렸네!");
    windowA.sendComposed({ next, {}, std::nullopt, {} });
    EXPECT_TRUE(waitFor([&] { return readBy(machines.a.window->timeline(), next, b); }, 60000))
        << "the next message never reached B's window";
}

} // namespace

#include "app/components/theme.h"
#include "app/core/assets.h"
#include "app/core/chat_diagnostics.h"
#include "app/core/note_hand_over.h"
#include "app/core/preferences.h"
#include "app/features/notes/note_detail_page.h"
#include "app/main/app_context.h"
#include "app/main/app_shell.h"
#include "channel/app_module.h"
#include "channel/native_methods.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/app/main/test_home.h"
#include "tests/app/main/test_shell.h"

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;
using quillmere::testing::shell;

// One process runs the entry point once, as the host does: a note-detail window handed its note in a file.
TEST(AppEntry, NoteDetailWindowStartsFromItsArguments)
{
    const auto argument
        = NoteHandOver::write(R"({"docId":"n1","content":"점심 같이 드실래요?","fromUid":"u2"})");
    ASSERT_TRUE(argument.has_value());

    // The host's end of the native channel: what the start-up pushes before the view shows.
    ASSERT_TRUE(Preferences().setBool(QStringLiteral("popupSoundEnabled"), false));
    QStringList hostCalls;
    channel::MethodChannel host(QString::fromLatin1(channel::native::kChannelName), channel::Side::Host);
    host.setSyncMethodCallHandler([&](const channel::MethodCall &call) {
        hostCalls << call.method + QLatin1Char(' ')
                + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(call.arguments.toMap()))
                                        .toJson(QJsonDocument::Compact));
        return channel::MethodResult::success();
    });

    QPointer<QWidget> shown;
    int shownCount = 0;
    QStringList hostCallsAtShow;
    QString logAtShow;
    HostContext context;
    context.programPath = QStringLiteral("/usr/bin/quillmere");
    context.arguments = { QStringLiteral("note_detail_window"), QStringLiteral("sent"), *argument };
    context.setRootView = [&](QWidget *view) {
        shown = view;
        ++shownCount;
        hostCallsAtShow = hostCalls;
        ChatDiagnostics::flush();
        logAtShow = ChatDiagnostics::currentLogFile();
    };

    ASSERT_EQ(quillmere_app_main(&context), 0);
    // The entry returns before the start-up: the host's loop carries it on.
    EXPECT_EQ(shownCount, 0);
    // Only the main window checks for a newer build.
    int checks = 0;
    shell().setUpdateCheck([&](UpdateCheckEnvironment) -> QCoro::Task<bool> {
        ++checks;
        co_return false;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownCount > 0; }, 5000));
    EXPECT_EQ(shownCount, 1);
    EXPECT_EQ(checks, 0);

    // The diagnostics log was started before the view, under the role as given.
    ASSERT_FALSE(logAtShow.isEmpty());
    EXPECT_TRUE(
        logAtShow.startsWith(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Orvane/logs/chat_")));
    QFile log(logAtShow);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QJsonObject first = QJsonDocument::fromJson(log.readLine()).object();
    EXPECT_EQ(first.value(QStringLiteral("event")).toString(), QStringLiteral("process_start"));
    EXPECT_EQ(first.value(QStringLiteral("role")).toString(), QStringLiteral("note_detail_window"));

    // The three pop-up settings, position first; a first start writes the position back.
    EXPECT_EQ(
        hostCallsAtShow,
        (QStringList { R"(setPopupPosition {"position":"center"})", R"(setPopupEnabled {"enabled":true})",
                       R"(setPopupSoundEnabled {"enabled":false})" }));
    EXPECT_EQ(Preferences().getString(QStringLiteral("popup_position")), QStringLiteral("center"));

    // The note arrived and its file is gone.
    EXPECT_FALSE(QFileInfo::exists(argument->mid(1)));
    const WindowLaunch &launch = shell().launch();
    EXPECT_EQ(launch.role, WindowRole::NoteDetailWindow);
    EXPECT_TRUE(launch.noteDetail.isSent);
    EXPECT_EQ(launch.noteDetail.note.value(QStringLiteral("content")).toString(),
              QStringLiteral("점심 같이 드실래요?"));
    EXPECT_EQ(launch.noteDetail.note.value(QStringLiteral("_popupPosition")).toString(),
              QStringLiteral("center"));
    auto *view = qobject_cast<NoteDetailPage *>(shown.data());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->displayText(), QStringLiteral("점심 같이 드실래요?"));
    EXPECT_EQ(shell().rootView(), view);
    // The window wears the program's light look, not the toolkit's own.
    const Theme light = AppTheme::lightTheme();
    EXPECT_EQ(view->palette().color(QPalette::Window), AppTheme::palette(light).color(QPalette::Window));
    EXPECT_EQ(qApp->styleSheet(), AppTheme::styleSheet(light));

    // The build put the assets beside the program.
    EXPECT_FALSE(QImage(assetPath(QStringLiteral("logo.png"))).isNull());

    // Only the main window has the native channel's handler.
    EXPECT_EQ(shell().nativeChannel(), nullptr);

    delete view;
}

int main(int argc, char **argv)
{
    TestHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

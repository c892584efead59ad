#include "app/core/notification_settings_service.h"
#include "app/core/preferences.h"
#include "app/platform/desktop/native_host.h"
#include "channel/method_channel.h"

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using channel::MethodCall;
using channel::MethodResult;

namespace {

// The host's end of "quillmere/native": records every call and answers as the row says.
class HostStandIn {
public:
    HostStandIn()
    {
        channel.setSyncMethodCallHandler([this](const MethodCall &call) {
            calls.append(call);
            return answers.value(call.method, MethodResult::success());
        });
    }
    channel::MethodChannel channel { QStringLiteral("quillmere/native"), channel::Side::Host };
    QList<MethodCall> calls;
    QHash<QString, MethodResult> answers;
};

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap m;
    for (const auto &[k, v] : entries) {
        m.insert(k, v);
    }
    return m;
}

} // namespace

TEST(NativeWindow, CallsCarryTheirArgumentsAndPassFailuresOnWhereTheCallerWantsThem)
{
    HostStandIn host;
    const MethodResult failure
        = MethodResult::error(QStringLiteral("CREATE_PROCESS_FAILED"), QStringLiteral("x"));
    host.answers.insert(QStringLiteral("openChatRoomWindow"), failure);
    host.answers.insert(QStringLiteral("hideWindow"), MethodResult::notImplemented());
    host.answers.insert(QStringLiteral("resizeAndHideWindow"), MethodResult::notImplemented());
    host.answers.insert(QStringLiteral("focusWebView"), MethodResult::notImplemented());
    host.answers.insert(QStringLiteral("setPopupPosition"), MethodResult::notImplemented());
    host.answers.insert(QStringLiteral("openImageWindow"), failure);
    NativeHost native;

    const MethodResult chat = QCoro::waitFor(
        native.openChatRoomWindow(QStringLiteral("r1"), QStringLiteral("방"), QStringLiteral("t")));
    EXPECT_EQ(chat.errorCode(), QStringLiteral("CREATE_PROCESS_FAILED"));
    EXPECT_TRUE(QCoro::waitFor(native.openNoteWindow(QStringLiteral("me"), QStringLiteral("me|||a,b"),
                                                     QStringLiteral("가, 나")))
                    .isSuccess());
    EXPECT_TRUE(QCoro::waitFor(native.hideWindow()).isNotImplemented());
    EXPECT_TRUE(QCoro::waitFor(native.closeWindow()).isSuccess());
    // These swallow the host's refusal and still complete.
    QCoro::waitFor(native.resizeAndHideWindow());
    QCoro::waitFor(native.focusWebView());
    QCoro::waitFor(native.setPopupPosition(QStringLiteral("bottomRight")));
    QCoro::waitFor(native.setPopupEnabled(false));
    QCoro::waitFor(native.setPopupSoundEnabled(true));
    QCoro::waitFor(native.openImageWindow(QStringLiteral("http://127.0.0.1:9/p.png")));

    const QList<std::pair<QString, QVariant>> expected = {
        { QStringLiteral("openChatRoomWindow"),
          map({ { QStringLiteral("roomId"), QStringLiteral("r1") },
                { QStringLiteral("title"), QStringLiteral("방") },
                { QStringLiteral("token"), QStringLiteral("t") } }) },
        { QStringLiteral("openNoteWindow"),
          map({ { QStringLiteral("myUid"), QStringLiteral("me") },
                { QStringLiteral("uid"), QStringLiteral("me|||a,b") },
                { QStringLiteral("nickname"), QStringLiteral("가, 나") } }) },
        { QStringLiteral("hideWindow"), QVariant() },
        { QStringLiteral("closeWindow"), QVariant() },
        { QStringLiteral("resizeAndHideWindow"), QVariant() },
        { QStringLiteral("focusWebView"), QVariant() },
        { QStringLiteral("setPopupPosition"),
          map({ { QStringLiteral("position"), QStringLiteral("bottomRight") } }) },
        { QStringLiteral("setPopupEnabled"), map({ { QStringLiteral("enabled"), false } }) },
        { QStringLiteral("setPopupSoundEnabled"), map({ { QStringLiteral("enabled"), true } }) },
        { QStringLiteral("openImageWindow"),
          map({ { QStringLiteral("imageUrl"), QStringLiteral("http://127.0.0.1:9/p.png") } }) },
    };
    ASSERT_EQ(host.calls.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host.calls[i].method, expected[i].first);
        EXPECT_EQ(host.calls[i].arguments, expected[i].second) << qPrintable(expected[i].first);
    }
}

TEST(NativeWindow, WithoutAHostEveryCallStillCompletes)
{
    NativeHost native;
    EXPECT_TRUE(QCoro::waitFor(native.hideWindow()).isNotImplemented());
    QCoro::waitFor(native.focusWebView());
    QCoro::waitFor(native.setPopupSoundEnabled(false));
    // Outside the main window's process there is nobody to ask for a pop-up.
    EXPECT_FALSE(
        QCoro::waitFor(native.showToast(QStringLiteral("t"), QStringLiteral("b"), QStringLiteral("r"))));
}

TEST(NativeWindow, SendingChannelsLeaveTheHostsCallsWithTheApplicationsHandler)
{
    HostStandIn host;
    auto onToastClick = [&] {
        return QCoro::waitFor(host.channel.invokeMethod(
            QStringLiteral("onToastClick"), map({ { QStringLiteral("roomId"), QStringLiteral("dm_x") } })));
    };
    // The main window's handler of the host's calls, then a channel of the same name that only sends, as
    // the services make one when they are used first.
    channel::MethodChannel handler(QStringLiteral("quillmere/native"), channel::Side::Application);
    QStringList received;
    handler.setSyncMethodCallHandler([&](const MethodCall &call) {
        received.append(QStringLiteral("handler:") + call.method);
        return MethodResult::success();
    });
    {
        channel::MethodChannel sender(QStringLiteral("quillmere/native"), channel::Side::Application);
        EXPECT_TRUE(QCoro::waitFor(sender.invokeMethod(QStringLiteral("focusWebView"))).isSuccess());
        EXPECT_TRUE(onToastClick().isSuccess());

        // A channel that installs a handler later takes the calls over.
        sender.setSyncMethodCallHandler([&](const MethodCall &call) {
            received.append(QStringLiteral("sender:") + call.method);
            return MethodResult::success();
        });
        EXPECT_TRUE(onToastClick().isSuccess());
    }
    EXPECT_EQ(host.calls.size(), 1);
    EXPECT_EQ(
        received,
        (QStringList { QStringLiteral("handler:onToastClick"), QStringLiteral("sender:onToastClick") }));
}

TEST(NativeWindow, CrashHideMovesTheActiveWindowOutOfSightAndHidesIt)
{
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }));
    crashHideThisWindow();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.geometry(), QRect(-9999, -9999, 1, 1));
    // Nothing active: nothing to do, and nothing breaks.
    crashHideThisWindow();
}

TEST(NotificationSettings, FirstLoadWritesTheCentreAndSwitchesReadAsOn)
{
    const Preferences preferences;
    const NotificationSettingsService settings(preferences);
    QFile::remove(preferences.filePath());
    EXPECT_EQ(QCoro::waitFor(settings.loadPopupPosition()), QStringLiteral("center"));
    EXPECT_EQ(preferences.getString(QStringLiteral("popup_position")), QStringLiteral("center"));
    EXPECT_TRUE(QCoro::waitFor(settings.loadPopupEnabled()));
    EXPECT_TRUE(QCoro::waitFor(settings.loadPopupSoundEnabled()));
    EXPECT_FALSE(preferences.contains(QStringLiteral("popupEnabled")));
    EXPECT_FALSE(preferences.contains(QStringLiteral("popupSoundEnabled")));

    struct Row {
        QString position;
        bool enabled;
        bool sound;
    };
    for (const Row &row : QList<Row> { { QStringLiteral("topLeft"), false, true },
                                       { QStringLiteral("bottomRight"), true, false } }) {
        QCoro::waitFor(settings.savePopupPosition(row.position));
        QCoro::waitFor(settings.savePopupEnabled(row.enabled));
        QCoro::waitFor(settings.savePopupSoundEnabled(row.sound));
        EXPECT_EQ(QCoro::waitFor(settings.loadPopupPosition()), row.position);
        EXPECT_EQ(QCoro::waitFor(settings.loadPopupEnabled()), row.enabled);
        EXPECT_EQ(QCoro::waitFor(settings.loadPopupSoundEnabled()), row.sound);
        // Stored under the keys other processes read.
        QSettings file(preferences.filePath(), QSettings::IniFormat);
        EXPECT_EQ(file.value(QStringLiteral("popup_position")).toString(), row.position);
    }
    QFile::remove(preferences.filePath());
}

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

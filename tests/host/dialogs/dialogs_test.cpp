// Qt's dialogs as every process sets them up at start: the file dialog's labels and buttons in Korean, and
// the desktop's own file dialog only where a desktop portal answers on the session bus.
#include "host/system_dialogs.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace quillmere::host;

TEST(SystemDialogs, QtsFileDialogSpeaksKorean)
{
    ASSERT_TRUE(setUpSystemDialogs(qApp))
        << "qtbase_ko is missing (scripts/deps installs the Qt translations)";
    for (const auto mode : { QFileDialog::AcceptOpen, QFileDialog::AcceptSave }) {
        SCOPED_TRACE(int(mode));
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(mode);
        auto *buttons = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        QStringList texts;
        for (QAbstractButton *button : buttons->buttons())
            texts << button->text();
        EXPECT_TRUE(texts.contains(mode == QFileDialog::AcceptOpen ? QStringLiteral("열기(&O)")
                                                                   : QStringLiteral("저장(&S)")))
            << qPrintable(texts.join(u','));
        EXPECT_TRUE(texts.contains(QStringLiteral("취소"))) << qPrintable(texts.join(u','));
        const struct {
            const char *label;
            QString text;
        } labels[] = {
            { "lookInLabel", QStringLiteral("다음에서 찾기:") },
            { "fileNameLabel", QStringLiteral("파일 이름(&N):") },
            { "fileTypeLabel", QStringLiteral("파일 형식:") },
        };
        for (const auto &label : labels) {
            auto *shown = dialog.findChild<QLabel *>(QString::fromLatin1(label.label));
            ASSERT_NE(shown, nullptr) << label.label;
            EXPECT_EQ(shown->text(), label.text) << label.label;
        }
    }
}

namespace {

bool portalAnswer()
{
    QEventLoop loop;
    bool available = false;
    askForDesktopPortal(&loop, [&](bool answer) {
        available = answer;
        loop.quit();
    });
    loop.exec();
    return available;
}

// Sets the dialogs up and returns once the portal's question is settled.
void setUpAndWait()
{
    QEventLoop loop;
    setUpSystemDialogs(qApp, [&] { loop.quit(); });
    loop.exec();
}

} // namespace

TEST(SystemDialogs, TheDesktopsFileDialogOnlyWhereAPortalAnswers)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    const QByteArray before = qgetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    preferDesktopDialogs();
    ASSERT_EQ(qgetenv("QT_QPA_PLATFORMTHEME"), QByteArray("xdgdesktopportal"));

    // This test's bus has no portal: Qt's own dialog.
    ASSERT_FALSE(portalAnswer());
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
    setUpAndWait();
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));

    // A portal on the bus (this process taking its name): the desktop's dialog.
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    ASSERT_TRUE(bus.registerService(portal));
    EXPECT_TRUE(portalAnswer());
    setUpAndWait();
    EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
    bus.unregisterService(portal);

    // A platform theme of the user's own choice is left to decide.
    qputenv("QT_QPA_PLATFORMTHEME", "gtk3");
    preferDesktopDialogs();
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORMTHEME"), QByteArray("gtk3"));
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
    setUpAndWait();
    EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
    if (before.isNull())
        qunsetenv("QT_QPA_PLATFORMTHEME");
    else
        qputenv("QT_QPA_PLATFORMTHEME", before);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Qt's file dialog after the start-up's translations: its labels and buttons in Korean; and the platform
// theme that prefers the desktop's own dialog, which a choice of the user's overrides.
#include "host/system_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace quillmere::host;

TEST(SystemDialogs, QtsFileDialogSpeaksKorean)
{
    ASSERT_TRUE(installQtTranslations(qApp))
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

TEST(SystemDialogs, TheDesktopsDialogIsPreferredUnlessTheUserChoseATheme)
{
    const QByteArray before = qgetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    preferDesktopDialogs();
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORMTHEME"), QByteArray("xdgdesktopportal"));
    qputenv("QT_QPA_PLATFORMTHEME", "gtk3");
    preferDesktopDialogs();
    EXPECT_EQ(qgetenv("QT_QPA_PLATFORMTHEME"), QByteArray("gtk3"));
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

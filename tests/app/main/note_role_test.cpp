// The note composer's process as the host starts it (the application made without shared GL contexts), on
// a real X display: the editor's browser composes in software, so the process loads no GL driver, and a
// dialog over the page dims the editor as it dims the rest of the page on the screen.
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "tests/app/hub/quiet_areas.h"
#include "tests/app/paint_counter.h"

#include "tests/app/main/mapped_libraries.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/window_hub.h"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <QCoroSignal>

#include <gtest/gtest.h>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;

namespace {

using quillmere::testing::PaintCounter;

// The brightest channel of any pixel of `area` in `image` that lies outside `beside`.
int brightestOutside(const QImage &image, const QRect &area, const QRect &beside)
{
    int brightest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!beside.contains(x, y)) {
                const QRgb p = image.pixel(x, y);
                brightest = std::max({ brightest, qRed(p), qGreen(p), qBlue(p) });
            }
    return brightest;
}

} // namespace

TEST(AppNoteRole, TheEditorComposesInSoftwareAndDimsUnderADialog)
{
    quillmere::testing::SignedInMainWindow mainWindow;
    quillmere::testing::InstantListeners listeners;
    hub::HubServices services;
    services.mainWindow = &mainWindow;
    services.listeners = &listeners;
    quillmere::testing::WindowHub hub(services);
    ASSERT_TRUE(hub.isListening());

    QPointer<QWidget> shown;
    HostContext context;
    context.arguments = { QStringLiteral("note_window"), QString(), QString() };
    context.setRootView = [&](QWidget *view) { shown = view; };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000));
    auto *page = qobject_cast<notes::NoteComposePage *>(shown.data());
    ASSERT_NE(page, nullptr);
    // The composer wears the program's light look, not the toolkit's own.
    const Theme light = AppTheme::lightTheme();
    EXPECT_EQ(page->palette().color(QPalette::Window), AppTheme::palette(light).color(QPalette::Window));
    EXPECT_EQ(qApp->styleSheet(), AppTheme::styleSheet(light));
    page->resize(700, 550);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->editor() && page->editor()->isUsable(); }, 20000))
        << "the editor did not load";
    QWidget *view = page->editor()->view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));
    EXPECT_TRUE(mapsLibrary(mappedLibraries(), QStringLiteral("libQt6WebEngineCore")));
    for (const QString &driver : kGlDrivers)
        EXPECT_FALSE(mapsLibrary(mappedLibraries(), driver)) << driver.toStdString();

    // A dialog over the page: on the screen, no pixel of the editor beside it keeps its own brightness
    // (its page is white and light grey; the dim leaves nothing above half of that).
    auto *content = new QWidget;
    content->setMinimumSize(200, 80);
    components::SheetHost *host = components::SheetHost::of(page);
    PaintCounter hostPaints;
    host->installEventFilter(&hostPaints);
    host->show(new components::Sheet(components::Sheet::Kind::Dialog, content));
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostPaints.paints > 0; }, 5000));
    QCoreApplication::processEvents();
    const QImage screen = page->screen()->grabWindow(page->winId()).toImage();
    ASSERT_FALSE(screen.isNull());
    const QRect editorArea(view->mapTo(page, QPoint(0, 0)), view->size());
    const QRect dialog = host->sheetGeometry().translated(host->mapTo(page, QPoint(0, 0)));
    ASSERT_TRUE(screen.rect().contains(editorArea));
    EXPECT_LE(brightestOutside(screen, editorArea, dialog), 150);
    host->removeEventFilter(&hostPaints);
    host->closeCurrent();
    delete page;
}

int main(int argc, char **argv)
{
    TestHome home;
    // As the host makes it for a role with a web view: without shared GL contexts, its X11 platform
    // without GL integration.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The image window's page: the fitted box with its turns, zoom steps and the double click, the names a
// saved picture takes, and the page against a local HTTP server: a picture that loads, one that does not,
// a save into a folder where names are taken, two saves at once, and a 404 that writes nothing.
#include "tests/app/files/test_http_server.h"

#include "app/components/floating_notice.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/features/viewer/image_viewer_page.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// The box is the space the picture takes on screen after turning; the drawn size is the picture
// before turning, so an odd number of turns swaps the sides. For 2000x1000 turned once, the screen
// shape is 1000x2000, the scale is the smaller of 800/1000 and 600/2000, which is 0.3, and the box
// is 300x600 with a drawn size of 600x300.
TEST(ViewerFitting, TheBoxFillsTheAreaAtEveryTurn)
{
    const struct {
        const char *what;
        QSizeF image;
        int turns;
        QSizeF area;
        QSizeF box;
        QSizeF drawn;
    } cases[] = {
        { "wide picture, no turn", { 2000, 1000 }, 0, { 800, 600 }, { 800, 400 }, { 800, 400 } },
        { "wide picture turned once", { 2000, 1000 }, 1, { 800, 600 }, { 300, 600 }, { 600, 300 } },
        { "turned twice is upright again", { 2000, 1000 }, 2, { 800, 600 }, { 800, 400 }, { 800, 400 } },
        { "tall picture", { 500, 1000 }, 0, { 800, 600 }, { 300, 600 }, { 300, 600 } },
        { "the area's own shape", { 400, 300 }, 0, { 800, 600 }, { 800, 600 }, { 800, 600 } },
    };
    for (const auto &c : cases) {
        const QSizeF box = viewer::fittedBox(c.image, c.turns, c.area);
        EXPECT_NEAR(box.width(), c.box.width(), 1e-9) << c.what;
        EXPECT_NEAR(box.height(), c.box.height(), 1e-9) << c.what;
        EXPECT_EQ(viewer::drawnSize(box, c.turns), c.drawn) << c.what;
    }
    // A picture without a size has no proportions to fit, so the result is an empty box and not a
    // division by zero.
    EXPECT_TRUE(viewer::fittedBox({ 0, 0 }, 0, { 800, 600 }).isEmpty());
}

// Separators that appear only after decoding count too: chat_images%2Froom%2F123.png gives
// 123.png, and a decoded backslash splits in the same way. The query plays no part. An empty last
// segment, a ".." and a name with a line break fall back to a name made from the time, while an
// address with no path at all gives image.jpg.
TEST(ViewerNames, TheSavedFileTakesTheLastSegmentsName)
{
    // The time is passed in, so the fallback name can be written out in the table.
    const qint64 now = 1700000000123;
    const struct {
        const char *url;
        const char *name;
    } cases[] = {
        { "http://h/v0/b/x/o/chat_images%2Froom%2F123.png?alt=media&token=t", "123.png" },
        { "http://h/pictures/", "image_1700000000123.jpg" },
        { "http://h", "image.jpg" },
        { "http://h/a/.hidden", ".hidden" },
        { "http://h/a/scan", "scan" },
        { "http://h/a/100%2525.png", "100%.png" }, // one decoding gives 100%25.png, the second 100%.png
        { "http://h/a/100%25.png", "100%.png" }, // the second decoding is not valid: kept
        { "http://h/a/..", "image_1700000000123.jpg" },
        { "http://h/a/%2E%2E", "image_1700000000123.jpg" },
        { "http://h/o/a%2F..%2Fb.png", "b.png" },
        { "http://h/o/a%5C..%5Cc.png", "c.png" },
        { "http://h/o/bad%0Aname.png", "image_1700000000123.jpg" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(viewer::savedFileName(QUrl(QString::fromUtf8(c.url)), now), QString::fromUtf8(c.name))
            << c.url;

    // Number 0 is the name itself. Later numbers go before the last dot, so a.b.tar becomes
    // a.b_1.tar. A leading dot does not start an extension, and a name without one gets .jpg as
    // soon as it is numbered.
    const struct {
        const char *name;
        const char *first, *second, *third;
    } candidates[] = {
        { "photo.png", "photo.png", "photo_1.png", "photo_2.png" },
        { "scan", "scan", "scan_1.jpg", "scan_2.jpg" },
        { ".hidden", ".hidden", ".hidden_1.jpg", ".hidden_2.jpg" },
        { "a.b.tar", "a.b.tar", "a.b_1.tar", "a.b_2.tar" },
    };
    for (const auto &c : candidates) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(viewer::candidateName(name, 0), QString::fromUtf8(c.first)) << c.name;
        EXPECT_EQ(viewer::candidateName(name, 1), QString::fromUtf8(c.second)) << c.name;
        EXPECT_EQ(viewer::candidateName(name, 2), QString::fromUtf8(c.third)) << c.name;
    }
}

// The orange block covers the left half of the top third, so each quarter turn of the picture
// looks different.
QByteArray png(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x99, 0xCC));
    for (int x = 0; x < w / 2; ++x)
        for (int y = 0; y < h / 3; ++y)
            image.setPixelColor(x, y, QColor(0xEE, 0x55, 0x22));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Stands in for the desktop: it notes the paths and reports success, so no file manager opens
// during a test.
class RecordingShell : public DesktopShell {
public:
    bool openFile(const QString &path) override
    {
        opened << path;
        return true;
    }
    bool showInFolder(const QString &path) override
    {
        shown << path;
        return true;
    }
    QStringList opened, shown;
};

// Each test gets its own server, temporary folder and page. The page saves into a subfolder that
// the fixture does not create.
class ImageViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The route below reads this member when a request comes in, so the bytes served are the
        // same ones the save test compares with the file.
        picture = png(2000, 1000);
        http.route("/o/chat_images%2Froom%2F123.png",
                   [this](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", picture); });
        http.route("/o/missing.png",
                   [](QTcpSocket *s) { RawHttpServer::answer(s, 404, "text/plain", "no"); });
        http.route("/o/text.png",
                   [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "text/plain", "not a picture"); });
    }
    // The pointer clears itself when the page is deleted, so a test may delete its page early and
    // this becomes a delete of null.
    void TearDown() override { delete page; }

    // Returns after the page's first change of state, loaded or failed, so callers must check
    // which it was. A page that fails in its constructor has settled before the spy exists and
    // would time out here; such a page is built directly instead.
    ImageViewerPage *open(const QByteArray &path, QSize size = QSize(800, 600))
    {
        auto recording = std::make_unique<RecordingShell>();
        // The plain pointer is taken before ownership moves to the page. It is good only as long
        // as that page lives.
        shell = recording.get();
        page = new ImageViewerPage(http.url(path), std::move(recording),
                                   folder.path() + QStringLiteral("/Orvane"));
        page->resize(size);
        page->show();
        QSignalSpy settled(page, &ImageViewerPage::stateChanged);
        EXPECT_TRUE(settled.wait(10000));
        return page;
    }
    // Hidden files are listed as well, so a leftover with a leading dot would show up. A folder
    // that does not exist gives an empty list.
    QStringList savedFiles() const
    {
        return QDir(folder.path() + QStringLiteral("/Orvane")).entryList(QDir::Files | QDir::Hidden);
    }
    // Clicks the save button and waits for the end of the save. The result is the path carried by
    // the signal, which is empty for a failed save; a timeout also gives an empty string, along
    // with a test failure.
    QString save()
    {
        // The spy is set before the click, so even a save that ends at once is seen.
        QSignalSpy ended(page, &ImageViewerPage::saveEnded);
        QToolButton *button = page->button(QStringLiteral("save"));
        EXPECT_NE(button, nullptr);
        button->click();
        EXPECT_TRUE(ended.wait(10000));
        return ended.isEmpty() ? QString() : ended.at(0).at(0).toString();
    }

    RawHttpServer http;
    QByteArray picture;
    QTemporaryDir folder;
    RecordingShell *shell = nullptr;
    QPointer<ImageViewerPage> page;
};

TEST_F(ImageViewerTest, ZoomStepsDoubleClickAndTurns)
{
    open("/o/chat_images%2Froom%2F123.png");
    ASSERT_EQ(page->state(), ImageViewerPage::State::Loaded);
    EXPECT_EQ(page->naturalSize(), QSize(2000, 1000));
    // The scale is 0.4, which makes the box 800x400 and leaves 200 of the 600 in height, 100 above
    // and 100 below.
    EXPECT_EQ(page->boxRect(), QRectF(0, 100, 800, 400));
    EXPECT_EQ(page->shownPercent(), "100%");

    // Zoom in by half steps up to 1000 %, never more; zoom out never below 100 %.
    QStringList shown;
    // From 100 %, 18 steps of 50 reach 1000 %, which is index 17. The last two clicks press
    // against the limit.
    for (int i = 0; i < 20; ++i) {
        page->button(QStringLiteral("zoomIn"))->click();
        shown << page->shownPercent();
    }
    EXPECT_EQ(shown.mid(0, 3), (QStringList { "150%", "200%", "250%" }));
    EXPECT_EQ(shown.at(17), "1000%");
    EXPECT_EQ(shown.last(), "1000%");
    for (int i = 0; i < 20; ++i)
        page->button(QStringLiteral("zoomOut"))->click();
    EXPECT_EQ(page->shownPercent(), "100%");
    // The whole transformation is compared, so a leftover shift would fail even though the
    // percentage is right.
    EXPECT_EQ(page->transformation(), QTransform());

    // Zoom out at 130 % (a wheel zoom) gives the identity.
    page->setTransformation(QTransform::fromScale(1.3, 1.3));
    EXPECT_EQ(page->shownPercent(), "130%");
    // A full step down would give 80 %, below the floor, so the result is held at 100 %.
    page->zoomOut();
    EXPECT_EQ(page->transformation(), QTransform());

    // The double click: from 100 % and from exactly 105 % to 250 %, from 106 % back to 100 %.
    const struct {
        qreal from;
        qreal to;
    } clicks[] = { { 1.0, 2.5 }, { 1.05, 2.5 }, { 1.06, 1.0 }, { 2.5, 1.0 } };
    // The limit of 105 % belongs to the zooming-in side. Each case sets its own starting scale, so
    // no case depends on the one before.
    for (const auto &c : clicks) {
        page->setTransformation(QTransform::fromScale(c.from, c.from));
        QTest::mouseDClick(page, Qt::LeftButton, {}, QPoint(400, 300));
        EXPECT_NEAR(page->scale(), c.to, 1e-9) << c.from;
    }
    // Every turn resets the zoom; four bring the picture back.
    for (int turn = 1; turn <= 4; ++turn) {
        // The zoom is set again before each turn, otherwise only the first turn would have
        // anything to reset.
        page->setScale(3);
        page->rotate();
        EXPECT_EQ(page->quarterTurns(), turn % 4);
        EXPECT_EQ(page->shownPercent(), "100%") << turn;
    }
    EXPECT_EQ(page->boxRect(), QRectF(0, 100, 800, 400));
    page->rotate();
    // This is the fifth turn, so the picture lies as after one: a 300 wide box, centred with 250
    // on each side.
    EXPECT_EQ(page->boxRect(), QRectF(250, 0, 300, 600));

    // Panning stays within the box: a zoomed picture never shows its edge inside the box.
    page->setScale(2);
    // The shift is multiplied on the right, so it applies after the scale and counts in screen
    // units. At twice the size the 300x600 box holds a 600x1200 picture, which lets x run from
    // -300 to 0 and y from -600 to 0. The push of 5000, -5000 therefore ends at 0, -600, and the
    // opposite push at -300, 0.
    page->setTransformation(page->transformation() * QTransform::fromTranslate(5000, -5000));
    EXPECT_EQ(page->transformation(), QTransform(2, 0, 0, 2, 0, -600));
    page->setTransformation(page->transformation() * QTransform::fromTranslate(-5000, 5000));
    EXPECT_EQ(page->transformation(), QTransform(2, 0, 0, 2, -300, 0));

    // The wheel zooms, and the percentage follows.
    page->resetZoom();
    // An angle of 240 is two notches of an ordinary wheel. The event is delivered directly, so its
    // effect is there when sendEvent returns.
    QWheelEvent wheel(QPointF(400, 300), page->mapToGlobal(QPointF(400, 300)), {}, QPoint(0, 240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(page, &wheel);
    // Only a lower bound is set for the wheel's factor; the label must match whatever scale
    // results.
    EXPECT_GT(page->scale(), 1.3);
    EXPECT_EQ(page->shownPercent(), viewer::percentText(page->scale()));

    // Turned once at 250 %, as the user would see it.
    page->setScale(2.5);
    EXPECT_EQ(page->shownPercent(), "250%");
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    // Saving an image does not create folders, so the path is made first.
    QDir().mkpath(dir);
    EXPECT_TRUE(page->grab().save(dir + QStringLiteral("/image_viewer_turned_250.png")));
}

TEST_F(ImageViewerTest, APictureThatCannotLoadShowsOnlyTheNotice)
{
    // The second address answers 200 with text, so a good status is not enough: the bytes must
    // also decode as a picture.
    for (const QByteArray &path : { QByteArray("/o/missing.png"), QByteArray("/o/text.png") }) {
        open(path);
        EXPECT_EQ(page->state(), ImageViewerPage::State::Failed) << path.constData();
        auto *notice = page->findChild<QLabel *>(QStringLiteral("loadFailed"));
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(), QStringLiteral("이미지를 불러올 수 없습니다."));
        EXPECT_FALSE(page->toolbar()->isVisible());
        // The next round's open() overwrites the pointer, so the page has to be deleted here or it
        // would be lost.
        delete page;
    }
    // Not a web address: failed at once, without a request.
    page = new ImageViewerPage(QStringLiteral("file:///etc/passwd"), std::make_unique<RecordingShell>(),
                               folder.path());
    // No event loop has run since the constructor, so the state must already be set there.
    EXPECT_EQ(page->state(), ImageViewerPage::State::Failed);
}

TEST_F(ImageViewerTest, SavesTakeFreeNamesAndTheFolderOpensOnTheFile)
{
    open("/o/chat_images%2Froom%2F123.png");
    const QString dir = folder.path() + QStringLiteral("/Orvane");
    const QString first = save();
    EXPECT_EQ(first, dir + QStringLiteral("/123.png"));
    QFile file(first);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The saved file holds exactly the bytes the server sent, not the picture encoded again.
    EXPECT_EQ(file.readAll(), picture);

    // The dialog names the path; "폴더 열기" shows the file in its folder and closes the dialog.
    components::Sheet *dialog = components::SheetHost::of(page)->current();
    ASSERT_NE(dialog, nullptr);
    // The text is built from the path that save() returned, so the dialog and the signal must
    // agree on the name.
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("savedText"))->text(),
              QStringLiteral("이미지를 저장했습니다.\n\n") + first);
    dialog->findChild<QPushButton *>(QStringLiteral("openFolder"))->click();
    EXPECT_EQ(shell->shown, QStringList { first });

    // The next save goes beside it; two saves started together never write one file.
    EXPECT_EQ(save(), dir + QStringLiteral("/123_1.png"));
    // Both clicks come before the event loop runs again, so the second save starts while the first
    // is still under way. Choosing a name and claiming it must hold up against that.
    QSignalSpy ended(page, &ImageViewerPage::saveEnded);
    page->button(QStringLiteral("save"))->click();
    page->button(QStringLiteral("save"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 2; }, 10000));
    QStringList paths { ended.at(0).at(0).toString(), ended.at(1).at(0).toString() };
    // Either save may finish first, so the paths are sorted before they are compared.
    paths.sort();
    EXPECT_EQ(paths, (QStringList { dir + "/123_2.png", dir + "/123_3.png" }));
    EXPECT_EQ(savedFiles(), (QStringList { "123.png", "123_1.png", "123_2.png", "123_3.png" }))
        << "no part file left behind";
}

TEST_F(ImageViewerTest, ADownloadThatFailsWritesNoFile)
{
    // Loaded once, then the address answers 404.
    open("/o/chat_images%2Froom%2F123.png");
    // The page still shows the picture, but the save fetches the address again, so it meets the
    // new answer and not the bytes already loaded.
    http.route("/o/chat_images%2Froom%2F123.png",
               [](QTcpSocket *s) { RawHttpServer::answer(s, 404, "text/plain", "gone"); });
    EXPECT_EQ(save(), QString());
    FloatingNotice *notice = FloatingNotice::current(page);
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("이미지 저장에 실패했습니다.\n")));
    EXPECT_TRUE(notice->text().contains(QStringLiteral("이미지 다운로드 실패 (404)")));
    EXPECT_EQ(notice->durationMs(), 3000);
    // The folder must be empty after the failure, with neither a finished file nor a partial one
    // in it.
    EXPECT_TRUE(savedFiles().isEmpty());

    // Without a download folder.
    delete page;
    page = new ImageViewerPage(http.url("/o/missing.png"), std::make_unique<RecordingShell>(), QString());
    // An empty folder argument means there is nowhere to save. The call still completes normally
    // with an empty path, and the reason appears in the notice.
    EXPECT_EQ(QCoro::waitFor(page->saveImage()), QString());
    EXPECT_TRUE(
        FloatingNotice::current(page)->text().endsWith(QStringLiteral("사용자 폴더를 찾을 수 없습니다.")));
}

} // namespace

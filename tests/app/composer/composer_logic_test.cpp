// The composer's pure parts as tables: the editor page's messages, pasted pictures, dropped paths, the
// capture's clipboard watch with a fake clipboard and snipper, the emoji data, the reply preview and the
// browser engine's flags.
#include "app/features/chat/composer/composer_messages.h"
#include "app/features/chat/composer/composer_send.h"
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/emoji_data.h"
#include "app/features/chat/composer/emoji_panel.h"
#include "app/features/chat/composer/screen_capture.h"
#include "app/features/chat/composer/webview_controller.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quillmere::app;

namespace {

// Builds the JSON text that decodePastedImage() takes as a message value. The default text is the
// one the accepted rows below expect to get back beside the picture.
QString pasted(const QString &image, const QString &text = QStringLiteral("typed"))
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { QStringLiteral("image"), image }, { QStringLiteral("text"), text } })
            .toJson(QJsonDocument::Compact));
}

} // namespace

TEST(PageMessages, OnlyAJsonTextOfAnObjectIsAMessage)
{
    // The type and value columns are compared for accepted rows alone; refused rows leave them
    // empty.
    struct Row {
        const char *name;
        QJsonValue posted;
        bool accepted;
        QString type;
        QString value;
    };
    // The posted value must itself be a text, and that text must parse to an object, so a valid
    // JSON array, a JSON text of a text and a ready-made object are all refused. A missing value
    // and a null one both read as an empty text, and the number 12 reads as the text "12".
    const QList<Row> rows = {
        { "text message", QJsonValue(QStringLiteral(R"({"type":"updateText","value":"안녕"})")), true,
          QStringLiteral("updateText"), QStringLiteral("안녕") },
        { "value missing", QJsonValue(QStringLiteral(R"({"type":"requestSend"})")), true,
          QStringLiteral("requestSend"), QString() },
        { "value null", QJsonValue(QStringLiteral(R"({"type":"updateText","value":null})")), true,
          QStringLiteral("updateText"), QString() },
        { "value a number", QJsonValue(QStringLiteral(R"({"type":"updateText","value":12})")), true,
          QStringLiteral("updateText"), QStringLiteral("12") },
        { "not JSON", QJsonValue(QStringLiteral("hello")), false, {}, {} },
        { "JSON array", QJsonValue(QStringLiteral("[1,2]")), false, {}, {} },
        { "JSON text of a text", QJsonValue(QStringLiteral("\"updateText\"")), false, {}, {} },
        { "object posted as is",
          QJsonValue(QJsonObject { { QStringLiteral("type"), QStringLiteral("updateText") } }),
          false,
          {},
          {} },
        { "number posted", QJsonValue(5), false, {}, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        const auto message = decodePageMessage(row.posted, &error);
        // Stops the test on a mismatch, because the lines below read through the optional.
        ASSERT_EQ(message.has_value(), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(message->type, row.type);
            EXPECT_EQ(message->value, row.value);
        } else {
            // A refusal has to come with a reason, whatever its wording.
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

// The text becomes a JavaScript literal, so the quote in a"b has to come out as \" or it would end
// the literal early. The closing script tag passes through unchanged.
TEST(PageMessages, PasteTextScriptCarriesTheTextAsJson)
{
    EXPECT_EQ(pasteTextScript(QStringLiteral("a\"b</script>")),
              QStringLiteral(R"(window.receiveFromVantle({"type":"pasteText","value":"a\"b</script>"});)"));
    // These two take no text: they call a function of the page by name.
    EXPECT_EQ(sendEditorContentScript(), QStringLiteral("sendEditorContent();"));
    EXPECT_EQ(clearEditorScript(), QStringLiteral("clearEditor();"));
}

TEST(PastedImages, HeaderNamesTheExtensionAndBadDataSendsNothing)
{
    // One set of bytes serves all accepted rows, so the extension can come from the header alone
    // and not from the content.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a");
    const QString data = QString::fromLatin1(png.toBase64());
    struct Row {
        const char *name;
        QString value;
        bool accepted;
        QString extension;
        // Tells a fault from an empty paste: the row with an empty image gives no picture and no
        // error text either, while the other refused rows must explain themselves.
        bool error;
    };
    // An image type outside the known ones falls back to png, as the tiff row shows. For the row
    // above the cap, four Base64 characters carry three bytes: with a cap of 10 bytes, 10 / 3 * 4
    // + 8 gives 20 characters, which is 15 bytes. The 8 extra characters add 6 bytes, more than
    // the division can lose.
    const QList<Row> rows = {
        { "png", pasted(QStringLiteral("data:image/png;base64,") + data), true, QStringLiteral("png"),
          false },
        { "jpeg", pasted(QStringLiteral("data:image/jpeg;base64,") + data), true, QStringLiteral("jpg"),
          false },
        { "jpg", pasted(QStringLiteral("data:image/jpg;base64,") + data), true, QStringLiteral("jpg"),
          false },
        { "webp", pasted(QStringLiteral("data:image/webp;base64,") + data), true, QStringLiteral("webp"),
          false },
        { "gif", pasted(QStringLiteral("data:image/gif;base64,") + data), true, QStringLiteral("gif"),
          false },
        { "bmp", pasted(QStringLiteral("data:image/bmp;base64,") + data), true, QStringLiteral("bmp"),
          false },
        { "tiff is named png", pasted(QStringLiteral("data:image/tiff;base64,") + data), true,
          QStringLiteral("png"), false },
        { "no comma", pasted(QStringLiteral("data:image/png;base64")), false, {}, true },
        { "empty image", pasted(QString()), false, {}, false },
        { "value not JSON", QStringLiteral("data:image/png;base64,") + data, false, {}, true },
        { "data not Base64", pasted(QStringLiteral("data:image/png;base64,@@@@")), false, {}, true },
        { "larger than the cap",
          pasted(QStringLiteral("data:image/png;base64,")
                 + QString(int(kMaxPastedImageBytes / 3 * 4 + 8), QLatin1Char('A'))),
          false,
          {},
          true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        const auto image = decodePastedImage(row.value, &error);
        ASSERT_EQ(image.has_value(), row.accepted);
        // Checked for accepted rows too: a decoded picture must leave the error text empty.
        EXPECT_EQ(!error.isEmpty(), row.error) << error.toStdString();
        if (image) {
            EXPECT_EQ(image->extension, row.extension);
            EXPECT_EQ(image->bytes, png);
            EXPECT_EQ(image->text, QStringLiteral("typed"));
        }
    }
}

TEST(DroppedPaths, NameExtensionAndExistenceDecide)
{
    QTemporaryDir dir;
    // Creates a file and returns its path. It uses EXPECT_TRUE because the ASSERT macros return
    // nothing and cannot stand in a lambda that returns a value.
    auto make = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The file closes as the lambda returns, which flushes the bytes, so the size is right on
        // disk before the path is classified.
        return f.fileName();
    };
    using Kind = DroppedItem::Kind;
    struct Row {
        const char *name;
        QString path;
        Kind kind;
        QString fileName;
        qint64 size;
    };
    // The last extension decides, without regard to case: Photo.JPG is a picture, png.txt is not.
    // Existence counts as well, so gone.png is not found in spite of its picture extension, and a
    // folder is treated like a missing file. An empty path is a kind of its own.
    const QList<Row> rows = {
        { "upper-case picture", make(QStringLiteral("Photo.JPG"), "abc"), Kind::Image,
          QStringLiteral("Photo.JPG"), 3 },
        { "webp", make(QStringLiteral("a.webp"), "x"), Kind::Image, QStringLiteral("a.webp"), 1 },
        { "two dots", make(QStringLiteral("archive.tar.gz"), "12345"), Kind::File,
          QStringLiteral("archive.tar.gz"), 5 },
        { "no dot", make(QStringLiteral("README"), ""), Kind::File, QStringLiteral("README"), 0 },
        { "picture word in a file name", make(QStringLiteral("png.txt"), "1"), Kind::File,
          QStringLiteral("png.txt"), 1 },
        { "folder", dir.path(), Kind::NotFound, {}, 0 },
        { "vanished", dir.filePath(QStringLiteral("gone.png")), Kind::NotFound, {}, 0 },
        { "empty", QString(), Kind::Nothing, {}, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const DroppedItem item = classifyDroppedPath(row.path);
        EXPECT_EQ(item.kind, row.kind);
        EXPECT_EQ(item.name, row.fileName);
        // The path comes back as given even when nothing was found there; the name is then empty
        // and the size 0.
        EXPECT_EQ(item.path, row.path);
        EXPECT_EQ(item.size, row.size);
    }
}

namespace {

class FakeClipboard : public ClipboardSource {
public:
    // No value means that the clipboard holds no picture, be it empty or filled with text.
    std::optional<QByteArray> bytes;
    int reads = 0;
    std::optional<QByteArray> pngBytes() const override
    {
        ++const_cast<FakeClipboard *>(this)->reads;
        return bytes;
    }
    // Changes what the clipboard holds and, if asked, reports it. The bytes are set first, because
    // a slot connected directly reads them during the signal. Without the signal, the watcher has
    // to find the change by polling.
    void put(std::optional<QByteArray> value, bool signal)
    {
        bytes = std::move(value);
        if (signal)
            Q_EMIT changed();
    }
};

class FakeSnipper : public ScreenSnipper {
public:
    // False makes start() refuse with an error text, as if the overlay could not be shown.
    bool opens = true;
    int started = 0;
    std::function<void()> onStart;
    bool start(QString *error) override
    {
        // Counted before the refusal, so a start that fails counts as well.
        ++started;
        if (!opens) {
            *error = QStringLiteral("no display");
            return false;
        }
        // Runs inside start(), before the caller knows that it succeeded. The hook should
        // therefore schedule its work and not do it on the spot.
        if (onStart)
            onStart();
        return true;
    }
};

} // namespace

// Runs the watcher through its three possible ends. What counts as a capture is a picture whose
// bytes differ from those on the clipboard at the start, not the mere report of a change.
TEST(CaptureWatch, ANewPictureByContentWithinTheWindow)
{
    // All three are 12 bytes long, so comparing lengths could not tell the old picture from the
    // new one.
    const QByteArray oldPng = "PNG-old-0001";
    const QByteArray samePng = "PNG-old-0001";
    const QByteArray sameLength = "PNG-new-0002"; // a different picture of the very same length
    // Names the one signal of the watcher that must end the row; the other two must stay silent.
    enum class End { Captured, Failed, Ended };
    struct Row {
        const char *name;
        std::optional<QByteArray> before;
        std::optional<QByteArray> after; // put on the clipboard once the overlay is up
        bool signal; // the clipboard reports the change (else only the polling sees it)
        bool opens;
        bool cancel;
        End end;
        QString notice;
    };
    // In the text row the clipboard reports a change but has no picture, so the time runs out. In
    // the row whose overlay cannot open, PNG-1 is never put on the clipboard, because start()
    // refuses before it calls the hook; the notice then carries the snipper's own error on its
    // second line.
    const QList<Row> rows = {
        { "first picture, seen by polling",
          std::nullopt,
          QByteArray("PNG-1"),
          false,
          true,
          false,
          End::Captured,
          {} },
        { "new picture of the same length", oldPng, sameLength, true, true, false, End::Captured, {} },
        { "same picture again is not a capture", oldPng, samePng, true, true, false, End::Failed,
          QStringLiteral("캡쳐 감지 실패") },
        { "nothing arrives", oldPng, std::nullopt, false, true, false, End::Failed,
          QStringLiteral("캡쳐 감지 실패") },
        { "text instead of a picture", std::nullopt, std::nullopt, true, true, false, End::Failed,
          QStringLiteral("캡쳐 감지 실패") },
        { "overlay cannot open", std::nullopt, QByteArray("PNG-1"), true, false, false, End::Failed,
          QStringLiteral("캡쳐 실패\nno display") },
        { "user cancels", oldPng, std::nullopt, true, true, true, End::Ended, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The fakes are new for each row, and the watcher is declared after them, so it is
        // destroyed before the clipboard and the snipper it works with.
        FakeClipboard clipboard;
        clipboard.bytes = row.before;
        FakeSnipper snipper;
        snipper.opens = row.opens;
        // The timer is tied to the clipboard: if that is gone, the call is dropped and the
        // captured references are not used.
        snipper.onStart = [&] {
            // The user drags a region a moment after the overlay opens.
            QTimer::singleShot(30, &clipboard, [&] {
                // A row with neither a picture nor a signal falls through both branches, which is
                // the case where nothing arrives.
                if (row.cancel)
                    Q_EMIT snipper.cancelled();
                else if (row.after || row.signal)
                    clipboard.put(row.after, row.signal);
            });
        };
        // Short times keep the test quick: it polls at 20 ms and gives up at 400 ms. The picture
        // comes at about 30 ms, which leaves room for many polls before the limit.
        CaptureWatcher watcher(clipboard, snipper, nullptr, std::chrono::milliseconds(20),
                               std::chrono::milliseconds(400));
        // The spies are attached before the start, because a snipper that refuses can end the
        // watch within start() itself.
        QSignalSpy captured(&watcher, &CaptureWatcher::captured);
        QSignalSpy failed(&watcher, &CaptureWatcher::failed);
        QSignalSpy ended(&watcher, &CaptureWatcher::ended);
        watcher.start();
        // If the end has come already, the loop must not be entered: its quit signal would have
        // passed and it would sit until the fallback timer.
        if (captured.isEmpty() && failed.isEmpty() && ended.isEmpty()) {
            QEventLoop loop;
            QObject::connect(&watcher, &CaptureWatcher::captured, &loop, &QEventLoop::quit);
            QObject::connect(&watcher, &CaptureWatcher::failed, &loop, &QEventLoop::quit);
            QObject::connect(&watcher, &CaptureWatcher::ended, &loop, &QEventLoop::quit);
            // A fallback far above the 400 ms limit. A watcher that never ends makes the checks
            // below fail and does not hang the run.
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Checking all three counts proves that one signal came, that it came once and that no
        // second end followed.
        EXPECT_EQ(captured.size(), row.end == End::Captured ? 1 : 0);
        EXPECT_EQ(failed.size(), row.end == End::Failed ? 1 : 0);
        EXPECT_EQ(ended.size(), row.end == End::Ended ? 1 : 0);
        if (row.end == End::Captured) {
            EXPECT_EQ(captured.first().first().toByteArray(), *row.after);
        }
        if (row.end == End::Failed) {
            EXPECT_EQ(failed.first().first().toString(), row.notice);
        }
        // Whichever way it ended, the watcher must be idle again, and it must have asked the
        // snipper once without a retry.
        EXPECT_FALSE(watcher.isRunning());
        EXPECT_EQ(snipper.started, 1);
    }
}

TEST(EmojiData, TonesFoldIntoTheirBaseAndOnlyFullyQualifiedCount)
{
    const QString data
        = QStringLiteral("# group: Smileys & Emotion\n"
                         "# subgroup: face-smiling\n"
                         "1F600 ; fully-qualified # 😀 E1.0 grinning face\n"
                         "263A FE0F ; fully-qualified # ☺️ E0.6 smiling face\n"
                         "263A ; unqualified # ☺ E0.6 smiling face\n"
                         "# group: People & Body\n"
                         "270C FE0F ; fully-qualified # ✌️ E0.6 victory hand\n"
                         "270C 1F3FB ; fully-qualified # ✌🏻 E1.0 victory hand: light skin tone\n"
                         "270C 1F3FC ; fully-qualified # ✌🏼 E1.0 victory hand: medium-light skin tone\n"
                         "270C 1F3FD ; fully-qualified # ✌🏽 E1.0 victory hand: medium skin tone\n"
                         "270C 1F3FE ; fully-qualified # ✌🏾 E1.0 victory hand: medium-dark skin tone\n"
                         "270C 1F3FF ; fully-qualified # ✌🏿 E1.0 victory hand: dark skin tone\n"
                         "1F91D ; fully-qualified # 🤝 E3.0 handshake\n"
                         "1FAF1 1F3FB 200D 1FAF2 1F3FC ; fully-qualified # 🫱🏻‍🫲🏼 E14.0 "
                         "handshake: light skin tone, medium-light skin tone\n"
                         "1F44B 1F3FB ; fully-qualified # 👋🏻 E1.0 waving hand: light skin tone\n"
                         "# group: Component\n"
                         "1F3FB ; component # 🏻 E1.0 light skin tone\n"
                         "# group: Flags\n"
                         "1F1F0 1F1F7 ; fully-qualified # 🇰🇷 E2.0 flag: South Korea\n");
    // Of the four groups in the data three remain: the component group has no fully-qualified line
    // and is left out whole.
    const QList<EmojiGroup> groups = parseEmojiTestData(data);
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].label, QStringLiteral("표정"));
    // Three lines stand in this group, but the one for the smiling face without FE0F is
    // unqualified and drops out.
    ASSERT_EQ(groups[0].emoji.size(), 2);
    EXPECT_EQ(groups[0].emoji[1].text, QStringLiteral("☺️"));
    // The name is what follows the picture and the version mark in the line's comment.
    EXPECT_EQ(groups[0].emoji[0].name, QStringLiteral("grinning face"));
    ASSERT_EQ(groups[1].emoji.size(), 2); // the mixed-tone handshake and the orphan tone are left out
    EXPECT_EQ(groups[1].emoji[0].text, QStringLiteral("✌️"));
    // The base is written 270C FE0F but its toned forms 270C 1F3FB and so on, so they match only
    // if FE0F is ignored. The tones keep the order of the data, light to dark.
    EXPECT_EQ(groups[1].emoji[0].tones,
              QStringList({ QStringLiteral("✌🏻"), QStringLiteral("✌🏼"), QStringLiteral("✌🏽"),
                            QStringLiteral("✌🏾"), QStringLiteral("✌🏿") }));
    // The handshake stays as a plain emoji: its one toned line joins two different tones and is
    // not one of its forms.
    EXPECT_TRUE(groups[1].emoji[1].tones.isEmpty());
    EXPECT_EQ(groups[2].emoji.first().text, QStringLiteral("🇰🇷"));
}

// Reads the emoji data installed on the machine, so it fails where that package is absent. Nine
// groups are the ten of the Unicode file without its component group.
TEST(EmojiData, TheSystemDataHasEveryGroupAndTones)
{
    const QList<EmojiGroup> &groups = systemEmojiGroups();
    ASSERT_EQ(groups.size(), 9) << "unicode-data's emoji-test.txt missing?";
    int toned = 0;
    qsizetype total = 0;
    for (const EmojiGroup &g : groups) {
        total += g.emoji.size();
        for (const EmojiEntry &e : g.emoji)
            toned += e.tones.isEmpty() ? 0 : 1;
    }
    // Lower bounds and not exact counts, because newer Unicode data adds emoji. The second counts
    // emoji that have tones, not the tones themselves.
    EXPECT_GT(total, 1500);
    EXPECT_GT(toned, 100);
}

// Adding 0 to 29 leaves the newest 28, which are 29 down to 2. Adding 5 again moves it to the
// front and does not store it twice, so the list starts 5, 29 and still has 28 items.
TEST(EmojiData, RecentsKeepTheNewest28Once)
{
    EmojiRecents recents;
    for (int i = 0; i < 30; ++i)
        recents.add(QString::number(i));
    recents.add(QStringLiteral("5"));
    ASSERT_EQ(recents.items().size(), EmojiRecents::kMax);
    EXPECT_EQ(recents.items().first(), QStringLiteral("5"));
    EXPECT_EQ(recents.items().count(QStringLiteral("5")), 1);
    EXPECT_EQ(recents.items()[1], QStringLiteral("29"));
    // Saving and restoring must keep the order as well as the items, since the order is what makes
    // them recent.
    EmojiRecents again;
    again.restore(recents.serialised());
    EXPECT_EQ(again.items(), recents.items());
}

TEST(EmojiPanelView, AClickChoosesARightClickOffersTheTones)
{
    EmojiPanel panel(nullptr, systemEmojiGroups());
    panel.resize(420, 280);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy chosen(&panel, &EmojiPanel::emojiChosen);
    // The recent tab opens first and says so while it is empty.
    EXPECT_EQ(panel.currentTab(), 0);
    bool noRecentsShown = false;
    // The hint is found by its text, and it must be visible: a hidden label with the same words
    // would not do.
    for (QLabel *label : panel.findChildren<QLabel *>())
        noRecentsShown |= label->text() == QStringLiteral("No Recents") && label->isVisible();
    EXPECT_TRUE(noRecentsShown);

    panel.setCurrentTab(2); // people: the first one takes tones
    // Tab 0 holds the recents, so the groups start at tab 1 and the second group is tab 2.
    EmojiGrid *grid = panel.grid(2);
    ASSERT_NE(grid, nullptr);
    ASSERT_FALSE(grid->entries().isEmpty());
    // Finds the first emoji with tones and the first without, and stops once it has both. An index
    // of -1 means none was found, which the checks after the loop catch before it is used.
    int toned = -1;
    int plain = -1;
    for (int i = 0; i < grid->entries().size() && (toned < 0 || plain < 0); ++i) {
        if (grid->entries()[i].tones.isEmpty())
            plain = plain < 0 ? i : plain;
        else
            toned = toned < 0 ? i : toned;
    }
    ASSERT_GE(toned, 0);
    ASSERT_GE(plain, 0);
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellRect(plain).center());
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.last().first().toString(), grid->entries()[plain].text);

    QTest::mouseClick(grid, Qt::RightButton, {}, grid->cellRect(toned).center());
    QWidget *popup = panel.tonePopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(chosen.size(), 1); // offering the tones chooses nothing
    // The forms: the base, then light to dark; the third toned form is the fourth cell.
    QTest::mouseClick(popup, Qt::LeftButton, {},
                      QPoint(6 + 3 * EmojiGrid::kCell + EmojiGrid::kCell / 2, 6 + EmojiGrid::kCell / 2));
    ASSERT_EQ(chosen.size(), 2);
    // The cells start 6 pixels inside the popup, so 6 + 3 * kCell + kCell / 2 is the middle of the
    // cell with index 3. Index 0 is the base, which makes that cell tones[2].
    EXPECT_EQ(chosen.last().first().toString(), grid->entries()[toned].tones[2]);
    // The recents store the toned form itself, not its base.
    EXPECT_EQ(panel.recents().items().first(), grid->entries()[toned].tones[2]);
    panel.setCurrentTab(0);
    // The recent tab now shows both choices: the plain emoji and the toned one.
    EXPECT_EQ(panel.grid(0)->entries().size(), 2);
}

TEST(BrowserEngineFlags, TheRendererInProcessOnlyWithoutTheSandboxAndWhatWasGivenKept)
{
    // With the sandbox the given flags come back untouched. Without it the in-process flag is
    // added at the end, unless it or --no-zygote is there already. Flags are compared as whole
    // words, and a text of blanks counts as no flags.
    const struct {
        const char *given;
        bool sandboxed;
        const char *flags;
    } rows[] = {
        { "", true, "" },
        { "--disable-logging", true, "--disable-logging" },
        { "", false, "--single-process" },
        { "  ", false, "--single-process" },
        { "--disable-logging", false, "--disable-logging --single-process" },
        { "--single-process --disable-logging", false, "--single-process --disable-logging" },
        // A renderer process asked for without zygotes stays so.
        { "--no-zygote", false, "--no-zygote" },
        // A flag that only begins like it is another flag.
        { "--single-process-x", false, "--single-process-x --single-process" },
    };
    for (const auto &row : rows)
        EXPECT_EQ(browserEngineFlags(row.given, row.sandboxed), QByteArray(row.flags))
            << row.given << (row.sandboxed ? " (sandboxed)" : "");
}

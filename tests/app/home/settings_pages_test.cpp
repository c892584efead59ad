// The settings tab's own pages against a real cloud server: personal information (the status field, the
// save outcomes with the cloud's nickname check and file storage, a save before the first read, an upload
// followed by a failed update), the display mode (the marked row, the record written only when signed
// in) and the notification settings (load, save, back, pop-ups off). Screenshots go to test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/filled_button.h"
#include "app/components/floating_notice.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/rounded_field.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/core/notification_settings_service.h"
#include "app/data/fields.h"
#include "app/features/home/settings/display_settings_page.h"
#include "app/features/home/settings/notification_settings_page.h"
#include "app/features/home/settings/personal_info_page.h"
#include "app/features/root/theme_controller.h"
#include "app/services/account/nickname_availability.h"
#include "channel/method_channel.h"
#include "cloud/storage/storage.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QLineEdit>
#include <QSignalSpy>
#include <QToolButton>
#include <QVariantAnimation>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Waits until the page's switches and check marks have finished moving, for a picture of the end state.
void settle(QWidget *page)
{
    (void)QTest::qWaitFor(
        [page] {
            // The list is gathered anew on each poll, so an animation that starts during the wait
            // is waited for too. A page without animations passes at once, because all_of over an
            // empty list is true. The result of the wait is dropped: after 3 s the caller goes on
            // even if something still moves.
            const QList<QVariantAnimation *> moving = page->findChildren<QVariantAnimation *>();
            return std::all_of(moving.cbegin(), moving.cend(), [](const QVariantAnimation *a) {
                return a->state() == QAbstractAnimation::Stopped;
            });
        },
        3000);
}

// Callers append a file name with its own leading slash. mkpath also succeeds when the folder is
// already there, so each call may ask for it.
QString shotsDir()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// These rules are plain functions, so the test uses neither the server nor the fixture below.
TEST(PersonalInfoRules, CounterNicknameAndPicture)
{
    EXPECT_EQ(personal::statusCounterText({}), "0 / 20");
    EXPECT_EQ(personal::statusCounterText(QStringLiteral("안녕하세요")), "5 / 20");
    // This emoji lies outside the Basic Multilingual Plane, so QString holds it as a surrogate
    // pair and counts 2. Each Hangul syllable above is a single unit, which gives 5 for five of
    // them.
    EXPECT_EQ(personal::statusCounterText(QStringLiteral("😀")), "2 / 20") << "UTF-16 code units";
    // The results are fixed by the arguments. The last one ends the nickname as digits, and the
    // next line shows that 0 is written out too and not left off.
    EXPECT_EQ(personal::randomNickname(2, 3, 7), QStringLiteral("귀여운곰7"));
    EXPECT_EQ(personal::randomNickname(0, 6, 0), QStringLiteral("부유한고양이0"));

    QTemporaryDir dir;
    const struct {
        const char *what;
        const char *file;
        QSize size; // empty: the file holds text
        bool taken;
        // Read only for a picture that is taken. The loop goes on to the next case before it
        // reaches this for a refused file.
        QSize stored;
    } cases[] = {
        { "a small PNG", "small.png", { 300, 200 }, true, { 300, 200 } },
        { "a large picture is cut to its longest side", "large.png", { 3000, 1500 }, true, { 1024, 512 } },
        { "a text file named like a picture", "notes.jpg", {}, false, {} },
    };
    for (const auto &c : cases) {
        const QString path = dir.filePath(QString::fromUtf8(c.file));
        // A default QSize is -1 x -1, which isEmpty() counts as empty, so the {} in the table
        // selects the text file.
        if (c.size.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("no picture here");
        } else {
            QImage image(c.size, QImage::Format_ARGB32);
            // Half transparent on purpose: the source has an alpha channel and JPEG has none, so
            // the preparation must cope with dropping it. Only format and size are checked below,
            // not the colour.
            image.fill(QColor(10, 120, 200, 128));
            ASSERT_TRUE(image.save(path));
        }
        // For the large picture the longest side goes from 3000 to 1024 and the other side follows
        // in proportion: 1500 * 1024 / 3000 = 512. The small one is under the limit and keeps its
        // 300 x 200.
        const std::optional<personal::StoredPicture> stored = personal::preparePicture(path);
        // An ASSERT, not an EXPECT: it ends the test when a picture that should be taken has no
        // value, so the code below the check for a missing value works on a real one.
        ASSERT_EQ(stored.has_value(), c.taken) << c.what;
        if (!stored)
            continue;
        QBuffer buffer;
        buffer.setData(stored->jpeg);
        buffer.open(QIODevice::ReadOnly);
        // No format name is given to the reader, so it finds the format from the bytes themselves.
        // It is asked before read() moves through the buffer.
        QImageReader reader(&buffer);
        EXPECT_EQ(reader.format(), "jpeg") << c.what;
        EXPECT_EQ(reader.read().size(), c.stored) << c.what;
    }
}

// A nickname check that fails, as a network without an answer does.
class FailingCheck : public NicknameCheck {
public:
    // Counts the call, then throws. The co_return after the throw is not reached, but it makes
    // this function a coroutine: the exception is kept in the task and comes out where the task is
    // awaited, as it would from a real request. Without it, the throw would leave the call itself.
    QCoro::Task<bool> isTaken(QString) const override
    {
        ++calls;
        throw std::runtime_error("no answer within 10 s");
        co_return false;
    }
    // Mutable because isTaken() is const. The test sets it back to 0 before each case.
    mutable int calls = 0;
};

// The real check, counting its calls.
class CountingCheck : public NicknameCheck {
public:
    // Keeps only a reference, so the real check must outlive this object. In the tests below it
    // does: it belongs to the fixture, while the counter is a local of the test body.
    explicit CountingCheck(const NicknameCheck &real)
        : m_real(real)
    {
    }
    // Not a coroutine itself: it counts and hands on the real check's task, so the answer or the
    // error reaches the caller unchanged.
    QCoro::Task<bool> isTaken(QString nickname) const override
    {
        ++calls;
        return m_real.isTaken(nickname);
    }
    mutable int calls = 0;

private:
    const NicknameCheck &m_real;
};

// Each test gets its own server, a machine signed in as carol, and a second account, bob, whose
// nickname can clash with hers. A separate Firestore client with a service token prepares and
// reads the records, so the checks do not go through the session that the pages use.
class SettingsPagesTest : public ::testing::Test {
protected:
    // The server must run before anything else here, since the machine, the accounts and both
    // clients take their addresses from it. A failed ASSERT ends SetUp early; googletest then
    // skips the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        me = cloud.signUp(QStringLiteral("carol@example.com"), QStringLiteral("secret1")).uid;
        other = cloud.signUp(QStringLiteral("bob@example.com"), QStringLiteral("secret1")).uid;
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("carol@example.com"),
                                                        QStringLiteral("secret1")));
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        const QString token = cloud.tokens->mint(QStringLiteral("service"), serviceClaims());
        // The token is captured by value because the local is gone once SetUp returns. The same
        // token is handed out for every request of this client.
        service = std::make_unique<cloud::Firestore>(settings,
                                                     [token]() -> QCoro::Task<QString> { co_return token; });
        // The starting values are what later checks compare with: the old picture address shows
        // whether a save without a new picture keeps it, and themeMode shows whether saving the
        // profile leaves other fields alone.
        await(service->doc("users/" + me)
                  .set({ { "nickname", QStringLiteral("캐롤") },
                         { "nickname_lower", QStringLiteral("캐롤") },
                         { "statusMessage", QStringLiteral("hi") },
                         { "profileImageUrl", QStringLiteral("https://img.example/old.jpg") },
                         { "themeMode", QStringLiteral("light") } }));
        await(
            service->doc("users/" + other)
                .set({ { "nickname", QStringLiteral("Bob") }, { "nickname_lower", QStringLiteral("bob") } }));
        // Only built here; a test that needs file storage attaches it to the session itself. It
        // holds a pointer to the machine's network object, so it must go before the machine does.
        storage = std::make_unique<cloud::Storage>(cloud::StorageOptions {
            cloud.storageBase(), cloud.bucket(), machine->auth->tokenProvider(), &machine->network });
        real = std::make_unique<NicknameAvailability>(machine->session().functions());
        // Stands in for the native side and notes each call as "method argument", for example
        // "setPopupPosition center" or "setPopupEnabled true". A call without a position is taken
        // to carry "enabled", whose bool turns into the text true or false.
        host.setMethodCallHandler([this](channel::MethodCall call) -> QCoro::Task<channel::MethodResult> {
            const QVariantMap a = call.arguments.toMap();
            hostCalls << call.method + ' '
                    + (a.contains("position") ? a.value("position").toString()
                                              : a.value("enabled").toString());
            changed();
            co_return channel::MethodResult::success();
        });
        stack = new PageStack;
        stack->resize(460, 760);
        // An empty page at the bottom: a page under test sits at depth 2, and a depth of 1 means
        // that it has closed.
        stack->push(new QWidget);
        stack->show();
    }
    void TearDown() override
    {
        // Deleted here and not left to the members' destruction, so that the pages go while the
        // session they were given still exists. After a SetUp that stopped early the pointer is
        // still null and the delete does nothing.
        delete stack;
        // The theme is shared by the whole process, so a test that ends in the dark look would
        // otherwise pass it on to the next one.
        AppTheme::apply(AppTheme::lightTheme());
    }

    // The user's record as the server holds it now: Source::Server asks for no cached copy, so a
    // write of the app that has not arrived yet is not seen here.
    QVariantMap record()
    {
        const cloud::DocumentSnapshot s = await(service->doc("users/" + me).get(cloud::Source::Server));
        return data::plainMap(s.data());
    }
    // Pushes a new page and returns it once its first read is done. The signal is waited for only
    // when the page is not loaded yet; no events run between that check and the spy, so the signal
    // cannot slip through in between.
    PersonalInfoPage *openPersonalInfo()
    {
        auto *page = new PersonalInfoPage(machine->session());
        stack->push(page);
        if (!page->isLoaded()) {
            QSignalSpy loaded(page, &PersonalInfoPage::loaded);
            EXPECT_TRUE(loaded.wait(10000));
        }
        return page;
    }
    // Presses "저장하기" and waits for the save's end: true when the page closed.
    bool save(PersonalInfoPage *page)
    {
        // The spy must exist before the click, because a save that is refused early may end inside
        // it. wait() counts only signals that come after it starts, hence the look at isEmpty()
        // first. A save that does not end within 20 s fails the test and gives false.
        QSignalSpy ended(page, &PersonalInfoPage::saveEnded);
        page->saveButton()->click();
        EXPECT_TRUE(!ended.isEmpty() || ended.wait(20000));
        return !ended.isEmpty() && ended.at(0).at(0).toBool();
    }
    // The running number gives each picture its own file. At 1600 x 1200 the picture is above the
    // size limit, so picking it also exercises the shrinking.
    QString pictureFile(QColor colour)
    {
        const QString path = folder.filePath(QStringLiteral("pick-%1.png").arg(++m_pictures));
        QImage image(1600, 1200, QImage::Format_RGB32);
        image.fill(colour);
        image.save(path);
        return path;
    }
    // A new client with no token set, so the address alone must be enough to get the file.
    HttpAnswer fetch(const QString &url)
    {
        TestHttpClient http;
        return http.get(url);
    }

    // The order of these members matters, since they are destroyed from the last to the first: the
    // real check, the storage and the clients go before the machine, and the machine goes before
    // the folder and the server it works with.
    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<cloud::Firestore> service;
    std::unique_ptr<cloud::Storage> storage;
    std::unique_ptr<NicknameAvailability> real;
    QString me, other;
    channel::MethodChannel host { QStringLiteral("quillmere/native"), channel::Side::Host };
    QStringList hostCalls;
    PageStack *stack = nullptr;
    int m_pictures = 0;
};

TEST_F(SettingsPagesTest, TheStatusFieldStopsAtTwentyAndTheCounterFollows)
{
    PersonalInfoPage *page = openPersonalInfo();
    EXPECT_EQ(page->nicknameField()->text(), QStringLiteral("캐롤"));
    EXPECT_EQ(page->statusField()->text(), "hi");
    EXPECT_EQ(page->counter()->text(), "2 / 20");
    QLineEdit *status = page->statusField()->edit();
    status->clear();
    status->setFocus();
    // Real key events, as from a user's typing. The field takes the first twenty and drops the
    // last one, "u".
    QTest::keyClicks(status, QStringLiteral("abcdefghijklmnopqrstu")); // 21 characters
    EXPECT_EQ(status->text(), "abcdefghijklmnopqrst");
    EXPECT_EQ(page->counter()->text(), "20 / 20");
    // The clear button empties the field.
    page->statusField()->trailingButton()->click();
    EXPECT_EQ(page->statusField()->text(), QString());
    EXPECT_EQ(page->counter()->text(), "0 / 20");
    page->generateButton()->click();
    // The nickname is random, so only a lower bound on its length can be checked.
    EXPECT_GE(page->nicknameField()->text().size(), 3);
    stack->window()->grab().save(shotsDir() + QStringLiteral("/personal_info_light.png"));
    // The page stays open while the theme changes, so the second picture also shows whether an
    // open page takes on the new look.
    AppTheme::apply(AppTheme::darkTheme());
    stack->window()->grab().save(shotsDir() + QStringLiteral("/personal_info_dark.png"));
}

// The cases run in order on one record, and each one that saves changes what the next one finds.
// The order therefore belongs to the test: the check for the user's own nickname relies on the
// record that SetUp wrote.
TEST_F(SettingsPagesTest, SaveOutcomes)
{
    machine->session().attachStorage(*storage);
    FailingCheck failing;
    CountingCheck counting(*real);
    const struct {
        const char *what;
        const char *nickname;
        const char *status;
        bool failingCheck;
        const char *notice; // none: saved and closed
        // How often the nickname check is asked. It is 0 for "  a  ", which is one letter after
        // trimming and is refused before the cloud is asked. The user's own nickname is still
        // checked once and does not count as taken. "bob" passes beside "Bob", so the check
        // compares the exact nickname and not the lower-case form.
        int checks;
    } cases[] = {
        { "one letter between blanks", "  a  ", "x", false, "대화명은 2글자 이상 입력해주세요.", 0 },
        { "the user's own nickname", "캐롤", "  새 상태  ", false, nullptr, 1 },
        { "another user's nickname", "Bob", "", false,
          "이미 사용 중인 닉네임입니다. 다른 대화명을 입력해주세요.", 1 },
        { "another user's in other letter case", "bob", "   ", false, nullptr, 1 },
        { "a check that does not answer", "새이름", "", true,
          "중복 확인에 실패했습니다. 네트워크 연결을 확인하고 다시 시도해주세요.", 1 },
        { "mixed Latin case", "MiXed", "", false, nullptr, 1 },
    };
    for (const auto &c : cases) {
        const QVariantMap before = record();
        counting.calls = 0;
        failing.calls = 0;
        // The two checks are unrelated classes, so the conditional operator needs both cast to
        // their common base to have one type.
        machine->session().setNicknameCheck(c.failingCheck ? static_cast<const NicknameCheck &>(failing)
                                                           : static_cast<const NicknameCheck &>(counting));
        PersonalInfoPage *page = openPersonalInfo();
        page->nicknameField()->setText(QString::fromUtf8(c.nickname));
        page->statusField()->setText(QString::fromUtf8(c.status));
        const bool closed = save(page);
        EXPECT_EQ(closed, c.notice == nullptr) << c.what;
        EXPECT_EQ(counting.calls + failing.calls, c.checks) << c.what;
        const QVariantMap after = record();
        if (c.notice) {
            ASSERT_NE(FloatingNotice::current(page), nullptr) << c.what;
            EXPECT_EQ(FloatingNotice::current(page)->text(), QString::fromUtf8(c.notice)) << c.what;
            // Compares the whole record, so a change to any field is caught, not only to those the
            // page edits.
            EXPECT_EQ(after, before) << c.what << ": nothing written";
            // The text is compared with its blanks, so "  a  " must still stand there as typed.
            EXPECT_EQ(page->nicknameField()->text(), QString::fromUtf8(c.nickname))
                << c.what << ": fields kept";
            EXPECT_FALSE(page->isSaving());
            // A refused save leaves the page open, so the test removes it before the next case
            // pushes its own.
            stack->pop();
        } else {
            // What the record should hold: the blanks around the text are cut and the second field
            // has the lower-case form, so "MiXed" is stored beside "mixed". A status of blanks
            // only is stored as empty text.
            const QString nickname = QString::fromUtf8(c.nickname).trimmed();
            EXPECT_EQ(after.value("nickname").toString(), nickname) << c.what;
            EXPECT_EQ(after.value("nickname_lower").toString(), nickname.toLower()) << c.what;
            EXPECT_EQ(after.value("statusMessage").toString(), QString::fromUtf8(c.status).trimmed())
                << c.what;
            EXPECT_EQ(after.value("profileImageUrl").toString(),
                      QStringLiteral("https://img.example/old.jpg"))
                << c.what << ": the loaded address written back";
            EXPECT_EQ(after.value("themeMode").toString(), "light") << c.what << ": other fields untouched";
            // The end of the save and the closing of the page are separate steps. Waiting for
            // depth 1 keeps the next case from pushing its page onto one that is still leaving.
            ASSERT_TRUE(QTest::qWaitFor([&] { return stack->depth() == 1; }, 5000)) << c.what;
        }
    }

    // Two presses run one save.
    counting.calls = 0;
    machine->session().setNicknameCheck(counting);
    PersonalInfoPage *page = openPersonalInfo();
    QSignalSpy ended(page, &PersonalInfoPage::saveEnded);
    page->saveButton()->click();
    // The second press calls the page's own save() directly, so it is the page that must refuse a
    // second run, whatever state its button is in.
    page->save();
    ASSERT_TRUE(ended.wait(20000));
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(ended.size(), 1);
}

TEST_F(SettingsPagesTest, APictureIsUploadedAndAFailedUpdateLeavesTheOldLinkWorking)
{
    machine->session().attachStorage(*storage);
    PersonalInfoPage *page = openPersonalInfo();
    // Something that is no picture is refused when picked.
    const QString text = folder.filePath(QStringLiteral("fake.jpg"));
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<html>");
    }
    // The name ends in .jpg but the content is text, so the refusal has to come from reading the
    // file.
    EXPECT_FALSE(page->pickImageFile(text));
    EXPECT_EQ(FloatingNotice::current(page)->text(), personal::kPictureRefused);
    EXPECT_FALSE(page->hasPickedPicture());

    ASSERT_TRUE(page->pickImageFile(pictureFile(Qt::red)));
    ASSERT_TRUE(save(page));
    const QString url = record().value("profileImageUrl").toString();
    // The old address was on another host, so this shows that the record now points into the
    // cloud's storage.
    ASSERT_TRUE(url.startsWith(cloud.storageBase())) << url.toStdString();
    HttpAnswer stored = fetch(url);
    ASSERT_EQ(stored.status, 200);
    // The buffer reads stored.body in place, without a copy. stored gets its next value further
    // down, after this reader has done its work.
    QBuffer buffer(&stored.body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "jpeg");
    // 1600 x 1200 cut to a longest side of 1024 gives 1200 * 1024 / 1600 = 768 for the other.
    EXPECT_EQ(reader.read().size(), QSize(1024, 768));

    // Another picture, and the record's update fails after the upload: the notice shows, the record keeps
    // its address, and that address still fetches the picture stored.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack->depth() == 1; }, 5000));
    page = openPersonalInfo();
    ASSERT_TRUE(page->pickImageFile(pictureFile(Qt::blue)));
    // Set only after the page has loaded and the picture is picked, so that only the save runs
    // into it. record() is not affected, since the service client has a token of its own.
    machine->spoilTokens = true;
    EXPECT_FALSE(save(page));
    machine->spoilTokens = false;
    ASSERT_NE(FloatingNotice::current(page), nullptr);
    // Only the beginning is compared, because the text of the error follows it.
    EXPECT_TRUE(FloatingNotice::current(page)->text().startsWith(QStringLiteral("저장 실패: ")));
    EXPECT_EQ(record().value("profileImageUrl").toString(), url);
    stored = fetch(url);
    ASSERT_EQ(stored.status, 200) << "the link the record holds still works";
    QImage now = QImage::fromData(stored.body);
    // JPEG does not keep colours exactly, so the test asks for more than 200 and not for 255. The
    // red picture stored first would give a value near 0: the same address now delivers the second
    // upload.
    EXPECT_GT(now.pixelColor(10, 10).blue(), 200) << "it shows the newest picture";
}

TEST_F(SettingsPagesTest, ASavePressedBeforeTheFirstReadKeepsTheStoredPicture)
{
    auto *page = new PersonalInfoPage(machine->session());
    stack->push(page);
    // Nothing has let events run since the page was made, so the answer of its first read cannot
    // have been handled yet. This makes sure that the press below really comes too early.
    ASSERT_FALSE(page->isLoaded());
    QSignalSpy ended(page, &PersonalInfoPage::saveEnded);
    page->saveButton()->click();
    // The press is accepted at once and not ignored, although the record's values are not there
    // yet.
    EXPECT_TRUE(page->isSaving());
    ASSERT_TRUE(ended.wait(20000));
    EXPECT_TRUE(ended.at(0).at(0).toBool());
    const QVariantMap after = record();
    // The save reports success and the stored values are unchanged, so it did not write blanks
    // over an address and a nickname that the page had not read when the button was pressed.
    EXPECT_EQ(after.value("profileImageUrl").toString(), QStringLiteral("https://img.example/old.jpg"));
    EXPECT_EQ(after.value("nickname").toString(), QStringLiteral("캐롤"));
}

TEST_F(SettingsPagesTest, TheDisplayModeIsMarkedAppliedAndStoredOnlyWhenSignedIn)
{
    ThemeController &theme = machine->session().theme();
    auto *page = new AppDisplaySettingPage(machine->session());
    stack->push(page);
    using Mode = ThemeController::Mode;
    // The mode is set on the controller and not by a click, so this checks that the open page
    // follows a change made elsewhere.
    for (Mode mode : { Mode::System, Mode::Light, Mode::Dark }) {
        theme.setMode(mode);
        EXPECT_EQ(page->markedMode(), mode);
        int marked = 0;
        for (components::ChoiceRow *row : page->rows()) {
            marked += row->isChosen() ? 1 : 0;
            // Every row shows its circled tick at its right end, the unmarked ones too (in grey).
            const QImage shown = row->grab().toImage();
            // A pixel near the top right corner gives the background colour. The area searched is
            // 36 pixels wide and 28 high at the right end, 1008 in all, and more than 40 of them
            // must differ from the background for a tick to count as drawn.
            const QColor ground = shown.pixelColor(shown.width() - 2, 2);
            int inked = 0;
            for (int x = shown.width() - 40; x < shown.width() - 4; ++x)
                for (int y = shown.height() / 2 - 14; y < shown.height() / 2 + 14; ++y)
                    inked += shown.pixelColor(x, y) != ground ? 1 : 0;
            EXPECT_GT(inked, 40) << qPrintable(row->value());
        }
        EXPECT_EQ(marked, 1);
    }
    EXPECT_EQ(page->rows().at(0)->value(), "light");
    EXPECT_EQ(page->rows().at(2)->value(), "system");

    // A tap applies the mode at once, before the record is written.
    theme.setMode(Mode::Light);
    QTest::mouseClick(page->rows().at(1), Qt::LeftButton);
    // Checked straight after the click, with no wait between, so the new look cannot depend on the
    // server's answer. The record is polled only afterwards.
    EXPECT_TRUE(AppTheme::current().dark);
    EXPECT_EQ(page->markedMode(), Mode::Dark);
    ASSERT_TRUE(QTest::qWaitFor([&] { return record().value("themeMode").toString() == "dark"; }, 10000));
    settle(page);
    stack->window()->grab().save(shotsDir() + QStringLiteral("/display_settings_dark.png"));

    // Signed out: the look changes, the record does not.
    machine->auth->signOut();
    QTest::mouseClick(page->rows().at(2), Qt::LeftButton);
    EXPECT_EQ(page->markedMode(), Mode::System);
    // Without this wait the check below could pass just because a write was still on its way. Once
    // no write is pending, the record must still say "dark" and not "system".
    await(machine->session().waitForPendingWrites());
    EXPECT_EQ(record().value("themeMode").toString(), "dark");
}

TEST_F(SettingsPagesTest, NotificationSettingsLoadSaveAndBack)
{
    const Preferences &prefs = machine->session().preferences();
    auto *page = new NotificationSettingsPage(machine->session());
    stack->push(page);
    ASSERT_TRUE(page->isLoaded()) << "the store answers at once";
    // Nothing stored: the centre and both switches on; the first read stores the position.
    EXPECT_EQ(page->position(), "center");
    EXPECT_TRUE(page->popupEnabled());
    EXPECT_TRUE(page->soundEnabled());
    // Only the page has been opened so far, yet the key has a value: loading fills in the default
    // position.
    EXPECT_EQ(prefs.getString(NotificationSettingsService::kPositionKey), QStringLiteral("center"));
    // Loading also sends the three settings to the native side. These calls arrive later than the
    // page's own state, so they are waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostCalls.size() == 3; }, 5000));
    EXPECT_EQ(
        hostCalls,
        (QStringList { "setPopupPosition center", "setPopupEnabled true", "setPopupSoundEnabled true" }));

    // Changes without a save are dropped by the back control.
    QTest::mouseClick(page->positions()->rows().at(0), Qt::LeftButton);
    EXPECT_EQ(page->position(), "topLeft");
    // Turns null when the page is destroyed, which is how the test knows that the back control
    // closed it and did not just hide it.
    QPointer<NotificationSettingsPage> alive(page);
    Q_EMIT page->navBar()->backRequested();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alive; }, 5000));
    EXPECT_EQ(prefs.getString(NotificationSettingsService::kPositionKey), QStringLiteral("center"));

    // Top left, then pop-ups off: the position rows ignore clicks, and the save stores the last position
    // chosen with pop-ups off.
    hostCalls.clear();
    page = new NotificationSettingsPage(machine->session());
    stack->push(page);
    ASSERT_TRUE(page->isLoaded());
    // The three calls of this page's loading must be in before the list is cleared. A late one
    // would otherwise mix with the calls of the save that are compared below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostCalls.size() == 3; }, 5000));
    hostCalls.clear();
    // Row 0 is the top left. It is chosen before pop-ups go off, since the click on row 4 below
    // must then change nothing.
    QTest::mouseClick(page->positions()->rows().at(0), Qt::LeftButton);
    QTest::mouseClick(page->popupToggle(), Qt::LeftButton);
    EXPECT_FALSE(page->popupEnabled());
    QTest::mouseClick(page->positions()->rows().at(4), Qt::LeftButton);
    EXPECT_EQ(page->position(), "topLeft") << "rows are inert while pop-ups are off";
    QTest::mouseClick(page->soundToggle(), Qt::LeftButton);
    EXPECT_FALSE(page->soundEnabled()) << "the sound switch works while pop-ups are off";
    stack->resize(460, 960);
    settle(page);
    stack->window()->grab().save(shotsDir() + QStringLiteral("/notification_settings_off_light.png"));
    AppTheme::apply(AppTheme::darkTheme());
    stack->window()->grab().save(shotsDir() + QStringLiteral("/notification_settings_off_dark.png"));
    AppTheme::apply(AppTheme::lightTheme());

    QSignalSpy saved(page, &NotificationSettingsPage::saved);
    page->saveButton()->click();
    // The signal may already have come during the click, and wait() sees only later ones, so the
    // spy is looked at first.
    ASSERT_TRUE(!saved.isEmpty() || saved.wait(5000));
    EXPECT_EQ(prefs.getString(NotificationSettingsService::kPositionKey), QStringLiteral("topLeft"));
    EXPECT_EQ(prefs.getBool(NotificationSettingsService::kEnabledKey), false);
    EXPECT_EQ(prefs.getBool(NotificationSettingsService::kSoundEnabledKey), false);
    // The list was emptied before the clicks, so the exact match also shows that changing the
    // switches and the position sent nothing: the native side hears of them with the save.
    EXPECT_EQ(
        hostCalls,
        (QStringList { "setPopupPosition topLeft", "setPopupEnabled false", "setPopupSoundEnabled false" }));

    // "저장 완료" cannot be dismissed and closes itself; the page stays.
    components::Sheet *dialog = components::SheetHost::of(page)->current();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isDismissible());
    // The dialog is still open here and nobody presses anything, so the signal can come only from
    // the dialog closing by itself within 5 s.
    QSignalSpy closed(dialog, &components::Sheet::closed);
    ASSERT_TRUE(closed.wait(5000));
    EXPECT_EQ(stack->top(), page);
}

} // namespace

// The chats tab and the room creation sheet against a real cloud server, as two users would use them: one
// creates a secret room with a picture and a member limit and lands in its window; the other finds it, is
// refused with a wrong password and enters with the right one, which only the server checks. Full rooms,
// a failing room number and a name in use end as the user should see them. Screenshots go to the build
// folder's test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/alert_dialog.h"
#include "app/components/filled_button.h"
#include "app/components/rounded_field.h"
#include "app/components/row_list.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/core/spawn.h"
#include "app/features/home/chats/chats_tab.h"
#include "app/features/home/chats/create_room_sheet.h"
#include "app/features/home/chats/room_password_dialog.h"
#include "cloud/storage/storage.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QVariantAnimation>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

QString shotsFolder()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// The alert of that title once it shows, closed by its own button; false when none came.
bool closeAlert(const QString &title)
{
    AlertDialog *found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *a = qobject_cast<AlertDialog *>(w); a && a->isVisible() && a->title() == title)
                    found = a;
            return found != nullptr;
        },
        10000);
    if (found)
        found->accept();
    return shown;
}

QString field(const QJsonObject &fields, const char *name, const char *kind = "stringValue")
{
    const QJsonValue v = fields.value(QLatin1String(name)).toObject().value(QLatin1String(kind));
    return v.isString() ? v.toString()
        : v.isBool()    ? (v.toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                        : QString();
}

class ChatsScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        a = std::make_unique<Machine>(cloud, folderA.path());
        b = std::make_unique<Machine>(cloud, folderB.path());
        aliceUid = cloud.signUp(QStringLiteral("alice@example.com"), QStringLiteral("secret1")).uid;
        bobUid = cloud.signUp(QStringLiteral("bob@example.com"), QStringLiteral("secret1")).uid;
        await(a->auth->signInWithEmailAndPassword(QStringLiteral("alice@example.com"),
                                                  QStringLiteral("secret1")));
        await(b->auth->signInWithEmailAndPassword(QStringLiteral("bob@example.com"),
                                                  QStringLiteral("secret1")));
        storage = std::make_unique<cloud::Storage>(cloud::StorageOptions {
            cloud.storageBase(), cloud.bucket(), a->auth->tokenProvider(), &a->network });
        a->session().attachStorage(*storage);
        admin.token = cloud.mint(QStringLiteral("service"), serviceClaims());
    }
    void TearDown() override
    {
        delete tabA;
        delete tabB;
    }

    ChatsTab *openTab(Machine &m)
    {
        auto *tab = new ChatsTab(m.session());
        tab->resize(520, 720);
        QSignalSpy refreshed(tab, &ChatsTab::refreshed);
        tab->show();
        EXPECT_TRUE(refreshed.wait(10000)) << "the first snapshot and favourites";
        return tab;
    }
    // Waits until the tab lists the room (in "전체 대화방").
    std::optional<RoomRow> waitForRoom(ChatsTab *tab, const QString &name)
    {
        std::optional<RoomRow> found;
        (void)QTest::qWaitFor(
            [&] {
                for (const RoomRow &r : tab->rows().sections().normal)
                    if (r.name == name)
                        found = r;
                return found.has_value();
            },
            10000);
        return found;
    }
    QJsonObject roomAs(const QString &idToken, const QString &roomId)
    {
        TestHttpClient http;
        http.token = idToken;
        return http.get(cloud.server->docUrl(QStringLiteral("chatRooms/") + roomId))
            .object()
            .value(u"fields")
            .toObject();
    }
    QString bobToken() { return await(b->auth->getIdToken()); }

    AccountServer cloud;
    QTemporaryDir folderA, folderB;
    std::unique_ptr<Machine> a, b;
    std::unique_ptr<cloud::Storage> storage;
    TestHttpClient admin;
    QString aliceUid, bobUid;
    QPointer<ChatsTab> tabA, tabB;
};

TEST_F(ChatsScreenTest, ASecretRoomIsCreatedAndEnteredOnlyWithItsPassword)
{
    tabA = openTab(*a);
    tabA->openCreateRoomPopup();
    CreateRoomSheet *sheet = tabA->createSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText(QStringLiteral("  비밀 모임 "));
    sheet->secretSwitch()->setOn(true);
    EXPECT_TRUE(sheet->passwordField()->isVisibleTo(sheet));
    sheet->passwordField()->setText(QStringLiteral(" 1234 "));

    // The picker opens at 100; a turn and a dismissal keep it, "완료" takes the pending value.
    sheet->openPicker();
    ASSERT_NE(sheet->picker(), nullptr);
    EXPECT_EQ(sheet->picker()->pending(), 100);
    sheet->picker()->wheel()->setCurrentRow(3);
    sheet->grab().save(shotsFolder() + QStringLiteral("/create_sheet_picker.png"));
    tabA->window()->grab().save(shotsFolder() + QStringLiteral("/chats_create_sheet.png"));
    sheet->picker()->doneButton()->click();
    EXPECT_EQ(sheet->memberLimitText(), QStringLiteral("4명"));
    sheet->openPicker();
    sheet->picker()->wheel()->setCurrentRow(6);
    sheet->picker()->doneButton()->click();
    EXPECT_EQ(sheet->memberLimit(), 7);

    // A picture, uploaded to the creator's own folder under a new name.
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(QColor(0x33, 0x99, 0xFF));
    const QString file = folderA.filePath(QStringLiteral("room.png"));
    ASSERT_TRUE(picture.save(file));
    sheet->setImagePicker([file] { return file; });
    await(sheet->uploadPicture());
    ASSERT_TRUE(sheet->pictureUrl().has_value());

    QSignalSpy opened(tabA.data(), &ChatsTab::windowRequested);
    sheet->createButton()->click();
    ASSERT_TRUE(opened.wait(15000)) << "the new room's window";
    const QString roomId = opened.at(0).at(0).toString();
    const QString title = opened.at(0).at(1).toString();
    EXPECT_EQ(tabA->createSheet(), nullptr) << "the sheet closed";

    // What another user reads of the room: its settings, never its password nor a hash of it.
    const QJsonObject seen = roomAs(bobToken(), roomId);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(field(seen, "name"), QStringLiteral("비밀 모임"));
    EXPECT_EQ(field(seen, "isSecret", "booleanValue"), QStringLiteral("true"));
    EXPECT_EQ(field(seen, "hasPassword", "booleanValue"), QStringLiteral("true"));
    EXPECT_EQ(field(seen, "maxMembers", "integerValue"), QStringLiteral("7"));
    EXPECT_EQ(field(seen, "hostUid"), aliceUid);
    EXPECT_TRUE(field(seen, "roomImageUrl").contains(QStringLiteral("room_images%2F") + aliceUid)
                || field(seen, "roomImageUrl").contains(QStringLiteral("room_images/") + aliceUid))
        << field(seen, "roomImageUrl").toStdString();
    for (const QString &key : seen.keys())
        EXPECT_FALSE(key.contains(QStringLiteral("password"), Qt::CaseInsensitive) && key != u"hasPassword")
            << key.toStdString();
    const QByteArray raw = QJsonDocument(seen).toJson();
    EXPECT_FALSE(raw.contains("1234")) << "no password in the document";
    EXPECT_FALSE(raw.contains("argon2")) << "no hash in the document";
    TestHttpClient asBob;
    asBob.token = bobToken();
    EXPECT_NE(asBob.get(cloud.server->docUrl(QStringLiteral("roomSecrets/") + roomId)).status, 200);

    // The number the room took is claimed for it, and the window's title carries it.
    const QString roomNo = field(seen, "roomNo", "integerValue");
    ASSERT_FALSE(roomNo.isEmpty());
    EXPECT_EQ(title, roomNo + QStringLiteral("번 대화방"));
    const QJsonObject claim
        = admin.get(cloud.server->docUrl(QStringLiteral("chatRoomIndex/meta/numbers/") + roomNo))
              .object()
              .value(u"fields")
              .toObject();
    EXPECT_EQ(field(claim, "roomId"), roomId);

    // The creator lists it under both sections; the other user only under "전체 대화방".
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabA->rows().countOf(OpenSection::My) == 1; }, 10000));
    tabB = openTab(*b);
    const std::optional<RoomRow> listed = waitForRoom(tabB, QStringLiteral("비밀 모임"));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(tabB->rows().countOf(OpenSection::My), 0);
    EXPECT_EQ(entryFor(*listed, bobUid), Entry::AskPassword);

    // Bob: a wrong password shows the red line and shakes; an edit hides it; the right one with blanks
    // around it lets him in.
    QSignalSpy bobOpened(tabB.data(), &ChatsTab::windowRequested);
    spawn(tabB.data(), tabB->tapRoom(*listed));
    RoomPasswordCard *card = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (card = tabB->window()->findChild<RoomPasswordCard *>()) != nullptr; }, 5000));
    EXPECT_FALSE(card->field()->charactersShown());
    card->field()->trailingButton()->click();
    EXPECT_TRUE(card->field()->charactersShown()) << "the eye shows the characters";
    struct Attempt {
        const char *typed;
        bool admitted;
    };
    for (const Attempt &attempt :
         { Attempt { "4321", false }, Attempt { "1234 X", false }, Attempt { "ABCD", false } }) {
        card->field()->setText(QString::fromUtf8(attempt.typed));
        QSignalSpy refused(card, &RoomPasswordCard::refused);
        card->enterButton()->click();
        ASSERT_TRUE(refused.wait(10000)) << attempt.typed;
        EXPECT_TRUE(card->isErrorShown());
        EXPECT_TRUE(card->isShaking());
        card->grab().save(shotsFolder() + QStringLiteral("/password_wrong.png"));
        card->field()->setText(card->field()->text() + u'x');
        EXPECT_FALSE(card->isErrorShown()) << "an edit hides the red line";
        EXPECT_EQ(card->shakeOffset(), 0);
    }
    EXPECT_EQ(bobOpened.count(), 0);
    card->field()->setText(QStringLiteral("  1234 "));
    card->enterButton()->click();
    ASSERT_TRUE(bobOpened.wait(10000)) << "the right password, trimmed, admits him";
    EXPECT_EQ(bobOpened.at(0).at(0).toString(), roomId);
}

TEST_F(ChatsScreenTest, FullRoomsRefuseOutsidersAndTheShotShowsThem)
{
    // A full secret room and an open one, written by the service as other users' rooms.
    const QByteArray full
        = R"({"fields":{"name":{"stringValue":"꽉 찬 방"},"roomNo":{"integerValue":"5"},)"
          R"("isSecret":{"booleanValue":true},"hasPassword":{"booleanValue":true},)"
          R"("maxMembers":{"integerValue":"2"},"members":{"arrayValue":{"values":[)"
          R"({"stringValue":"x1"},{"stringValue":"x2"}]}},"hostUid":{"stringValue":"x1"}}})";
    ASSERT_EQ(admin.request("PATCH", cloud.server->docUrl(QStringLiteral("chatRooms/full")), full).status,
              200);
    const QByteArray open
        = R"({"fields":{"name":{"stringValue":"열린 방"},"roomNo":{"integerValue":"6"},)"
          R"("members":{"arrayValue":{"values":[{"stringValue":"x1"}]}},"hostUid":{"stringValue":"x1"}}})";
    ASSERT_EQ(admin.request("PATCH", cloud.server->docUrl(QStringLiteral("chatRooms/open")), open).status,
              200);
    ASSERT_EQ(admin.request("PATCH", cloud.server->docUrl(QStringLiteral("chatRooms/main")), open).status,
              200);

    // Bob keeps the open room among his favourites: it shows under "관심 대화방", not under "전체 대화방".
    ASSERT_EQ(admin
                  .request("PATCH",
                           cloud.server->docUrl(QStringLiteral("users/") + bobUid
                                                + QStringLiteral("/favoriteRooms/open")),
                           R"({"fields":{}})")
                  .status,
              200);

    tabB = openTab(*b);
    const std::optional<RoomRow> listed = waitForRoom(tabB, QStringLiteral("꽉 찬 방"));
    ASSERT_TRUE(listed.has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabB->rows().countOf(OpenSection::Fav) == 1; }, 10000));
    EXPECT_EQ(tabB->rows().sections().fav.first().id, QStringLiteral("open"));
    for (const RoomRow &r : tabB->rows().sections().normal) {
        EXPECT_NE(r.id, QStringLiteral("main"));
        EXPECT_NE(r.id, QStringLiteral("open")) << "a favourite is kept out of the rest";
    }
    const std::optional<components::SectionHeader> favHeader = tabB->list()->header(QStringLiteral("fav"));
    ASSERT_TRUE(favHeader.has_value());
    EXPECT_EQ(favHeader->title, QStringLiteral("관심 대화방"));
    EXPECT_FALSE(favHeader->open);
    EXPECT_TRUE(listed->isFull());
    tabB->grab().save(shotsFolder() + QStringLiteral("/chats_full_secret_room.png"));

    QSignalSpy opened(tabB.data(), &ChatsTab::windowRequested);
    spawn(tabB.data(), tabB->tapRoom(*listed));
    EXPECT_TRUE(closeAlert(QStringLiteral("입장 불가")));
    EXPECT_EQ(opened.count(), 0);

    // The search narrows both headers' counts; the open section's header closes on a tap.
    tabB->searchField()->setText(QStringLiteral("찬"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return tabB->rows().countOf(OpenSection::Normal) == 1
                && tabB->rows().countOf(OpenSection::Fav) == 0;
        },
        5000));
    tabB->searchField()->setText(QStringLiteral("열린"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return tabB->rows().countOf(OpenSection::Normal) == 0
                && tabB->rows().countOf(OpenSection::Fav) == 1;
        },
        5000));
    tabB->setOpen(OpenSection::Normal);
    EXPECT_EQ(tabB->openSection(), std::nullopt);
    tabB->setOpen(OpenSection::My);
    EXPECT_EQ(tabB->openSection(), OpenSection::My);
    EXPECT_FALSE(tabB->list()->isSectionOpen(QStringLiteral("normal")));
    // One section open at a time, the favourites' too.
    const struct {
        OpenSection tapped;
        std::optional<OpenSection> open;
    } taps[] = {
        { OpenSection::Fav, OpenSection::Fav },
        { OpenSection::Normal, OpenSection::Normal },
        { OpenSection::Fav, OpenSection::Fav },
        { OpenSection::Fav, std::nullopt },
    };
    for (const auto &tap : taps) {
        tabB->setOpen(tap.tapped);
        EXPECT_EQ(tabB->openSection(), tap.open) << sectionName(tap.tapped).toStdString();
        for (const OpenSection section : allSections())
            EXPECT_EQ(tabB->list()->isSectionOpen(sectionName(section)), tap.open == section)
                << sectionName(section).toStdString();
    }
    tabB->searchField()->clear();
    tabB->setOpen(OpenSection::Fav);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return tabB->rows().countOf(OpenSection::Fav) == 1
                && tabB->rows().countOf(OpenSection::Normal) == 1;
        },
        5000));
    tabB->grab().save(shotsFolder() + QStringLiteral("/chats_favourites.png"));
}

TEST_F(ChatsScreenTest, ANameInUseOrAFailedNumberEndsTheAttemptWithoutARoom)
{
    tabA = openTab(*a);
    const auto attempt = [&](const QString &name) {
        tabA->openCreateRoomPopup();
        CreateRoomSheet *sheet = tabA->createSheet();
        sheet->nameField()->setText(name);
        sheet->createButton()->click();
        return std::pair { sheet, QPointer<CreateRoomSheet>(sheet) };
    };
    // The first "Alpha" is created; the second, with blanks around it, is a name in use.
    {
        QSignalSpy opened(tabA.data(), &ChatsTab::windowRequested);
        attempt(QStringLiteral("Alpha"));
        ASSERT_TRUE(opened.wait(15000));
    }
    {
        auto [sheet, alive] = attempt(QStringLiteral("  Alpha "));
        EXPECT_TRUE(closeAlert(QStringLiteral("중복된 대화방 이름")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return alive && !alive->isCreating(); }, 5000));
        EXPECT_EQ(tabA->createSheet(), sheet) << "the sheet stays with its inputs";
        EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("  Alpha "));
        components::SheetHost::of(tabA)->closeCurrent();
    }
    {
        QSignalSpy opened(tabA.data(), &ChatsTab::windowRequested);
        attempt(QStringLiteral("alpha"));
        ASSERT_TRUE(opened.wait(15000)) << "letter case makes another name";
    }
    // An index the number function cannot use: the attempt ends, the button returns, no room is made.
    ASSERT_EQ(admin
                  .request("PATCH", cloud.server->docUrl(QStringLiteral("chatRoomIndex/meta")),
                           R"({"fields":{"nextNo":{"stringValue":"x"}}})")
                  .status,
              200);
    auto [sheet, alive] = attempt(QStringLiteral("Beta"));
    // The label gives way to the spinner in a cross-fade of 180 ms, and comes back the same way.
    ASSERT_NE(sheet->crossFade(), nullptr);
    EXPECT_EQ(sheet->crossFade()->duration(), CreateRoomSheet::kCrossFadeMs);
    EXPECT_EQ(sheet->crossFade()->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(sheet->crossFadeCover()->isVisible());
    EXPECT_TRUE(sheet->createButton()->isLoading());
    QSignalSpy faded(sheet->crossFade(), &QAbstractAnimation::finished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive && !alive->isCreating(); }, 10000));
    EXPECT_FALSE(sheet->createButton()->isLoading());
    // The fade back ends with the label alone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return faded.count() >= 1 && sheet->crossFade()->state() == QAbstractAnimation::Stopped; },
        2000));
    EXPECT_FALSE(sheet->crossFadeCover()->isVisible());
    const HttpAnswer listed = admin.get(cloud.server->docUrl(QStringLiteral("chatRooms")));
    EXPECT_FALSE(listed.body.contains("Beta"));
    // A blank name ends silently once the number was told.
    ASSERT_EQ(admin.request("DELETE", cloud.server->docUrl(QStringLiteral("chatRoomIndex/meta"))).status,
              200);
    sheet->nameField()->setText(QStringLiteral("   "));
    QSignalSpy ended(sheet, &CreateRoomSheet::attemptEnded);
    sheet->createButton()->click();
    ASSERT_TRUE(ended.wait(10000));
    EXPECT_FALSE(sheet->isCreating());
}

} // namespace

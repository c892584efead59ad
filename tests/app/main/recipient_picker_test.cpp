// The main window's process against the real cloud server and its own hub: a note window's
// "open_friend_selector" shows the recipient picker over the main window, and "완료" sends the picks to
// every note window as their preset receivers, which a composer without receivers takes; a frame naming
// another user shows nothing.
#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/features/home/notes/select_friends_modal.h"
#include "app/features/notes/compose/note_receivers.h"
#include "app/features/root/root_app.h"
#include "app/main/app_context.h"
#include "app/main/app_shell.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "cloud/auth/auth.h"
#include "server/tokens.h"

#include "tests/app/main/program_settings.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/test_shell.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;

namespace {

using quillmere::testing::await;

// Set by main() before the tests run and owned by its stack frame, so it is valid for as long as
// RUN_ALL_TESTS runs.
quillmere::testing::CloudTestServer *cloudServer = nullptr;

QByteArray settingsFor(const quillmere::testing::CloudTestServer &cloud)
{
    // Leaves withUpdate at its default, so the settings also get an [update] section pointing at
    // the same server.
    return quillmere::testing::programSettingsFor(cloud);
}

// Another user's record naming `friendUid` a friend, written as the server's own service would.
int seedFriendOf(const QString &id, const QString &nickname, const QString &friendUid)
{
    // Opens the key file in the server's own data folder, so the token minted below is signed with
    // the key that server uses.
    quillmere::server::TokenService tokens(cloudServer->project(),
                                           cloudServer->dataDir() + QStringLiteral("/token.key"));
    // 0 is no HTTP status, so a caller that expects 200 fails on this path as well.
    if (!tokens.open())
        return 0;
    quillmere::testing::TestHttpClient service;
    service.token = tokens.mint(QStringLiteral("service"), quillmere::testing::serviceClaims());
    // The friendship is stored on the other user's side: the record of "ann" lists the signed-in
    // uid under friends, and the picker looks for such records. Both values go into the JSON as
    // they are, so they must not contain quotes or backslashes.
    const QByteArray body = QStringLiteral(R"({"fields":{"nickname":{"stringValue":"%1"},)"
                                           R"("friends":{"arrayValue":{"values":[{"stringValue":"%2"}]}}}})")
                                .arg(nickname, friendUid)
                                .toUtf8();
    return service.request("PATCH", cloudServer->docUrl(QStringLiteral("users/") + id), body).status;
}

QList<SelectFriendsModal *> pickers(QWidget *root)
{
    // Searches from the top-level window down, wherever the modal is parented. A modal counts
    // until it is destroyed or leaves that tree, so an empty list means more than hidden.
    return root->window()->findChildren<SelectFriendsModal *>();
}

// The preset_receivers frames a window received.
QList<QVariantMap> presets(const QSignalSpy &frames)
{
    QList<QVariantMap> out;
    for (const QList<QVariant> &args : frames) {
        // A spy entry is the argument list of one emission, and the frame is its first argument.
        const QVariantMap frame = args.at(0).toMap();
        if (frame.value(QStringLiteral("type")) == QStringLiteral("preset_receivers"))
            out << frame;
    }
    return out;
}

// Sends a frame the hub answers and waits for the answer: every frame sent before it on that connection has
// been handled by then.
void roundTrip(hub::HubClient &client)
{
    QSignalSpy host(&client, &hub::HubClient::roomHostInfoReceived);
    client.requestRoomHostInfo(QStringLiteral("nowhere"));
    // A fatal assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(host.wait(10000));
}

void clickRow(SelectFriendsModal *modal, const QString &uid)
{
    // Rows get their cells lazily, so a try forces the layout and looks the cell up afresh; it may
    // be null or hidden until the list has caught up. The click goes to the cell the last try
    // found visible.
    QWidget *cell = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        modal->list()->rows()->layoutNow();
        cell = modal->list()->cellOf(uid);
        return cell && cell->isVisible();
    }));
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, cell->height() / 2));
}

} // namespace

TEST(RecipientPicker, ANoteWindowsRequestShowsThePickerAndThePicksReachEveryNoteWindow)
{
    // Turns null by itself if the application destroys the view first, which keeps the delete at
    // the end of the test harmless.
    QPointer<QWidget> shown;
    HostContext context;
    context.setRootView = [&](QWidget *view) { shown = view; };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000));
    shown->resize(900, 700);
    shown->show();
    // Asked for after the entry point has run, since shell() throws while there is no shell.
    AppContext &app = *quillmere::testing::shell().context();
    ASSERT_NE(app.hub(), nullptr);
    await(app.cloud()->auth().createUserWithEmailAndPassword(QStringLiteral("me@example.com"),
                                                             QStringLiteral("secret-123")));
    // The server assigns this uid, so the friends' records can be written only after the sign-up.
    const QString me = app.cloud()->currentUid();
    ASSERT_FALSE(me.isEmpty());
    ASSERT_EQ(seedFriendOf(QStringLiteral("ann"), QStringLiteral("앤"), me), 200);
    ASSERT_EQ(seedFriendOf(QStringLiteral("bo"), QStringLiteral("보"), me), 200);
    // The counterexample: cy names somebody else as a friend and must not appear, so the picker
    // has to end up with two rows, not three.
    ASSERT_EQ(seedFriendOf(QStringLiteral("cy"), QStringLiteral("씨"), QStringLiteral("someone")), 200);

    // Two note windows and the main window's own kind of connection.
    qputenv(hub::kPortEnv, QByteArray::number(app.hub()->port()));
    // The clients are made once the hub's actual port is in the environment.
    hub::HubClient note(me, QString::fromLatin1(hub::kNoteRoom));
    hub::HubClient secondNote(me, QString::fromLatin1(hub::kNoteRoom));
    hub::HubClient main(me, QString::fromLatin1(hub::kMainRoom));
    // The spies exist before the clients connect, so frames are counted from the very start.
    QSignalSpy noteFrames(&note, &hub::HubClient::frameReceived);
    QSignalSpy secondFrames(&secondNote, &hub::HubClient::frameReceived);
    QSignalSpy mainFrames(&main, &hub::HubClient::frameReceived);
    for (hub::HubClient *client : { &note, &secondNote, &main }) {
        await(client->connect());
        ASSERT_TRUE(client->hasJoined());
    }
    // A client that believes it has joined is not enough: the picks go to the connections the hub
    // lists in the note room, so both must be there before the picker is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.hub()->roomConnections("note").size() == 2; }, 10000));

    // A frame naming another user shows nothing.
    note.send({ { QStringLiteral("type"), QStringLiteral("open_friend_selector") },
                { QStringLiteral("uid"), QStringLiteral("ann") } });
    // Without this wait, finding no picker could just mean that the hub had not yet read the
    // frame.
    roundTrip(note);
    EXPECT_TRUE(pickers(shown).isEmpty());

    // The signed-in user's: the picker over the main window, listing who names him a friend.
    note.send({ { QStringLiteral("type"), QStringLiteral("open_friend_selector") },
                { QStringLiteral("uid"), me } });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pickers(shown).size() == 1; }, 10000));
    SelectFriendsModal *picker = pickers(shown).first();
    EXPECT_EQ(picker->uid(), me);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(components::SheetHost::of(shown)->sheetGeometry().size(), QSize(420, 520));
    // The rows come from the server after the modal is up, so both the end of loading and the two
    // expected rows are awaited before a click.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !picker->isLoading() && picker->list()->model()->rowCount() == 2; }, 15000));
    clickRow(picker, QStringLiteral("bo"));
    clickRow(picker, QStringLiteral("ann"));
    QTest::mouseClick(picker->doneButton(), Qt::LeftButton);

    // Uid and name belong together by position: "bo" and "보" at index 0, "ann" and "앤" at index 1.
    const QStringList uids { QStringLiteral("bo"), QStringLiteral("ann") };
    const QStringList names { QStringLiteral("보"), QStringLiteral("앤") };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !presets(noteFrames).isEmpty() && !presets(secondFrames).isEmpty(); }, 10000));
    for (const QSignalSpy *frames : { &noteFrames, &secondFrames }) {
        const QList<QVariantMap> got = presets(*frames);
        // Exactly one frame also shows that the refused request above sent no presets.
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got.first().value(QStringLiteral("receivers")).toStringList(), uids);
        EXPECT_EQ(got.first().value(QStringLiteral("receiverNames")).toStringList(), names);
        // A composer without receivers takes them, each under its own name.
        QList<notes::NoteReceiver> receivers;
        // True reports that the list was changed; it starts empty, so the presets are taken.
        EXPECT_TRUE(notes::applyPresetReceivers(receivers, uids, names));
        EXPECT_EQ(receivers,
                  (QList<notes::NoteReceiver> { { QStringLiteral("bo"), QStringLiteral("보"), false },
                                                { QStringLiteral("ann"), QStringLiteral("앤"), false } }));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return pickers(shown).isEmpty(); }, 5000)) << "the picker closed";
    // The answer comes over the main connection behind whatever the hub sent there earlier, so a
    // preset frame sent to this room by mistake would have been recorded by now.
    roundTrip(main);
    EXPECT_TRUE(presets(mainFrames).isEmpty()) << "only the note windows";

    // "완료" with nothing ticked: two empty lists, which a composer leaves as they were.
    note.send({ { QStringLiteral("type"), QStringLiteral("open_friend_selector") },
                { QStringLiteral("uid"), me } });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pickers(shown).size() == 1; }, 10000));
    QTest::mouseClick(pickers(shown).first()->doneButton(), Qt::LeftButton);
    // The spy still holds the frame of the first round, so the second one makes two and the new
    // frame is the last.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presets(noteFrames).size() == 2; }, 10000));
    const QVariantMap empty = presets(noteFrames).last();
    EXPECT_EQ(empty.value(QStringLiteral("receivers")).toStringList(), QStringList());
    EXPECT_EQ(empty.value(QStringLiteral("receiverNames")).toStringList(), QStringList());
    QList<notes::NoteReceiver> untouched { { QStringLiteral("x"), QStringLiteral("엑스"), false } };
    // False reports that nothing was taken, and the receiver already in the list stays.
    EXPECT_FALSE(notes::applyPresetReceivers(untouched, {}, {}));
    EXPECT_EQ(untouched.size(), 1);

    for (hub::HubClient *client : { &note, &secondNote, &main })
        await(client->dispose());
    // The test took the view over through setRootView, so it deletes it here, while the
    // QApplication in main() still exists; widgets must not outlive that.
    delete shown.data();
}

int main(int argc, char **argv)
{
    // Set before the application module starts. The test then reads the port really in use from
    // the hub.
    qputenv("QUILLMERE_HUB_PORT", "0");
    QApplication app(argc, argv);
    quillmere::testing::CloudTestServer cloud;
    if (!cloud.start())
        return 2;
    cloudServer = &cloud;
    // The order matters: the settings contain the server's address, so the server has to be
    // running first, and the home has to be in place before a test calls the entry point, which
    // reads its folders and settings file from the environment.
    TestHome home(settingsFor(cloud));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

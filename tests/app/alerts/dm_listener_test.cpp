/*
 * Runs the one-to-one message listeners end to end: the fixture starts a cloud server, signs up
 * three users and gives one machine's account to an alerts rig, while a second documents client
 * holding b's token writes the messages. A test first waits for the room to be initialized,
 * because messages already there by then belong to its baseline and stay silent. It then writes,
 * waits on a recorded result with waitFor, and calls settle before checking that nothing more
 * came. Pop-ups, sounds and flashes are read from the rig, and the listeners' state from the
 * alerts object.
 */
#include "tests/app/alerts/alerts_fixture.h"
#include "tests/app/login/account_fixture.h"

#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/services/alerts/alert_sources.h"

#include <QSignalSpy>
#include <QTemporaryDir>

namespace quillmere::testing {

namespace {

namespace paths = app::data::paths;
namespace native = channel::native;

// The one-to-one listeners of one machine's main window against a real cloud server, with the other users
// writing from clients of their own.
class DmListeners : public ::testing::Test {
protected:
    // The order matters: the sign-ups need the running server, and both documents clients take its
    // address and project after the start. No account is signed in on the machine yet; the tests
    // do that through signInAs.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        a = cloud.signUp(QStringLiteral("a@example.com"));
        b = cloud.signUp(QStringLiteral("b@example.com"));
        c = cloud.signUp(QStringLiteral("c@example.com"));
        machine = std::make_unique<Machine>(cloud, folder.path());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        // As the program makes it: the documents client follows the account and starts over for another.
        mine = std::make_unique<cloud::Firestore>(settings, machine->auth->tokenProvider());
        rig = std::make_unique<AlertsRig>(mine.get());
        cloud::Auth *auth = machine->auth.get();
        // The uid is asked of the account at the time of the call, not copied here, so the rig
        // follows a sign-out and a sign-in as another user.
        rig->uidSource = [auth] { return auth->uid(); };
        // The pop-up title comes from this table entry, so b needs no profile document on the
        // server.
        rig->reads.nicknames.insert(b.uid, QStringLiteral("비"));
        // A copy of b's token is bound into the provider. This client therefore keeps writing as
        // b, whoever is signed in on the machine.
        const QString token = b.idToken;
        other = std::make_unique<cloud::Firestore>(settings,
                                                   [token]() -> QCoro::Task<QString> { co_return token; });
    }

    // b opens the one-to-one room with `partner` and writes into it.
    void roomWith(const QString &partner)
    {
        // Sorting gives the same list whichever of the two uids is named first.
        QStringList users { b.uid, partner };
        users.sort();
        cloud::Array list;
        for (const QString &uid : users)
            list << cloud::Value::string(uid);
        await(other->doc(paths::privateChat(paths::directRoomId(b.uid, partner)))
                  .set({ { QStringLiteral("users"), cloud::FieldValue::array(list) } }));
    }
    // The write is awaited, so messages from successive calls reach the server in call order. The
    // sender is b, which makes them someone else's messages for both a and c.
    void say(const QString &partner, const QString &text)
    {
        await(other->collection(paths::messages(paths::directRoomId(b.uid, partner)))
                  .add({ { QStringLiteral("senderUid"), b.uid },
                         { QStringLiteral("text"), text },
                         { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } }));
    }
    void signInAs(const SignedIn &who, const QString &email)
    {
        await(machine->auth->signInWithEmailAndPassword(email, QStringLiteral("secret123")));
        ASSERT_EQ(machine->auth->uid(), who.uid);
    }
    // Gives false when the wait runs out, so callers assert the result before they write a message
    // that should count as new.
    bool initialized(const QString &roomId)
    {
        return waitFor([&] { return rig->alerts->isDmRoomInitialized(roomId); });
    }
    // a signed in with the one-to-one listeners started and b's room with a taken as its baseline.
    void listenAsAInRoomWithB()
    {
        QObject::connect(rig->alerts.get(), &app::alerts::MessageAlerts::dmRoomInitialized,
                         [] { changed(); });
        // The room is made before the listeners start and holds no message, so its baseline is
        // empty and whatever b writes afterwards is new.
        roomWith(a.uid);
        signInAs(a, QStringLiteral("a@example.com"));
        rig->alerts->startDmListener(a.uid);
        ASSERT_TRUE(initialized(paths::directRoomId(a.uid, b.uid)));
    }

    // Members are destroyed from the last to the first: the rig goes before the documents client
    // it was given, that client before the machine whose token provider it uses, and the server
    // last.
    AccountServer cloud;
    QTemporaryDir folder;
    SignedIn a, b, c;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<cloud::Firestore> mine;
    std::unique_ptr<AlertsRig> rig;
    std::unique_ptr<cloud::Firestore> other;
};

// The two messages written before the listeners start are the baseline, so the third message gives
// the first pop-up and sound. After the change of account one more of both is expected, which
// makes two in total although b has written to both rooms.
TEST_F(DmListeners, OldMessagesRaiseNothingANewOneOnePopUpAndASecondAccountNothingOfTheFirst)
{
    QObject::connect(rig->alerts.get(), &app::alerts::MessageAlerts::dmRoomInitialized, [] { changed(); });
    const QString roomA = paths::directRoomId(a.uid, b.uid);
    const QString roomC = paths::directRoomId(b.uid, c.uid);
    roomWith(a.uid);
    say(a.uid, QStringLiteral("while you were away"));
    say(a.uid, QStringLiteral("still away"));

    signInAs(a, QStringLiteral("a@example.com"));
    rig->alerts->startDmListener(a.uid);
    ASSERT_TRUE(initialized(roomA));
    // An absence can be checked only after late work has had its chance to run; without this the
    // two checks below could pass too early.
    settle();
    EXPECT_TRUE(rig->toasts().isEmpty());
    EXPECT_TRUE(rig->player.files.isEmpty());

    say(a.uid, QStringLiteral("안녕"));
    ASSERT_TRUE(waitFor([&] { return rig->toasts().size() >= 1; }));
    QVariantMap toast = rig->toasts().first().arguments.toMap();
    EXPECT_EQ(toast.value(QStringLiteral("roomId")).toString(), roomA);
    EXPECT_EQ(toast.value(QStringLiteral("title")).toString(), QStringLiteral("비"));
    EXPECT_EQ(toast.value(QStringLiteral("body")).toString(), QStringLiteral("안녕"));
    EXPECT_EQ(rig->player.files.size(), 1);

    // The sign-out ends the listeners; another account signs in on the same process.
    rig->alerts->endUser();
    machine->auth->signOut();
    // Moves past the three-second pop-up limit, so that a pop-up raised for the first account
    // can't be what holds back one for the second.
    rig->clock.advance(3100);
    roomWith(c.uid);
    signInAs(c, QStringLiteral("c@example.com"));
    rig->alerts->startDmListener(c.uid);
    ASSERT_TRUE(initialized(roomC));
    // Ending the user also forgets the room's baseline, not just its listener.
    EXPECT_FALSE(rig->alerts->isDmRoomInitialized(roomA));

    // The first account's room speaks first; only the second account's room may raise anything.
    say(a.uid, QStringLiteral("for a only"));
    say(c.uid, QStringLiteral("for c"));
    ASSERT_TRUE(waitFor([&] { return rig->toasts().size() >= 2; }));
    settle();
    // The message for a was written before the one for c. Had its room still been heard, a third
    // pop-up would be here by now.
    ASSERT_EQ(rig->toasts().size(), 2);
    toast = rig->toasts().last().arguments.toMap();
    EXPECT_EQ(toast.value(QStringLiteral("roomId")).toString(), roomC);
    EXPECT_EQ(toast.value(QStringLiteral("body")).toString(), QStringLiteral("for c"));
    EXPECT_EQ(rig->player.files.size(), 2);
    EXPECT_EQ(rig->alerts->dmListenerUid(), c.uid);
}

// The alert path's reads of room switches, counted on their way to the repositories.
class CountingReads final : public app::alerts::AlertReads {
public:
    // Keeps a reference and owns nothing, so the wrapped reads must outlive this object.
    explicit CountingReads(app::alerts::AlertReads &inner)
        : m_inner(inner)
    {
    }
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override
    {
        ++settingsReads;
        return m_inner.roomSettings(std::move(uid), std::move(roomId));
    }
    QCoro::Task<std::optional<QString>> nickname(QString uid) override
    {
        return m_inner.nickname(std::move(uid));
    }
    QCoro::Task<QStringList> directRoomUsers(QString roomId) override
    {
        return m_inner.directRoomUsers(std::move(roomId));
    }
    QCoro::Task<std::optional<std::pair<qint64, QString>>> groupRoomTitle(QString roomId) override
    {
        return m_inner.groupRoomTitle(std::move(roomId));
    }
    // The registration is handed back untouched, so whoever asked for the listener still decides
    // when it ends.
    std::optional<cloud::ListenerRegistration> followRoomSettings(QString uid, RoomSettingsFeed changed,
                                                                  std::function<void()> failed) override
    {
        ++follows;
        return m_inner.followRoomSettings(std::move(uid), std::move(changed), std::move(failed));
    }
    int settingsReads = 0;
    int follows = 0;

private:
    app::alerts::AlertReads &m_inner;
};

TEST_F(DmListeners, AnUnfocusedRoomsSwitchesAreReadOnceAndASwitchCountsFromTheNextMessage)
{
    const QString roomA = paths::directRoomId(a.uid, b.uid);
    const app::data::RoomRepository rooms(*mine);
    app::alerts::RepositoryAlertReads repositoryReads(rooms, app::data::UserRepository(*mine));
    CountingReads reads(repositoryReads);
    // The reads are given at construction, so the rig from SetUp can't be reused. The new one also
    // needs its uid source set again.
    rig = std::make_unique<AlertsRig>(mine.get(), &reads);
    cloud::Auth *auth = machine->auth.get();
    rig->uidSource = [auth] { return auth->uid(); };
    // A failed ASSERT in a helper leaves just the helper. This wrapper ends the test too, which
    // would otherwise go on without a baseline.
    ASSERT_NO_FATAL_FAILURE(listenAsAInRoomWithB());
    // The room's window is open and has no focus: every message flashes it and plays the sound.
    rig->open.insert(roomA);
    constexpr int messages = 50;
    for (int i = 0; i < messages; ++i)
        say(a.uid, QStringLiteral("%1").arg(i));
    // Waits for at least 50 sounds, with a longer limit because the messages pass through the
    // server one by one. The exact number is checked after the muted message below.
    ASSERT_TRUE(waitFor([&] { return rig->player.files.size() >= messages; }, 60000))
        << rig->player.files.size() << " sounds";
    EXPECT_EQ(rig->hub.flashesOf(roomA), messages);
    EXPECT_EQ(reads.follows, 1) << "the switches are followed by one listener";
    EXPECT_EQ(reads.settingsReads, 0) << "no message read them again";
    EXPECT_TRUE(rig->alerts->followsRoomSettingsOf(a.uid));

    // The room's sound is switched off (as the room menu's switch writes it): the next message is quiet.
    await(rooms.setRoomSetting(a.uid, roomA, QStringLiteral("mute"), true));
    say(a.uid, QStringLiteral("조용히"));
    // The 51st flash proves that the muted message was handled, so a sound count still at 50 means
    // silence and not delay.
    ASSERT_TRUE(waitFor([&] { return rig->hub.flashesOf(roomA) == messages + 1; }));
    settle();
    EXPECT_EQ(rig->player.files.size(), messages);
    // And on again.
    await(rooms.setRoomSetting(a.uid, roomA, QStringLiteral("mute"), false));
    say(a.uid, QStringLiteral("다시"));
    ASSERT_TRUE(waitFor([&] { return rig->player.files.size() == messages + 1; }));
    // Both changes of the switch arrived through the one listener: no alert read the settings
    // itself and no second listener was started.
    EXPECT_EQ(reads.settingsReads, 0);
    EXPECT_EQ(reads.follows, 1);

    // Signed out: the switches are no longer followed.
    rig->alerts->endUser();
    EXPECT_FALSE(rig->alerts->followsRoomSettingsOf(a.uid));
}

TEST_F(DmListeners, OwnMessagesAndMessagesSeenOnceRaiseNothing)
{
    const QString roomA = paths::directRoomId(a.uid, b.uid);
    ASSERT_NO_FATAL_FAILURE(listenAsAInRoomWithB());
    // Started again for the same user: only the rooms query is replaced, the room's listener stays.
    rig->alerts->startDmListener(a.uid);
    // The count would be 2 if the restart had added another listener to the same room.
    EXPECT_EQ(rig->alerts->dmRoomListenerCount(), 1);
    EXPECT_TRUE(rig->alerts->isDmRoomInitialized(roomA));
    // a's own message, written by this machine.
    await(mine->collection(paths::messages(roomA))
              .add({ { QStringLiteral("senderUid"), a.uid },
                     { QStringLiteral("text"), QStringLiteral("mine") },
                     { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } }));
    // Written after a's own message, so by the time this one raises its pop-up the own message has
    // had its turn. Exactly one pop-up, with this text, shows that the own one was passed over.
    say(a.uid, QStringLiteral("theirs"));
    ASSERT_TRUE(waitFor([&] { return rig->toasts().size() >= 1; }));
    settle();
    ASSERT_EQ(rig->toasts().size(), 1);
    EXPECT_EQ(rig->toasts().first().arguments.toMap().value(QStringLiteral("body")).toString(),
              QStringLiteral("theirs"));
    EXPECT_EQ(rig->player.files.size(), 1);
}

TEST_F(DmListeners, ARoomRemembersABoundedNumberOfIdsAndAMessagePastTheBoundStillRaisesOneSound)
{
    const QString roomA = paths::directRoomId(a.uid, b.uid);
    ASSERT_NO_FATAL_FAILURE(listenAsAInRoomWithB());

    constexpr int bound = app::alerts::MessageAlerts::kSeenIdsPerRoom;
    // One message more than the room remembers, so the last one needs an older id to be dropped.
    constexpr int total = bound + 1;
    constexpr int perCommit = 500;
    // Commits hold up to 500 writes, and std::min cuts the last one to what is left. A start of
    // 500, for example, covers 500 to 999 or stops at the total.
    for (int from = 0; from < total; from += perCommit) {
        cloud::WriteBatch batch = other->batch();
        // Ids are padded to four digits, 7 becoming m0007, so up to 9999 their text order is also
        // their number order.
        for (int i = from; i < std::min(from + perCommit, total); ++i)
            batch.set(
                other->doc(paths::messages(roomA) + QStringLiteral("/m%1").arg(i, 4, 10, QLatin1Char('0'))),
                { { QStringLiteral("senderUid"), b.uid },
                  { QStringLiteral("text"), QStringLiteral("%1").arg(i) },
                  { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } });
        await(batch.commit());
    }
    ASSERT_TRUE(waitFor([&] { return rig->player.files.size() >= total; }, 60000))
        << rig->player.files.size() << " sounds";
    settle();
    // Equality after settling rules out both a lost message and one that sounded twice when ids
    // were dropped.
    EXPECT_EQ(rig->player.files.size(), total) << "each message once, the last one past the bound too";
    EXPECT_EQ(rig->alerts->dmSeenIdCount(roomA), bound);
}

} // namespace

} // namespace quillmere::testing

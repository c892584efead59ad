// The host's room administration frames through a real hub socket, with the room store's writes written
// down: who may send each frame, the targets a host may not pick, the member limit and where a password
// goes.
#include "hub_fixture.h"

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString T = QStringLiteral("type");
const QString g1 = QStringLiteral("g1");

QVariantMap targetFrame(const char *type, const QString &target)
{
    return { { T, QString::fromLatin1(type) },
             { QStringLiteral("roomId"), g1 },
             { QStringLiteral("targetUid"), target },
             { QStringLiteral("by"), QStringLiteral("me") } };
}

QVariantMap settingsFrame(QVariantMap payload)
{
    payload.insert(QStringLiteral("roomId"), g1);
    return { { T, QStringLiteral("update_room_settings") }, { QStringLiteral("payload"), payload } };
}

class Admin : public HubFixture {
protected:
    void beforeHub() override { services->adminWritesSucceed = true; }

    // g1 hosted by `host`, with me, x and a banned member among its members; me a sub-admin when asked.
    void room(const QString &host, bool meSubAdmin = false, bool hasPassword = false)
    {
        services->documents.insert(
            QStringLiteral("chatRooms/g1"),
            { { QStringLiteral("hostUid"), host },
              { QStringLiteral("members"), QStringList { "boss", "me", "x", "banned" } },
              { QStringLiteral("subAdmins"), meSubAdmin ? QStringList { "me" } : QStringList {} },
              { QStringLiteral("bannedUsers"), QStringList { "banned" } },
              { QStringLiteral("hasPassword"), hasPassword } });
    }
    // The store's writes the frame caused (the hub's own reads left out) and the frames it answered.
    std::pair<QStringList, QStringList> run(Peer &peer, const QVariantMap &frame)
    {
        const qsizetype from = services->calls.size();
        const QList<QVariantMap> replies = peer.exchange(frame);
        QStringList writes;
        for (qsizetype i = from; i < services->calls.size(); ++i)
            if (services->calls[i].startsWith(QStringLiteral("admin ")))
                writes << services->calls[i].mid(6);
        QStringList types = typesOf(replies);
        types.removeAll(QStringLiteral("members"));
        return { writes, types };
    }
};

// Each host-only frame from the host, a sub-admin and a plain member: only the host's is carried out, and
// the others are answered with nothing at all.
TEST_F(Admin, OnlyTheHostsFramesAreCarriedOut)
{
    struct Frame {
        QVariantMap frame;
        QString write;
    };
    const QList<Frame> frames {
        { targetFrame("kick_user", "x"), QStringLiteral("kick g1 x") },
        { targetFrame("transfer_host", "x"), QStringLiteral("transferHost g1 x") },
        { targetFrame("assign_sub_admin", "x"), QStringLiteral("assignSubAdmin g1 x") },
        { targetFrame("remove_sub_admin", "x"), QStringLiteral("removeSubAdmin g1 x") },
        { targetFrame("unban_user", "banned"), QStringLiteral("unban g1 banned") },
        { settingsFrame({ { QStringLiteral("maxMembers"), 12 } }),
          QStringLiteral("updateSettings g1 12 public") },
    };
    struct Role {
        const char *name;
        QString host;
        bool subAdmin;
    };
    const QList<Role> roles { { "host", QStringLiteral("me"), false },
                              { "sub-admin", QStringLiteral("boss"), true },
                              { "member", QStringLiteral("boss"), false } };
    Peer &peer = connectPeer(g1);
    for (const Role &role : roles) {
        for (const Frame &f : frames) {
            SCOPED_TRACE(std::string(role.name) + " " + f.frame.value(T).toString().toStdString());
            room(role.host, role.subAdmin);
            const auto [writes, replies] = run(peer, f.frame);
            if (role.host == QLatin1String("me")) {
                EXPECT_EQ(writes, QStringList { f.write });
            } else {
                EXPECT_TRUE(writes.isEmpty()) << writes.join(u',').toStdString();
                EXPECT_TRUE(replies.isEmpty()) << replies.join(u',').toStdString();
            }
        }
    }
}

// The host cannot kick or hand the room to itself, nor hand it to someone outside the room or banned.
TEST_F(Admin, TargetsTheHostMayNotPickAreRefused)
{
    struct Case {
        const char *name;
        QVariantMap frame;
        QStringList writes;
    };
    const QList<Case> cases {
        { "kick of oneself", targetFrame("kick_user", "me"), {} },
        { "kick of a member", targetFrame("kick_user", "x"), { "kick g1 x" } },
        { "transfer to oneself", targetFrame("transfer_host", "me"), {} },
        { "transfer to someone outside the room", targetFrame("transfer_host", "stranger"), {} },
        { "transfer to a banned user still listed", targetFrame("transfer_host", "banned"), {} },
        { "transfer to a member", targetFrame("transfer_host", "x"), { "transferHost g1 x" } },
    };
    Peer &peer = connectPeer(g1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        room(QStringLiteral("me"));
        EXPECT_EQ(run(peer, c.frame).first, c.writes);
    }
}

// The member limit as the settings form may send it; a limit below 1 keeps the stored one.
TEST_F(Admin, TheMemberLimitIsReadLeniently)
{
    struct Case {
        const char *name;
        QVariant given; // invalid: absent
        QString stored; // the limit written, "kept" when none is
    };
    const QList<Case> cases {
        { "a whole number", 12, QStringLiteral("12") },
        { "a whole number as text", QStringLiteral("12"), QStringLiteral("12") },
        { "a text that is no number", QStringLiteral("abc"), QStringLiteral("100") },
        { "a real number", 10.5, QStringLiteral("100") },
        { "absent", QVariant(), QStringLiteral("100") },
        { "zero", 0, QStringLiteral("kept") },
        { "zero as text", QStringLiteral("0"), QStringLiteral("kept") },
        { "below zero", -5, QStringLiteral("kept") },
    };
    Peer &peer = connectPeer(g1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        room(QStringLiteral("me"));
        QVariantMap payload;
        if (c.given.isValid())
            payload.insert(QStringLiteral("maxMembers"), c.given);
        const qsizetype from = peer.frames.size();
        const auto [writes, replies] = run(peer, settingsFrame(payload));
        EXPECT_EQ(writes, QStringList { QStringLiteral("updateSettings g1 %1 public").arg(c.stored) });
        EXPECT_FALSE(peer.waitFor(QStringLiteral("room_settings_updated"), from).isEmpty());
    }
}

// The password goes to the password function before the room's settings are written, and only when it
// changes: an empty field keeps it, a room made public loses the one it has. A refused password writes
// no settings and answers nothing.
TEST_F(Admin, APasswordGoesOnlyToThePasswordFunction)
{
    struct Case {
        const char *name;
        bool hasPassword; // the room's flag before
        QVariantMap payload;
        bool refuse; // the password function fails
        QStringList writes;
        bool answered;
    };
    const QList<Case> cases {
        { "a new password",
          false,
          { { QStringLiteral("isSecret"), true }, { QStringLiteral("password"), QStringLiteral(" 12 34 ") } },
          false,
          { "setPassword g1 [ 12 34 ]", "updateSettings g1 100 secret" },
          true },
        { "the field left empty",
          true,
          { { QStringLiteral("isSecret"), true }, { QStringLiteral("password"), QString() } },
          false,
          { "updateSettings g1 100 secret" },
          true },
        { "the field left blank",
          true,
          { { QStringLiteral("isSecret"), true }, { QStringLiteral("password"), QStringLiteral("  ") } },
          false,
          { "updateSettings g1 100 secret" },
          true },
        { "no password key at all",
          true,
          { { QStringLiteral("isSecret"), true } },
          false,
          { "updateSettings g1 100 secret" },
          true },
        { "made public with a password",
          true,
          { { QStringLiteral("isSecret"), false }, { QStringLiteral("password"), QStringLiteral("9") } },
          false,
          { "setPassword g1 []", "updateSettings g1 100 public" },
          true },
        { "public, and no password to remove",
          false,
          { { QStringLiteral("isSecret"), false } },
          false,
          { "updateSettings g1 100 public" },
          true },
        { "secret as text is not secret",
          true,
          { { QStringLiteral("isSecret"), QStringLiteral("true") },
            { QStringLiteral("password"), QStringLiteral("9") } },
          false,
          { "setPassword g1 []", "updateSettings g1 100 public" },
          true },
        { "the password function refuses",
          false,
          { { QStringLiteral("isSecret"), true }, { QStringLiteral("password"), QStringLiteral("pw") } },
          true,
          { "setPassword g1 [pw]" },
          false },
    };
    Peer &peer = connectPeer(g1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        room(QStringLiteral("me"), false, c.hasPassword);
        services->passwordFails = c.refuse;
        const qsizetype from = peer.frames.size();
        const auto [writes, replies] = run(peer, settingsFrame(c.payload));
        EXPECT_EQ(writes, c.writes);
        if (c.answered) {
            EXPECT_FALSE(peer.waitFor(QStringLiteral("room_settings_updated"), from).isEmpty());
        } else {
            EXPECT_TRUE(replies.isEmpty()) << replies.join(u',').toStdString();
        }
        for (qsizetype i = from; i < peer.frames.size(); ++i)
            EXPECT_FALSE(
                peer.frames[i].value(QStringLiteral("meta")).toMap().contains(QStringLiteral("password")));
    }
}

// A sound switch that could not be saved says so, instead of reporting the sound on.
TEST_F(Admin, AFailedMuteToggleAnswersItsError)
{
    Peer &peer = connectPeer(g1);
    room(QStringLiteral("me"));
    QList<QVariantMap> replies = peer.exchange({ { T, QStringLiteral("toggle_room_mute") },
                                                 { QStringLiteral("roomId"), g1 },
                                                 { QStringLiteral("uid"), QStringLiteral("me") } });
    ASSERT_EQ(typesOf(replies), QStringList { QStringLiteral("room_mute_updated") });
    EXPECT_EQ(replies[0].value(QStringLiteral("mute")), QVariant(true));
    EXPECT_FALSE(replies[0].contains(QStringLiteral("error")));

    services->settingWritesFail = true;
    replies = peer.exchange({ { T, QStringLiteral("toggle_room_mute") },
                              { QStringLiteral("roomId"), g1 },
                              { QStringLiteral("uid"), QStringLiteral("me") } });
    ASSERT_EQ(typesOf(replies), QStringList { QStringLiteral("room_mute_updated") });
    EXPECT_EQ(replies[0],
              (QVariantMap { { T, QStringLiteral("room_mute_updated") },
                             { QStringLiteral("roomId"), g1 },
                             { QStringLiteral("error"), true } }));

    // Not the connection's own user: no failure, the plain answer.
    replies = peer.exchange({ { T, QStringLiteral("toggle_room_mute") },
                              { QStringLiteral("roomId"), g1 },
                              { QStringLiteral("uid"), QStringLiteral("x") } });
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].value(QStringLiteral("mute")), QVariant(false));
    EXPECT_FALSE(replies[0].contains(QStringLiteral("error")));
}

// The pop-up switch answers only the connection's own user in the room it is bound to.
TEST_F(Admin, ThePopupSwitchFollowsTheConnectionsBinding)
{
    struct Case {
        const char *name;
        QString room, uid;
        bool writesFail;
        QVariantMap reply; // empty: none
    };
    const QString popup = QStringLiteral("room_popup_updated");
    const QList<Case> cases {
        { "its own room and user",
          g1,
          QStringLiteral("me"),
          false,
          { { T, popup }, { QStringLiteral("roomId"), g1 }, { QStringLiteral("popupMuted"), true } } },
        { "another user", g1, QStringLiteral("x"), false, {} },
        { "another room", QStringLiteral("g2"), QStringLiteral("me"), false, {} },
        { "no user", g1, QString(), false, {} },
        { "the save fails",
          g1,
          QStringLiteral("me"),
          true,
          { { T, popup }, { QStringLiteral("roomId"), g1 }, { QStringLiteral("error"), true } } },
    };
    Peer &peer = connectPeer(g1);
    room(QStringLiteral("me"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        services->settingWritesFail = c.writesFail;
        const QList<QVariantMap> replies = peer.exchange({ { T, QStringLiteral("toggle_room_popup") },
                                                           { QStringLiteral("roomId"), c.room },
                                                           { QStringLiteral("uid"), c.uid } });
        if (c.reply.isEmpty()) {
            EXPECT_TRUE(replies.isEmpty()) << typesOf(replies).join(u',').toStdString();
        } else {
            ASSERT_EQ(replies.size(), 1);
            EXPECT_EQ(replies[0], c.reply);
        }
    }
}

// A kicked window is told once and then hears nothing more of the room, not even the kick's own members
// and meta; if it stays open it is closed by the hub. The host's window gets the room's news as before.
TEST_F(Admin, AKickedWindowHearsNothingAfterItsForceCloseAndIsClosed)
{
    hub::HubTimings timings;
    timings.leaveCloseDelayMs = 0;
    timings.kickCloseDelayMs = 100;
    hub->setTimings(timings);
    room(QStringLiteral("me"));
    // Two windows of the target (as if its account were signed in here), which do not close themselves.
    services->signedIn = QStringLiteral("x");
    Peer &first = connectPeer(g1, QStringLiteral("x"));
    Peer &second = connectPeer(g1, QStringLiteral("x"));
    services->signedIn = QStringLiteral("me");
    Peer &host = connectPeer(g1);

    const qsizetype hostMark = host.frames.size();
    host.send(targetFrame("kick_user", "x"));
    ASSERT_FALSE(host.waitFor(QStringLiteral("room_meta"), hostMark).isEmpty());
    EXPECT_TRUE(typesOf(host.frames.mid(hostMark)).contains(QStringLiteral("members")));
    for (Peer *target : { &first, &second }) {
        ASSERT_FALSE(target->waitFor(QStringLiteral("force_close")).isEmpty());
        const QStringList types = typesOf(target->frames);
        const qsizetype at = types.indexOf(QStringLiteral("force_close"));
        EXPECT_EQ(target->frames[at].value(QStringLiteral("targetUid")), QVariant(QStringLiteral("x")));
        EXPECT_EQ(typesOf(target->frames.mid(at + 1)), QStringList {});
        EXPECT_TRUE(target->waitClosed());
    }
    EXPECT_FALSE(host.closed);
    EXPECT_TRUE(services->calls.contains(QStringLiteral("kickFromRoom g1 x")));
}

} // namespace

// The host's room administration through the hub as the program wires it, against the real cloud server
// with its access rules: what reaches the room document, the password function and the room's windows.
#include "hub_cloud_fixture.h"

#include <QCoreApplication>
#include <QDir>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

const QString kApiKey = QStringLiteral("quillmere-local-api-key");

class HubAdminTest : public HubCloudTest {
protected:
    // Another account, signed up over the REST surface so the hub's own account stays signed in.
    QString tokenOf(const QString &name)
    {
        TestHttpClient http;
        const HttpAnswer a = http.post(
            server.authBase() + QStringLiteral("/accounts:signUp?key=") + kApiKey,
            QJsonObject { { QStringLiteral("email"), QString(name + QStringLiteral("@example.com")) },
                          { QStringLiteral("password"), QStringLiteral("secret123") },
                          { QStringLiteral("returnSecureToken"), true } });
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return a.object().value(QStringLiteral("idToken")).toString();
    }
    // Whether the cloud's password check admits `token`'s user to the room with the typed text.
    bool admitted(const QString &token, const QString &roomId, const QString &typed)
    {
        TestHttpClient http;
        http.token = token;
        const HttpAnswer a = http.post(
            server.base() + u'/' + server.project() + QStringLiteral("/us-central1/checkRoomPassword"),
            QJsonObject { { QStringLiteral("roomId"), roomId }, { QStringLiteral("password"), typed } });
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return a.object().value(QStringLiteral("admitted")).toBool();
    }
    static QVariantMap settingsFrame(const QVariantMap &payload)
    {
        return { { QStringLiteral("type"), QStringLiteral("update_room_settings") },
                 { QStringLiteral("payload"), payload } };
    }
    QVariantMap room(const QString &roomId)
    {
        return server.fields(QStringLiteral("chatRooms/") + roomId).value_or(QVariantMap {});
    }
};

// Every room_meta a window was sent, and the hub's cached meta, are free of any password or hash.
void expectNoPasswordIn(const Window &w, const std::optional<app::data::RoomMeta> &cached)
{
    for (const QVariantMap &f : w.frames) {
        const QVariantMap meta = f.value(QStringLiteral("meta")).toMap();
        for (const char *key : { "password", "passwordHash" })
            EXPECT_FALSE(meta.contains(QLatin1String(key)))
                << f.value(QStringLiteral("type")).toString().toStdString() << " carries " << key;
    }
    if (cached) {
        EXPECT_FALSE(cached->toMap().contains(QStringLiteral("password")));
    }
}

} // namespace

// The settings form's changes as the host sends them, one after another on one room: the limit, secrecy
// and name reach the room document, the password only the password function; an empty password field
// keeps the room's password, and a room made public loses it.
TEST_F(HubAdminTest, SettingsReachTheRoomAndThePasswordOnlyThePasswordFunction)
{
    makeGroupRoom(QStringLiteral("s1"),
                  { { QStringLiteral("maxMembers"), 50 }, { QStringLiteral("isSecret"), false } });
    Window &host = joined(QStringLiteral("s1"));
    const QString guest = tokenOf(QStringLiteral("guest"));
    const QVariant none = QVariant::fromValue(nullptr);
    struct Case {
        const char *name;
        QVariantMap payload;
        qint64 maxMembers;
        bool secret;
        QString storedName;
        QStringList admits, refuses; // typed passwords the cloud's check admits or refuses afterwards
    };
    const QList<Case> cases {
        { "a secret room with a password",
          { { QStringLiteral("name"), QStringLiteral(" 비밀방 ") },
            { QStringLiteral("maxMembers"), 12 },
            { QStringLiteral("isSecret"), true },
            { QStringLiteral("password"), QStringLiteral(" 1234 ") } },
          12,
          true,
          QStringLiteral("비밀방"),
          { QStringLiteral("1234") },
          { QStringLiteral("4321"), QString() } },
        { "the limit as text, the password field left empty: the password stays",
          { { QStringLiteral("maxMembers"), QStringLiteral("12") },
            { QStringLiteral("isSecret"), true },
            { QStringLiteral("password"), QString() } },
          12,
          true,
          QStringLiteral("비밀방"),
          { QStringLiteral("1234") },
          {} },
        { "a limit that is no number, a new password: the old one no longer opens the room",
          { { QStringLiteral("maxMembers"), QStringLiteral("abc") },
            { QStringLiteral("isSecret"), true },
            { QStringLiteral("password"), QStringLiteral("5678") } },
          100,
          true,
          QStringLiteral("비밀방"),
          { QStringLiteral("5678") },
          { QStringLiteral("1234") } },
        { "a real number, an empty name, a blank password: name and password stay",
          { { QStringLiteral("name"), QString() },
            { QStringLiteral("maxMembers"), 10.5 },
            { QStringLiteral("isSecret"), true },
            { QStringLiteral("password"), QStringLiteral("   ") } },
          100,
          true,
          QStringLiteral("비밀방"),
          { QStringLiteral("5678") },
          { QStringLiteral("   ") } },
        { "no longer secret: the password goes, a password sent with it is not set",
          { { QStringLiteral("maxMembers"), 30 },
            { QStringLiteral("isSecret"), false },
            { QStringLiteral("password"), QStringLiteral("9999") } },
          30,
          false,
          QStringLiteral("비밀방"),
          {},
          {} },
        { "a limit of 0 keeps the stored one",
          { { QStringLiteral("maxMembers"), 0 }, { QStringLiteral("isSecret"), false } },
          30,
          false,
          QStringLiteral("비밀방"),
          {},
          {} },
        { "secret again without a password",
          { { QStringLiteral("maxMembers"), 30 },
            { QStringLiteral("isSecret"), true },
            { QStringLiteral("password"), none } },
          30,
          true,
          QStringLiteral("비밀방"),
          {},
          {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap payload = c.payload;
        payload.insert(QStringLiteral("roomId"), QStringLiteral("s1"));
        const qsizetype mark = host.frames.size();
        host.send(settingsFrame(payload));
        ASSERT_FALSE(host.waitFor(QStringLiteral("room_settings_updated"), mark).isEmpty());
        // The meta the update sent just before its answer.
        QVariantMap meta;
        for (qsizetype i = host.indexOf(QStringLiteral("room_settings_updated"), mark); i >= mark; --i) {
            if (host.frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")) {
                meta = host.frames[i].value(QStringLiteral("meta")).toMap();
                break;
            }
        }
        EXPECT_EQ(meta.value(QStringLiteral("maxMembers")).toLongLong(), c.maxMembers);
        EXPECT_EQ(meta.value(QStringLiteral("isSecret")).toBool(), c.secret);
        EXPECT_EQ(meta.value(QStringLiteral("name")).toString(), c.storedName);

        const QVariantMap stored = room(QStringLiteral("s1"));
        EXPECT_EQ(stored.value(QStringLiteral("maxMembers")).toLongLong(), c.maxMembers);
        EXPECT_EQ(stored.value(QStringLiteral("isSecret")).toBool(), c.secret);
        EXPECT_EQ(stored.value(QStringLiteral("name")).toString(), c.storedName);
        EXPECT_FALSE(stored.contains(QStringLiteral("password")));
        const bool locked = !c.admits.isEmpty();
        EXPECT_EQ(stored.value(QStringLiteral("hasPassword")).toBool(), locked);
        EXPECT_EQ(server.fields(QStringLiteral("roomSecrets/s1")).has_value(), locked);
        for (const QString &typed : c.admits)
            EXPECT_TRUE(admitted(guest, QStringLiteral("s1"), typed)) << typed.toStdString();
        for (const QString &typed : c.refuses)
            EXPECT_FALSE(admitted(guest, QStringLiteral("s1"), typed)) << typed.toStdString();
        if (!locked) {
            EXPECT_TRUE(admitted(guest, QStringLiteral("s1"), QStringLiteral("anything")))
                << "a room without a password lets anyone in";
        }
    }
    // The full form a window asks for carries no password either.
    const qsizetype asked = host.frames.size();
    host.send({ { QStringLiteral("type"), QStringLiteral("request_room_meta") },
                { QStringLiteral("roomId"), QStringLiteral("s1") } });
    EXPECT_FALSE(host.waitFor(QStringLiteral("room_meta"), asked).isEmpty());
    expectNoPasswordIn(host, hub->roomMeta(QStringLiteral("s1")));
}

// A password an older version kept in the room document goes with the host's next settings change and
// never reaches a window; what the form sends as the password still goes only to the password function.
TEST_F(HubAdminTest, ALeftoverPasswordInTheRoomDocumentIsDeletedAndNeverShown)
{
    makeGroupRoom(QStringLiteral("old"),
                  { { QStringLiteral("isSecret"), true },
                    { QStringLiteral("password"), QStringLiteral("clear-text") } });
    Window &host = joined(QStringLiteral("old"));
    const qsizetype mark = host.frames.size();
    host.send(settingsFrame({ { QStringLiteral("roomId"), QStringLiteral("old") },
                              { QStringLiteral("maxMembers"), 20 },
                              { QStringLiteral("isSecret"), true },
                              { QStringLiteral("password"), QStringLiteral("새 비밀번호") } }));
    ASSERT_FALSE(host.waitFor(QStringLiteral("room_settings_updated"), mark).isEmpty());
    const QJsonObject raw = server.raw(QStringLiteral("chatRooms/old"));
    const QJsonObject fields = raw.value(QStringLiteral("fields")).toObject();
    EXPECT_FALSE(fields.contains(QStringLiteral("password")));
    EXPECT_TRUE(fields.value(QStringLiteral("hasPassword"))
                    .toObject()
                    .value(QStringLiteral("booleanValue"))
                    .toBool());
    EXPECT_FALSE(QJsonDocument(raw).toJson().contains("새 비밀번호"));
    const QString guest = tokenOf(QStringLiteral("late"));
    EXPECT_TRUE(admitted(guest, QStringLiteral("old"), QStringLiteral("새 비밀번호")));
    EXPECT_FALSE(admitted(guest, QStringLiteral("old"), QStringLiteral("clear-text")));
    expectNoPasswordIn(host, hub->roomMeta(QStringLiteral("old")));
    // The room document as stored after the change, for the record.
    QFile out(QDir(QCoreApplication::applicationDirPath())
                  .filePath(QStringLiteral("room_after_password_change.json")));
    if (out.open(QIODevice::WriteOnly))
        out.write(QJsonDocument(raw).toJson());
}

namespace {

QVariantMap deviceOf(const QString &uid)
{
    return { { QStringLiteral("uid"), uid },
             { QStringLiteral("token"), QString(QStringLiteral("t-") + uid) },
             { QStringLiteral("platform"), QStringLiteral("windows") },
             { QStringLiteral("lastSeenAt"),
               QVariant::fromValue(cloud::Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch())) } };
}

QVariantMap targetFrame(const char *type, const QString &roomId, const QString &target,
                        const QString &by = {})
{
    QVariantMap frame { { QStringLiteral("type"), QString::fromLatin1(type) },
                        { QStringLiteral("roomId"), roomId },
                        { QStringLiteral("targetUid"), target } };
    if (!by.isEmpty())
        frame.insert(QStringLiteral("by"), by);
    return frame;
}

QStringList textsOf(const QVariant &v)
{
    QStringList out;
    for (const QVariant &e : v.toList())
        out << e.toString();
    return out;
}

} // namespace

// A kick takes the target out of the members, the sub-admins and the devices and bans it once, whether
// or not it has a window; the host's own device stays. A second kick adds no second ban, and a kick in a
// room this hub has no window of changes nothing.
TEST_F(HubAdminTest, AKickBansTheTargetOnceAndTakesItOutOfEveryList)
{
    makeGroupRoom(
        QStringLiteral("k1"),
        { { QStringLiteral("members"), QStringList { me, QStringLiteral("x"), QStringLiteral("y") } },
          { QStringLiteral("subAdmins"), QStringList { QStringLiteral("x"), QStringLiteral("y") } },
          { QStringLiteral("bannedUsers"), QStringList { QStringLiteral("old") } } });
    Window &host = joined(QStringLiteral("k1"));
    // The devices of the others, beside the one the host's join registered.
    QVariantMap devices = devicesOf(QStringLiteral("k1"));
    ASSERT_EQ(devices.size(), 1);
    devices.insert(QStringLiteral("dX1"), deviceOf(QStringLiteral("x")));
    devices.insert(QStringLiteral("dX2"), deviceOf(QStringLiteral("x")));
    devices.insert(QStringLiteral("dY"), deviceOf(QStringLiteral("y")));
    QVariantMap whole = room(QStringLiteral("k1"));
    whole.insert(QStringLiteral("presenceDevices"), devices);
    server.put(QStringLiteral("chatRooms/k1"), whole);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first kick" : "second kick");
        const qsizetype mark = host.frames.size();
        const QString before = server.updateTime(QStringLiteral("chatRooms/k1"));
        host.send(targetFrame("kick_user", QStringLiteral("k1"), QStringLiteral("x"), me));
        ASSERT_TRUE(pollFor([&] { return server.updateTime(QStringLiteral("chatRooms/k1")) != before; }));
        const QVariantMap stored = room(QStringLiteral("k1"));
        EXPECT_EQ(textsOf(stored.value(QStringLiteral("members"))),
                  (QStringList { me, QStringLiteral("y") }));
        EXPECT_EQ(textsOf(stored.value(QStringLiteral("subAdmins"))), QStringList { QStringLiteral("y") });
        EXPECT_EQ(textsOf(stored.value(QStringLiteral("bannedUsers"))),
                  (QStringList { QStringLiteral("old"), QStringLiteral("x") }));
        QStringList owners;
        for (const QVariant &d : stored.value(QStringLiteral("presenceDevices")).toMap())
            owners << d.toMap().value(QStringLiteral("uid")).toString();
        owners.sort();
        QStringList expected { me, QStringLiteral("y") };
        expected.sort(); // the uid is random: it may sort after "y"
        EXPECT_EQ(owners, expected);
        // The room's windows hear of the ban in the full meta.
        const auto fullMeta = [&] {
            for (qsizetype i = mark; i < host.frames.size(); ++i) {
                const QVariantMap meta = host.frames[i].value(QStringLiteral("meta")).toMap();
                if (host.frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && textsOf(meta.value(QStringLiteral("bannedUsers"))).contains(QStringLiteral("x")))
                    return meta;
            }
            return QVariantMap {};
        };
        ASSERT_TRUE(pollFor([&] { return !fullMeta().isEmpty(); }));
        EXPECT_EQ(textsOf(fullMeta().value(QStringLiteral("bannedUsers"))),
                  (QStringList { QStringLiteral("old"), QStringLiteral("x") }));
    }

    // A room of which this hub has no window: nothing at all.
    makeGroupRoom(QStringLiteral("k2"),
                  { { QStringLiteral("members"), QStringList { me, QStringLiteral("x") } } });
    const QString before = server.updateTime(QStringLiteral("chatRooms/k2"));
    for (const QVariantMap &reply :
         host.exchange(targetFrame("kick_user", QStringLiteral("k2"), QStringLiteral("x"), me)))
        EXPECT_NE(reply.value(QStringLiteral("roomId")), QVariant(QStringLiteral("k2")))
            << reply.value(QStringLiteral("type")).toString().toStdString();
    EXPECT_EQ(server.updateTime(QStringLiteral("chatRooms/k2")), before);
    EXPECT_TRUE(textsOf(room(QStringLiteral("k2")).value(QStringLiteral("bannedUsers"))).isEmpty());
}

// The host role goes to a member with the member's name and picture, the former host stays a member
// without a role, and the meta the windows get leaves the room picture out. The host itself, a stranger
// and a banned user are refused without a write.
TEST_F(HubAdminTest, TheHostRoleGoesToAMemberWithItsProfile)
{
    const QString heir = QStringLiteral("heir");
    server.put(QStringLiteral("users/") + heir,
               { { QStringLiteral("uid"), heir },
                 { QStringLiteral("nickname"), QStringLiteral("후계자") },
                 { QStringLiteral("profileImageUrl"), QStringLiteral("https://pics/heir.png") } });
    makeGroupRoom(QStringLiteral("t1"),
                  { { QStringLiteral("members"), QStringList { me, heir, QStringLiteral("gone") } },
                    { QStringLiteral("subAdmins"), QStringList { heir } },
                    { QStringLiteral("bannedUsers"), QStringList { QStringLiteral("gone") } },
                    { QStringLiteral("roomImageUrl"), QStringLiteral("https://pics/room.png") } });
    Window &host = joined(QStringLiteral("t1"));

    for (const QString &refused : { me, QStringLiteral("stranger"), QStringLiteral("gone") }) {
        SCOPED_TRACE(refused.toStdString());
        const QString before = server.updateTime(QStringLiteral("chatRooms/t1"));
        host.exchange(targetFrame("transfer_host", QStringLiteral("t1"), refused));
        EXPECT_EQ(server.updateTime(QStringLiteral("chatRooms/t1")), before);
    }

    const qsizetype mark = host.frames.size();
    host.send(targetFrame("transfer_host", QStringLiteral("t1"), heir));
    ASSERT_TRUE(pollFor([&] { return room(QStringLiteral("t1")).value(QStringLiteral("hostUid")) == heir; }));
    // The meta that names the new host with its profile.
    QVariantMap meta;
    ASSERT_TRUE(pollFor([&] {
        for (qsizetype i = mark; i < host.frames.size(); ++i) {
            const QVariantMap m = host.frames[i].value(QStringLiteral("meta")).toMap();
            if (host.frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                && m.value(QStringLiteral("hostUid")) == heir
                && m.value(QStringLiteral("hostNickname")) == QStringLiteral("후계자")) {
                meta = m;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(meta.value(QStringLiteral("hostNickname")).toString(), QStringLiteral("후계자"));
    EXPECT_EQ(meta.value(QStringLiteral("hostAvatarUrl")).toString(),
              QStringLiteral("https://pics/heir.png"));
    EXPECT_FALSE(meta.contains(QStringLiteral("roomImageUrl")));
    const QVariantMap stored = room(QStringLiteral("t1"));
    EXPECT_EQ(stored.value(QStringLiteral("hostUid")).toString(), heir);
    EXPECT_EQ(stored.value(QStringLiteral("hostNickname")).toString(), QStringLiteral("후계자"));
    EXPECT_EQ(textsOf(stored.value(QStringLiteral("members"))),
              (QStringList { me, heir, QStringLiteral("gone") }));
    EXPECT_EQ(textsOf(stored.value(QStringLiteral("subAdmins"))), QStringList { heir });

    // No longer the host: its next host-only frame is not carried out.
    const QString before = server.updateTime(QStringLiteral("chatRooms/t1"));
    host.exchange(targetFrame("assign_sub_admin", QStringLiteral("t1"), QStringLiteral("x")));
    EXPECT_EQ(server.updateTime(QStringLiteral("chatRooms/t1")), before);
}

// Sub-admins and bans as the member sheet changes them: each reaches the room document and the room's
// windows, and a removal or an unban is answered to the sender.
TEST_F(HubAdminTest, SubAdminsAndBansChangeTheRoomAndAreAnswered)
{
    makeGroupRoom(
        QStringLiteral("m1"),
        { { QStringLiteral("members"), QStringList { me, QStringLiteral("x") } },
          { QStringLiteral("bannedUsers"), QStringList { QStringLiteral("b1"), QStringLiteral("b2") } } });
    Window &host = joined(QStringLiteral("m1"));
    struct Step {
        const char *type;
        QString target;
        const char *answer; // nullptr: room_meta only
        QStringList subAdmins, banned;
    };
    const QList<Step> steps {
        { "assign_sub_admin",
          QStringLiteral("x"),
          nullptr,
          { QStringLiteral("x") },
          { QStringLiteral("b1"), QStringLiteral("b2") } },
        { "assign_sub_admin",
          QStringLiteral("x"),
          nullptr,
          { QStringLiteral("x") },
          { QStringLiteral("b1"), QStringLiteral("b2") } },
        { "unban_user",
          QStringLiteral("b1"),
          "member_manage_updated",
          { QStringLiteral("x") },
          { QStringLiteral("b2") } },
        { "remove_sub_admin", QStringLiteral("x"), "member_manage_updated", {}, { QStringLiteral("b2") } },
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.type) + " " + s.target.toStdString());
        const qsizetype mark = host.frames.size();
        host.send(targetFrame(s.type, QStringLiteral("m1"), s.target));
        ASSERT_TRUE(pollFor([&] {
            const QVariantMap stored = room(QStringLiteral("m1"));
            return textsOf(stored.value(QStringLiteral("subAdmins"))) == s.subAdmins
                && textsOf(stored.value(QStringLiteral("bannedUsers"))) == s.banned;
        }));
        if (s.answer) {
            const QVariantMap answer = host.waitFor(QString::fromLatin1(s.answer), mark);
            EXPECT_EQ(answer.value(QStringLiteral("action")).toString(), QString::fromLatin1(s.type));
            EXPECT_EQ(answer.value(QStringLiteral("targetUid")).toString(), s.target);
        }
        EXPECT_TRUE(pollFor([&] {
            for (qsizetype i = mark; i < host.frames.size(); ++i)
                if (host.frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && textsOf(host.frames[i]
                                   .value(QStringLiteral("meta"))
                                   .toMap()
                                   .value(QStringLiteral("subAdmins")))
                        == s.subAdmins)
                    return true;
            return false;
        })) << "the room's windows get the new sub-admins";
    }
}

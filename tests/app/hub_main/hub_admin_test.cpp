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

// The page's room state and its app bar: how room-meta updates merge, and what the bar shows (title,
// subtitle, chip, picture) for each kind of room, meta and member list.
#include "app/core/assets.h"
#include "app/features/chat/chat_app_bar.h"
#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/download_registry.h"
#include "app/features/chat/room_meta.h"
#include "app/features/chat/room_picture.h"
#include "tests/app/hub/hub_fixture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillmere::app;
using quillmere::app::testing::spinUntil;

namespace {

// Builds a meta or row map from a brace list, so the case tables can mix strings, numbers,
// booleans and nested maps in place. A key given twice keeps its last value, because insert
// replaces.
QVariantMap M(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap m;
    for (const auto &[k, v] : entries)
        m.insert(k, v);
    return m;
}

// One call of mergeRoomMeta. A current of std::nullopt means that no meta is known yet, which is
// not the same input as a known but empty map.
struct MergeCase {
    const char *name;
    std::optional<QVariantMap> current;
    QVariantMap event;
    QVariantMap expected;
};

// Each row compares the whole resulting map, so a key wrongly carried over fails just as a missing
// one does. With { isSecret, name "A" } known and { maxMembers 5 } coming in, the result must be {
// maxMembers 5, name "A" }: the name survives the update and isSecret does not.
TEST(RoomMetaMerge, Table)
{
    // A valid QVariant holding a null pointer, the form in which Qt hands over a JSON null. The
    // key is then present with a null value, which the merge has to tell apart from a missing key
    // and from a blank string.
    const QVariant null = QVariant::fromValue(nullptr);
    const MergeCase cases[] = {
        { "first meta is taken as it is", std::nullopt, M({ { "name", "개발팀" }, { "roomNo", 12 } }),
          M({ { "name", "개발팀" }, { "roomNo", 12 } }) },
        { "the frame's meta map is taken, not the frame", std::nullopt,
          M({ { "type", "room_meta" }, { "meta", M({ { "name", "A" } }) } }), M({ { "name", "A" } }) },
        { "a blank name keeps the known one", M({ { "name", "개발팀" } }), M({ { "name", "   " } }),
          M({ { "name", "개발팀" } }) },
        { "a null name keeps the known one", M({ { "name", "개발팀" } }), M({ { "name", null } }),
          M({ { "name", "개발팀" } }) },
        { "a missing name keeps the known one", M({ { "name", "개발팀" } }), M({ { "roomNo", 3 } }),
          M({ { "name", "개발팀" }, { "roomNo", 3 } }) },
        { "a blank name with nothing known leaves no name", std::nullopt, M({ { "name", "" } }), M({}) },
        { "the host's nickname does not replace another known name", M({ { "name", "개발팀" } }),
          M({ { "name", "민수" }, { "hostNickname", "민수" } }),
          M({ { "name", "개발팀" }, { "hostNickname", "민수" } }) },
        { "the host's nickname is shown when no name was known", std::nullopt,
          M({ { "name", "민수" }, { "hostNickname", " 민수 " } }),
          M({ { "name", "민수" }, { "hostNickname", " 민수 " } }) },
        { "the host's nickname stays when it is the known name", M({ { "name", "민수" } }),
          M({ { "name", "민수" }, { "hostNickname", "민수" } }),
          M({ { "name", "민수" }, { "hostNickname", "민수" } }) },
        { "a new name replaces the old one", M({ { "name", "개발팀" } }), M({ { "name", "디자인팀" } }),
          M({ { "name", "디자인팀" } }) },
        { "a meta without a room picture keeps the shown one", M({ { "roomImageUrl", "http://a/p.png" } }),
          M({ { "maxMembers", 50 } }), M({ { "roomImageUrl", "http://a/p.png" }, { "maxMembers", 50 } }) },
        { "an empty room picture replaces it (the room's picture was removed)",
          M({ { "roomImageUrl", "http://a/p.png" } }), M({ { "roomImageUrl", "" } }),
          M({ { "roomImageUrl", "" } }) },
        { "a blank host picture keeps the known one", M({ { "hostAvatarUrl", "http://a/h.png" } }),
          M({ { "hostAvatarUrl", " " } }), M({ { "hostAvatarUrl", "http://a/h.png" } }) },
        { "a known null value is not carried over", M({ { "roomImageUrl", null } }),
          M({ { "isSecret", true } }), M({ { "isSecret", true } }) },
        { "other keys of the old meta are not carried over", M({ { "isSecret", true }, { "name", "A" } }),
          M({ { "maxMembers", 5 } }), M({ { "maxMembers", 5 }, { "name", "A" } }) },
    };
    for (const MergeCase &c : cases) {
        // Without the trace a failure would show two maps but not which row they belong to. EXPECT
        // lets the rows after it still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeRoomMeta(c.current, c.event), c.expected);
    }
}

// The signal carries a revision that starts at 1 and grows by one for each applied meta. The
// second update has a blank name, so the shown name does not change, yet it counts as revision 2
// because hostNickname is new.
TEST(RoomMetaMerge, TheStateCountsEveryAcceptedMeta)
{
    ChatRoomState state(QStringLiteral("g1"), QStringLiteral("대화방"), QStringLiteral("me"));
    QList<int> revisions;
    QObject::connect(&state, &ChatRoomState::roomMetaChanged, [&](int r) { revisions << r; });
    state.applyRoomMeta(M({ { "name", "개발팀" } }));
    state.applyRoomMeta(M({ { "name", "" }, { "hostNickname", "민수" } }));
    EXPECT_EQ(revisions, (QList<int> { 1, 2 }));
    // The name comes from the first update and hostNickname from the second, so the state must
    // have merged the second into the first and not replaced it.
    EXPECT_EQ(state.metaValue(QStringLiteral("name")).toString(), QStringLiteral("개발팀"));
    EXPECT_EQ(state.metaValue(QStringLiteral("hostNickname")).toString(), QStringLiteral("민수"));
}

// The state holds only the query here; the rows stay with the caller, which asks matchesSearch
// about one row at a time. Room messages and local rows therefore go through the same check.
TEST(ChatSearch, MatchesTextIgnoringCaseAndNeverMessagesWithoutText)
{
    ChatRoomState state(QStringLiteral("g1"), QStringLiteral("대화방"), QStringLiteral("me"));
    // The room's messages, then a local row of this window.
    const QVariantList rows { M({ { "id", "1" }, { "text", "hello World" } }),
                              M({ { "id", "2" }, { "imageUrl", "x" } }),
                              M({ { "id", "3" }, { "text", "점심 메뉴" } }),
                              M({ { "id", "p1" }, { "text", "WORLD news" } }) };
    // Reads the query from the state on every call, so the same four rows can be filtered again
    // after each change of the search.
    const auto ids = [&] {
        QStringList out;
        for (const QVariant &m : rows)
            if (ChatRoomState::matchesSearch(m.toMap(), state.searchQuery()))
                out << m.toMap().value(QStringLiteral("id")).toString();
        return out;
    };
    // An empty query lets every row through, including row 2, which has a picture and no text.
    EXPECT_EQ(ids(), (QStringList { "1", "2", "3", "p1" }));
    state.setSearching(true);
    state.setSearchQuery(QStringLiteral("WORLD"));
    // "WORLD" finds "hello World" and "WORLD news" whatever their case. Row 2 drops out as soon as
    // there is a query, since it has no text to compare.
    EXPECT_EQ(ids(), (QStringList { "1", "p1" }));
    state.setSearchQuery(QStringLiteral("메뉴"));
    EXPECT_EQ(ids(), (QStringList { "3" }));
    // Turning the search off empties the query and shows everything again.
    state.setSearching(false);
    EXPECT_TRUE(state.searchQuery().isEmpty());
    EXPECT_EQ(ids().size(), 4);
}

// A small web host for room pictures: /ok.png is a picture, anything else is missing.
class PictureHost {
public:
    // The picture is drawn and encoded in memory, so the test needs no file of its own. The server
    // lives in the test's thread and answers only while the event loop runs, which is why a test
    // has to spin after asking for a picture.
    PictureHost()
    {
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(QColor(0x33, 0x99, 0xFF));
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // Port 0 lets the system pick a free port, so runs side by side do not collide. This is an
        // EXPECT because googletest's fatal assertions return from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            // The socket is also the context object, so the handler and the socket pointer it
            // captured go away together with the socket.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                // The space after the name ends the path in the request line, so a longer name
                // that begins with /ok.png gets the 404 as well.
                const bool ok = request.startsWith("GET /ok.png ");
                const QByteArray body = ok ? png : QByteArray("missing");
                socket->write((ok ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")
                                  : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"))
                              + "Content-Length: " + QByteArray::number(body.size())
                              + "\r\nConnection: close\r\n\r\n" + body);
                // Qt closes the connection after the pending bytes are written, so the whole body
                // still goes out. This matches the Connection: close header.
                socket->disconnectFromHost();
            });
            // The socket may not be deleted directly inside its own signal, so deletion waits for
            // the event loop. Otherwise each answered socket would stay, as a child of the server,
            // until the server is destroyed.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    // The port is known only after listen, so an address has to be asked for once the host is
    // built. The path is given without a leading slash, since the pattern adds it.
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(server.serverPort()).arg(path);
    }

    QTcpServer server;
    QByteArray png;
};

// One room and what its bar must show. With meta at std::nullopt no meta is applied at all. The
// picture is compared by its ending because the start varies: the port of the web host, or the
// folder the assets are in.
struct BarCase {
    const char *name;
    QString roomId;
    std::optional<QVariantMap> meta;
    QList<data::ChatMemberLite> members;
    QString title;
    QString subtitle;
    bool chip;
    PictureSource::Kind picture;
    QString pictureEndsWith; // the asset's path or the URL ends so
};

// Fills in just the id and the avatar; the other fields of the struct keep their defaults. Without
// an avatar the member counts towards the subtitle but offers no picture.
data::ChatMemberLite member(const QString &uid, const QString &avatar = {})
{
    return data::ChatMemberLite { .uid = uid, .avatarUrl = avatar };
}

// Each row gets a new state and a new bar, while the web host and the network manager are shared.
// The pictures are fetched over real HTTP from the local host, so the fallback to the logo is
// reached through an actual 404.
TEST(ChatAppBarView, TitleSubtitleChipAndPicture)
{
    PictureHost web;
    QNetworkAccessManager network;
    const QString ok = web.url(QStringLiteral("ok.png"));
    const QString missing = web.url(QStringLiteral("missing.png"));
    // A link inside the assets folder that leads out of it.
    const QString link = assetPath(QStringLiteral("assets/test_link_out.png"));
    // QFile::link fails when the name is already taken, and a run that stopped at a fatal
    // assertion leaves its link behind. The old one is therefore removed first.
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), link));
    // u2 has an avatar on purpose: group rows with this list still expect the logo, which shows
    // that a group does not borrow a member's picture.
    const QList<data::ChatMemberLite> three { member("me"), member("u2", "http://x/2.png"), member("u3") };
    using K = PictureSource::Kind;
    // A group's subtitle is the member count over maxMembers, and it depends on roomNo: three
    // members, roomNo 12 and maxMembers 50 give "3 / 50", but the same group without roomNo gives
    // "". In the first one-to-one row my own avatar is passed over and u2's ok.png wins over the
    // room picture, while the meta's name, secret flag and room number leave no mark.
    const BarCase cases[] = {
        { "no meta yet: the command-line title, nothing under it, the logo", "g1", std::nullopt, three,
          "대화방", "", false, K::Logo, "" },
        { "a named group with number and limit", "g1",
          M({ { "name", "개발팀" }, { "roomNo", 12 }, { "maxMembers", 50 }, { "roomImageUrl", ok } }), three,
          "개발팀", "3 / 50", false, K::Network, "/ok.png" },
        { "no limit in the meta counts against 0", "g1", M({ { "name", "개발팀" }, { "roomNo", "12" } }),
          three, "개발팀", "3 / 0", false, K::Logo, "" },
        { "no room number: no member count even with members", "g1",
          M({ { "name", "개발팀" }, { "maxMembers", 50 } }), three, "개발팀", "", false, K::Logo, "" },
        { "an empty room number is none", "g1", M({ { "roomNo", "" }, { "maxMembers", 50 } }), three,
          "대화방", "", false, K::Logo, "" },
        { "a secret group shows the chip", "g1", M({ { "roomNo", 7 }, { "isSecret", true } }), three,
          "대화방", "3 / 0", true, K::Logo, "" },
        { "secret only when it is the boolean true", "g1", M({ { "isSecret", "true" } }), three, "대화방", "",
          false, K::Logo, "" },
        { "one-to-one: the command-line title, 1:1 대화, never the chip, the other's avatar",
          "dm_me_u2",
          M({ { "name", "다른 이름" }, { "isSecret", true }, { "roomNo", 3 }, { "roomImageUrl", missing } }),
          { member("me", "http://x/me.png"), member("u2", ok) },
          "민지",
          "1:1 대화",
          false,
          K::Network,
          "/ok.png" },
        { "one-to-one with only my entry and no picture: the logo",
          "dm_me_u2",
          std::nullopt,
          { member("me") },
          "민지",
          "1:1 대화",
          false,
          K::Logo,
          "" },
        { "one-to-one whose other has no avatar: the room picture",
          "dm_me_u2",
          M({ { "roomImageUrl", "assets/welcome.png" } }),
          { member("me"), member("u2", "  ") },
          "민지",
          "1:1 대화",
          false,
          K::Asset,
          "/assets/welcome.png" },
        { "a picture that fails to load shows the logo",
          "g1",
          M({ { "roomImageUrl", missing } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "a reference without http is one of our assets",
          "g1",
          M({ { "roomImageUrl", "community.png" } }),
          {},
          "대화방",
          "",
          false,
          K::Asset,
          "/assets/community.png" },
        { "an asset that does not exist shows the logo",
          "g1",
          M({ { "roomImageUrl", "assets/nothing.png" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "a way out of the assets folder shows the logo",
          "g1",
          M({ { "roomImageUrl", "assets/../../CMakeCache.txt" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "backslashes count as separators",
          "g1",
          M({ { "roomImageUrl", "assets\\..\\..\\CMakeCache.txt" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "an absolute path shows the logo",
          "g1",
          M({ { "roomImageUrl", "/etc/hostname" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "a file URL shows the logo",
          "g1",
          M({ { "roomImageUrl", "file:///etc/hostname" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "a link out of the assets folder shows the logo",
          "g1",
          M({ { "roomImageUrl", "assets/test_link_out.png" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
        { "a word that only begins with http is no URL",
          "g1",
          M({ { "roomImageUrl", "httpfoo.png" } }),
          {},
          "대화방",
          "",
          false,
          K::Logo,
          "" },
    };
    for (const BarCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The title handed to the state stands for the command-line title. One-to-one rooms, told
        // by the dm_ prefix, get a different one, so a row can show that the bar uses it even when
        // the meta has a name.
        ChatRoomState state(c.roomId,
                            c.roomId.startsWith(QStringLiteral("dm_")) ? QStringLiteral("민지")
                                                                       : QStringLiteral("대화방"),
                            QStringLiteral("me"));
        // The bar is built before the meta and the members are set, so what it shows later has to
        // come from the state's changes. It is declared after the state and is therefore destroyed
        // before it.
        ChatAppBar bar(state, &network);
        if (c.meta)
            state.applyRoomMeta(*c.meta);
        state.setMembers(c.members);
        // A network picture arrives later, and so does its failure. Checking before loading ends
        // could see a state in between, for instance in the row whose picture answers 404 and must
        // end at the logo.
        ASSERT_TRUE(spinUntil([&] { return !bar.picture()->isLoading(); }));
        EXPECT_EQ(bar.title(), c.title);
        EXPECT_EQ(bar.subtitle(), c.subtitle);
        EXPECT_EQ(bar.isSecretChipShown(), c.chip);
        EXPECT_EQ(bar.picture()->shown().kind, c.picture);
        // The logo rows leave the ending empty; for them the kind alone is checked.
        if (!c.pictureEndsWith.isEmpty()) {
            EXPECT_TRUE(bar.picture()->shown().location.endsWith(c.pictureEndsWith))
                << bar.picture()->shown().location.toStdString();
        }
    }
    QFile::remove(link);
}

// The subtitle is read right after each setMembers, with no spinning in between, so the bar has to
// follow the list at once. The limit of 50 stays from the meta while the count goes from 2 to 4.
TEST(ChatAppBarView, TheMemberCountFollowsTheMemberList)
{
    ChatRoomState state(QStringLiteral("g1"), QStringLiteral("대화방"), QStringLiteral("me"));
    // No network manager is needed: neither the meta nor the members name a picture to fetch.
    ChatAppBar bar(state, nullptr);
    state.applyRoomMeta(M({ { "roomNo", 12 }, { "maxMembers", 50 } }));
    state.setMembers({ member("me"), member("u2") });
    EXPECT_EQ(bar.subtitle(), QStringLiteral("2 / 50"));
    state.setMembers({ member("me"), member("u2"), member("u3"), member("u4") });
    EXPECT_EQ(bar.subtitle(), QStringLiteral("4 / 50"));
}

} // namespace

namespace {

// Loading filters entry by entry and does not reject the whole file: one bad entry must not cost
// the user the good ones. A result without a value is kept for a file that cannot be used as a
// registry.
TEST(DownloadRegistry, KeepsOnlyFilesThatStillExist)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath(QStringLiteral("보고서.pdf"));
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("%PDF");
    file.close();
    // Each call replaces the one registry file, and Truncate drops the longer content of an
    // earlier call. The file object is destroyed when the lambda returns, so the content is
    // written out before the loader opens the path.
    const auto write = [&](const QByteArray &content) {
        const QString path = dir.filePath(QStringLiteral("download_registry.json"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    };
    // Only m1 names an existing file. The file of m2 does not exist, m3 is a folder and m4 is a
    // number where a path belongs.
    const QString registry = write(QJsonDocument(QJsonObject { { "m1", kept },
                                                               { "m2", dir.filePath("gone.pdf") },
                                                               { "m3", dir.path() },
                                                               { "m4", 12 } })
                                       .toJson());
    const auto loaded = loadDownloadRegistry(registry);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (QHash<QString, QString> { { "m1", kept } }));

    QString error;
    // A blank file gives no registry but also no error text, so a caller can tell an empty start
    // from a damaged file by looking at the error.
    EXPECT_FALSE(loadDownloadRegistry(write("  \n"), &error).has_value());
    EXPECT_TRUE(error.isEmpty()) << "a blank file is no error";
    // Valid JSON, but a list at the top where an object of ids and paths is expected.
    EXPECT_FALSE(loadDownloadRegistry(write("[1, 2]"), &error).has_value());
    EXPECT_FALSE(loadDownloadRegistry(write("{broken"), &error).has_value());
    // Checked once, after both the list and the broken text have been refused.
    EXPECT_FALSE(error.isEmpty());
    // The error argument may be left out. A file that does not exist also gives no value.
    EXPECT_FALSE(loadDownloadRegistry(dir.filePath("none.json")).has_value());
}

} // namespace

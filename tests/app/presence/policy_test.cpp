/*
 * Checks what a room should look like after one device gives up its place, as a decision taken on
 * a plain map with no server involved. Every row of the table hands a room to
 * RoomPresencePolicy::release together with the same device, user, token and current time, and
 * compares the devices, members, sub-admins, host and two flags that come back. The helpers at the
 * top build the rooms as decoded field maps. A second test covers what the table leaves out, the
 * contents of the entries that stay.
 */
#include "app/services/presence/rest_value_codec.h"
#include "app/services/presence/room_presence_policy.h"

#include <gtest/gtest.h>

using namespace quillmere::app::presence;
using quillmere::cloud::Timestamp;

namespace {

// A fixed now makes an entry's age exact to the second: at the default age of 60, lastSeenAt is
// 1714557540.
const Timestamp kNow { 1714557600, 0 };
const QString kDevice = QStringLiteral("d1");
const QString kToken = QStringLiteral("t1");

// A device entry of uid last refreshed ageSeconds before now.
QVariant entry(const char *uid, const char *token = "t1", qint64 ageSeconds = 60)
{
    // The time goes through timestampValue because the map holds timestamps in the codec's form
    // and not as bare numbers.
    return QVariantMap { { QStringLiteral("uid"), QString::fromLatin1(uid) },
                         { QStringLiteral("token"), QString::fromLatin1(token) },
                         { QStringLiteral("platform"), QStringLiteral("linux") },
                         { QStringLiteral("lastSeenAt"), timestampValue({ kNow.seconds - ageSeconds, 0 }) } };
}

// Order is kept, and it matters: the position in members decides who succeeds a leaving host.
QStringList list(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *i : items)
        out << QString::fromLatin1(i);
    return out;
}

// An empty host stands for a room with no host recorded: the field is present but holds an empty
// text.
QVariantMap room(QVariantMap devices, QStringList members, QStringList subAdmins, const char *host)
{
    return { { QStringLiteral("presenceDevices"), devices },
             { QStringLiteral("members"), members },
             { QStringLiteral("subAdmins"), subAdmins },
             { QStringLiteral("hostUid"), QString::fromLatin1(host) },
             { QStringLiteral("name"), QStringLiteral("room") } };
}

struct Case {
    const char *name;
    QVariantMap room;
    // Expected:
    QStringList devices;
    // Once a release applies, users whose last live entry went are gone from here, users with a
    // remaining entry are added, and members who had none stay.
    QStringList members;
    QStringList subAdmins;
    // Where the room is deleted the decision still names the old host, or nothing if none was
    // recorded.
    const char *host;
    // False in the four rows where d1 holds no map with uid "a" and token t1; the room must then
    // come back as it went in.
    bool changed;
    // Takes both an empty device map and an empty member list: a leftover entry without a uid, or
    // a member without a device, is enough to keep the room.
    bool deleted;
};

// An entry is dropped once it is older than 24 hours: 24 * 3600 = 86400 seconds is still kept, 25
// * 3600 = 90000 is not.
constexpr qint64 kHour = 3600;

} // namespace

// Device d1 of user "a" with token t1 leaves.
TEST(RoomPresencePolicy, ReleaseDecidesMembersHostAndDeletion)
{
    // The succession row shows the order of choice. Members are a, b, c, d and sub-admins d, c;
    // when a leaves, b is passed over as no sub-admin and c wins as the first member who is one,
    // although d comes first among the sub-admins. Without sub-admins the first remaining member
    // takes over, with or without a device.
    const Case cases[] = {
        { "another token on this device: nothing changes",
          room({ { kDevice, entry("a", "t0") } }, list({ "a" }), {}, "a"),
          list({ "d1" }),
          list({ "a" }),
          {},
          "a",
          false,
          false },
        { "another user on this device: nothing changes",
          room({ { kDevice, entry("b") } }, list({ "a", "b" }), {}, "a"),
          list({ "d1" }),
          list({ "a", "b" }),
          {},
          "a",
          false,
          false },
        { "no entry of this device: nothing changes",
          room({ { "d2", entry("a") } }, list({ "a" }), {}, "a"),
          list({ "d2" }),
          list({ "a" }),
          {},
          "a",
          false,
          false },
        { "a value that is no map at this device: nothing changes",
          room({ { kDevice, QStringLiteral("x") } }, list({ "a" }), {}, "a"),
          list({ "d1" }),
          list({ "a" }),
          {},
          "a",
          false,
          false },
        { "the host leaves with sub-admins: the earliest member who is a sub-admin wins",
          room({ { kDevice, entry("a") }, { "d2", entry("b") }, { "d3", entry("c") }, { "d4", entry("d") } },
               list({ "a", "b", "c", "d" }), list({ "d", "c" }), "a"),
          list({ "d2", "d3", "d4" }), list({ "b", "c", "d" }), list({ "d", "c" }), "c", true, false },
        { "the host leaves without sub-admins: the first remaining member",
          room({ { kDevice, entry("a") }, { "d2", entry("c") } }, list({ "a", "b", "c" }), {}, "a"),
          list({ "d2" }),
          list({ "b", "c" }),
          {},
          "b",
          true,
          false },
        { "the host has a second device: host and member still",
          room({ { kDevice, entry("a") }, { "d5", entry("a", "t9") } }, list({ "a", "b" }), list({ "a" }),
               "a"),
          list({ "d5" }), list({ "a", "b" }), list({ "a" }), "a", true, false },
        { "a sub-admin leaving for good loses the role",
          room({ { kDevice, entry("a") }, { "d2", entry("b") } }, list({ "b", "a" }), list({ "a" }), "b"),
          list({ "d2" }),
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "the last device leaves, members without devices remain: written, host moved",
          room({ { kDevice, entry("a") } }, list({ "a", "b" }), {}, "a"),
          {},
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "the last member and the last device leave: deleted",
          room({ { kDevice, entry("a") } }, list({ "a" }), {}, "a"),
          {},
          {},
          {},
          "a",
          true,
          true },
        { "an entry without a usable uid remains: written with no members and the old host",
          room({ { kDevice, entry("a") },
                 { "d2", QVariantMap { { QStringLiteral("token"), QStringLiteral("x") } } } },
               list({ "a" }), {}, "a"),
          list({ "d2" }),
          {},
          {},
          "a",
          true,
          false },
        { "a value that is no map is kept but makes nobody a member",
          room({ { kDevice, entry("a") }, { "junk", QStringLiteral("text") } }, list({ "a", "b" }), {}, "a"),
          list({ "junk" }),
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "every user with a device ends up a member",
          room({ { kDevice, entry("a") }, { "d2", entry("e") } }, list({ "a", "b" }), {}, "b"),
          list({ "d2" }),
          list({ "b", "e" }),
          {},
          "b",
          true,
          false },
        { "no host recorded: the first member becomes host",
          room({ { kDevice, entry("a") }, { "d2", entry("b") } }, list({ "a", "b" }), {}, ""),
          list({ "d2" }),
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "absent fields read as empty",
          QVariantMap { { QStringLiteral("presenceDevices"), QVariantMap { { kDevice, entry("a") } } } },
          {},
          {},
          {},
          "",
          true,
          true },
        // An entry not refreshed for more than a day was left by a process that died.
        { "a stale entry keeps neither its user a member nor the room alive",
          room({ { kDevice, entry("a") }, { "d2", entry("c", "t5", 25 * kHour) } }, list({ "a", "c" }),
               list({ "c" }), "a"),
          {},
          {},
          {},
          "a",
          true,
          true },
        { "a stale host loses the room to the earliest live member",
          room({ { kDevice, entry("a") }, { "d2", entry("h", "t5", 30 * kHour) }, { "d3", entry("b") } },
               list({ "h", "a", "b" }), {}, "h"),
          list({ "d3" }),
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "a stale second device of the leaving user does not keep them a member",
          room({ { kDevice, entry("a") }, { "d5", entry("a", "t5", 48 * kHour) } }, list({ "a", "b" }), {},
               "b"),
          {},
          list({ "b" }),
          {},
          "b",
          true,
          false },
        { "a laptop that slept an afternoon keeps its entry",
          room({ { kDevice, entry("a") }, { "d2", entry("c", "t5", 5 * kHour) } }, list({ "a", "c" }), {},
               "a"),
          list({ "d2" }),
          list({ "c" }),
          {},
          "c",
          true,
          false },
        { "exactly a day old is not yet stale",
          room({ { kDevice, entry("a") }, { "d2", entry("c", "t5", 24 * kHour) } }, list({ "a", "c" }), {},
               "a"),
          list({ "d2" }),
          list({ "c" }),
          {},
          "c",
          true,
          false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RoomPresenceDecision d
            = RoomPresencePolicy::release(c.room, kDevice, QStringLiteral("a"), kToken, kNow);
        // QMap returns its keys in ascending order, so a row has to list them sorted.
        EXPECT_EQ(d.presenceDevices.keys(), c.devices);
        EXPECT_EQ(d.members, c.members);
        EXPECT_EQ(d.subAdmins, c.subAdmins);
        EXPECT_EQ(d.hostUid, QString::fromLatin1(c.host));
        EXPECT_EQ(d.changed, c.changed);
        EXPECT_EQ(d.deleteRoom, c.deleted);
    }
}

// Entries that stay are kept exactly as they were, raw values and all.
TEST(RoomPresencePolicy, RemainingEntriesAreKeptWhole)
{
    QVariantMap other = entry("b").toMap();
    // An extra key, holding a typed value kept raw, would be lost if the release rebuilt the entry
    // from the keys it knows.
    other.insert(QStringLiteral("where"),
                 QVariant::fromValue(
                     RawValue { QJsonObject { { QStringLiteral("geoPointValue"), QJsonObject {} } } }));
    const QVariantMap doc = room({ { kDevice, entry("a") }, { "d2", other } }, list({ "a", "b" }), {}, "a");
    const RoomPresenceDecision d
        = RoomPresencePolicy::release(doc, kDevice, QStringLiteral("a"), kToken, kNow);
    EXPECT_EQ(d.presenceDevices.value(QStringLiteral("d2")), QVariant(other));
}

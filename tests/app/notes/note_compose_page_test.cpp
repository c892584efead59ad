// The composer against a recording stand-in of the hub: when it announces itself and asks for the
// preset receivers, and what the presets do to its chips.
#include "app/features/notes/compose/note_compose_page.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_key.h"

#include "tests/app/notes/recording_hub.h"

#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::notes;
using quillmere::testing::RecordingHub;

namespace {

const QString T = QStringLiteral("type");

struct Composer {
    Composer(RecordingHub &hub, std::optional<QStringList> uids, std::optional<QStringList> names)
        : client(QStringLiteral("me"), QStringLiteral("note"))
    {
        client.setHubPort(hub.server.serverPort());
        hub::HubClient::Timings fast;
        fast.firstMembersMs = 0;
        fast.moreMembersMs[0] = 0;
        fast.moreMembersMs[1] = 0;
        client.setTimings(fast);
        NoteComposeServices services;
        services.client = &client;
        startedAt = hub.clock.elapsed();
        page = std::make_unique<NoteComposePage>(QStringLiteral("me"), uids, names, services);
        QObject::connect(page.get(), &NoteComposePage::receiversChanged,
                         [] { quillmere::testing::changed(); });
    }
    // Runs the event loop until `ms` have passed since the composer's start.
    void runUntil(RecordingHub &hub, qint64 ms)
    {
        QTimer::singleShot(std::max<qint64>(0, startedAt + ms - hub.clock.elapsed()),
                           [] { quillmere::testing::changed(); });
        quillmere::testing::waitFor([&] { return hub.clock.elapsed() >= startedAt + ms; });
    }
    ~Composer()
    {
        page.reset();
        QCoro::waitFor(client.dispose());
    }
    QString chips() const
    {
        QStringList out;
        for (const NoteReceiver &r : page->receivers())
            out << r.uid + u'=' + r.name;
        return out.join(u';');
    }

    hub::HubClient client;
    qint64 startedAt = 0;
    std::unique_ptr<NoteComposePage> page;
};

class ComposerHub : public ::testing::Test {
protected:
    void SetUp() override { qputenv(hub::kHubKeyEnv, "k3y"); }
};

TEST_F(ComposerHub, ABlankComposerAnnouncesItself80msAfterJoiningAndAsksAgainAt200ms)
{
    RecordingHub hub;
    Composer c(hub, std::nullopt, std::nullopt);
    EXPECT_FALSE(c.page->findChild<QLabel *>(QStringLiteral("NoteNoReceivers"))->isHidden());
    ASSERT_TRUE(
        quillmere::testing::waitFor([&] { return hub.timesOf("request_preset_receivers").size() >= 2; }));
    const qint64 joined = hub.timesOf("join").value(0, -1);
    const QList<qint64> ready = hub.timesOf("note_ready");
    const QList<qint64> asks = hub.timesOf("request_preset_receivers");
    ASSERT_GE(joined, 0);
    ASSERT_EQ(ready.size(), 1);
    // 80 ms after the connection is up, which is when the join left (measured here as it arrived).
    EXPECT_GE(ready.first() - joined, 78);
    // One ask right after note_ready, one 200 ms after the start (whichever comes first).
    const bool oneAfterReady = asks.contains(ready.first())
        || std::any_of(asks.begin(), asks.end(),
                       [&](qint64 t) { return t >= ready.first() && t - ready.first() < 40; });
    EXPECT_TRUE(oneAfterReady);
    EXPECT_TRUE(std::any_of(asks.begin(), asks.end(), [&](qint64 t) { return t - c.startedAt >= 200; }));
    for (const auto &[at, frame] : hub.received) {
        if (frame.value(T) == QLatin1String("note_ready")) {
            EXPECT_EQ(frame.value(QStringLiteral("uid")).toString(), QStringLiteral("me"));
        }
    }
}

TEST_F(ComposerHub, APresetArrivingFirstFillsTheChipsAndTheRepeatIsNotSent)
{
    RecordingHub hub;
    // The hub answers the join at once with the main window's preset.
    hub.onFrame = [&hub](const QVariantMap &frame) {
        if (frame.value(T) == QLatin1String("join"))
            hub.push({ { T, QStringLiteral("preset_receivers") },
                       { QStringLiteral("receivers"), QStringList { "a", "b" } },
                       { QStringLiteral("receiverNames"), QStringList { "가, 나" } } });
    };
    Composer c(hub, std::nullopt, std::nullopt);
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return !c.page->receivers().isEmpty(); }));
    EXPECT_EQ(c.chips(), "a=가;b=나");
    // A second preset changes nothing.
    hub.push(
        { { T, QStringLiteral("preset_receivers") }, { QStringLiteral("receivers"), QStringList { "z" } } });
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return !hub.timesOf("note_ready").isEmpty(); }));
    // Past the 200 ms mark: only the ask that follows note_ready went out.
    c.runUntil(hub, 300);
    EXPECT_EQ(hub.timesOf("request_preset_receivers").size(), 1);
    EXPECT_EQ(c.chips(), "a=가;b=나");
}

TEST_F(ComposerHub, AComposerOpenedWithReceiversKeepsThemAndTakesOnlyMissingNames)
{
    RecordingHub hub;
    Composer c(hub, QStringList { "a,b,c" }, QStringList { "가, 나" });
    EXPECT_EQ(c.chips(), "a=a;b=b;c=c");
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return !hub.timesOf("note_ready").isEmpty(); }));
    hub.push({ { T, QStringLiteral("preset_receivers") },
               { QStringLiteral("receivers"), QStringList { "a", "b", "c" } },
               { QStringLiteral("receiverNames"), QStringList { "가", "나", "다" } } });
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return c.chips() == "a=가;b=나;c=다"; }));
    // Removing every chip brings the empty text back.
    for (const char *uid : { "a", "b", "c" })
        c.page->removeReceiver(QString::fromLatin1(uid));
    EXPECT_FALSE(c.page->findChild<QLabel *>(QStringLiteral("NoteNoReceivers"))->isHidden());
    // With receivers at the start, no repeat ask is made at 200 ms.
    c.runUntil(hub, 300);
    EXPECT_EQ(hub.timesOf("request_preset_receivers").size(), 1);
}

} // namespace

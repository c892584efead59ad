// A sent note recalled from its note-detail window through the main window's hub, as the program wires it,
// against the real cloud server: both copies go and the window hears it is done (the stored files then go as
// in the notes tab's recall); the receiver's copy is the one the sent note names, whatever the frame says;
// another user's note stays and the window hears it failed.
#include "hub_cloud_fixture.h"

#include "app/data/paths.h"
#include "app/features/notes/note_detail_page.h"
#include "app/services/hub/hub_client.h"
#include "cloud/storage/storage.h"

using namespace quillmere;
using namespace quillmere::testing;

namespace {

class HubNotesTest : public HubCloudTest {
protected:
    void putNote(const QString &id, const QString &from, const QString &to, const QVariantList &images = {})
    {
        const QVariantMap note { { QStringLiteral("fromUid"), from },
                                 { QStringLiteral("toUid"), to },
                                 { QStringLiteral("content"), QStringLiteral("회수 시험") },
                                 { QStringLiteral("imageUrls"), images } };
        server.put(app::data::paths::sentNote(id), note);
        server.put(app::data::paths::note(to, id), note);
    }
    bool exists(const QString &path) { return server.fields(path).has_value(); }
};

TEST_F(HubNotesTest, ARecallThroughTheHubIsAnsweredAndTakesOnlyTheNotesOwnCopies)
{
    // A picture whose object is gone already: its failed deletion is logged and the recall still ends done.
    const QString picturePath = QStringLiteral("note_images/") + me + QStringLiteral("/1_a.png");
    const QString pictureUrl = cloud->storage().ref(picturePath).objectUrl();
    putNote(
        QStringLiteral("n1"), me, QStringLiteral("bob"),
        { QVariantMap { { QStringLiteral("url"), pictureUrl }, { QStringLiteral("path"), picturePath } } });
    putNote(QStringLiteral("n2"), me, QStringLiteral("bob"));
    // A copy of that id in another inbox, which a wrong toUid in the frame would name.
    server.put(app::data::paths::note(QStringLiteral("mallory"), QStringLiteral("n2")),
               { { QStringLiteral("fromUid"), me }, { QStringLiteral("toUid"), QStringLiteral("mallory") } });
    putNote(QStringLiteral("n3"), QStringLiteral("other"), QStringLiteral("bob"));

    // The note-detail window's own client: no uid and no room of its own.
    qputenv(app::hub::kPortEnv, QByteArray::number(hub->port()));
    app::hub::HubClient client { QString(), QString() };
    client.setSignedInUidSource([this] { return me; });
    await(client.connect());
    ASSERT_TRUE(client.isConnected());

    const struct {
        const char *label;
        const char *noteId;
        const char *toUid;
        app::RecallAnswer answer;
        QStringList gone;
        QStringList kept;
    } cases[] = {
        { "the own note",
          "n1",
          "bob",
          app::RecallAnswer::Done,
          { "sent_notes/n1", "users/bob/notes/n1" },
          {} },
        { "a wrong receiver in the frame",
          "n2",
          "mallory",
          app::RecallAnswer::Done,
          { "sent_notes/n2", "users/bob/notes/n2" },
          { "users/mallory/notes/n2" } },
        { "another user's note",
          "n3",
          "bob",
          app::RecallAnswer::Failed,
          {},
          { "sent_notes/n3", "users/bob/notes/n3" } },
        { "a note already gone", "n1", "bob", app::RecallAnswer::Done, {}, {} },
    };
    for (const auto &c : cases) {
        const app::RecallAnswer answer = await(
            app::recallThroughHub(&client, QString::fromLatin1(c.noteId), QString::fromLatin1(c.toUid)));
        EXPECT_EQ(answer, c.answer) << c.label;
        for (const QString &path : c.gone)
            EXPECT_FALSE(exists(path)) << c.label << ": " << path.toStdString();
        for (const QString &path : c.kept)
            EXPECT_TRUE(exists(path)) << c.label << ": " << path.toStdString();
    }

    // A frame without a receiver is refused and answered.
    EXPECT_EQ(await(app::recallThroughHub(&client, QStringLiteral("n3"), QString())),
              app::RecallAnswer::Failed);
    await(client.dispose());
    // No hub to answer: no answer, never a success.
    EXPECT_EQ(await(app::recallThroughHub(&client, QStringLiteral("n3"), QStringLiteral("bob"), 200)),
              app::RecallAnswer::NoAnswer);
}

} // namespace

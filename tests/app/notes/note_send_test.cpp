// The note composer's send against the real cloud server: storage uploads, the note function, drafts.
#include "app/components/alert_dialog.h"
#include "app/components/floating_notice.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/features/notes/compose/note_draft.h"
#include "app/features/notes/compose/note_sender.h"
#include "cloud/functions/functions.h"
#include "cloud/storage/storage.h"

#include "tests/cloud/firestore/firestore_fixture.h"
#include "tests/cloud/support/test_support.h"
#include "tests/server/auth/account_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app::notes;
using namespace quillmere::testing;

namespace {

// Gives each test its own server, accounts, temporary directory and sender, so the checks can use
// absolute numbers: three uploads, two sent notes, one note per receiver. Storage and functions
// act as alice, while admin writes the profiles and reads the results with a service token.
// draft() builds the common note, failFunctionWith() makes the note function fail, and
// expectDelivered() checks what was stored.
class NoteSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        alice = cloud.signUp(QStringLiteral("alice@example.com"));
        bob = cloud.signUp(QStringLiteral("bob@example.com"));
        carol = cloud.signUp(QStringLiteral("carol@example.com"));
        admin.token = cloud.mint(QStringLiteral("service"), serviceClaims());
        // Stores the nickname in the user's document. draft() sets only alice's uid as the sender,
        // yet expectDelivered() expects 앨리스 in fromNickname, so this document has to exist before
        // a send.
        for (const auto &[user, nickname] :
             { std::pair { &alice, "앨리스" }, std::pair { &bob, "밥" }, std::pair { &carol, "캐럴" } }) {
            const QByteArray body
                = QByteArray(R"({"fields":{"nickname":{"stringValue":")") + nickname + R"("}}})";
            ASSERT_EQ(admin.request("PATCH", cloud.server->docUrl(QStringLiteral("users/") + user->uid), body)
                          .status,
                      200);
        }
        const QString token = alice.idToken;
        const cloud::TokenProvider tokens = [token]() -> QCoro::Task<QString> { co_return token; };
        storage = std::make_unique<cloud::Storage>(
            cloud::StorageOptions { cloud.storageBase(), cloud.bucket(), tokens, &network });
        cloud::FunctionsOptions functionOptions;
        functionOptions.endpoint = cloud.functionsEndpoint();
        functionOptions.tokens = tokens;
        functionOptions.network = &network;
        functions = std::make_unique<cloud::Functions>(functionOptions);
        drafts = std::make_unique<NoteDraftStore>(dir.filePath(QStringLiteral("drafts")));
        sender = std::make_unique<NoteSender>(*storage, *functions, *drafts);
        // The Korean name checks that a non-ASCII file name survives in the storage path, and PNG
        // keeps the red exact for the pixel comparison in expectDelivered().
        picture1 = picture(QStringLiteral("하나.png"), Qt::red);
        picture2 = picture(QStringLiteral("two.jpg"), Qt::blue);
        // With two dots in the name, the expected extension pdf shows that only the part after the
        // last dot counts.
        report = dir.filePath(QStringLiteral("report.final.pdf"));
        // The file object closes at the end of SetUp(), which puts the 18 bytes on disk before a
        // test uploads them: 9 ASCII characters and 3 Korean ones of 3 UTF-8 bytes each.
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4 보고서");
    }

    QString picture(const QString &name, Qt::GlobalColor color)
    {
        QImage image(120, 90, QImage::Format_RGB32);
        image.fill(color);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // Names three receivers including alice herself, of whom only bob and carol may get a note.
    // The attachments carry local paths and no upload results, so sending this draft uploads all
    // three.
    NoteDraft draft() const
    {
        NoteDraft d;
        d.fromUid = alice.uid;
        d.receivers = { { bob.uid, "밥", false }, { alice.uid, "나", false }, { carol.uid, "캐럴", false } };
        d.content = QStringLiteral("회의 자료입니다");
        d.htmlContent = QStringLiteral("<b>회의</b> 자료입니다");
        d.images = { { picture1, {}, {} }, { picture2, {}, {} } };
        d.files = { { QStringLiteral("report.final.pdf"), QFileInfo(report).size(), report, {}, {} } };
        return d;
    }
    // Lists a collection with the admin token. A status other than 200 and an answer without
    // documents both come back as an empty array.
    QJsonArray documents(const QString &collection)
    {
        const HttpAnswer a = admin.get(cloud.server->docUrl(collection));
        return a.status == 200 ? a.object().value(u"documents").toArray() : QJsonArray();
    }
    // Writes the status that the server's sendBulkNote function shall answer with into a hook
    // file, or removes that file when status is 0 so that calls go through again. The file object
    // closes on return, so the status is on disk before the next send.
    void failFunctionWith(int status)
    {
        QDir(cloud.server->dataDir()).mkpath(QStringLiteral("hooks"));
        QFile hook(cloud.server->dataDir() + QStringLiteral("/hooks/sendBulkNote.status"));
        if (status == 0) {
            hook.remove();
            return;
        }
        ASSERT_TRUE(hook.open(QIODevice::WriteOnly));
        hook.write(QByteArray::number(status));
    }
    // Downloads without an Authorization header, so the URL stored in a note has to work by
    // itself. HTTP errors are not reported here; they show when the caller compares the content.
    QByteArray fetch(const QString &url)
    {
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        EXPECT_TRUE(reply->isFinished() || finished.wait(15000));
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }
    // A missing field and one of another type both read as an empty string, which is why
    // expectDelivered(QString()) accepts a note with no htmlContent as well as one with an empty
    // text.
    static QString text(const QJsonObject &fields, const char *key)
    {
        return fields.value(QLatin1String(key)).toObject().value(u"stringValue").toString();
    }
    // Both receivers got one note each, with one sent copy per pair under the same id.
    void expectDelivered(const QString &html = QStringLiteral("<b>회의</b> 자료입니다"))
    {
        // draft() names three receivers, so two copies mean that alice was dropped. A failed
        // ASSERT leaves only this helper, and the calling test carries on.
        const QJsonArray sent = documents(QStringLiteral("sent_notes"));
        ASSERT_EQ(sent.size(), 2);
        for (const SignedIn *receiver : { &bob, &carol }) {
            const QJsonArray notes
                = documents(QStringLiteral("users/") + receiver->uid + QStringLiteral("/notes"));
            ASSERT_EQ(notes.size(), 1);
            const QJsonObject note = notes.first().toObject();
            const QString id = note.value(u"name").toString().section(u'/', -1);
            const QJsonObject fields = note.value(u"fields").toObject();
            bool pairFound = false;
            // The slashes around sent_notes make the whole last segment match, so an id that
            // merely ends in the same characters is not taken for the pair.
            for (const QJsonValue &s : sent)
                pairFound
                    |= s.toObject().value(u"name").toString().endsWith(QStringLiteral("/sent_notes/") + id);
            EXPECT_TRUE(pairFound);
            EXPECT_EQ(text(fields, "fromUid"), alice.uid);
            EXPECT_EQ(text(fields, "toUid"), receiver->uid);
            EXPECT_EQ(text(fields, "fromNickname"), QStringLiteral("앨리스"));
            EXPECT_EQ(text(fields, "content"), QStringLiteral("회의 자료입니다"));
            EXPECT_EQ(text(fields, "htmlContent"), html);
            const QJsonArray images = fields.value(u"imageUrls")
                                          .toObject()
                                          .value(u"arrayValue")
                                          .toObject()
                                          .value(u"values")
                                          .toArray();
            ASSERT_EQ(images.size(), 2);
            const QJsonObject first
                = images.first().toObject().value(u"mapValue").toObject().value(u"fields").toObject();
            EXPECT_TRUE(text(first, "path").startsWith(QStringLiteral("note_images/") + alice.uid + u'/'));
            EXPECT_TRUE(text(first, "path").endsWith(QStringLiteral("_하나.png")));
            EXPECT_EQ(QImage::fromData(fetch(text(first, "url"))).pixelColor(1, 1), QColor(Qt::red));
            const QJsonArray files = fields.value(u"files")
                                         .toObject()
                                         .value(u"arrayValue")
                                         .toObject()
                                         .value(u"values")
                                         .toArray();
            ASSERT_EQ(files.size(), 1);
            const QJsonObject file
                = files.first().toObject().value(u"mapValue").toObject().value(u"fields").toObject();
            EXPECT_EQ(text(file, "name"), QStringLiteral("report.final.pdf"));
            EXPECT_EQ(text(file, "ext"), QStringLiteral("pdf"));
            EXPECT_EQ(file.value(u"size").toObject().value(u"integerValue").toString().toLongLong(),
                      QFileInfo(report).size());
            EXPECT_EQ(fetch(text(file, "url")), QByteArray("%PDF-1.4 보고서"));
        }
    }

    // Members are destroyed in reverse order: the sender goes before the drafts, functions and
    // storage it was given, these go before the network manager whose address the two clients were
    // given, and the directory goes last. Keep that order when adding a member.
    QTemporaryDir dir;
    AccountServer cloud;
    TestHttpClient admin;
    SignedIn alice, bob, carol;
    QNetworkAccessManager network;
    std::unique_ptr<cloud::Storage> storage;
    std::unique_ptr<cloud::Functions> functions;
    std::unique_ptr<NoteDraftStore> drafts;
    std::unique_ptr<NoteSender> sender;
    QString picture1, picture2, report;
};

TEST_F(NoteSend, TwoPicturesAndAFileReachTwoReceiversAndTheDraftGoes)
{
    const NoteSendResult result = await(sender->send(draft()));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // Two pictures and one file: each attachment is uploaded once, not once per receiver.
    EXPECT_EQ(sender->uploads(), 3);
    EXPECT_EQ(drafts->load(alice.uid), std::nullopt);
    expectDelivered();
}

TEST_F(NoteSend, AFailedCallKeepsTheDraftWithItsUploadsAndTheRetryUploadsNothingAgain)
{
    failFunctionWith(500);
    const NoteSendResult failed = await(sender->send(draft()));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, 500);
    // The uploads come before the function call, so all three are done although the send failed.
    EXPECT_EQ(sender->uploads(), 3);
    const std::optional<NoteDraft> kept = drafts->load(alice.uid);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->images.size(), 2);
    EXPECT_FALSE(kept->images.at(1).url.isEmpty());
    EXPECT_FALSE(kept->files.at(0).storagePath.isEmpty());
    EXPECT_TRUE(documents(QStringLiteral("sent_notes")).isEmpty());

    failFunctionWith(0);
    // Sends the stored draft, since a fresh draft() would carry no upload results. The counter
    // runs over both sends, so 3 means nothing went up again, where 6 would mean that everything
    // did.
    const NoteSendResult retried = await(sender->send(*kept));
    ASSERT_TRUE(retried.ok) << retried.error.toStdString();
    EXPECT_EQ(sender->uploads(), 3);
    EXPECT_EQ(drafts->load(alice.uid), std::nullopt);
    expectDelivered();
}

TEST_F(NoteSend, AnAttachmentThatIsGoneFailsTheSendInsteadOfLeavingItOut)
{
    NoteDraft d = draft();
    d.files.first().path = dir.filePath(QStringLiteral("gone.pdf"));
    const NoteSendResult result = await(sender->send(d));
    EXPECT_FALSE(result.ok);
    // Zero although both pictures exist: the missing file has to be noticed before the first
    // upload starts.
    EXPECT_EQ(sender->uploads(), 0);
    EXPECT_TRUE(documents(QStringLiteral("sent_notes")).isEmpty());
    // Kept for the user to mend.
    EXPECT_TRUE(drafts->load(alice.uid).has_value());
}

// The whole composer: chips, secret choice, pictures and a file; the send hides the window, a failure
// shows it again with its notice, the retry closes it; a later composer offers a draft left behind.
TEST_F(NoteSend, TheComposerShowsItselfAgainAfterAFailureAndTheRetryClosesIt)
{
    int hidden = 0, shown = 0, closed = 0;
    NoteComposeServices services;
    services.sender = sender.get();
    services.drafts = drafts.get();
    services.hideWindow = [&] { ++hidden; };
    services.showWindow = [&] { ++shown; };
    services.closeWindow = [&] { ++closed; };
    services.timings.sendingState = std::chrono::milliseconds(10);
    services.pickImages = [this] { return QStringList { picture1, picture2 }; };
    services.pickFiles = [this] { return QStringList { report }; };
    // The uids come as one comma-separated string and so do the nicknames, with a blank after the
    // comma; the size check below shows that the page splits them into two receivers.
    NoteComposePage page(alice.uid, QStringList { bob.uid + u',' + carol.uid },
                         QStringList { QStringLiteral("밥, 캐럴") }, services);
    page.resize(520, 640);
    page.show();
    ASSERT_EQ(page.receivers().size(), 2);
    page.setEditorFailed(); // the plain field takes the text
    page.findChild<QPlainTextEdit *>(QStringLiteral("NotePlainText"))
        ->setPlainText(QStringLiteral("회의 자료입니다"));
    // The secret switch: its thumb at the left of a grey track while off, at the right of a red one on.
    auto *secret = page.findChild<QCheckBox *>(QStringLiteral("NoteSecretSwitch"));
    // Returns the switch's colour at a fraction of the track's width, halfway up. Each call grabs
    // the widget anew, so the colour follows the current state.
    const auto switchAt = [secret](qreal along) {
        QStyleOptionButton option;
        option.initFrom(secret);
        const QRect track = secret->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, secret);
        const QImage image = secret->grab().toImage();
        const QPoint at(track.left() + int(track.width() * along), track.center().y());
        // The indicator's rectangle is in logical pixels but the grabbed image is in device
        // pixels: at a ratio of 2, the point (20, 10) is read at (40, 20).
        return image.pixelColor(at * image.devicePixelRatio());
    };
    EXPECT_EQ(switchAt(0.3), QColor(Qt::white));
    EXPECT_EQ(switchAt(0.85), app::AppTheme::current().switchTrackOff);
    secret->click();
    EXPECT_EQ(switchAt(0.15), app::AppTheme::current().brand);
    EXPECT_EQ(switchAt(0.7), QColor(Qt::white));
    page.findChild<QPushButton *>(QStringLiteral("NoteSecret30"))->click();
    await(page.pickImages());
    await(page.pickFiles());
    EXPECT_EQ(page.secretSeconds(), 30);
    EXPECT_EQ(page.images().size(), 2);
    EXPECT_EQ(page.files().size(), 1);
    const QString shots
        = qEnvironmentVariable("QUILLMERE_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/shots");
    QDir().mkpath(shots);
    page.grab().save(shots + QStringLiteral("/note_compose.png"));

    failFunctionWith(500);
    await(page.send());
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(page.isSending());
    app::FloatingNotice *notice = app::FloatingNotice::current(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("쪽지를 보내지 못했습니다. 다시 시도해 주세요."));
    EXPECT_EQ(notice->actionText(), QStringLiteral("다시 시도"));
    page.grab().save(shots + QStringLiteral("/note_compose_failed.png"));
    // Until the note went out, a new composer of the same user offers it.
    {
        // Only the draft store is set, as this composer restores and never sends. It is opened
        // without receivers, so the two it shows afterwards come from the draft.
        NoteComposeServices later;
        later.drafts = drafts.get();
        NoteComposePage next(alice.uid, std::nullopt, std::nullopt, later);
        ASSERT_TRUE(next.offersDraft());
        next.restoreDraft();
        EXPECT_EQ(next.receivers().size(), 2);
        EXPECT_EQ(next.images().size(), 2);
        EXPECT_EQ(next.plainText(), QStringLiteral("회의 자료입니다"));
        EXPECT_TRUE(next.isSecret());
        EXPECT_EQ(next.secretSeconds(), 30);
    }

    failFunctionWith(0);
    // The spy is in place before the action, since the send could finish while triggerAction()
    // still runs; for the same reason a spy that is already filled makes the wait unnecessary.
    QSignalSpy finished(&page, &NoteComposePage::sendFinished);
    notice->triggerAction();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    EXPECT_TRUE(finished.first().first().toBool());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(sender->uploads(), 3); // nothing uploaded twice
    EXPECT_EQ(drafts->load(alice.uid), std::nullopt);
    expectDelivered(QString()); // written in the plain field: no HTML
    // The secret choice went along.
    const QJsonObject fields = documents(QStringLiteral("users/") + bob.uid + QStringLiteral("/notes"))
                                   .first()
                                   .toObject()
                                   .value(u"fields")
                                   .toObject();
    EXPECT_TRUE(fields.value(u"isSecret").toObject().value(u"booleanValue").toBool());
}

// With no chip left, nothing is sent: the receivers it was opened with are not used again.
TEST_F(NoteSend, AComposerWhoseChipsWereAllRemovedSendsNothing)
{
    NoteComposeServices services;
    services.sender = sender.get();
    services.drafts = drafts.get();
    int hidden = 0;
    services.hideWindow = [&] { ++hidden; };
    NoteComposePage page(alice.uid, QStringList { bob.uid }, QStringList { QStringLiteral("밥") }, services);
    page.show();
    page.setEditorFailed();
    page.findChild<QPlainTextEdit *>(QStringLiteral("NotePlainText"))->setPlainText(QStringLiteral("x"));
    page.removeReceiver(bob.uid);
    // Leaves the sender as the only candidate, which must count as having no receiver.
    page.addReceivers({ { alice.uid, QStringLiteral("나"), false } }); // only the sender
    QString said;
    // Queued before send(), because the dialog has to be closed while the test is held in await();
    // the timer fires once the event loop turns there. If no visible dialog is found, said stays
    // empty and the comparison below fails.
    QTimer::singleShot(0, [&said] {
        // The dialog that says so, closed as the user would.
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<app::AlertDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            said = dialog->message();
            dialog->findChild<QPushButton *>()->click();
        }
    });
    await(page.send());
    EXPECT_EQ(said, QStringLiteral("받는 사람을 선택해 주세요."));
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(sender->uploads(), 0);
    EXPECT_TRUE(documents(QStringLiteral("sent_notes")).isEmpty());
}

// While a note goes out, the send button's spinner stands where its icon stood, clear of "쪽지 전송중".
TEST_F(NoteSend, TheSendingSpinnerLeavesTheTextClear)
{
    NoteComposeServices services;
    services.sender = sender.get();
    services.drafts = drafts.get();
    // Keeps the sending state long enough to be examined; the composer test above gets by with 10
    // ms because it looks only at the outcome.
    services.timings.sendingState = std::chrono::milliseconds(300);
    NoteComposePage page(alice.uid, QStringList { bob.uid }, QStringList { QStringLiteral("밥") }, services);
    page.resize(520, 640);
    page.show();
    page.setEditorFailed();
    page.findChild<QPlainTextEdit *>(QStringLiteral("NotePlainText"))->setPlainText(QStringLiteral("안녕"));
    QCoro::Task<> sending = page.send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isSending(); }, 5000));
    auto *button = page.findChild<QPushButton *>(QStringLiteral("NoteSend"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("쪽지 전송중"));
    auto *spinner = button->findChild<app::Spinner *>();
    ASSERT_NE(spinner, nullptr);
    QCoreApplication::processEvents(); // the button takes the size of its new text
    ASSERT_TRUE(spinner->isVisible());
    const QRect at = spinner->geometry();
    // The text's white, with the spinner out of the way.
    spinner->hide();
    const QImage image = button->grab().toImage();
    spinner->show();
    const qreal dpr = image.devicePixelRatio();
    // Looks for the leftmost bright column in the middle third of the button's height. The break
    // leaves only the inner loop; the textLeft condition ends the outer one. With a ratio of 2,
    // column 90 gives 45, in the logical pixels of the spinner's geometry.
    int textLeft = -1;
    for (int x = 0; x < image.width() && textLeft < 0; ++x)
        for (int y = image.height() / 3; y < image.height() * 2 / 3; ++y) // clear of the round corners
            if (image.pixelColor(x, y).lightness() > 200) {
                textLeft = int(x / dpr);
                break;
            }
    // Still -1 when no pixel was lighter than 200, in which case the comparison below would mean
    // nothing.
    ASSERT_GE(textLeft, 0);
    // right() is the last column the spinner covers, so touching is allowed: left 10 and width 16
    // give 25, and text from 26 on passes.
    EXPECT_LT(at.right(), textLeft) << "the spinner covers the text";
    EXPECT_GE(at.left(), 0);
    EXPECT_LE(at.bottom(), button->height());
    // The send works on page, so it must end before page goes out of scope. The task can only be
    // moved.
    await(std::move(sending));
}

} // namespace

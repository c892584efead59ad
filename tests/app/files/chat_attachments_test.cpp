// A chat window joined through a real hub socket, with a file message and a linked text in its room: the
// file card downloads and opens its file, and the link's preview card shows. Screenshots go to the build
// folder's test-shots/.

#include "app/features/chat/files/chat_attachments.h"
#include "app/features/chat/files/chat_file_downloads.h"
#include "app/features/chat/links/link_preview_fetcher.h"
#include "app/features/chat/message_list/bubble_parts.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/features/chat/message_list/message_row.h"

#include "tests/app/chat/chat_fixture.h"
#include "tests/app/files/test_http_server.h"
#include "tests/app/main/test_home.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::testing;
using quillmere::testing::RawHttpServer;

namespace {

// One id ties together the stored room, the roomId of each message and the window the test opens.
const QString kGroup = QStringLiteral("g1");

// The caller passes the fields special to a file or text message, and the common ones are added to
// that copy. An insert replaces a value of the same key, so id, roomId, senderUid, senderNickname
// and createdAt cannot be set through `fields`.
QVariantMap message(const QString &id, const QString &sender, qint64 createdAt, QVariantMap fields)
{
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("roomId"), kGroup);
    fields.insert(QStringLiteral("senderUid"), sender);
    fields.insert(QStringLiteral("senderNickname"),
                  sender == QStringLiteral("me") ? QStringLiteral("나") : QStringLiteral("민지"));
    fields.insert(QStringLiteral("createdAt"), createdAt);
    return fields;
}

// The application gets its shell from a factory and the test holds no pointer to it, so the paths
// are kept in static lists that outlive the object. They are not cleared between tests; a second
// test using this shell would find the earlier paths in them.
class RecordingShell : public DesktopShell {
public:
    bool openFile(const QString &path) override
    {
        opened() << path;
        return true;
    }
    bool showInFolder(const QString &path) override
    {
        shown() << path;
        return true;
    }
    static QStringList &opened()
    {
        static QStringList all;
        return all;
    }
    static QStringList &shown()
    {
        static QStringList all;
        return all;
    }
};

// The empty subclass gives the suite its own name and keeps the whole set-up of ChatHub.
class Attachments : public ChatHub { };

// Relies on row i of the list belonging to message i of shownMessages(). Returns null while the id
// is not shown, so callers check the result before they look for a card in it.
chat::MessageRow *rowOf(chat::MessageList *list, const QString &id)
{
    for (int i = 0; i < list->shownMessages().size(); ++i) {
        if (list->shownMessages().at(i).value(QStringLiteral("id")).toString() == id)
            return list->rowAt(i);
    }
    return nullptr;
}

TEST_F(Attachments, TheFileCardDownloadsAndTheLinkShowsItsPreview)
{
    RawHttpServer server;
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(QColor(0x4a, 0x90, 0xd9));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    // The image address is relative, so the fetcher has to resolve it against the page's own
    // address before it can reach the /p.png route; the hit count further down shows that it did.
    server.route("/page", [&](QTcpSocket *s) {
        RawHttpServer::answer(
            s, 200, "text/html; charset=utf-8",
            "<html><head><title>회의 자료</title><meta property=\"og:description\" "
            "content=\"다음 주 회의에서 볼 자료 모음입니다\"><meta property=\"og:image\" content=\"/p.png\">"
            "</head></html>");
    });
    server.route("/p.png", [&](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });
    // The file comes in two halves, so the card can be seen while it downloads.
    const QByteArray file(256 * 1024, 'f');
    // Set by the route once the first half is written. It tells the test that the request arrived,
    // and later carries the second half.
    QTcpSocket *fileSocket = nullptr;
    server.route("/report.pdf", [&](QTcpSocket *s) {
        // The header promises all 262144 bytes while 131072 follow now. The known total lets the
        // card's progress reach about 0.5 and stay there until the test sends the rest.
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: "
                 + QByteArray::number(file.size()) + "\r\nConnection: close\r\n\r\n");
        s->write(file.left(file.size() / 2));
        fileSocket = s;
    });

    QTemporaryDir folder;
    // This is a reference to the shared settings, not a copy. They are filled in before the window
    // and its message list are made, and put back to their defaults on the test's last line.
    ChatAttachmentsSetup &setup = chatAttachmentsSetup();
    // Nothing in the test creates this nested folder, so the download has to make it before it can
    // save.
    setup.downloadFolder = folder.filePath(QStringLiteral("Downloads/Orvane"));
    setup.registryFile = folder.filePath(QStringLiteral("download_registry.json"));
    setup.makeShell = [] { return std::make_unique<RecordingShell>(); };
    const quint16 port = server.port();
    // The port is captured by value because the factory is stored in the shared settings and
    // called later.
    setup.makePolicy = [port] { return std::make_unique<quillmere::testing::TestServerPolicy>(port); };

    storeGroupRoom(kGroup,
                   { { QStringLiteral("name"), QStringLiteral("개발팀") },
                     { QStringLiteral("hostUid"), QStringLiteral("u2") },
                     { QStringLiteral("members"), QStringList { "me", "u2" } } });
    // Built once, so the message text and the later preview lookup use exactly the same address.
    const QString link = server.url("/page");
    // Three messages a minute apart, oldest first: a finished file to download, a text ending in
    // the link, and the user's own file that is still uploading and therefore has no fileUrl.
    services->groupPageResult = {
        message(QStringLiteral("m1"), QStringLiteral("u2"), 1765000000000,
                { { QStringLiteral("kind"), QStringLiteral("file") },
                  { QStringLiteral("fileName"), QStringLiteral("분기 보고서.pdf") },
                  { QStringLiteral("fileUrl"), server.url("/report.pdf") } }),
        message(QStringLiteral("m2"), QStringLiteral("u2"), 1765000060000,
                { { QStringLiteral("kind"), QStringLiteral("text") },
                  { QStringLiteral("text"), QVariant(QStringLiteral("자료는 여기 있어요 ") + link) } }),
        message(QStringLiteral("m3"), QStringLiteral("me"), 1765000120000,
                { { QStringLiteral("kind"), QStringLiteral("file") },
                  { QStringLiteral("fileName"), QStringLiteral("발표.pptx") },
                  { QStringLiteral("isUploading"), true } }),
    };
    ChatRoomWindow &w = openWindow(kGroup, QStringLiteral("개발팀"));
    auto *list = new chat::MessageList;
    w.attachMessageList(list);
    // The test never creates the ChatAttachments itself; once the list is attached it has to be
    // found among the list's children. Everything below reads previews and download states through
    // it.
    auto *attachments = list->findChild<ChatAttachments *>();
    ASSERT_NE(attachments, nullptr);
    ASSERT_TRUE(spinUntil([&] { return list->shownMessages().size() == 3; }));

    // The preview of the link: fetched once, shown under the text.
    ASSERT_TRUE(spinUntil(
        [&] {
            // Looked up anew on each pass, so no row pointer is kept while events run in between.
            chat::MessageRow *row = rowOf(list, QStringLiteral("m2"));
            auto *card = row ? row->findChild<chat::LinkPreviewCard *>() : nullptr;
            // Starts as true so that the wait goes on until meta() itself has cleared it; finding
            // a card with some height is not enough.
            bool pending = true;
            return card && card->height() > 0 && attachments->previews()->meta(link, pending) && !pending;
        },
        10000));
    // The wait above may have asked meta() many times, and still one request for the page and one
    // for its picture is all the server may see.
    EXPECT_EQ(server.hits("/page"), 1);
    EXPECT_EQ(server.hits("/p.png"), 1);
    saveShot(&w, QStringLiteral("chat_link_preview"));
    saveShot(&w, QStringLiteral("chat_file_card_uploading"));

    // "다운로드" on the card: the bar while the body comes, then "열기" and "폴더 열기".
    chat::MessageRow *fileRow = rowOf(list, QStringLiteral("m1"));
    ASSERT_TRUE(fileRow && fileRow->findChild<chat::FileCard *>());
    // The signal is emitted directly instead of simulating a mouse click, which keeps the test
    // independent of where the button lies.
    Q_EMIT fileRow->findChild<chat::FileCard *>()->downloadClicked();
    // Half of the file gives a progress near 0.5, so 0.4 is passed only when most of that half has
    // been counted. The socket is checked too, since the second half is written to it below.
    ASSERT_TRUE(spinUntil([&] {
        const auto state = attachments->files()->cardState(QStringLiteral("m1"));
        return fileSocket && state.downloading && state.progress > 0.4;
    })) << server.hits("/report.pdf")
        << " " << attachments->files()->cardState(QStringLiteral("m1")).downloading << " "
        << attachments->files()->cardState(QStringLiteral("m1")).progress;
    // One more round of events lets the card draw its new state before the picture is taken.
    QCoreApplication::processEvents();
    saveShot(&w, QStringLiteral("chat_file_card_downloading"));
    // Sends the bytes from 131072 to the end. disconnectFromHost() closes the socket after the
    // pending bytes are written, so the tail is not lost.
    fileSocket->write(file.mid(file.size() / 2));
    fileSocket->disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return attachments->files()->cardState(QStringLiteral("m1")).downloaded; }));
    QCoreApplication::processEvents();
    saveShot(&w, QStringLiteral("chat_file_card_downloaded"));

    const QString path = attachments->files()->registry().value(QStringLiteral("m1"));
    EXPECT_TRUE(path.startsWith(setup.downloadFolder));
    // The saved name begins with the time of the download, which is not fixed here, so just the
    // end of it can be compared.
    EXPECT_TRUE(path.endsWith(QStringLiteral("_분기 보고서.pdf")));
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), file);
    // The row is looked up again after the download instead of trusting the pointer from before
    // it.
    fileRow = rowOf(list, QStringLiteral("m1"));
    chat::FileCard *card = fileRow ? fileRow->findChild<chat::FileCard *>() : nullptr;
    ASSERT_TRUE(card);
    Q_EMIT card->openClicked();
    Q_EMIT card->openFolderClicked();
    // Comparing whole lists also shows that each button led to one call, not several.
    EXPECT_EQ(RecordingShell::opened(), QStringList { path });
    EXPECT_EQ(RecordingShell::shown(), QStringList { path });
    EXPECT_EQ(server.hits("/report.pdf"), 1);
    setup = ChatAttachmentsSetup {};
}

} // namespace

int main(int argc, char **argv)
{
    // Made before the application object and, as locals are destroyed in reverse order, gone after
    // it.
    TestHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

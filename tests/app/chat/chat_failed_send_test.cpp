// Sends that fail, against a real hub: for each way a send can fail (the hub answers send_failed, no
// acknowledgement in time, no connection) and each kind of send (text, picture, file), the failed row on
// screen, sending it again with exactly what went the first time, removing it, and the message arriving
// after all.
#include "app/components/floating_notice.h"
#include "app/features/chat/chat_message_feed.h"
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/message_list/message_list.h"
#include "cloud/firestore/error.h"
#include "tests/app/chat/chat_fixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWebSocket>

#include <QCoroSignal>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

enum class Failure { SendFailed, TimeOut, NotConnected };
enum class Content { Text, Picture, File };
enum class Then { Retry, Remove, Arrives };

struct FailedCase {
    Failure failure;
    Content content;
    Then then;
};

const char *nameOf(Failure f)
{
    return f == Failure::SendFailed ? "send_failed" : f == Failure::TimeOut ? "time-out" : "not connected";
}
const char *nameOf(Content c)
{
    return c == Content::Text ? "text" : c == Content::Picture ? "picture" : "file";
}
const char *nameOf(Then t)
{
    return t == Then::Retry ? "retry" : t == Then::Remove ? "remove" : "arrives";
}

// What the hub's store was handed, without what the hub adds (its time, document and mark of a repeat).
QVariantMap content(QVariantMap stored)
{
    stored.remove(QStringLiteral("createdAt"));
    stored.remove(QStringLiteral("repeatedSend"));
    stored.remove(QStringLiteral("messageId"));
    return stored;
}

class FailedSend : public ChatHub {
protected:
    void SetUp() override
    {
        ChatHub::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        m_gate.setSingleShot(true);
        // The window's failure log goes into the working folder.
        m_oldCurrent = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        m_picture = m_dir.filePath(QStringLiteral("cat.png"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkYellow);
        ASSERT_TRUE(image.save(m_picture));
        m_document = m_dir.filePath(QStringLiteral("보고서.pdf"));
        QFile doc(m_document);
        ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
        doc.write("%PDF");
        doc.close();
        // The first send of a case fails the case's way; every later one is stored.
        services->onSendMessage = [this](QString, QVariantMap message) -> QCoro::Task<void> {
            stored.append(message);
            if (stored.size() == 1 && m_failure == Failure::SendFailed)
                throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("upload failed"));
            if (stored.size() == 1 && m_failure == Failure::TimeOut)
                co_await qCoro(&m_gate, &QTimer::timeout); // held until the test lets it land
        };
    }

    void TearDown() override
    {
        ChatHub::TearDown();
        QDir::setCurrent(m_oldCurrent);
    }

    QString lastLogLine() const
    {
        QFile log(m_dir.filePath(QStringLiteral("ipc_log.txt")));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines
            = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    // A window of its own room for one case, with the message list on it.
    ChatRoomWindow &openCase(int n, Failure failure)
    {
        // The window before its client: it holds the client until it goes.
        window.reset();
        client.reset();
        QCoreApplication::processEvents();
        m_failure = failure;
        stored.clear();
        m_room = QStringLiteral("g-failed%1").arg(n);
        storeGroupRoom(m_room, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        ChatRoomWindow &w = openWindow(m_room);
        w.timeline().setTimings({ failure == Failure::TimeOut ? 150 : 20000 });
        m_list = new chat::MessageList;
        w.attachMessageList(m_list);
        return w;
    }

    ComposerSend sendOf(Content c) const
    {
        const QVariantMap reply {
            { "id", "m0" }, { "kind", "text" }, { "text", "원문" }, { "senderNickname", "민수" }
        };
        switch (c) {
        case Content::Text:
            return { QStringLiteral("안녕하세요"), {}, std::nullopt, reply };
        case Content::Picture:
            return { {}, m_picture, std::nullopt, reply };
        case Content::File:
            return { {}, {}, PendingFile { QStringLiteral("보고서.pdf"), m_document, 4 }, reply };
        }
        return {};
    }

    // The hub's copy of the case's message, as the room's listener brings it.
    QVariantMap arrivalOf(Content c, const QString &id) const
    {
        QVariantMap m { { "id", id }, { "senderUid", "me" }, { "createdAt", 5000 } };
        if (c == Content::Text) {
            m.insert("kind", "text");
            m.insert("text", QStringLiteral("안녕하세요"));
        } else if (c == Content::Picture) {
            m.insert("kind", "image");
            m.insert("imageUrl", QStringLiteral("http://127.0.0.1:1/cat.jpg"));
        } else {
            m.insert("kind", "file");
            m.insert("fileName", QStringLiteral("보고서.pdf"));
            m.insert("fileUrl", QStringLiteral("http://127.0.0.1:1/r.pdf"));
        }
        return m;
    }

    void dropConnection()
    {
        auto *socket = client->findChild<QWebSocket *>();
        ASSERT_NE(socket, nullptr);
        socket->close();
        ASSERT_TRUE(spinUntil([&] { return !client->isConnected(); }));
    }

    // A new connection of the window's client, joined to the room again.
    void reconnect()
    {
        QCoro::waitFor(client->connect());
        ASSERT_TRUE(client->isConnected());
        ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(m_room).size() == 1; }));
    }

    QVariantMap onlyRow() const
    {
        const QList<QVariantMap> &rows = window->timeline().localRows();
        return rows.size() == 1 ? rows.first() : QVariantMap();
    }

    chat::MessageRow *rowOf(const QString &id) const
    {
        for (chat::MessageRow *row : m_list->findChildren<chat::MessageRow *>())
            if (row->view().id == id && row->isVisible())
                return row;
        return nullptr;
    }

    int shownWithId(const QString &id) const
    {
        int n = 0;
        for (const QVariantMap &m : m_list->shownMessages())
            n += m.value(QStringLiteral("id")) == id ? 1 : 0;
        return n;
    }

    QList<QVariantMap> stored;
    QTemporaryDir m_dir;
    QString m_picture;
    QString m_document;
    QString m_room;
    QString m_oldCurrent;
    Failure m_failure = Failure::SendFailed;
    QTimer m_gate; // started only to let a held send land
    chat::MessageList *m_list = nullptr;
};

TEST_F(FailedSend, EachFailureOfEachKindShowsAFailedRowToSendAgainOrRemove)
{
    std::vector<FailedCase> cases;
    for (const Failure f : { Failure::SendFailed, Failure::TimeOut, Failure::NotConnected })
        for (const Content c : { Content::Text, Content::Picture, Content::File })
            for (const Then t : { Then::Retry, Then::Remove, Then::Arrives })
                cases.push_back({ f, c, t });
    int n = 0;
    for (const FailedCase &c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.failure)) + ", " + nameOf(c.content) + ", " + nameOf(c.then));
        ChatRoomWindow &w = openCase(++n, c.failure);
        ASSERT_TRUE(waitJoined());
        if (c.failure == Failure::NotConnected)
            dropConnection();
        // Only a send whose outcome nobody knows may still land: the hub's refusal and a frame that never
        // reached the hub are certain.
        const bool uncertain = c.failure == Failure::TimeOut;

        QSignalSpy scrolls(&w.feed(), &ChatMessageFeed::scrollToEndRequested);
        w.sendComposed(sendOf(c.content));
        // The failed row: the placeholder itself for a picture or file, a local row holding the text.
        ASSERT_TRUE(spinUntil([&] { return onlyRow().value(kSendFailedKey).toBool(); }));
        if (c.content == Content::Text) {
            EXPECT_EQ(scrolls.size(), 1) << "the text's row comes into view";
        }
        if (c.content == Content::File) {
            // The failure log: the local time, then why.
            const QString reason = c.failure == Failure::SendFailed ? QStringLiteral("StateError")
                : c.failure == Failure::TimeOut                     ? QStringLiteral("timeout")
                                                                    : QStringLiteral("not_connected");
            const QRegularExpression line(QStringLiteral(
                "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}(\\d{3})? : ❌ file send failed: (.+)$"));
            const QRegularExpressionMatch match = line.match(lastLogLine());
            ASSERT_TRUE(match.hasMatch()) << lastLogLine().toStdString();
            EXPECT_EQ(match.captured(2), reason);
        }
        const QVariantMap failed = onlyRow();
        const QString rowId = failed.value("id").toString();
        EXPECT_FALSE(failed.value("isUploading").toBool());
        EXPECT_EQ(failed.value(kSendUncertainKey).toBool(), uncertain);
        if (c.content == Content::Text) {
            EXPECT_EQ(failed.value("text"), QStringLiteral("안녕하세요")) << "what the user typed is kept";
            EXPECT_EQ(failed.value("replyTo").toMap().value("id"), QStringLiteral("m0"));
        }
        EXPECT_TRUE(w.timeline().isFailed(rowId));
        // On screen: "전송 실패" with its two choices instead of "전송중" for ever.
        chat::MessageRow *row = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (row = rowOf(rowId)) && row->retryButton(); }));
        ASSERT_NE(row->sendStateLabel(), nullptr);
        EXPECT_EQ(row->sendStateLabel()->text(), QStringLiteral("전송 실패"));
        EXPECT_EQ(row->retryButton()->text(), QStringLiteral("다시 보내기"));
        EXPECT_EQ(row->removeButton()->text(), QStringLiteral("삭제"));
        EXPECT_EQ(row->deleteButton(), nullptr) << "a local row is not deleted through the hub";
        const QString localPath = failed.value("localPath").toString();
        if (c.content == Content::Picture) {
            EXPECT_TRUE(QFileInfo::exists(localPath)) << "the shrunk copy stays for a second try";
        }
        const qsizetype storedBefore = stored.size();
        const QList<QVariantMap> firstTry = stored;

        if (c.then == Then::Retry) {
            if (c.failure == Failure::NotConnected)
                reconnect();
            // "전송중" again (a text may be acknowledged before the next look: the row is followed as it
            // changes).
            bool sending = false;
            const QMetaObject::Connection watch
                = QObject::connect(&w.timeline(), &ChatTimeline::rowsChanged, [&] {
                      const QVariantMap now = onlyRow();
                      sending = sending
                          || (now.value("id") == rowId && now.value("isUploading").toBool()
                              && !now.value(kSendFailedKey).toBool());
                  });
            row->retryButton()->click();
            if (c.failure == Failure::TimeOut) {
                // The first try is still under way in the hub: the repeat waits for its outcome instead of
                // storing a second message.
                ASSERT_TRUE(spinUntil([&] { return sending; }));
                // The repeat reaches the hub before the first try lands: a request written after it on the
                // same connection has had its answer.
                QSignalSpy meta(client.get(), &hub::HubClient::roomMetaReceived);
                client->requestRoomMeta(m_room);
                ASSERT_TRUE(meta.wait(5000));
                m_gate.start(0);
                ASSERT_TRUE(spinUntil([&] { return w.timeline().waitingCount() == 0; }));
                EXPECT_EQ(stored.size(), storedBefore) << "one message";
                m_gate.stop();
            } else {
                // Then the hub stores exactly what went the first time.
                ASSERT_TRUE(spinUntil([&] { return stored.size() == storedBefore + 1; }));
                EXPECT_TRUE(sending);
                const QVariantMap again = stored.last();
                if (!firstTry.isEmpty()) {
                    EXPECT_EQ(content(again), content(firstTry.first()));
                    // A send that certainly stored nothing goes again as a new send, under a document of
                    // its own (only an uncertain one goes again under its first document).
                    const bool sameDocument = uncertain;
                    EXPECT_FALSE(again.value("messageId").toString().isEmpty());
                    EXPECT_EQ(again.value("messageId") == firstTry.first().value("messageId"), sameDocument);
                    EXPECT_EQ(again.value("repeatedSend").toBool(), sameDocument);
                }
                EXPECT_EQ(again.value("replyTo").toMap().value("id"), QStringLiteral("m0"));
                if (c.content == Content::Text)
                    EXPECT_EQ(again.value("text"), QStringLiteral("안녕하세요"));
                else if (c.content == Content::Picture)
                    EXPECT_EQ(again.value("imagePath"), localPath);
                else
                    EXPECT_EQ(again.value("filePath"), m_document);
            }
            QObject::disconnect(watch);
            if (c.content == Content::Text) {
                // Acknowledged: the local row goes and the message comes through the list.
                ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
            } else {
                EXPECT_TRUE(spinUntil([&] { return w.timeline().waitingCount() == 0; }));
                EXPECT_EQ(onlyRow().value("id"), rowId) << "uploading until its message comes";
            }
            // A picture's or file's message comes under the id its last try named.
            const QString arrived = c.content == Content::Text ? QStringLiteral("x1")
                                                               : stored.last().value("messageId").toString();
            hub->broadcastMessage(m_room,
                                  quillmere::app::data::ChatMessage::fromMap(arrivalOf(c.content, arrived)));
            ASSERT_TRUE(spinUntil([&] { return shownWithId(arrived) == 1; }));
            ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
        } else if (c.then == Then::Remove) {
            row->removeButton()->click();
            ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
            EXPECT_EQ(shownWithId(rowId), 0);
            EXPECT_FALSE(w.timeline().isFailed(rowId));
            if (c.content == Content::Picture) {
                EXPECT_FALSE(QFileInfo::exists(localPath)) << "our own copy goes with its row";
            }
            EXPECT_EQ(stored.size(), storedBefore) << "nothing is sent";
        } else if (uncertain) {
            // The send landed after all: its message retires the failed row, no duplicate stays. Its
            // message is the one stored under the id the send named.
            const QString arrived = stored.first().value("messageId").toString();
            ASSERT_FALSE(arrived.isEmpty());
            if (c.failure == Failure::TimeOut)
                m_gate.start(0); // and the late acknowledgement follows
            hub->broadcastMessage(m_room,
                                  quillmere::app::data::ChatMessage::fromMap(arrivalOf(c.content, arrived)));
            ASSERT_TRUE(spinUntil([&] { return shownWithId(arrived) == 1; }));
            ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
            EXPECT_FALSE(w.timeline().isFailed(rowId));
            m_gate.stop();
        } else {
            // Never handed to the hub, or refused: a message like it (from another window of mine) is not
            // this one.
            if (c.failure == Failure::NotConnected)
                reconnect();
            hub->broadcastMessage(
                m_room,
                quillmere::app::data::ChatMessage::fromMap(arrivalOf(c.content, QStringLiteral("x1"))));
            ASSERT_TRUE(spinUntil([&] { return shownWithId(QStringLiteral("x1")) == 1; }));
            EXPECT_EQ(onlyRow().value("id"), rowId);
            EXPECT_TRUE(onlyRow().value(kSendFailedKey).toBool());
        }
    }
}

TEST_F(FailedSend, ALateAcknowledgementEndsTheFailedRow)
{
    for (const Content c : { Content::Text, Content::Picture, Content::File }) {
        SCOPED_TRACE(nameOf(c));
        ChatRoomWindow &w = openCase(static_cast<int>(c) + 100, Failure::TimeOut);
        ASSERT_TRUE(waitJoined());
        w.sendComposed(sendOf(c));
        ASSERT_TRUE(spinUntil([&] { return onlyRow().value(kSendFailedKey).toBool(); }));
        // The hub stores it after the time-out and says so: the message exists, the row is not offered again.
        m_gate.start(0);
        ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
        m_gate.stop();
        EXPECT_EQ(stored.size(), 1);
    }
}

TEST_F(FailedSend, AFileWhoseUploadFailsAfterTheHubsPlaceholderShowsItsFailedRow)
{
    // As the hub's store does it: its own placeholder to the room's windows while it uploads, withdrawn
    // when the upload fails; the second try uploads and stores. The placeholder goes out as the store
    // writes it (a "file" frame), or as a message of the list.
    for (const bool placeholderInList : { false, true }) {
        SCOPED_TRACE(placeholderInList ? "placeholder in the list" : "placeholder as a file frame");
        services->onSendMessage
            = [this, placeholderInList](QString room, QVariantMap message) -> QCoro::Task<void> {
            stored.append(message);
            const QString id = message.value("messageId").toString();
            QVariantMap placeholder { { "id", id },
                                      { "tempId", id },
                                      { "kind", "file" },
                                      { "fileName", message.value("fileName") },
                                      { "isUploading", true },
                                      { "senderUid", "me" },
                                      { "createdAt", 4000 } };
            if (!placeholderInList)
                placeholder.insert("type", "file");
            if (placeholderInList)
                hub->broadcastMessage(room, data::ChatMessage::fromMap(placeholder));
            else
                hub->sendEvent(room, placeholder);
            if (stored.size() == 1) {
                placeholder.insert("type", "file");
                placeholder.insert("isUploading", false);
                placeholder.insert("uploadFailed", true);
                hub->sendEvent(room, placeholder);
                throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("upload failed"));
            }
            hub->broadcastMessage(
                room,
                quillmere::app::data::ChatMessage::fromMap({ { "id", id },
                                                             { "kind", "file" },
                                                             { "fileName", message.value("fileName") },
                                                             { "fileUrl", "http://127.0.0.1:1/r.pdf" },
                                                             { "senderUid", "me" },
                                                             { "createdAt", 4001 } }));
            co_return;
        };
        ChatRoomWindow &w = openCase(placeholderInList ? 301 : 300, Failure::SendFailed);
        ASSERT_TRUE(waitJoined());
        w.sendComposed(sendOf(Content::File));
        ASSERT_TRUE(spinUntil([&] { return onlyRow().value(kSendFailedKey).toBool(); }));
        const QString rowId = onlyRow().value("id").toString();
        EXPECT_EQ(onlyRow().value("fileName"), QStringLiteral("보고서.pdf"));
        ASSERT_TRUE(spinUntil([&] { return m_list->shownMessages().size() == 1; }))
            << "no placeholder of the hub";
        // Sent again: under a new document, since the hub's answer said the first stored nothing for good.
        w.timeline().retry(rowId);
        ASSERT_TRUE(spinUntil([&] { return stored.size() == 2; }));
        const QString id = stored.last().value("messageId").toString();
        EXPECT_NE(id, stored.first().value("messageId").toString());
        if (placeholderInList)
            continue; // the list keeps the hub's placeholder under that id; its stored message is the hub's
        ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty() && shownWithId(id) == 1; }));
        // A later history (a reconnection's) still shows it, once.
        deliverToRoom(m_room,
                      { { "type", "history" },
                        { "roomId", m_room },
                        { "messages", QVariantList { w.timeline().messages().last() } } });
        ASSERT_TRUE(spinUntil([&] { return w.timeline().messages().size() == 1; }));
        EXPECT_EQ(shownWithId(id), 1);
        EXPECT_FALSE(m_list->shownMessages().last().value("fileUrl").toString().isEmpty());
        EXPECT_EQ(m_list->shownMessages().size(), 1);
    }
}

// The hub's local copy of a text (the room's listener shows a write before the cloud took it, with no
// time yet), as the store's commit makes it.
QVariantMap localCopyOf(const QVariantMap &stored)
{
    return { { "id", stored.value("messageId") },
             { "kind", "text" },
             { "text", stored.value("text") },
             { "senderUid", "me" },
             { "readBy", QStringList { "me" } } };
}

TEST_F(FailedSend, ATextShowsItIsBeingSentUntilTheCloudHasItAndFailsWhenItsTimeIsUp)
{
    // The cloud cannot be reached: the hub's commit shows its local copy and waits.
    services->onSendMessage = [this](QString room, QVariantMap message) -> QCoro::Task<void> {
        stored.append(message);
        if (stored.size() == 1)
            hub->broadcastMessage(room, data::ChatMessage::fromMap(localCopyOf(message)));
        co_await qCoro(&m_gate, &QTimer::timeout);
    };
    for (const bool retry : { false, true }) {
        SCOPED_TRACE(retry ? "sent again, then stored" : "stored late");
        ChatRoomWindow &w = openCase(retry ? 401 : 400, Failure::TimeOut);
        w.timeline().setTimings({ 400 });
        ASSERT_TRUE(waitJoined());
        w.sendComposed(sendOf(Content::Text));
        ASSERT_TRUE(spinUntil([&] { return stored.size() == 1; }));
        const QString id = stored.first().value("messageId").toString();
        ASSERT_FALSE(id.isEmpty()) << "a text names its message";
        // Its local copy is its row, marked as being sent in place of a time.
        chat::MessageRow *row = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (row = rowOf(id)) && row->sendStateLabel(); }));
        EXPECT_EQ(row->sendStateLabel()->text(), QStringLiteral("전송중..."));
        EXPECT_FALSE(row->showsTime());
        EXPECT_EQ(row->retryButton(), nullptr);
        EXPECT_EQ(m_list->shownMessages().size(), 1);
        if (!retry)
            saveShot(&w, QStringLiteral("chat_send_pending"));
        // No acknowledgement in time: the same row fails, with its two choices, and nothing else appears.
        ASSERT_TRUE(spinUntil([&] { return (row = rowOf(id)) && row->retryButton(); }, 5000));
        EXPECT_EQ(row->sendStateLabel()->text(), QStringLiteral("전송 실패"));
        EXPECT_EQ(m_list->shownMessages().size(), 1);
        EXPECT_TRUE(w.timeline().localRows().isEmpty());
        EXPECT_TRUE(w.timeline().isFailed(id));
        if (!retry) {
            for (QWidget *notice : w.findChildren<FloatingNotice *>())
                notice->hide();
            saveShot(&w, QStringLiteral("chat_send_failed_uncertain"));
        }
        if (retry) {
            row->retryButton()->click();
            ASSERT_TRUE(
                spinUntil([&] { return (row = rowOf(id)) && row->sendStateLabel() && !row->retryButton(); }));
            EXPECT_EQ(row->sendStateLabel()->text(), QStringLiteral("전송중..."));
            // The hub waits for the first try, which is still under way, instead of writing again.
            QSignalSpy meta(client.get(), &hub::HubClient::roomMetaReceived);
            client->requestRoomMeta(m_room);
            ASSERT_TRUE(meta.wait(5000));
            EXPECT_EQ(stored.size(), 1);
        }
        // The cloud takes it: the room's listener brings its time, and the row is an ordinary message.
        m_gate.start(0);
        deliverToRoom(m_room,
                      { { "type", "message_read_updated" },
                        { "roomId", m_room },
                        { "id", id },
                        { "readBy", QStringList { "me" } },
                        { "createdAt", qint64(1765000000000) } });
        ASSERT_TRUE(spinUntil([&] { return (row = rowOf(id)) && !row->sendStateLabel(); }));
        EXPECT_TRUE(row->showsTime());
        EXPECT_FALSE(w.timeline().isFailed(id));
        EXPECT_EQ(m_list->shownMessages().size(), 1);
        ASSERT_TRUE(spinUntil([&] { return w.timeline().waitingCount() == 0; }));
        EXPECT_EQ(stored.size(), 1) << "stored once";
        m_gate.stop();
    }
}

TEST_F(FailedSend, ATextTheCloudRefusedKeepsItsTextInAFailedRowAndGoesAgainAsANewMessage)
{
    // The first commit shows its local copy, then the cloud refuses it (the room document is missing);
    // the second is stored.
    services->onSendMessage = [this](QString room, QVariantMap message) -> QCoro::Task<void> {
        stored.append(message);
        if (stored.size() == 1) {
            hub->broadcastMessage(room, data::ChatMessage::fromMap(localCopyOf(message)));
            throw quillmere::cloud::FirestoreError(quillmere::cloud::StatusCode::NotFound,
                                                   QStringLiteral("no room document"));
        }
        QVariantMap copy = localCopyOf(message);
        copy.insert("createdAt", qint64(1765000000000));
        hub->broadcastMessage(room, data::ChatMessage::fromMap(copy));
        co_return;
    };
    ChatRoomWindow &w = openCase(410, Failure::SendFailed);
    ASSERT_TRUE(waitJoined());
    w.sendComposed(sendOf(Content::Text));
    ASSERT_TRUE(spinUntil([&] { return onlyRow().value(kSendFailedKey).toBool(); }));
    const QString refused = stored.first().value("messageId").toString();
    const QVariantMap failed = onlyRow();
    EXPECT_EQ(failed.value("text"), QStringLiteral("안녕하세요")) << "what the user typed is kept";
    EXPECT_FALSE(failed.value(kSendUncertainKey).toBool());
    // The refused write's copy is gone: one row, the failed one.
    ASSERT_TRUE(spinUntil([&] { return shownWithId(refused) == 0 && m_list->shownMessages().size() == 1; }));
    chat::MessageRow *row = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (row = rowOf(failed.value("id").toString())) && row->retryButton(); }));
    EXPECT_EQ(row->sendStateLabel()->text(), QStringLiteral("전송 실패"));
    // No notice blames the connection for a refusal.
    EXPECT_TRUE(w.findChildren<FloatingNotice *>().isEmpty()
                || std::none_of(w.findChildren<FloatingNotice *>().cbegin(),
                                w.findChildren<FloatingNotice *>().cend(),
                                [](FloatingNotice *n) { return n->isVisible(); }));

    row->retryButton()->click();
    ASSERT_TRUE(spinUntil([&] { return stored.size() == 2; }));
    const QString again = stored.last().value("messageId").toString();
    EXPECT_NE(again, refused) << "a new message, not the refused one";
    EXPECT_FALSE(stored.last().value("repeatedSend").toBool());
    ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty() && shownWithId(again) == 1; }));
    EXPECT_EQ(m_list->shownMessages().size(), 1);
    EXPECT_EQ(w.timeline().waitingCount(), 0);
}

TEST_F(FailedSend, AFailedRowOnScreen)
{
    ChatRoomWindow &w = openCase(200, Failure::NotConnected);
    ASSERT_TRUE(waitJoined());
    hub->broadcastMessage(
        m_room,
        quillmere::app::data::ChatMessage::fromMap({ { "id", "a1" },
                                                     { "kind", "text" },
                                                     { "senderUid", "u2" },
                                                     { "senderNickname", "민수" },
                                                     { "text", "사진이랑 파일 보내줄 수 있어?" },
                                                     { "createdAt", qint64(1765000000000) } }));
    ASSERT_TRUE(spinUntil([&] { return shownWithId(QStringLiteral("a1")) == 1; }));
    dropConnection();
    ComposerSend send { QStringLiteral("여기 있어요"),
                        m_picture,
                        PendingFile { QStringLiteral("보고서.pdf"), m_document, 4 },
                        {} };
    w.sendComposed(send);
    ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().size() == 3; }));
    ASSERT_TRUE(spinUntil([&] {
        int buttons = 0;
        for (chat::MessageRow *row : m_list->findChildren<chat::MessageRow *>())
            buttons += row->retryButton() && row->isVisible() ? 1 : 0;
        return buttons == 3;
    }));
    // Local rows show no unread count: nobody can have read them.
    for (chat::MessageRow *row : m_list->findChildren<chat::MessageRow *>())
        if (row->view().local) {
            EXPECT_EQ(row->view().unread, 0);
        }
    m_list->scrollToEnd();
    // The notice over the rows goes first, so the picture shows the rows.
    for (QWidget *notice : w.findChildren<FloatingNotice *>())
        notice->hide();
    QCoreApplication::processEvents();
    saveShot(&w, QStringLiteral("chat_failed_send"));
}

} // namespace

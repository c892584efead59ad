/*
 * Prepares for each test a signed-in device, a documents client that uses its token, a room on the
 * server and a journal over the temporary folder. Tests pass maps from message() to the journal
 * and store matching documents with storeMessages(). They then check the journal's own answers,
 * the raw lines from fileRecords() or the cloud document at indexPath(). The journal's diagnostics
 * collect in events.
 */
#pragma once

// A real quillmere-cloud with one signed-in member of a group room, that user's documents client and a
// group history journal in a temporary folder.

#include "app/services/history/group_chat_history.h"
#include "app/services/history/group_history_pages.h"
#include "app/services/hub/hub_protocol.h"

#include "../presence/presence_fixture.h"

#include <QSignalSpy>

namespace quillmere::testing {

using app::DiagnosticFields;
using app::data::HistoryReference;
using app::history::GroupChatHistory;
using app::history::GroupHistoryPages;

class HistoryTest : public PresenceTest {
protected:
    void SetUp() override
    {
        // The base goes first, since server, device() and uid() come from it. Below, me must be
        // set before the client and the journal, which both use it.
        PresenceTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        me = &device(QStringLiteral("me"));
        FirestoreSettings settings;
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        settings.network = &me->network;
        db = std::make_unique<Firestore>(settings, me->auth->tokenProvider());
        makeRoom(room, { uid(QStringLiteral("me")) });
        history = makeHistory();
    }
    // The journal goes before the client its repository was built on, and while events, which its
    // recorder appends to, still exists.
    void TearDown() override
    {
        history.reset();
        db.reset();
    }

    // Every call gives a separate journal over the same folder, client and events list, so a
    // second one reads from disk what the first wrote, as after a restart.
    std::unique_ptr<GroupChatHistory> makeHistory()
    {
        // The user id is asked for through a callback, so a later sign-out also reaches a journal
        // made earlier.
        auto made = std::make_unique<GroupChatHistory>(
            app::history::HistoryCloud { app::data::GroupHistoryRepository(*db),
                                         [this] { return me->auth->uid(); } },
            folder.path());
        made->setRecorder([this](const QString &event, const DiagnosticFields &fields) {
            QVariantMap map;
            // A field name that occurs twice keeps its last value.
            for (const auto &[k, v] : fields)
                map.insert(k, v);
            events.append({ event, map });
            changed();
        });
        return made;
    }

    static QString sortKey(qint64 ms, const QString &id) { return app::hub::historySortKey(ms, id); }

    QString myUid() const { return uid(QStringLiteral("me")); }

    // A message as the hub broadcasts it to a group room.
    static QVariantMap message(const QString &id, std::optional<qint64> createdAt, const QString &sender,
                               const QString &text = QStringLiteral("hi"))
    {
        QVariantMap m { { QStringLiteral("type"), QStringLiteral("message") },
                        { QStringLiteral("id"), id },
                        { QStringLiteral("isDeleted"), false },
                        { QStringLiteral("kind"), QStringLiteral("text") },
                        { QStringLiteral("senderUid"), sender },
                        { QStringLiteral("readBy"), QStringList { sender } },
                        { QStringLiteral("text"), text } };
        // Presence decides, not the value: a time of 0 still gets a key. Without a time, createdAt
        // is an explicit null and the sort key is absent, like an own message the server has not
        // timed yet.
        if (createdAt) {
            m.insert(QStringLiteral("createdAt"), *createdAt);
            m.insert(QStringLiteral("_historySortKey"), sortKey(*createdAt, id));
        } else {
            m.insert(QStringLiteral("createdAt"), QVariant::fromValue(nullptr));
        }
        return m;
    }

    // Stored messages of the room, written as their sender in batches, created at the given times.
    void storeMessages(const QList<std::pair<QString, qint64>> &idsAndTimes, const QVariantMap &extra = {})
    {
        // Each batch is committed before the next is filled: 900 messages go as 400, 400 and 100,
        // and an empty list commits nothing.
        for (qsizetype from = 0; from < idsAndTimes.size(); from += 400) {
            WriteBatch batch = db->batch();
            for (qsizetype i = from; i < std::min(from + 400, idsAndTimes.size()); ++i) {
                const auto &[id, ms] = idsAndTimes.at(i);
                MapFieldValue fields;
                fields.insert(QStringLiteral("kind"), FieldValue(QStringLiteral("text")));
                fields.insert(QStringLiteral("text"), FieldValue(QStringLiteral("text ") + id));
                fields.insert(QStringLiteral("senderUid"), FieldValue(myUid()));
                fields.insert(QStringLiteral("readBy"),
                              FieldValue(Value::array(Array { Value::string(myUid()) })));
                fields.insert(QStringLiteral("isDeleted"), FieldValue(false));
                fields.insert(QStringLiteral("createdAt"), FieldValue(Timestamp::fromMillis(ms)));
                // The extra fields go on every message of the call. Only booleans keep their type;
                // a number 5 is stored as the text "5".
                for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
                    if (it.value().typeId() == QMetaType::Bool)
                        fields.insert(it.key(), FieldValue(it.value().toBool()));
                    else
                        fields.insert(it.key(), FieldValue(it.value().toString()));
                }
                batch.set(db->doc(QStringLiteral("chatRooms/%1/messages/%2").arg(room, id)), fields);
            }
            await(batch.commit());
        }
    }

    QString indexPath(const QString &id) const
    {
        return QStringLiteral("users/%1/groupChatHistory/%2/messages/%3").arg(myUid(), room, id);
    }

    // The lines of the journal file that hold a record.
    QList<QJsonObject> fileRecords(const QString &uid, const QString &roomId) const
    {
        // Reads the disk, not the journal's memory, so an id shows once for each line still in the
        // file. A missing file fails the test but still returns an empty list.
        QFile file(history->journalPath(uid, roomId));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QList<QJsonObject> out;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        return out;
    }

    QStringList eventNames() const
    {
        QStringList out;
        for (const auto &[name, fields] : events)
            out << name;
        return out;
    }

    // Declared first so that it is destroyed last, after the journal that writes in it.
    QTemporaryDir folder;
    Device *me = nullptr;
    std::unique_ptr<Firestore> db;
    std::unique_ptr<GroupChatHistory> history;
    QList<std::pair<QString, QVariantMap>> events;
    const QString room = QStringLiteral("r1");
};

} // namespace quillmere::testing

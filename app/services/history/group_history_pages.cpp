/*
 * Builds history pages by working back from the newest message. Each round of page() merges
 * references from the local journal and the cloud index, reads the messages they name and drops
 * those that no longer exist, until the page is full or no references are left. The other calls
 * pass straight to the chat history, which is held by a QPointer: once it is gone, open, flush and
 * page throw, while record and forgetRoom do nothing.
 */
#include "app/services/history/group_history_pages.h"

#include "app/data/fields.h"
#include "app/services/history/bounded_wait.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/message_merge.h"
#include "app/services/presence/rest_value_codec.h"

#include <QDebug>

#include <algorithm>
#include <chrono>

namespace quillmere::app::history {

using namespace std::chrono_literals;
namespace keys = hub::keys;

namespace {

constexpr int kReadChunk = 30;
constexpr auto kCloudLimit = 10s;

// Commits the deletions of index entries whose message is gone; nobody waits for it.
QCoro::Task<void> cleanUpIndex(data::GroupHistoryRepository index, QString uid, QString roomId,
                               QList<data::HistoryIndexWrite> deletions)
{
    // The caller goes on while this write is running, so the arguments are taken by value and a
    // failure is only logged. Index entries left behind are found again when a later page meets
    // them.
    try {
        co_await index.writeIndex(uid, roomId, deletions);
    } catch (const std::exception &error) {
        qDebug().noquote() << "History index cleanup pending: " + QString::fromUtf8(error.what());
    }
}

} // namespace

GroupHistoryPages::GroupHistoryPages(GroupChatHistory &history)
    : m_history(&history)
{
}

data::ChatMessage GroupHistoryPages::pageMessage(const data::HistoryReference &reference,
                                                 const cloud::Map &fields)
{
    data::ChatMessage message = data::ChatMessage::fromDocument(reference.id, fields);
    const auto createdAt = fields.constFind(keys::createdAt);
    if (createdAt == fields.constEnd() || createdAt->kind() != cloud::Value::Kind::Timestamp)
        message.createdAt.reset();
    // Taken from the reference and not from the document, so that the message carries the key it
    // was paged by and the oldest one can serve as the next beforeKey.
    message.historySortKey = reference.sortKey;
    if (message.isDeleted)
        message.makeTombstone();
    return message;
}

QCoro::Task<QList<data::ChatMessage>> GroupHistoryPages::page(QString uid, QString roomId, QString beforeKey)
{
    const QPointer<GroupChatHistory> history = m_history;
    if (!history)
        throw presence::StateError(QStringLiteral("History unavailable"));
    co_await history->open(uid, roomId);
    // A copy, so that the reads below do not depend on the history still being there after a wait.
    const data::GroupHistoryRepository index = history->index();
    QList<data::ChatMessage> newestFirst;
    QString before = beforeKey;
    while (newestFirst.size() < kPageSize) {
        if (!history)
            throw presence::StateError(QStringLiteral("History unavailable"));
        // Either source may lack the newest messages, so each is asked for the full number still
        // needed. An id found in both counts once, and the key from the index replaces the
        // journal's.
        const int want = kPageSize - int(newestFirst.size());
        QHash<QString, QString> candidates; // id → sort key
        for (const data::HistoryReference &reference : history->localReferences(uid, roomId, before, want))
            candidates.insert(reference.id, reference.sortKey);
        std::exception_ptr indexFailure;
        try {
            const QList<data::HistoryReference> stored
                = co_await within(history->page(uid, roomId, before, want), kCloudLimit,
                                  QStringLiteral("History index timed out"));
            // An entry without a key would send the next round back to the newest entries.
            for (const data::HistoryReference &reference : stored)
                if (!reference.sortKey.isEmpty())
                    candidates.insert(reference.id, reference.sortKey);
        } catch (...) {
            indexFailure = std::current_exception();
        }
        if (indexFailure) {
            // Once the journal is used up, an index that is down ends the page instead of failing what it
            // already holds.
            if (candidates.isEmpty() && newestFirst.isEmpty())
                std::rethrow_exception(indexFailure);
            if (candidates.isEmpty())
                break;
            try {
                std::rethrow_exception(indexFailure);
            } catch (const std::exception &error) {
                qDebug().noquote() << "History index unavailable; validating local IDs room=" + roomId + ": "
                        + QString::fromUtf8(error.what());
            } catch (...) {
            }
        }
        QList<data::HistoryReference> chosen;
        for (auto it = candidates.cbegin(); it != candidates.cend(); ++it)
            chosen.append({ it.key(), it.value() });
        std::sort(chosen.begin(), chosen.end(), [](const auto &a, const auto &b) {
            return a.sortKey != b.sortKey ? a.sortKey > b.sortKey : a.id > b.id;
        });
        // With 300 references from each source and 100 shared, 500 candidates remain and the
        // newest 300 are kept. The others are older than the last one chosen, so a later round or
        // page can still reach them.
        if (chosen.size() > want)
            chosen.resize(want);
        if (chosen.isEmpty())
            break;

        // Keyed by id because a missing message is simply absent from the answer. A full page of
        // 300 takes ten reads; unlike an index failure, a failed or late read here fails the page.
        QHash<QString, cloud::Map> found;
        for (qsizetype from = 0; from < chosen.size(); from += kReadChunk) {
            QStringList ids;
            for (qsizetype i = from; i < std::min(from + kReadChunk, chosen.size()); ++i)
                ids.append(chosen.at(i).id);
            const QList<std::pair<QString, cloud::Map>> messages = co_await within(
                index.messagesById(roomId, ids), kCloudLimit, QStringLiteral("History messages timed out"));
            for (const auto &[id, fields] : messages)
                found.insert(id, fields);
        }
        QList<data::HistoryIndexWrite> deletions;
        for (const data::HistoryReference &reference : std::as_const(chosen)) {
            const auto message = found.constFind(reference.id);
            if (message == found.constEnd())
                deletions.append({ reference.id, std::nullopt });
            else
                newestFirst.append(pageMessage(reference, *message));
        }
        // The journal keeps its entry: the reference may come back on a later page and is dropped again.
        if (!deletions.isEmpty())
            cleanUpIndex(index, uid, roomId, deletions);
        // Moves on even when every chosen message was gone, so the loop cannot repeat the same
        // references. If 290 of 300 were found, the next round asks for 10 older than this key.
        before = chosen.last().sortKey;
    }
    std::reverse(newestFirst.begin(), newestFirst.end());
    co_return newestFirst;
}

QCoro::Task<void> GroupHistoryPages::open(QString uid, QString roomId)
{
    // This is a plain function that hands on the task, so the exception comes from the call itself
    // and not from awaiting the result; flush() does the same.
    if (!m_history)
        throw presence::StateError(QStringLiteral("History unavailable"));
    return m_history->open(uid, roomId);
}

QCoro::Task<void> GroupHistoryPages::flush(QString uid, QString roomId)
{
    if (!m_history)
        throw presence::StateError(QStringLiteral("History unavailable"));
    return m_history->flush(uid, roomId);
}

void GroupHistoryPages::record(const QString &uid, const QString &roomId, const data::ChatMessage &message)
{
    if (m_history)
        m_history->record(uid, roomId, message.toMap());
}

void GroupHistoryPages::forgetRoom(const QString &roomId)
{
    if (m_history)
        m_history->releaseRoom(roomId);
}

} // namespace quillmere::app::history

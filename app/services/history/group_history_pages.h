#pragma once

#include "app/services/history/group_chat_history.h"
#include "app/services/hub/hub_services.h"

#include <QPointer>

namespace quillmere::app::history {

// The history a group room's window pages through: the user's journal and cloud index merged, checked
// against the room's stored messages. Also the hub's history area.
class GroupHistoryPages final : public hub::HistoryJournal {
public:
    static constexpr int kPageSize = 300;

    explicit GroupHistoryPages(GroupChatHistory &history);

    // Up to 300 messages, oldest first, older than beforeKey when it is not empty. A reference whose
    // message is gone is skipped and its index entry deleted, and older references fill its place.
    QCoro::Task<QList<data::ChatMessage>> page(QString uid, QString roomId, QString beforeKey) override;

    QCoro::Task<void> open(QString uid, QString roomId) override;
    QCoro::Task<void> flush(QString uid, QString roomId) override;
    void record(const QString &uid, const QString &roomId, const data::ChatMessage &message) override;
    void forgetRoom(const QString &roomId) override;

    // One message of a page: the stored message (createdAt none when it is not a server time) with its
    // sort key; a deleted message as a tombstone.
    static data::ChatMessage pageMessage(const data::HistoryReference &reference, const cloud::Map &fields);

private:
    QPointer<GroupChatHistory> m_history;
};

} // namespace quillmere::app::history

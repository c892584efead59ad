#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// A window's merged copy of its room's messages: live messages appended as they come, histories merged in
// without losing what is held, and removals, deletions and read updates that later histories cannot undo.
namespace quillmere::app::hub {

struct MessageListState {
    QVariantList messages; // the merged list, each entry a message map
    QSet<QString> seenKeys; // makeKey of every message in the list
    QSet<QString> removedIds;
    QSet<QString> deletedIds;
    QHash<QString, QStringList> readByOverrides; // readers accumulated from read updates, in arrival order
};

// "id:<id>", or "fallback:<sender>|<time>|<text>" for a message without id.
QString makeKey(const QVariantMap &message);
// createdAt as epoch ms for ordering; anything but a number (a numeric text included) counts as 0.
qint64 messageTime(const QVariantMap &message);
// Time ascending, then id text in code-unit order; messages without a time (absent or null) last, in their
// order.
void sortMessages(QVariantList &messages);

// A live "message" frame: appended at the end unless its key is known. True when appended.
bool appendMessage(MessageListState &state, const QVariantMap &frame);
// A "history" frame's messages merged into the held list (held fields win), then re-sorted.
void mergeHistory(MessageListState &state, const QVariantList &incoming);

struct ReadUpdateResult {
    QStringList readers; // the accumulated readers of the id
    bool listChanged = false; // a held message took a creation time it lacked and the list was re-sorted
};
// A "message_read_updated": readers accumulate per id; a held message gets the union. When the update
// carries the creation time of a message that was held without one (this process's own pending write),
// the message takes it and the list is re-sorted.
ReadUpdateResult applyReadUpdate(MessageListState &state, const QString &id, const QStringList &readBy,
                                 std::optional<qint64> createdAt);
// A "message_deleted": the id is remembered; the held message becomes a tombstone. True when one was held.
bool applyDeleted(MessageListState &state, const QString &id);
// A "message_removed": the id is remembered and every held message with it dropped.
void applyRemoved(MessageListState &state, const QString &id);
// An "older_messages" page: entries whose id is not held are inserted at the front, in page order.
void prependOlder(MessageListState &state, const QVariantList &page);

// Blanks a deleted message's content: isDeleted true, empty text, no attachment or reply fields.
void makeTombstone(QVariantMap &message);

} // namespace quillmere::app::hub

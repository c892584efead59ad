/*
 * Keeps one room's messages by identity: each message is reduced to a key, made from its id or
 * else from sender, time and text, and the list is changed by comparing keys or ids. A live frame
 * is appended and an older page goes in front, while a history rebuilds the whole list from
 * incoming and held entries, sorts it and recomputes the key set. Removals, deletions and read
 * updates are also remembered per id in MessageListState, so one that arrives before its message
 * takes effect when mergeHistory next runs.
 */
#include "app/services/hub/message_merge.h"

#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"

#include <algorithm>

namespace quillmere::app::hub {

namespace {
QString idOf(const QVariantMap &message)
{
    return textOf(message, keys::id);
}

// Readers of first come first, then those only second has, with repeats dropped from both. For
// example a, b joined with b, c gives a, b, c.
QStringList unionReaders(const QStringList &first, const QVariant &second)
{
    QStringList out;
    for (const QString &uid : first)
        if (!out.contains(uid))
            out.append(uid);
    for (const QString &uid : textListOf(second))
        if (!out.contains(uid))
            out.append(uid);
    return out;
}

void rebuildKeys(MessageListState &state)
{
    state.seenKeys.clear();
    for (const QVariant &entry : std::as_const(state.messages))
        state.seenKeys.insert(makeKey(entry.toMap()));
}
} // namespace

QString makeKey(const QVariantMap &message)
{
    const QString id = idOf(message);
    if (!id.isEmpty())
        return QStringLiteral("id:") + id;
    // senderId is consulted only when senderUid is not present. Sender u1, time 1700 and text "hi"
    // give "fallback:u1|1700|hi".
    QString sender = isPresent(message, keys::senderUid) ? textOf(message, keys::senderUid)
                                                         : textOf(message, keys::senderId);
    QString time;
    // A text time enters the key as it stands and a whole number in decimal digits; with anything
    // else the time part stays empty.
    const QVariant created = message.value(keys::createdAt);
    if (created.typeId() == QMetaType::QString)
        time = created.toString();
    else if (const auto whole = integerOf(created))
        time = QString::number(*whole);
    return QStringLiteral("fallback:") + sender + QLatin1Char('|') + time + QLatin1Char('|')
        + textOf(message, keys::text);
}

qint64 messageTime(const QVariantMap &message)
{
    const QVariant created = message.value(keys::createdAt);
    // The stored type decides, because toLongLong on a text would parse "1700" into a number. A
    // double loses its fraction, so 1700.9 becomes 1700.
    switch (created.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return created.toLongLong();
    case QMetaType::Double:
        return static_cast<qint64>(created.toDouble());
    default:
        return 0;
    }
}

void sortMessages(QVariantList &messages)
{
    // A message without a time yet (a write of this process the cloud has not taken) is the newest: it
    // stays after every message that has one, until its time comes.
    const auto untimed = [](const QVariantMap &m) {
        // A text createdAt counts as timed here while messageTime reads it as 0, so such a message
        // sorts before all positive times and not at the end.
        const QVariant created = m.value(keys::createdAt);
        return !created.isValid() || created.isNull();
    };
    // The sort must be stable: two untimed messages compare as equal, and only stability keeps
    // them in their order.
    std::stable_sort(messages.begin(), messages.end(), [&untimed](const QVariant &a, const QVariant &b) {
        const QVariantMap left = a.toMap();
        const QVariantMap right = b.toMap();
        const bool leftUntimed = untimed(left);
        // Exactly one side has a time here, and that side goes first.
        if (leftUntimed != untimed(right))
            return !leftUntimed;
        if (leftUntimed)
            return false; // in the order they came
        const qint64 lt = messageTime(left);
        const qint64 rt = messageTime(right);
        if (lt != rt)
            return lt < rt;
        // Equal times are settled by id, so the order does not depend on which source delivered
        // first. By code units "a10" comes before "a9".
        return idOf(left) < idOf(right); // QString compares UTF-16 code units
    });
}

bool appendMessage(MessageListState &state, const QVariantMap &frame)
{
    const QString key = makeKey(frame);
    if (state.seenKeys.contains(key))
        return false;
    state.seenKeys.insert(key);
    state.messages.append(frame);
    return true;
}

// Id, sender and createdAt stay, so a message with an id keeps both its key and its place in the
// sort.
void makeTombstone(QVariantMap &message)
{
    message.insert(keys::isDeleted, true);
    message.insert(keys::text, QString());
    for (const char *key :
         { "imageUrl", "fileUrl", "fileName", "replyTo", "replyPreview", "replySenderNickname" })
        message.remove(QLatin1String(key));
}

void mergeHistory(MessageListState &state, const QVariantList &incoming)
{
    // An insertion-ordered map from key to message.
    QStringList order;
    QHash<QString, QVariantMap> byKey;
    for (const QVariant &entry : incoming) {
        // Entries that are not maps are skipped; toMap would turn them into empty messages.
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap message = entry.toMap();
        const QString key = makeKey(message);
        // A key repeated within one history keeps its first position but takes the later entry's
        // fields.
        if (!byKey.contains(key))
            order.append(key);
        byKey.insert(key, message);
    }
    for (const QVariant &entry : std::as_const(state.messages)) {
        const QVariantMap held = entry.toMap();
        const QString key = makeKey(held);
        QVariantMap merged = byKey.value(key);
        // Read before the held fields are copied over, since a held null createdAt would overwrite
        // it. With held null and incoming 1700, the step after the loop puts 1700 back.
        const QVariant incomingTime = merged.value(keys::createdAt);
        for (auto it = held.constBegin(); it != held.constEnd(); ++it)
            merged.insert(it.key(), it.value());
        if (!isPresent(held, keys::createdAt) && incomingTime.isValid() && !incomingTime.isNull())
            merged.insert(keys::createdAt, incomingTime);
        // Messages only the window holds follow the incoming ones, which decides the order among
        // untimed messages after the stable sort.
        if (!byKey.contains(key))
            order.append(key);
        byKey.insert(key, merged);
    }
    QVariantList result;
    for (const QString &key : std::as_const(order)) {
        QVariantMap message = byKey.value(key);
        const QString id = idOf(message);
        if (state.removedIds.contains(id))
            continue;
        if (const auto readers = state.readByOverrides.constFind(id);
            readers != state.readByOverrides.constEnd())
            message.insert(keys::readBy, unionReaders(*readers, message.value(keys::readBy)));
        // Runs after the fields are merged, so neither a history nor the held copy can bring back
        // the text of a deleted message.
        if (state.deletedIds.contains(id))
            makeTombstone(message);
        result.append(message);
    }
    sortMessages(result);
    state.messages = result;
    // Needed because removed messages have left the list and new ones have joined it;
    // appendMessage trusts this set to recognise repeats.
    rebuildKeys(state);
}

ReadUpdateResult applyReadUpdate(MessageListState &state, const QString &id, const QStringList &readBy,
                                 std::optional<qint64> createdAt)
{
    ReadUpdateResult result;
    // The index operator creates the entry even when no such message is held, so mergeHistory can
    // add these readers once the message arrives. The reference stays valid because nothing else
    // is inserted into the hash below.
    QStringList &readers = state.readByOverrides[id];
    for (const QString &uid : readBy)
        if (!readers.contains(uid))
            readers.append(uid);
    for (QVariant &entry : state.messages) {
        QVariantMap message = entry.toMap();
        if (idOf(message) != id)
            continue;
        // The union is stored on both sides: the message gains the accumulated readers, and the
        // accumulated list gains those the message already had.
        const QStringList merged = unionReaders(readers, message.value(keys::readBy));
        readers = merged;
        message.insert(keys::readBy, merged);
        if (createdAt && !isPresent(message, keys::createdAt)) {
            message.insert(keys::createdAt, *createdAt);
            result.listChanged = true;
        }
        entry = message;
        break;
    }
    // Sorting waits until the loop has ended, as it would move entries under the running iterator.
    if (result.listChanged)
        sortMessages(state.messages);
    result.readers = readers;
    return result;
}

bool applyDeleted(MessageListState &state, const QString &id)
{
    // Remembered before the search, so a deletion of a message not held yet returns false but
    // still applies at the next merge.
    state.deletedIds.insert(id);
    for (QVariant &entry : state.messages) {
        QVariantMap message = entry.toMap();
        if (idOf(message) != id)
            continue;
        makeTombstone(message);
        entry = message;
        return true;
    }
    return false;
}

void applyRemoved(MessageListState &state, const QString &id)
{
    // An empty id names no message; remembering it would hide every id-less message of later histories.
    if (id.isEmpty())
        return;
    state.removedIds.insert(id);
    // seenKeys is left alone here, so a repeated live frame of the removed message is still
    // refused until the next merge rebuilds the set.
    state.messages.erase(std::remove_if(state.messages.begin(), state.messages.end(),
                                        [&](const QVariant &entry) { return idOf(entry.toMap()) == id; }),
                         state.messages.end());
}

void prependOlder(MessageListState &state, const QVariantList &page)
{
    QSet<QString> heldIds;
    for (const QVariant &entry : std::as_const(state.messages))
        heldIds.insert(idOf(entry.toMap()));
    QVariantList fresh;
    for (const QVariant &entry : page) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap message = entry.toMap();
        if (heldIds.contains(idOf(message)))
            continue;
        fresh.append(message);
        // Registers the older message as known, so appendMessage refuses a live frame with the
        // same key.
        state.seenKeys.insert(makeKey(message));
    }
    // Nothing is sorted here: the list stays in time order only if the page is ascending and older
    // than what is held.
    state.messages = fresh + state.messages;
}

} // namespace quillmere::app::hub

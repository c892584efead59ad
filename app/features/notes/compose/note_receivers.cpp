/*
 * Builds the note composer's receiver list from parallel lists of uids and names, at launch and
 * when a preset arrives. Both entry points pair names with uids through one positional rule and
 * add receivers through one helper that drops empty and repeated uids. Nothing is remembered
 * between calls: the list is either returned or changed in place for the caller.
 */
#include "app/features/notes/compose/note_receivers.h"

namespace quillmere::app::notes {

namespace {

// Empty parts are kept so positions still match: "a,,b" with "x,,z" gives three and three, and b
// gets z.
QStringList splitTrimmed(const QString &joined)
{
    QStringList parts;
    for (const QString &part : joined.split(QLatin1Char(',')))
        parts << part.trimmed();
    return parts;
}

bool contains(const QList<NoteReceiver> &list, const QString &uid)
{
    for (const NoteReceiver &r : list) {
        if (r.uid == uid)
            return true;
    }
    return false;
}

// When `names` is set it must be as long as `uids`, since it is read by the same index. An empty
// `skipUid` skips nobody.
void appendAll(QList<NoteReceiver> &into, const QStringList &uids, const std::optional<QStringList> &names,
               const QString &skipUid)
{
    for (qsizetype i = 0; i < uids.size(); ++i) {
        const QString uid = uids.at(i).trimmed();
        if (uid.isEmpty() || (!skipUid.isEmpty() && uid == skipUid) || contains(into, uid))
            continue;
        const QString name = names ? names->at(i).trimmed() : QString();
        if (name.isEmpty())
            into.append({ uid, uid, true });
        else
            into.append({ uid, name, false });
    }
}

} // namespace

// Uids [a, b] with ["x,y"] give [x, y]; with ["x,y,z"] the counts differ, so no name is used.
std::optional<QStringList> namesFor(const QStringList &uids, const QStringList &names)
{
    if (names.size() == uids.size())
        return names;
    if (names.size() == 1 && names.first().contains(QLatin1Char(','))) {
        const QStringList split = splitTrimmed(names.first());
        if (split.size() == uids.size())
            return split;
    }
    return std::nullopt;
}

QList<NoteReceiver> receiversFromArguments(const std::optional<QStringList> &receiverUids,
                                           const std::optional<QStringList> &receiverNames,
                                           const QString &ownUid)
{
    QList<NoteReceiver> out;
    if (!receiverUids)
        return out;
    QStringList uids = *receiverUids;
    if (uids.size() == 1 && uids.first().contains(QLatin1Char(',')))
        uids = splitTrimmed(uids.first());
    const QStringList names = receiverNames.value_or(QStringList());
    // A single uid with a single name keeps that name whole, commas and all.
    appendAll(out, uids, namesFor(uids, names), ownUid);
    return out;
}

bool applyPresetReceivers(QList<NoteReceiver> &current, const QStringList &receivers,
                          const QStringList &receiverNames)
{
    const std::optional<QStringList> names = namesFor(receivers, receiverNames);
    if (!current.isEmpty()) {
        if (!names)
            return false;
        // The flag is cleared with the new name, so a later preset leaves that chip alone.
        for (NoteReceiver &r : current) {
            const qsizetype at = receivers.indexOf(r.uid);
            if (r.nameIsUid && at >= 0 && !names->at(at).trimmed().isEmpty()) {
                r.name = names->at(at).trimmed();
                r.nameIsUid = false;
            }
        }
        return false;
    }
    appendAll(current, receivers, names, QString());
    return !current.isEmpty();
}

} // namespace quillmere::app::notes

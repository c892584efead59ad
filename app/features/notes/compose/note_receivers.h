#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillmere::app::notes {

// One receiver chip of the note composer.
struct NoteReceiver {
    QString uid;
    QString name;
    // The name is the uid only for want of a better one; a preset naming this uid may still name it.
    bool nameIsUid = false;
    bool operator==(const NoteReceiver &) const = default;
};

// The receivers a composer opens with: `receiverUids` and `receiverNames` as the window's launch hands
// them (each as a rule one entry joining several by ","). The uids are split at "," and trimmed; a name
// is taken by position only when the names are as many as the uids (first as given, else split), so a
// nickname holding a comma never names another receiver; without such a name the uid stands in. Empty
// uids, `ownUid` and repeats are left out.
QList<NoteReceiver> receiversFromArguments(const std::optional<QStringList> &receiverUids,
                                           const std::optional<QStringList> &receiverNames,
                                           const QString &ownUid);

// The hub's "preset_receivers" {receivers, receiverNames} applied to `current`. With no receiver yet,
// the preset's receivers are appended (names by the same rule as above; the own uid stays, the send
// leaves it out) and true is returned. With receivers already there, none is added: only the chips
// whose name is their uid take the preset's name for that uid, when the preset names them one by one.
bool applyPresetReceivers(QList<NoteReceiver> &current, const QStringList &receivers,
                          const QStringList &receiverNames);

// The names for `uids` by position: as given when as many, else the single entry split at "," when that
// gives as many, else none.
std::optional<QStringList> namesFor(const QStringList &uids, const QStringList &names);

} // namespace quillmere::app::notes

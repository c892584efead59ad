#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace quillmere::app {

// One emoji of the picker: its text and, when it takes a skin tone, its five toned forms (light to dark).
struct EmojiEntry {
    QString text;
    QString name;
    QStringList tones;
};

// A category of the picker in the order of the Unicode emoji test data.
struct EmojiGroup {
    QString name; // the data's group name
    QString label; // the Korean tab label
    QList<EmojiEntry> emoji;
};

// Where the system's Unicode emoji test data lies.
QString defaultEmojiDataPath();

// The groups of the emoji test data: fully-qualified emoji only, skin-toned forms folded into their base
// (forms with mixed tones left out), the "Component" group left out.
QList<EmojiGroup> parseEmojiTestData(const QString &text);

// The groups of the system's data, read once per process; empty when the data is missing.
const QList<EmojiGroup> &systemEmojiGroups();

// The recently used emoji, newest first, at most kMax, each once.
class EmojiRecents {
public:
    static constexpr int kMax = 28;

    void add(const QString &emoji);
    const QStringList &items() const { return m_items; }
    // One line per emoji, for the preferences file.
    QString serialised() const { return m_items.join(QLatin1Char('\n')); }
    void restore(const QString &serialised);

private:
    QStringList m_items;
};

} // namespace quillmere::app

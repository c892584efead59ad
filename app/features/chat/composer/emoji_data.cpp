/*
 * Turns the text of Unicode's emoji-test data into picker groups and keeps the list of recently
 * used emoji. systemEmojiGroups() reads the system file once and hands it to parseEmojiTestData(),
 * which walks the lines in order, folds toned forms into bases it has already met, and then drops
 * incomplete tone sets in a second pass. EmojiRecents shares nothing with the parser; both of its
 * ways in keep the list free of duplicates and within kMax.
 */
#include "app/features/chat/composer/emoji_data.h"

#include <QFile>
#include <QHash>

namespace quillmere::app {

namespace {

// Both ends count, which makes five code points; EmojiEntry::tones has one slot for each.
bool isToneModifier(char32_t c)
{
    return c >= 0x1F3FB && c <= 0x1F3FF;
}

QString koreanLabel(const QString &group)
{
    static const QHash<QString, QString> labels {
        { QStringLiteral("Smileys & Emotion"), QStringLiteral("표정") },
        { QStringLiteral("People & Body"), QStringLiteral("사람") },
        { QStringLiteral("Animals & Nature"), QStringLiteral("동물과 자연") },
        { QStringLiteral("Food & Drink"), QStringLiteral("음식") },
        { QStringLiteral("Travel & Places"), QStringLiteral("여행과 장소") },
        { QStringLiteral("Activities"), QStringLiteral("활동") },
        { QStringLiteral("Objects"), QStringLiteral("사물") },
        { QStringLiteral("Symbols"), QStringLiteral("기호") },
        { QStringLiteral("Flags"), QStringLiteral("깃발") },
    };
    // A group missing from the table is labelled with its own name.
    return labels.value(group, group);
}

} // namespace

QString defaultEmojiDataPath()
{
    return QStringLiteral("/usr/share/unicode/emoji/emoji-test.txt");
}

QList<EmojiGroup> parseEmojiTestData(const QString &text)
{
    QList<EmojiGroup> groups;
    QHash<QString, qsizetype> baseIndex; // code points without tone and presentation selector → index
    bool skipGroup = false;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("# group:"))) {
            const QString name = line.mid(8).trimmed().toString();
            skipGroup = name == QLatin1String("Component");
            if (!skipGroup)
                groups.append(EmojiGroup { name, koreanLabel(name), {} });
            // The stored positions point into the previous group's list, so a toned form can only
            // join a base of its own group.
            baseIndex.clear();
            continue;
        }
        // The groups.isEmpty() test also keeps groups.last() below from running before the first
        // group line.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || skipGroup || groups.isEmpty())
            continue;
        const qsizetype semi = line.indexOf(QLatin1Char(';'));
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        // A missing "#" gives -1 and lands here too, so the length taken below cannot be negative.
        if (semi < 0 || hash < semi)
            continue;
        if (line.mid(semi + 1, hash - semi - 1).trimmed() != QLatin1String("fully-qualified"))
            continue;
        QString emoji;
        QString key;
        char32_t tone = 0;
        bool mixedTones = false;
        bool valid = true;
        for (QStringView cp : line.left(semi).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            bool ok = false;
            const auto c = char32_t(cp.toUInt(&ok, 16));
            if (!ok || c > 0x10FFFF) {
                valid = false;
                break;
            }
            emoji += QString::fromUcs4(&c, 1);
            if (isToneModifier(c)) {
                if (tone && tone != c)
                    mixedTones = true;
                tone = c;
                continue;
            }
            // The key must come out alike for a base and its toned forms: "261D FE0F" and "261D
            // 1F3FB" both give "261D ".
            if (c != 0xFE0F)
                key += cp.toString() + QLatin1Char(' ');
        }
        if (!valid || emoji.isEmpty())
            continue;
        // The name follows the emoji and its version ("E1.0").
        QStringView comment = line.mid(hash + 1).trimmed();
        const qsizetype space = comment.indexOf(QLatin1Char(' '));
        comment = space < 0 ? QStringView() : comment.mid(space + 1).trimmed();
        if (comment.startsWith(QLatin1Char('E'))) {
            const qsizetype after = comment.indexOf(QLatin1Char(' '));
            comment = after < 0 ? QStringView() : comment.mid(after + 1);
        }
        EmojiGroup &group = groups.last();
        if (!tone) {
            baseIndex.insert(key, group.emoji.size());
            group.emoji.append(EmojiEntry { emoji, comment.toString(), {} });
            continue;
        }
        // Such a form belongs to no single slot.
        if (mixedTones)
            continue;
        const auto base = baseIndex.constFind(key);
        if (base == baseIndex.constEnd())
            continue;
        EmojiEntry &entry = group.emoji[*base];
        if (entry.tones.isEmpty())
            entry.tones = QStringList(5, QString());
        // 0x1F3FB gives slot 0 and 0x1F3FF slot 4; the first form to fill a slot keeps it.
        const int slot = int(tone - 0x1F3FB);
        if (entry.tones[slot].isEmpty())
            entry.tones[slot] = emoji;
    }
    for (EmojiGroup &group : groups) {
        for (EmojiEntry &entry : group.emoji) {
            // A base with some tones missing in the data offers none rather than gaps.
            if (entry.tones.contains(QString()))
                entry.tones.clear();
        }
    }
    return groups;
}

const QList<EmojiGroup> &systemEmojiGroups()
{
    // A failed open is kept as well: the empty list stays until the process ends.
    static const QList<EmojiGroup> groups = [] {
        QFile file(defaultEmojiDataPath());
        if (!file.open(QIODevice::ReadOnly))
            return QList<EmojiGroup>();
        return parseEmojiTestData(QString::fromUtf8(file.readAll()));
    }();
    return groups;
}

void EmojiRecents::add(const QString &emoji)
{
    if (emoji.isEmpty())
        return;
    // Removing first moves a known emoji to the front instead of listing it twice.
    m_items.removeAll(emoji);
    m_items.prepend(emoji);
    while (m_items.size() > kMax)
        m_items.removeLast();
}

void EmojiRecents::restore(const QString &serialised)
{
    m_items.clear();
    // The text is newest first, so a repeat or an overflow costs the older entries.
    for (const QString &item : serialised.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!m_items.contains(item) && m_items.size() < kMax)
            m_items.append(item);
    }
}

} // namespace quillmere::app

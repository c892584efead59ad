/*
 * Wraps each run of emoji in rich text in a span with its own font size, in one pass from left to
 * right. sizeEmoji decodes UTF-16 into code points; isEmojiCodePoint tells whether a run starts,
 * and continuesEmoji, which counts only inside a run, whether it goes on.
 */
#include "app/components/emoji_text.h"

namespace quillmere::app::components {

namespace {

// Code points that continue an emoji sequence without being drawn on their own.
bool continuesEmoji(char32_t c)
{
    return c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
}

} // namespace

bool isEmojiCodePoint(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0x2B50 || c == 0x2B55
        || (c >= 0x2B1B && c <= 0x2B1C);
}

QString sizeEmoji(const QString &html, qreal points)
{
    const QString open = QStringLiteral("<span style=\"font-size: %1pt;\">").arg(points);
    const QString close = QStringLiteral("</span>");
    QString out;
    out.reserve(html.size());
    bool inTag = false;
    bool inEmoji = false;
    for (qsizetype i = 0; i < html.size();) {
        const QChar ch = html.at(i);
        char32_t c = ch.unicode();
        qsizetype length = 1;
        // An emoji such as U+1F600 takes two QChars, D83D and DE00. An unpaired surrogate is
        // handled as one unit and copied unchanged.
        if (ch.isHighSurrogate() && i + 1 < html.size() && html.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(ch, html.at(i + 1));
            length = 2;
        }
        const bool emoji = !inTag && (isEmojiCodePoint(c) || (inEmoji && continuesEmoji(c)));
        // The span changes before the character is copied, so an emoji followed by "<" has its
        // span closed ahead of the tag.
        if (emoji != inEmoji) {
            out += emoji ? open : close;
            inEmoji = emoji;
        }
        if (ch == u'<')
            inTag = true;
        else if (ch == u'>')
            inTag = false;
        out += QStringView(html).mid(i, length);
        i += length;
    }
    if (inEmoji)
        out += close;
    return out;
}

} // namespace quillmere::app::components

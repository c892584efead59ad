/*
 * Finds web links in message text with one shared pattern: one path cuts a whole text into plain
 * and link runs, the other takes just the first match for a preview. Both take the address from
 * the same helper, so a bubble's first link and its preview open the same target.
 */
#include "app/features/chat/links/link_text.h"

#include <QRegularExpression>

namespace quillmere::app {

namespace {

const QRegularExpression &linkPattern()
{
    static const QRegularExpression pattern(QStringLiteral("((https?:\\/\\/)|(www\\.))[^\\s]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

} // namespace

QString linkTargetOf(const QString &matched)
{
    if (matched.startsWith(QStringLiteral("http")))
        return matched;
    return QStringLiteral("https://") + matched;
}

QList<LinkSpan> buildLinkSpans(const QString &text, bool mine)
{
    QList<LinkSpan> spans;
    qsizetype at = 0;
    auto it = linkPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() > at)
            spans << LinkSpan { text.mid(at, m.capturedStart() - at), {}, false };
        spans << LinkSpan { m.captured(), linkTargetOf(m.captured()), !mine };
        at = m.capturedEnd();
    }
    if (at < text.size())
        spans << LinkSpan { text.mid(at), {}, false };
    return spans;
}

std::optional<LinkPreviewRequest> buildLinkPreviewFromText(const QString &text)
{
    const QRegularExpressionMatch m = linkPattern().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return LinkPreviewRequest { m.captured(), linkTargetOf(m.captured()) };
}

} // namespace quillmere::app

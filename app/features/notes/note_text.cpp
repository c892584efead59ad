/*
 * Turns a note's rich text into what a file-and-text row can show. The HTML is first reduced to a
 * list of anchors, whose titles are then located in the shown text and joined by bare web
 * addresses as ranges. Those ranges are sorted and cut into alternating plain and link spans. The
 * functions keep no state between calls except their compiled patterns. The icon lookup stands
 * apart and works on a file name alone.
 */
#include "app/features/notes/note_text.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillmere::app {

// Tags go before entities are decoded, so text that merely looks like a tag survives: "&lt;b&gt;"
// ends as "<b>" instead of being removed.
QString cleanHtmlText(const QString &html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = html;
    text.remove(tag);
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    return text.trimmed();
}

QList<NoteAnchor> noteAnchors(const QString &html)
{
    QList<NoteAnchor> anchors;
    if (html.isEmpty())
        return anchors;
    // The lazy title group stops at the first closing tag, so two links in one line stay two
    // matches, and a title may run over several lines.
    static const QRegularExpression anchor(QStringLiteral("<a[^>]*href=[\"']([^\"']+)[\"'][^>]*>(.*?)</a>"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    for (auto it = anchor.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const NoteAnchor found { m.captured(1).trimmed(), cleanHtmlText(m.captured(2)) };
        // A link around only a picture has no title once its tags are gone, so it is dropped here.
        if (found.url.isEmpty() || found.title.isEmpty() || anchors.contains(found))
            continue;
        anchors.append(found);
    }
    return anchors;
}

QList<LinkRange> linkRanges(const QString &text, const QList<NoteAnchor> &anchors)
{
    QList<LinkRange> ranges;
    qsizetype from = 0;
    for (const NoteAnchor &a : anchors) {
        // Searching on from the last hit keeps equal titles apart: in "here and here", two anchors
        // titled "here" get [0, 4) and [9, 13).
        qsizetype at = text.indexOf(a.title, from);
        if (at < 0)
            at = text.indexOf(a.title);
        if (at < 0)
            continue;
        ranges.append({ int(at), int(at + a.title.size()), a.title, a.url });
        from = at + a.title.size();
    }
    static const QRegularExpression bare(QStringLiteral("(https?:\\/\\/[^\\s]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (auto it = bare.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int start = int(m.capturedStart(1));
        const int end = int(m.capturedEnd(1));
        // The ends are exclusive, so ranges that only touch do not overlap.
        const bool overlaps = std::any_of(ranges.cbegin(), ranges.cend(),
                                          [&](const LinkRange &r) { return start < r.end && r.start < end; });
        if (!overlaps)
            ranges.append({ start, end, m.captured(1), m.captured(1) });
    }
    return ranges;
}

QList<NoteTextSpan> noteTextSpans(const QString &text, const QList<NoteAnchor> &anchors)
{
    QList<LinkRange> ranges = linkRanges(text, anchors);
    if (ranges.isEmpty())
        return { { text, {} } };
    // Stable, so of two anchors found at the same start the earlier one in the list wins below.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const LinkRange &l, const LinkRange &r) { return l.start < r.start; });
    QList<NoteTextSpan> spans;
    int q = 0;
    for (const LinkRange &r : ranges) {
        // q is the end of the last link written; a range starting before it would show the same
        // characters twice.
        if (r.start < q)
            continue;
        if (r.start > q)
            spans.append({ text.mid(q, r.start - q), {} });
        spans.append({ QStringLiteral("🔗 ") + r.text, r.url });
        q = r.end;
    }
    if (q < text.size())
        spans.append({ text.mid(q), {} });
    return spans;
}

QString fileIconOf(const QString &name)
{
    // Without a dot the whole name counts as the extension, so "pdf" gets the document icon;
    // "a.tar.gz" is judged by "gz" and gets the default.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    if (ext == u"pdf")
        return QStringLiteral("assets/icons/document.svg");
    if (ext == u"xlsx" || ext == u"xls")
        return QStringLiteral("assets/icons/chart.svg");
    if (ext == u"zip" || ext == u"rar")
        return QStringLiteral("assets/icons/archive.svg");
    if (ext == u"jpg" || ext == u"jpeg" || ext == u"png" || ext == u"gif")
        return QStringLiteral("assets/icons/photo.svg");
    return QStringLiteral("assets/icons/attach.svg");
}

} // namespace quillmere::app

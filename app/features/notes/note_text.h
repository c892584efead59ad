#pragma once

#include <QList>
#include <QString>

namespace quillmere::app {

// A link of a note's rich text: the address of an <a href> and its text.
struct NoteAnchor {
    QString url;
    QString title;
    friend bool operator==(const NoteAnchor &, const NoteAnchor &) = default;
};

// Where a link lies in the shown text: [start, end), its text and where it leads.
struct LinkRange {
    int start = 0;
    int end = 0;
    QString text;
    QString url;
    friend bool operator==(const LinkRange &, const LinkRange &) = default;
};

// One run of the shown text: plain, or a link (shown as "🔗 " and its text).
struct NoteTextSpan {
    QString text;
    QString url; // empty for plain text
    bool isLink() const { return !url.isEmpty(); }
    friend bool operator==(const NoteTextSpan &, const NoteTextSpan &) = default;
};

// The inner HTML of a link as text: tags removed, then &amp; &lt; &gt; &quot; &#39; in that order, trimmed.
QString cleanHtmlText(const QString &html);
// The links of the rich text, in order, each (url, title) pair once; an empty address or title is skipped.
QList<NoteAnchor> noteAnchors(const QString &html);
// The links over the shown text: every anchor's title where it occurs (from after the last one found, else
// from the start), then every bare http(s) address that overlaps none of them.
QList<LinkRange> linkRanges(const QString &text, const QList<NoteAnchor> &anchors);
// The shown text cut into plain runs and links.
QList<NoteTextSpan> noteTextSpans(const QString &text, const QList<NoteAnchor> &anchors);

// The icon of a file row by the name's extension (lower case): a document, a chart, an archive, a photo or
// a paper clip.
QString fileIconOf(const QString &name);

} // namespace quillmere::app

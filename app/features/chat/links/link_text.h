#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace quillmere::app {

// One run of a bubble's text: plain, or a link that opens `target`.
struct LinkSpan {
    QString text;
    QString target; // empty for plain text
    bool linkColored = false; // a link on someone else's bubble gets the link colour
    bool isLink() const { return !target.isEmpty(); }
    bool operator==(const LinkSpan &) const = default;
};

// "http://", "https://" or "www." (any case) up to the next white space, punctuation included.
QList<LinkSpan> buildLinkSpans(const QString &text, bool mine);
// The address a matched link opens: the text itself when it starts with lower-case "http", else
// "https://" and the text.
QString linkTargetOf(const QString &matched);

struct LinkPreviewRequest {
    QString matched; // as written, the card's title when the page has none
    QString target;
    bool operator==(const LinkPreviewRequest &) const = default;
};
// The first link of a text, the one whose preview the bubble shows.
std::optional<LinkPreviewRequest> buildLinkPreviewFromText(const QString &text);

} // namespace quillmere::app

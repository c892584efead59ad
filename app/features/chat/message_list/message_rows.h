#pragma once

#include "app/data/fields.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace quillmere::app::chat {

// What a row of the message list derives from its message map and its neighbours. All of it is plain
// functions over the maps the hub client hands the window, so the list can work them out per row as the
// row comes into view.

// The text form of a key (missing or null: empty).
using data::textOf;
// The sender: senderUid, else senderId.
QString senderOf(const QVariantMap &message);

// createdAt as a local date-time: whole numbers are epoch milliseconds, a date-time value is taken as it
// is, text is read as ISO-8601 (a UTC or offset time turned into local time). Anything else gives none.
std::optional<QDateTime> parseMessageDate(const QVariant &createdAt);
// "오전 9:05", "오후 12:30"; empty when there is no date.
QString formatTime(const QVariant &createdAt);
// "2024년 3월 5일".
QString formatDateHeader(const QDate &date);

// A text of nothing but emoji (at most 12 code points without white space), drawn large without a bubble.
bool isOnlyEmoji(const QString &text);

// The rows a search leaves: those whose text contains the query, ignoring case. An empty query keeps all.
QList<QVariantMap> filterBySearch(const QList<QVariantMap> &messages, const QString &query);

// The day header of every row: the date of the first row of each calendar day in list order, none for
// every other row and for rows without a readable date. One pass over the rows.
QList<std::optional<QDate>> dayHeaders(const QList<QVariantMap> &rows);

struct RunEdges {
    bool starts = true;
    bool ends = true;
    friend bool operator==(const RunEdges &, const RunEdges &) = default;
};
// Whether row i starts and ends a run of one sender; only the neighbours' senderUid is compared.
RunEdges runEdges(const QList<QVariantMap> &rows, int i);

// The number of members (distinct, non-empty uids) other than the sender who are not in readBy.
int unreadCount(const QVariantMap &message, const QStringList &memberUids);

// The reply a bubble shows and the text it shows under it, from the message's reply fields and the
// legacy inline form "[REPLY][name] quoted[/REPLY]answer".
struct ReplyParts {
    QString preview; // the quoted text
    QString name; // the quoted sender, when the legacy form names one
    QString displayText; // what the bubble shows as its own text
    friend bool operator==(const ReplyParts &, const ReplyParts &) = default;
};
ReplyParts parseLegacyReply(const QString &text, const QString &replyPreview, const QString &replyName);

// The text a reply box shows for a replied message map (its text, else "사진" or the file name).
QString replyPreviewText(const QVariantMap &replyTo);

// Links inside a bubble's text: "http://", "https://" or "www." up to the next white space.
struct TextRun {
    QString text;
    QString target; // empty for plain text
};
QList<TextRun> linkRuns(const QString &text);
// The address a matched link opens: the text when it starts with "http", else "https://" and the text.
QString linkTarget(const QString &matched);
// The runs as rich text for a label: plain runs escaped, links as anchors in the given colour (none:
// the bubble's own colour, underlined).
QString linkRichText(const QString &text, const QString &linkColor);

// The picture a row shows as its avatar: the avatar address when it is a web address, else none and the
// nickname's first character ("?" for none).
QString avatarInitial(const QString &nickname);
bool isWebAddress(const QString &url);

// What the window knows that every row needs.
struct RowContext {
    QString myUid;
    QString hostUid; // empty while there is no room meta
    QStringList memberUids;
    // Ids of this window's own upload placeholders: only their local picture paths are read.
    QSet<QString> localPlaceholderIds;
};

// Everything one row shows, worked out from its message, its neighbours and the context.
struct RowView {
    QVariantMap message;
    QString id;
    QString sender;
    QString nickname; // "익명" when missing
    QString avatarUrl; // only a web address
    bool mine = false;
    bool senderIsHost = false;
    RunEdges run;
    std::optional<QDate> dayHeader;
    bool deleted = false;
    bool uploading = false;
    bool local = false; // one of this window's own rows (a placeholder, a text being sent)
    bool sendFailed = false; // a local row whose send failed: it offers to send again or to go
    bool isFile = false;
    QString fileName;
    QString fileUrl;
    QString imageUrl;
    QString localImagePath; // empty unless this is one of our own placeholders
    bool hasImage = false;
    bool emojiOnly = false;
    int unread = 0;
    QString time;
    bool hasReply = false;
    QVariantMap replyTo; // empty without a map
    QString replyTitle;
    ReplyParts reply;
    friend bool operator==(const RowView &, const RowView &) = default;
};
RowView deriveRow(const QList<QVariantMap> &rows, int i, const RowContext &context,
                  const std::optional<QDate> &dayHeader);

} // namespace quillmere::app::chat

#include "app/features/chat/message_list/message_rows.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

namespace quillmere::app::chat {

QString senderOf(const QVariantMap &message)
{
    const QVariant uid = message.value(QStringLiteral("senderUid"));
    if (uid.isValid() && !uid.isNull())
        return uid.toString();
    return textOf(message, QStringLiteral("senderId"));
}

std::optional<QDateTime> parseMessageDate(const QVariant &createdAt)
{
    switch (createdAt.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QDateTime::fromMSecsSinceEpoch(createdAt.toLongLong());
    case QMetaType::Double: {
        // Numbers from JSON may arrive as doubles; only whole ones are epoch milliseconds.
        const double d = createdAt.toDouble();
        if (!std::isfinite(d) || d != std::floor(d))
            return std::nullopt;
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(d));
    }
    case QMetaType::QDateTime: {
        const QDateTime t = createdAt.toDateTime();
        if (!t.isValid())
            return std::nullopt;
        return t.toLocalTime();
    }
    case QMetaType::QString: {
        const QString text = createdAt.toString().trimmed();
        QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!t.isValid())
            t = QDateTime::fromString(text, Qt::ISODate);
        if (!t.isValid())
            return std::nullopt;
        if (t.timeSpec() != Qt::LocalTime)
            t = t.toLocalTime();
        return t;
    }
    default:
        return std::nullopt;
    }
}

QString formatTime(const QVariant &createdAt)
{
    const auto t = parseMessageDate(createdAt);
    if (!t)
        return {};
    const int hour = t->time().hour();
    const int h12 = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1 %2:%3")
        .arg(hour < 12 ? QStringLiteral("오전") : QStringLiteral("오후"))
        .arg(h12)
        .arg(t->time().minute(), 2, 10, QLatin1Char('0'));
}

QString formatDateHeader(const QDate &date)
{
    return QStringLiteral("%1년 %2월 %3일").arg(date.year()).arg(date.month()).arg(date.day());
}

namespace {

bool isEmojiRange(char32_t c)
{
    return (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF);
}

} // namespace

bool isOnlyEmoji(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    QList<char32_t> points;
    for (char32_t c : trimmed.toUcs4())
        if (!QChar::isSpace(c))
            points << c;
    bool any = false;
    for (char32_t c : points)
        any = any || isEmojiRange(c);
    if (!any)
        return false;
    for (char32_t c : points) {
        const bool dropped = isEmojiRange(c) || c == 0xFE0F || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF);
        if (!dropped)
            return false;
    }
    return points.size() < 13;
}

QList<QVariantMap> filterBySearch(const QList<QVariantMap> &messages, const QString &query)
{
    if (query.isEmpty())
        return messages;
    const QString needle = query.toLower();
    QList<QVariantMap> out;
    for (const QVariantMap &m : messages)
        if (textOf(m, QStringLiteral("text")).toLower().contains(needle))
            out << m;
    return out;
}

QList<std::optional<QDate>> dayHeaders(const QList<QVariantMap> &rows)
{
    QList<std::optional<QDate>> out(rows.size());
    QSet<QDate> seen;
    // The local day of the last time read, as a span of epoch milliseconds: the rows of one day (most of
    // them, in order) need no conversion to local time each.
    std::optional<QDate> spanDay;
    qint64 spanStart = 0, spanEnd = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const QVariant createdAt = rows[i].value(QStringLiteral("createdAt"));
        const bool whole = createdAt.typeId() == QMetaType::LongLong || createdAt.typeId() == QMetaType::Int;
        QDate day;
        if (whole && spanDay && createdAt.toLongLong() >= spanStart && createdAt.toLongLong() < spanEnd) {
            day = *spanDay;
        } else {
            const auto t = parseMessageDate(createdAt);
            if (!t)
                continue;
            day = t->date();
            if (whole) {
                spanDay = day;
                spanStart = day.startOfDay().toMSecsSinceEpoch();
                spanEnd = day.addDays(1).startOfDay().toMSecsSinceEpoch();
            }
        }
        if (seen.contains(day))
            continue;
        seen.insert(day);
        out[i] = day;
    }
    return out;
}

RunEdges runEdges(const QList<QVariantMap> &rows, int i)
{
    const QString sender = senderOf(rows[i]);
    const QString uid = QStringLiteral("senderUid");
    RunEdges e;
    e.starts = i == 0 || textOf(rows[i - 1], uid) != sender;
    e.ends = i == rows.size() - 1 || textOf(rows[i + 1], uid) != sender;
    return e;
}

int unreadCount(const QVariantMap &message, const QStringList &memberUids)
{
    const QString sender = senderOf(message);
    QSet<QString> readers;
    for (const QVariant &r : message.value(QStringLiteral("readBy")).toList())
        readers.insert(r.toString());
    QSet<QString> unread;
    for (const QString &uid : memberUids)
        if (!uid.isEmpty() && uid != sender && !readers.contains(uid))
            unread.insert(uid);
    return static_cast<int>(unread.size());
}

ReplyParts parseLegacyReply(const QString &text, const QString &replyPreview, const QString &replyName)
{
    ReplyParts parts { replyPreview, replyName, text };
    const QString open = QStringLiteral("[REPLY]");
    const QString close = QStringLiteral("[/REPLY]");
    if (!text.contains(open) || !text.contains(close))
        return parts;
    const qsizetype s = text.indexOf(open) + open.size();
    const qsizetype e = text.indexOf(close, s);
    const qsizetype l = text.lastIndexOf(close);
    if (parts.preview.isEmpty() && e >= 0 && s < e) {
        QString quoted = text.mid(s, e - s).trimmed();
        const qsizetype bracket = quoted.indexOf(u']');
        if (quoted.startsWith(u'[') && bracket >= 0) {
            parts.name = quoted.mid(1, bracket - 1);
            quoted = quoted.mid(bracket + 1).trimmed();
        }
        parts.preview = quoted;
    }
    if (l >= 0)
        parts.displayText = text.mid(l + close.size()).trimmed();
    return parts;
}

QString replyPreviewText(const QVariantMap &replyTo)
{
    const QString kind = replyTo.contains(QStringLiteral("kind")) ? textOf(replyTo, QStringLiteral("kind"))
                                                                  : QStringLiteral("text");
    if (kind == QStringLiteral("image"))
        return QStringLiteral("사진");
    if (kind == QStringLiteral("file")) {
        const QString name = textOf(replyTo, QStringLiteral("fileName")).trimmed();
        return name.isEmpty() ? QStringLiteral("파일") : name;
    }
    const QString body = textOf(replyTo, QStringLiteral("text")).trimmed();
    return body.isEmpty() ? QStringLiteral("메시지") : body;
}

QList<TextRun> linkRuns(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("((https?:\\/\\/)|(www\\.))[^\\s]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    QList<TextRun> runs;
    qsizetype at = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > at)
            runs << TextRun { text.mid(at, m.capturedStart() - at), {} };
        runs << TextRun { m.captured(), linkTarget(m.captured()) };
        at = m.capturedEnd();
    }
    if (at < text.size())
        runs << TextRun { text.mid(at), {} };
    return runs;
}

QString linkTarget(const QString &matched)
{
    if (matched.startsWith(QStringLiteral("http")))
        return matched;
    return QStringLiteral("https://") + matched;
}

QString linkRichText(const QString &text, const QString &linkColor)
{
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const TextRun &run : linkRuns(text)) {
        if (run.target.isEmpty()) {
            html += run.text.toHtmlEscaped();
            continue;
        }
        html += QStringLiteral("<a href=\"%1\" style=\"%2text-decoration: underline;\">%3</a>")
                    .arg(run.target.toHtmlEscaped(),
                         linkColor.isEmpty() ? QStringLiteral("color: inherit; ")
                                             : QStringLiteral("color: %1; ").arg(linkColor),
                         run.text.toHtmlEscaped());
    }
    html += QStringLiteral("</span>");
    html.replace(u'\n', QStringLiteral("<br>"));
    return html;
}

QString avatarInitial(const QString &nickname)
{
    if (nickname.isEmpty())
        return QStringLiteral("?");
    // One user-perceived character, so a surrogate pair is not cut in half.
    const bool pair = nickname.size() > 1 && nickname[0].isHighSurrogate() && nickname[1].isLowSurrogate();
    return nickname.left(pair ? 2 : 1);
}

bool isWebAddress(const QString &url)
{
    return url.startsWith(QStringLiteral("http"));
}

RowView deriveRow(const QList<QVariantMap> &rows, int i, const RowContext &context,
                  const std::optional<QDate> &dayHeader)
{
    RowView v;
    const QVariantMap &m = rows[i];
    v.message = m;
    v.id = textOf(m, QStringLiteral("id"));
    v.sender = senderOf(m);
    v.nickname = m.contains(QStringLiteral("senderNickname")) ? textOf(m, QStringLiteral("senderNickname"))
                                                              : QStringLiteral("익명");
    const QString avatar = textOf(m, QStringLiteral("senderAvatarUrl"));
    v.avatarUrl = isWebAddress(avatar) ? avatar : QString();
    v.mine = v.sender == context.myUid;
    v.senderIsHost = !context.hostUid.isEmpty() && v.sender == context.hostUid;
    v.run = runEdges(rows, i);
    v.dayHeader = dayHeader;
    v.deleted = m.value(QStringLiteral("isDeleted")).toBool();
    v.uploading = m.value(QStringLiteral("isUploading")).toBool();
    v.isFile = textOf(m, QStringLiteral("kind")) == QStringLiteral("file");
    v.fileName = m.contains(QStringLiteral("fileName")) ? textOf(m, QStringLiteral("fileName"))
                                                        : QStringLiteral("파일");
    v.fileUrl = textOf(m, QStringLiteral("fileUrl"));
    v.imageUrl = textOf(m, QStringLiteral("imageUrl"));
    if (!v.id.isEmpty() && context.localPlaceholderIds.contains(v.id)) {
        v.local = true;
        v.sendFailed = m.value(QStringLiteral("sendFailed")).toBool();
        v.localImagePath = textOf(m, QStringLiteral("localPath"));
        if (v.localImagePath.isEmpty())
            v.localImagePath = textOf(m, QStringLiteral("imagePath"));
    }
    v.hasImage = !v.deleted && (!v.localImagePath.isEmpty() || !v.imageUrl.isEmpty());
    const QString text = textOf(m, QStringLiteral("text"));
    v.replyTo = m.value(QStringLiteral("replyTo")).toMap();
    v.reply = parseLegacyReply(text, textOf(m, QStringLiteral("replyPreview")),
                               textOf(m, QStringLiteral("replySenderNickname")));
    v.hasReply = !v.deleted && (!v.replyTo.isEmpty() || !v.reply.preview.isEmpty());
    if (!v.replyTo.isEmpty())
        v.replyTitle = v.replyTo.contains(QStringLiteral("senderNickname"))
            ? textOf(v.replyTo, QStringLiteral("senderNickname"))
            : QStringLiteral("답장");
    else
        v.replyTitle = v.reply.name.isEmpty() ? QStringLiteral("답장") : v.reply.name;
    v.emojiOnly = !v.deleted && !v.hasImage && isOnlyEmoji(v.reply.displayText);
    // A local row is no message of the room yet: nobody can have read it.
    v.unread = v.local ? 0 : unreadCount(m, context.memberUids);
    v.time = formatTime(m.value(QStringLiteral("createdAt")));
    return v;
}

} // namespace quillmere::app::chat

#include "app/features/chat/chat_send.h"

#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/message_list/message_rows.h"
#include "app/services/hub/chat_ipc_client.h"
#include "app/services/hub/hub_protocol.h"
#include "app/utils/temp_files.h"

#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSet>

#include <cmath>

namespace quillmere::app {

namespace {

constexpr int kMaxJpegSide = 65500;
const QString kType = QStringLiteral("type");
const QString kKind = QStringLiteral("kind");
const QString kReplyTo = QStringLiteral("replyTo");
const QString kReplyPreview = QStringLiteral("replyPreview");
const QString kReplySender = QStringLiteral("replySenderNickname");

using hub::textOf;

// The reply fields of a frame; `always` carries the target even without an id (the file frame does).
void addReply(QVariantMap &payload, const QVariantMap &target, bool always)
{
    const bool hasTarget = !target.isEmpty() && (always || !textOf(target, QStringLiteral("id")).isEmpty());
    payload.insert(kReplyTo, hasTarget ? QVariant(target) : QVariant::fromValue(nullptr));
    payload.insert(kReplyPreview, hasTarget ? chat::replyPreviewText(target) : QString());
    payload.insert(kReplySender, hasTarget ? textOf(target, QStringLiteral("senderNickname")) : QString());
}

const QString kId = QStringLiteral("id");
const QString kText = QStringLiteral("text");
const QString kRequestId = QStringLiteral("requestId");
const QString kUploading = QStringLiteral("isUploading");

bool isTextMessage(const QVariantMap &m)
{
    const QString kind = textOf(m, kKind);
    return kind == kText || (kind.isEmpty() && textOf(m, kType) != QLatin1String("image"));
}

QVariantMap frame(const QString &roomId, const QVariantMap &payload)
{
    return { { kType, QStringLiteral("send") },
             { QStringLiteral("roomId"), roomId },
             { QStringLiteral("payload"), payload } };
}

} // namespace

std::optional<QString> compressImageForDesktop(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true); // EXIF orientation
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0)
        return std::nullopt;
    int width = 1280;
    int height = static_cast<int>(std::lround(static_cast<double>(image.height()) / image.width() * 1280.0));
    height = qMax(1, height);
    // A very tall picture would become gigabytes at 1280 wide: the width gives way to the pixel cap.
    if (static_cast<qint64>(width) * height > kMaxShrunkPixels) {
        const double scale
            = std::sqrt(static_cast<double>(kMaxShrunkPixels) / (static_cast<double>(width) * height));
        width = qMax(1, static_cast<int>(width * scale));
        height = qMax(1, static_cast<int>(height * scale));
    }
    // JPEG itself ends at 65500 pixels a side.
    if (height > kMaxJpegSide) {
        width = qMax(1, static_cast<int>(static_cast<qint64>(width) * kMaxJpegSide / height));
        height = kMaxJpegSide;
    }
    if (image.size() != QSize(width, height))
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // JPEG has no alpha: transparent pixels go on white rather than black.
    QImage opaque(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    {
        QPainter p(&opaque);
        p.drawImage(0, 0, image);
    }
    const QString out = uniqueTempPath(QStringLiteral("img_"), QStringLiteral("jpg"));
    if (!opaque.save(out, "JPEG", 70))
        return std::nullopt;
    return out;
}

QVariantMap imagePlaceholder(int seq, const QString &myUid, const QString &path, qint64 nowMs)
{
    return { { QStringLiteral("id"), QStringLiteral("__pending_%1").arg(seq) },
             { kType, QStringLiteral("image") },
             { QStringLiteral("senderUid"), myUid },
             { QStringLiteral("senderNickname"), QStringLiteral("나") },
             { QStringLiteral("senderAvatarUrl"), QString() },
             { QStringLiteral("createdAt"), nowMs },
             { QStringLiteral("text"), QString() },
             { QStringLiteral("localPath"), path },
             { QStringLiteral("imagePath"), path },
             { QStringLiteral("imageUrl"), QString() },
             { QStringLiteral("isUploading"), true } };
}

QVariantMap filePlaceholder(int seq, const QString &myUid, const QString &fileName, qint64 nowMs)
{
    return { { QStringLiteral("id"), QStringLiteral("__pending_file_%1").arg(seq) },
             { kKind, QStringLiteral("file") },
             { kType, QStringLiteral("file") },
             { QStringLiteral("senderUid"), myUid },
             { QStringLiteral("senderNickname"), QStringLiteral("나") },
             { QStringLiteral("senderAvatarUrl"), QString() },
             { QStringLiteral("createdAt"), nowMs },
             { QStringLiteral("text"), QString() },
             { QStringLiteral("fileName"), fileName },
             { QStringLiteral("fileUrl"), QString() },
             { QStringLiteral("isUploading"), true } };
}

QList<QVariantMap> sendFrames(const QString &roomId, const QString &myUid, const ComposerSend &send,
                              const QString &imagePath, const QString &fileTempId)
{
    QList<QVariantMap> frames;
    if (!send.imagePath.isEmpty()) {
        QVariantMap payload { { kKind, QStringLiteral("image_path") },
                              { QStringLiteral("imagePath"), imagePath },
                              { QStringLiteral("localPath"), imagePath } };
        addReply(payload, send.replyTo, false);
        frames.append(frame(roomId, payload));
    }
    if (send.file) {
        QVariantMap payload { { kKind, QStringLiteral("file_path") },
                              { QStringLiteral("filePath"), send.file->path },
                              { QStringLiteral("fileName"), send.file->name },
                              { QStringLiteral("senderUid"), myUid },
                              { QStringLiteral("tempId"), fileTempId } };
        addReply(payload, send.replyTo, true);
        frames.append(frame(roomId, payload));
    }
    const QString text = send.text.trimmed();
    if (!text.isEmpty()) {
        QVariantMap payload { { kKind, QStringLiteral("text") }, { QStringLiteral("text"), text } };
        addReply(payload, send.replyTo, false);
        frames.append(frame(roomId, payload));
    }
    return frames;
}

QVariantMap payloadOf(const QVariantMap &frame)
{
    return frame.value(QStringLiteral("payload")).toMap();
}

OutgoingSends::OutgoingSends(ChatIpcClient &client, ChatRoomState &state, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_state(state)
{
}

namespace {

// Whether `m` can be the stored message of a send with this payload: mine, and of its kind and content (a
// file by its name, and not the hub's own placeholder while it uploads).
bool couldBe(const QVariantMap &m, const QVariantMap &payload, const QString &myUid)
{
    if (chat::senderOf(m) != myUid)
        return false;
    const QString kind = textOf(payload, kKind);
    if (kind == kText)
        return isTextMessage(m) && textOf(m, kText) == textOf(payload, kText);
    if (kind == QLatin1String("file_path"))
        return textOf(m, kKind) == QLatin1String("file") && !m.value(kUploading).toBool()
            && textOf(m, QStringLiteral("fileName")) == textOf(payload, QStringLiteral("fileName"));
    return textOf(m, kKind) == QLatin1String("image") && !textOf(m, QStringLiteral("imageUrl")).isEmpty();
}

} // namespace

void OutgoingSends::send(QVariantMap frame, const QString &rowId)
{
    QString requestId = textOf(frame, kRequestId);
    if (requestId.isEmpty()) {
        requestId = m_client.nextRequestId();
        frame.insert(kRequestId, requestId);
    }
    // Which of my messages were there before it went is asked only after a failure.
    Sent sent { frame, rowId, m_state.messages(), {} };
    for (const QVariant &entry : m_state.pendingMessages())
        if (textOf(entry.toMap(), kId) == rowId)
            sent.row = entry.toMap();
    // In before the frame goes: a client without a connection answers at once.
    m_waiting.insert(requestId, sent);
    m_client._sendJson(frame);
}

bool OutgoingSends::landedMeanwhile(const Sent &sent) const
{
    const QVariantMap payload = payloadOf(sent.frame);
    QSet<QString> known;
    for (const QVariant &entry : sent.before) {
        const QVariantMap m = entry.toMap();
        if (couldBe(m, payload, m_state.myUid))
            known.insert(textOf(m, kId));
    }
    for (const QVariant &entry : m_state.messages()) {
        const QVariantMap m = entry.toMap();
        if (couldBe(m, payload, m_state.myUid) && !known.contains(textOf(m, kId)))
            return true;
    }
    return false;
}

bool OutgoingSends::handleEvent(const QVariantMap &event)
{
    const QString type = textOf(event, kType);
    const QString requestId = textOf(event, kRequestId);
    if (requestId.isEmpty())
        return false;
    if (type == QLatin1String("send_ack")) {
        if (m_waiting.contains(requestId)) {
            const Sent sent = m_waiting.take(requestId);
            // A text sent again from its row: stored now, its message comes through the list.
            if (!sent.rowId.isEmpty() && textOf(payloadOf(sent.frame), kKind) == kText)
                dropRow(sent.rowId);
            return true;
        }
        // Acknowledged after its time-out: it landed after all.
        for (auto it = m_failed.begin(); it != m_failed.end(); ++it) {
            if (textOf(it->frame, kRequestId) == requestId) {
                const QString rowId = it.key();
                m_failed.erase(it);
                dropRow(rowId);
                return true;
            }
        }
        return false;
    }
    if (type != QLatin1String("send_not_confirmed") || !m_waiting.contains(requestId))
        return false;
    Sent sent = m_waiting.take(requestId);
    const bool uncertain = event.value(QStringLiteral("uncertain")).toBool();
    if (textOf(payloadOf(sent.frame), kKind) == QLatin1String("file_path"))
        Q_EMIT fileSendFailed(textOf(event, QStringLiteral("reason")));
    QVariantList pending = m_state.pendingMessages();
    if (sent.rowId.isEmpty()) {
        if (uncertain && landedMeanwhile(sent))
            return true;
        const QVariantMap payload = payloadOf(sent.frame);
        sent.rowId = QStringLiteral("__failed_text_%1").arg(m_textSeq++);
        pending.append(QVariantMap { { kId, sent.rowId },
                                     { kKind, kText },
                                     { kType, kText },
                                     { QStringLiteral("senderUid"), m_state.myUid },
                                     { QStringLiteral("senderNickname"), QStringLiteral("나") },
                                     { QStringLiteral("senderAvatarUrl"), QString() },
                                     { QStringLiteral("createdAt"), QDateTime::currentMSecsSinceEpoch() },
                                     { kText, payload.value(kText) },
                                     { kReplyTo, payload.value(kReplyTo) },
                                     { kReplyPreview, payload.value(kReplyPreview) },
                                     { kReplySender, payload.value(kReplySender) },
                                     { kUploading, false },
                                     { kSendFailedKey, true },
                                     { kSendUncertainKey, uncertain } });
    } else {
        const auto markFailed = [&](QVariantMap row) {
            row.insert(kUploading, false);
            row.insert(kSendFailedKey, true);
            row.insert(kSendUncertainKey, uncertain);
            return row;
        };
        bool found = false;
        for (QVariant &entry : pending) {
            if (textOf(entry.toMap(), kId) == sent.rowId) {
                entry = markFailed(entry.toMap());
                found = true;
            }
        }
        if (!found) {
            // Retired already: by its message (it landed), or by the hub's placeholder of a file whose
            // upload then failed, which the hub withdrew. Only the second comes back, as a failed row.
            if (sent.row.isEmpty() || landedMeanwhile(sent))
                return true;
            pending.append(markFailed(sent.row));
        }
    }
    const bool added = pending.size() != m_state.pendingMessages().size();
    m_failed.insert(sent.rowId, sent);
    m_state.setPendingMessages(pending);
    if (added)
        Q_EMIT failedRowAdded();
    return true;
}

void OutgoingSends::retry(const QString &rowId)
{
    if (!m_failed.contains(rowId))
        return;
    const Sent sent = m_failed.take(rowId);
    QVariantList pending = m_state.pendingMessages();
    for (QVariant &entry : pending) {
        QVariantMap row = entry.toMap();
        if (textOf(row, kId) != rowId)
            continue;
        row.insert(kUploading, true);
        row.remove(kSendFailedKey);
        row.remove(kSendUncertainKey);
        entry = row;
    }
    m_state.setPendingMessages(pending);
    // The same frame under the same request id: what was sent is what goes again.
    send(sent.frame, rowId);
}

void OutgoingSends::remove(const QString &rowId)
{
    if (m_failed.remove(rowId))
        dropRow(rowId);
}

void OutgoingSends::retired(const QVariantList &rows)
{
    for (const QVariant &row : rows)
        m_failed.remove(textOf(row.toMap(), kId));
}

void OutgoingSends::dropRow(const QString &rowId)
{
    QVariantList pending = m_state.pendingMessages();
    for (qsizetype i = 0; i < pending.size(); ++i) {
        if (textOf(pending.at(i).toMap(), kId) != rowId)
            continue;
        const QVariantMap row = pending.takeAt(i).toMap();
        m_state.setPendingMessages(pending);
        Q_EMIT rowDropped(row);
        return;
    }
}

} // namespace quillmere::app

#pragma once

#include "app/features/chat/composer/composer_send.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

class ChatIpcClient;
class ChatRoomState;

// A picture shrunk for sending: 1280 pixels wide (smaller ones are enlarged), turned upright by its EXIF
// orientation, transparent pixels on white, as a JPEG of quality 70 under the temporary folder with a name
// no other process uses. None when the file cannot be decoded as a picture.
std::optional<QString> compressImageForDesktop(const QString &path);
// The largest picture a shrink makes; an extreme aspect ratio is narrowed to stay below it.
inline constexpr qint64 kMaxShrunkPixels = 24'000'000;

// The local rows that show a picture or file while it uploads.
QVariantMap imagePlaceholder(int seq, const QString &myUid, const QString &path, qint64 nowMs);
QVariantMap filePlaceholder(int seq, const QString &myUid, const QString &fileName, qint64 nowMs);

// The "send" frames of one send, in their order: picture, file, text. `imagePath` is the picture to send
// (shrunk or as picked), `fileTempId` the id of the file's placeholder.
QList<QVariantMap> sendFrames(const QString &roomId, const QString &myUid, const ComposerSend &send,
                              const QString &imagePath, const QString &fileTempId);
// The payload of one of those frames.
QVariantMap payloadOf(const QVariantMap &frame);

// The window's own sends until the hub has them. Each "send" frame goes out under a request id of its own;
// one answered "send_failed", not confirmed in time or not handed to the hub turns its row into a failed
// row (a picture's or file's placeholder, or a local row holding the text), which keeps the frame so that
// "다시 보내기" sends exactly it again, under the same request id. A late acknowledgement, or the message
// arriving after all (the list retires the row), ends the failed row; a failure that was certain (the frame
// never left) is never taken for an arrival.
class OutgoingSends : public QObject {
    Q_OBJECT
public:
    OutgoingSends(ChatIpcClient &client, ChatRoomState &state, QObject *parent = nullptr);

    // Sends one "send" frame; `rowId` is the id of its placeholder (picture, file), empty for a text.
    void send(QVariantMap frame, const QString &rowId);
    // The client's "send_ack" and "send_not_confirmed" events; true when the event answered one of ours.
    bool handleEvent(const QVariantMap &event);
    // A failed row: sent again as it was, or taken out of the list.
    void retry(const QString &rowId);
    void remove(const QString &rowId);
    // Rows a list of the hub retired (their messages arrived): nothing more is followed for them.
    void retired(const QVariantList &rows);

    bool isFailed(const QString &rowId) const { return m_failed.contains(rowId); }
    int waitingCount() const { return static_cast<int>(m_waiting.size()); }

Q_SIGNALS:
    // A failed row joined the list at its end (a text's, or a row its list had retired).
    void failedRowAdded();
    // A file's send was not confirmed, for the reason the client gave.
    void fileSendFailed(const QString &reason);
    // A row that is gone without its message arriving in the list (removed by the user, or a text whose
    // send was acknowledged): the files only it used may go.
    void rowDropped(const QVariantMap &row);

private:
    struct Sent {
        QVariantMap frame; // as it went, with its request id
        QString rowId; // empty for a text that has no row yet
        QVariantList before; // the messages as they were when the send went (shared, not copied)
        QVariantMap row; // the row as it was when the send went
    };
    bool landedMeanwhile(const Sent &sent) const;
    void dropRow(const QString &rowId);

    ChatIpcClient &m_client;
    ChatRoomState &m_state;
    QHash<QString, Sent> m_waiting; // by request id
    QHash<QString, Sent> m_failed; // by row id
    int m_textSeq = 0;
};

// Marks of a local row (a placeholder or a failed text): it is being sent, its send failed, and whether that
// failure was uncertain (the hub may still store it).
inline const QString kSendFailedKey = QStringLiteral("sendFailed");
inline const QString kSendUncertainKey = QStringLiteral("sendUncertain");

} // namespace quillmere::app

#pragma once

#include "app/services/hub/message_merge.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class QTimer;

namespace quillmere::app {

namespace hub {
class HubClient;
}

// The local rows (upload placeholders, the rows of texts being sent again or failed) that the hub's
// messages `messages` cover. A file placeholder goes when a file message carries its id as tempId, or is
// mine with the same file name. A picture placeholder goes for a picture message of mine with a URL that
// was not met before (`seenIds`, which this updates): one placeholder per new picture, the oldest still
// uploading first, so a picture sent earlier never retires one still uploading. A text row goes for a new
// text message of mine with the same text. A row whose send certainly never reached the hub stays.
QVariantList remainingPlaceholders(const QVariantList &pending, const QVariantList &messages,
                                   QSet<QString> &seenIds);

// One room's timeline in its chat window: the conversation as the hub reports it (live messages appended,
// histories merged in, read updates, deletions, removals, older pages put in front) followed by this
// window's own rows (the placeholders of pictures and files while they upload, the rows of failed sends),
// and the life of every send the window makes: pending until the hub acknowledges it, failed when the hub
// answers send_failed, no acknowledgement comes in time or the frame never reached the hub, then sent
// again or removed by the user, or ended by a late acknowledgement or by its message arriving.
//
// A text names the document it is stored under ("messageId"), so the timeline knows its message by id:
// its local copy (the room's listener shows a write before the cloud took it, without a time) is the
// text's row, marked as being sent (`isUploading`) while the send waits and as failed when it failed
// uncertainly; a text the cloud refused, or whose copy is gone, has a failed row of its own holding what was
// typed. The text landed only when its message comes with the cloud's time. An answer of the hub that
// leaves the outcome unknown keeps the text pending until its time is up; a refusal fails it at once.
//
// A view follows it by row ranges: rows are the messages, then the local rows, and every change is told
// as the rows it inserted, changed or removed (a merged history, which may reorder everything, as a
// reset). Nothing here walks the whole conversation for one new message.
class ChatTimeline : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int sendConfirmMs = 40000; // a send not acknowledged by then is reported as not confirmed
    };
    enum class SendState { Pending, Failed };

    ChatTimeline(hub::HubClient &client, QString myUid, QObject *parent = nullptr);
    ~ChatTimeline() override;

    void setTimings(const Timings &timings) { m_timings = timings; }

    // ---- Rows ----
    int rowCount() const { return static_cast<int>(m_store.messages.size() + m_local.size()); }
    int messageCount() const { return static_cast<int>(m_store.messages.size()); }
    QVariantMap rowAt(int index) const;
    // Rows first..last, both included.
    QList<QVariantMap> rowsIn(int first, int last) const;
    QList<QVariantMap> allRows() const { return rowsIn(0, rowCount() - 1); }
    // The hub's part, oldest first.
    const QVariantList &messages() const { return m_store.messages; }
    const QList<QVariantMap> &localRows() const { return m_local; }
    QSet<QString> localRowIds() const;

    // Ids of others' messages that `uid` has not read, in list order: what a read mark names.
    QStringList unreadIds(const QString &uid) const;

    // ---- Conversation ----
    // Older messages in front, those whose id is not held yet, in page order. Returns how many went in.
    int prependOlder(const QVariantList &page);

    // ---- Sends ----
    // A new local row at the end (a placeholder shown while its upload runs).
    void addLocalRow(const QVariantMap &row);
    // A text held back before it goes (its room is still being made): its row shows it being sent at once,
    // under the message id fixed in `frame` now. Returns the row's id, for send().
    QString addPendingText(QVariantMap &frame);
    int nextLocalSeq() { return m_localSeq++; }
    // Sends one "send" frame under a request id of its own (the frame's "requestId" when it has one);
    // `rowId` is its local row (a picture's or file's placeholder), empty for a text. Returns the id.
    QString send(QVariantMap frame, const QString &rowId = {});
    // A failed row: sent again exactly as it went, under the same request id, or taken out.
    void retry(const QString &rowId);
    void remove(const QString &rowId);
    bool isFailed(const QString &rowId) const { return m_failed.contains(rowId); }
    // Sends still waiting for the hub's answer.
    int waitingCount() const { return static_cast<int>(m_waiting.size()); }
    std::optional<SendState> sendState(const QString &requestId) const;
    // The document a text send is stored under (empty for another send or an unknown request id).
    QString documentOf(const QString &requestId) const;

Q_SIGNALS:
    void rowsInserted(int first, int last);
    void rowsChanged(int first, int last);
    void rowsRemoved(int first, int last);
    // A merged history: the rows may all have moved.
    void rowsReset();
    // The hub's part changed (a message, a history, a deletion, a removal, a read update that moved a
    // message): what the page does for a new last message follows this, once per change.
    void conversationChanged();
    // A send not confirmed: {type "send_not_confirmed", roomId, uncertain, requestId, reason}.
    void sendNotConfirmed(const QVariantMap &event);
    // A file's send was not confirmed, for that reason.
    void fileSendFailed(const QString &reason);
    // A failed row joined the rows at their end (a text's, or a row its message had retired).
    void failedRowAdded();
    // Local rows their messages retired.
    void rowsRetired(const QList<QVariantMap> &rows);
    // A local row gone without its message arriving (removed by the user, or a text whose send was
    // acknowledged): the files only it used may go.
    void rowDropped(const QVariantMap &row);

private:
    struct Send {
        QVariantMap frame; // as it went, with its request id
        QString rowId; // empty for a text that has no row yet
        quint64 arrivalsBefore = 0; // arrivals counted when it went
        QVariantMap row; // the row as it was when it went
        QTimer *timer = nullptr;
        QString documentId; // a text's message id
        bool uncertain = false; // how it failed
    };

    void onMessage(const QVariantMap &frame);
    void onHistory(const QVariantList &incoming);
    void onReadUpdate(const QString &id, const QStringList &readBy, std::optional<qint64> createdAt);
    void onDeleted(const QString &id);
    void onRemoved(const QString &id);
    void onUpload(const QVariantMap &frame);
    void onAcknowledged(const QString &requestId);
    void onSendFailed(const QString &requestId, const QString &reason, bool uncertain);
    void notConfirmed(const QString &requestId, bool uncertain, const QString &reason);
    // A text whose send failed: its local copy shows the failure, else a failed row of its own.
    void textFailed(Send sent, bool uncertain);
    // What the message of a followed text says of its send, after the message came or changed.
    void settleText(const QString &documentId);
    // The text's message arrived with the cloud's time: its send is over, whatever it was.
    void textLanded(const QString &documentId);
    // The rows of the message id go (a local copy withdrawn, or taken out by the user).
    void removeMessageRows(const QString &id);
    QVariantMap decorated(QVariantMap message) const;
    Send *followedText(const QString &documentId, QString *failedKey);

    int indexOfMessage(const QString &id) const;
    int indexOfLocal(const QString &rowId) const;
    void noteArrivals(int first, int last);
    // Takes out the local rows that the messages cover, telling the view and the sends.
    void retireCovered(const QVariantList &messages);
    bool landedMeanwhile(const Send &send) const;
    void setLocal(int localIndex, const QVariantMap &row);
    void dropLocal(const QString &rowId);
    void flushChanged();
    void stopTimer(Send &send);

    hub::HubClient &m_client;
    const QString m_myUid;
    Timings m_timings;
    hub::MessageListState m_store;
    QList<QVariantMap> m_local;
    QSet<QString> m_seenIds; // messages that have had their chance to retire a local row
    QHash<QString, quint64> m_arrival; // message id → when it first came, counted
    quint64 m_arrivals = 0;
    QHash<QString, Send> m_waiting; // by request id
    QHash<QString, Send> m_failed; // by row id (a text's local copy: its message id)
    QHash<QString, QString> m_texts; // text sends followed (waiting or failed): message id → request id
    int m_localSeq = 0;
    int m_textSeq = 0;
    // Local copies of uncertain texts the user took out: a copy that the cloud takes after all comes back
    // (by its time in a read update, or as a message), since the room holds it then.
    QHash<QString, QVariantMap> m_discarded;
    QSet<QString> m_changedIds; // read updates told together on the next turn
    bool m_flushScheduled = false;
};

// Marks of a local row: its send failed, and whether that failure was uncertain (the hub may still store
// it).
inline const QString kSendFailedKey = QStringLiteral("sendFailed");
inline const QString kSendUncertainKey = QStringLiteral("sendUncertain");

} // namespace quillmere::app

#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/data/history_repository.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace quillmere::app::history {

// What the history runs on: the user's cloud index and the room messages, and who is signed in now.
struct HistoryCloud {
    data::GroupHistoryRepository index;
    std::function<QString()> signedInUid;
};

// Every group message that reached a user's windows, per user and room: a local journal of JSON lines under
// the application's data folder, mirrored to the user's cloud index so that the history can be rebuilt on
// another machine. The journal file is appended to; it is rewritten in one piece only when it has grown to
// more than twice the entries it holds, and when its room is released.
class GroupChatHistory : public QObject {
    Q_OBJECT
public:
    using Record = std::function<void(const QString &event, const DiagnosticFields &fields)>;

    // folder: where the journals live ("<folder>/group_chat_history/..."); empty: the application's data
    // folder.
    GroupChatHistory(HistoryCloud cloud, QString folder = {}, QObject *parent = nullptr);
    ~GroupChatHistory() override;

    // Loads the journal once; fails when its folder cannot be made or its file cannot be read.
    QCoro::Task<void> open(QString uid, QString roomId);
    // Journals one delivered message; a message already journaled as it is writes nothing. Throws when the
    // file cannot be written.
    void record(const QString &uid, const QString &roomId, const QVariantMap &message);
    // Uploads the pending entries of the journal; ends when nothing is pending or the upload stopped.
    QCoro::Task<void> flush(QString uid, QString roomId);
    // Drops the room's journals from memory once nothing of them is pending or uploading.
    void releaseRoom(const QString &roomId);

    // Journal entries older than beforeKey (all when empty), newest first.
    QList<data::HistoryReference> localReferences(const QString &uid, const QString &roomId,
                                                  const QString &beforeKey, int limit) const;
    // The cloud index, newest first, older than afterKey when it is not empty; read from the server.
    QCoro::Task<QList<data::HistoryReference>> page(QString uid, QString roomId, QString afterKey, int limit);
    const data::GroupHistoryRepository &index() const { return m_cloud.index; }

    // The journal file of a user's room.
    QString journalPath(const QString &uid, const QString &roomId) const;
    // A text as a file name: its UTF-8 bytes in URL-safe base64 without padding; and back.
    static QString fileName(const QString &text);
    static QString textOfFileName(const QString &name);

    bool isOpen(const QString &uid, const QString &roomId) const;
    int pendingCount(const QString &uid, const QString &roomId) const;
    QJsonObject entry(const QString &uid, const QString &roomId, const QString &messageId) const;

    // Shortened by tests and benchmarks; the diagnostics events go to ChatDiagnostics unless replaced.
    void setUploadIntervalMs(int ms);
    void setRecorder(Record record) { m_record = std::move(record); }
    // How long an own message without a creation time counts as still being written.
    void setOwnPendingGraceMs(qint64 ms) { m_ownPendingGraceMs = ms; }

Q_SIGNALS:
    // A flush of the journal ended (ok: without failure).
    void flushed(const QString &uid, const QString &roomId, bool ok);

private:
    struct Journal;
    class Upload;

    static QString keyOf(const QString &uid, const QString &roomId);
    Journal *journal(const QString &key) const;
    std::unique_ptr<Journal> load(const QString &uid, const QString &roomId) const;
    void save(Journal &journal, QJsonObject entry);
    void compact(Journal &journal);
    QCoro::Task<void> upload(QString key);
    void releaseIdleRoom(const QString &key);
    void tick();
    QCoro::Task<void> flushFromTimer(QString uid, QString roomId);
    void recordEvent(const QString &event, const DiagnosticFields &fields) const;

    HistoryCloud m_cloud;
    QString m_folder;
    std::unordered_map<QString, std::unique_ptr<Journal>> m_journals; // by key
    QHash<QString, std::shared_ptr<Upload>> m_uploads; // running, by key
    std::set<QString> m_released;
    QTimer *m_timer = nullptr;
    int m_uploadIntervalMs = 10000;
    qint64 m_ownPendingGraceMs = 10 * 60 * 1000;
    QElapsedTimer m_clock;
    Record m_record;
};

} // namespace quillmere::app::history

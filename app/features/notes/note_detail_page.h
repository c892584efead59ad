#pragma once

#include "app/features/notes/note_text.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTextBrowser;
class QNetworkAccessManager;

namespace quillmere::app {

class DesktopShell;

namespace hub {
class HubClient;
}

// How a recall through the hub ended.
enum class RecallAnswer { Done, Failed, NoAnswer };

// Sends "recall_note" {noteId, toUid} on a connected client and waits for its answer, "recall_note_done" or
// "recall_note_failed" naming the note, at most `timeoutMs`.
QCoro::Task<RecallAnswer> recallThroughHub(hub::HubClient *client, QString noteId, QString toUid,
                                           int timeoutMs = 10000);

// What the note-detail window reaches beyond itself.
struct NoteDetailReach {
    QString signedInUid; // the process's account, "" when none
    // The host: hide and show this window, open a note window (true when it did), end the process.
    std::function<void()> hideWindow;
    std::function<void()> showWindow;
    std::function<QCoro::Task<bool>(QString uid, QString nickname)> openNoteWindow;
    std::function<void(int code)> exit;
    // The hub's recall of the note.
    std::function<QCoro::Task<RecallAnswer>(QString noteId, QString toUid)> recall;
    // A file of the note downloaded and opened.
    std::function<void(QString url, QString name)> openFile;
    // A link opened outside the program.
    std::function<bool(QUrl)> openUrl;
    // "폴더 열기" after a saved picture.
    DesktopShell *shell = nullptr;
    // Where saved pictures go (empty: the downloads folder of the chat files).
    QString saveFolder;
};

// One note in a window of its own, read only from its note JSON: who sent it (to whom, for a sent note) and
// when, its text with its links, its pictures and files, "답장 보내기" and "닫기", and for a sent note
// "쪽지 회수".
class NoteDetailPage : public QWidget {
    Q_OBJECT
public:
    NoteDetailPage(QVariantMap note, bool isSent, NoteDetailReach reach, QWidget *parent = nullptr);
    ~NoteDetailPage() override;

    QString counterpartName() const { return m_name; }
    QString timeText() const;
    QString displayText() const;
    const QList<NoteTextSpan> &spans() const { return m_spans; }
    QStringList imageUrls() const { return m_images; }
    int fileCount() const { return int(m_files.size()); }
    QString replyTarget() const;
    QString myUid() const;
    bool attachmentsExpanded() const { return m_expanded; }
    QWidget *attachmentRow() const { return m_attachmentRow; }
    QPushButton *recallButton() const { return m_recall; }
    QTextBrowser *textBox() const { return m_text; }

    void setAttachmentsExpanded(bool expanded);
    void openLink(const QUrl &url);
    QCoro::Task<> reply();
    QCoro::Task<> recall();
    // The picture in a sheet with zoom and "저장하기".
    void showImagePreview(const QString &url);
    // Downloads the picture and says where it went; "저장 실패" when it could not.
    QCoro::Task<QString> saveImage(QString url);

Q_SIGNALS:
    void noticeShown(const QString &text);
    void saved(const QString &path);

private:
    void buildAttachments();
    void notice(const QString &text, int ms);

    QVariantMap m_note;
    bool m_isSent;
    NoteDetailReach m_reach;
    QString m_name;
    QString m_content;
    QList<NoteTextSpan> m_spans;
    QStringList m_images;
    QList<std::pair<QString, QString>> m_files; // name, url
    bool m_expanded = true;
    QTextBrowser *m_text = nullptr;
    QWidget *m_attachmentRow = nullptr;
    QWidget *m_attachments = nullptr;
    QLabel *m_chevron = nullptr;
    QPushButton *m_recall = nullptr;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace quillmere::app

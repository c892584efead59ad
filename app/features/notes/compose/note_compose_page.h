#pragma once

#include "app/features/notes/compose/note_attachments.h"
#include "app/features/notes/compose/note_draft.h"
#include "app/features/notes/compose/note_editor.h"
#include "app/features/notes/compose/note_receiver_selector.h"
#include "app/features/notes/compose/note_receivers.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace quillmere::app {
namespace hub {
class HubClient;
}
} // namespace quillmere::app

namespace quillmere::app::notes {

class NoteSender;

struct NoteComposeTimings {
    std::chrono::milliseconds noteReady { 80 }; // after connecting: note_ready, request_preset_receivers
    std::chrono::milliseconds presetRepeat { 200 }; // after the start: request_preset_receivers again
    std::chrono::milliseconds sendingState { 1000 }; // the sending state shown before the window hides
    std::chrono::milliseconds friendsRequest { 150 }; // after the selector opened: its first page asked for
    std::chrono::milliseconds friendsTimeout { 10000 }; // a page not answered by then is given up
};

// What the composer reaches outside itself. Every member may be left empty (the page then does without).
struct NoteComposeServices {
    hub::HubClient *client = nullptr; // room "note"
    NoteSender *sender = nullptr; // the background send; none: a send fails
    NoteDraftStore *drafts = nullptr;
    std::function<QString()> signedInUid;
    std::function<void()> hideWindow; // out of sight, the process goes on
    std::function<void()> showWindow; // back as it was
    std::function<void()> closeWindow; // the note went out
    std::function<QStringList()> pickImages; // none: the system's file dialog
    std::function<QStringList()> pickFiles;
    // The screen capture: starts one and reports the captured PNG, or a notice when it failed (nothing
    // when the user gave up). None: capture is not offered.
    std::function<void(QWidget *page, std::function<void(QByteArray png)> captured,
                       std::function<void(QString notice)> failed)>
        capture;
    QString captureFolder; // where captures are written; empty: the temporary folder
    NoteComposeTimings timings;
};

// The note window's only screen: the receivers as chips, the editor, the secret choice, the pictures and
// files, and the send. A note is never lost: it is saved as a draft before the window hides, and a send
// that fails shows the window again with the note and a retry.
class NoteComposePage : public QWidget {
    Q_OBJECT
public:
    NoteComposePage(QString myUid, std::optional<QStringList> receiverUids,
                    std::optional<QStringList> receiverNames, NoteComposeServices services,
                    QWidget *parent = nullptr);
    ~NoteComposePage() override;

    // The editor, once the web part made it (the page takes it over).
    void setEditor(NoteEditor *editor);
    // The editor could not be made at all.
    void setEditorFailed();
    // The screen capture, once the web part can offer it.
    void setCapture(decltype(NoteComposeServices::capture) capture);
    NoteEditor *editor() const { return m_editor; }

    const QString &uid() const { return m_uid; }
    const QList<NoteReceiver> &receivers() const { return m_receivers; }
    // Receivers appended after those shown (repeats left out): a restored draft's.
    void addReceivers(const QList<NoteReceiver> &receivers);
    void removeReceiver(const QString &uid);
    const QList<NoteImage> &images() const { return m_images; }
    const QList<NoteFile> &files() const { return m_files; }
    bool isSecret() const { return m_isSecret; }
    int secretSeconds() const { return m_secretSeconds; }
    void setSecret(bool on);
    void setSecretSeconds(int seconds);
    bool isSending() const { return m_isSending; }
    bool isDragging() const { return m_isDragging; }
    // The text typed while the editor is not usable.
    QString plainText() const;

    // The receiver selector ("받는사람 추가"): opens it and asks the hub for the first page, unless a page
    // is still awaited. Further pages are asked for as its list nears its end, while more may come.
    void openFriendSelector();
    void loadMoreFriends();
    NoteReceiverSelector *receiverSelector() const { return m_selector; }

    // The bottom row's buttons and the drop.
    QCoro::Task<> pickImages();
    QCoro::Task<> pickFiles();
    void captureScreen();
    void handleDroppedFiles(const QStringList &paths);
    void setDragging(bool dragging);
    void removeImage(int index);
    void removeFile(int index);

    // The send button. Completes once the note went out, or once the window shows again after a failure
    // (or nothing was sent).
    QCoro::Task<> send();

    // A draft left by an earlier composer of this user: offered on the page until restored or discarded.
    bool offersDraft() const;
    void restoreDraft();
    void discardDraft();

Q_SIGNALS:
    void receiversChanged();
    void attachmentsChanged();
    void sendingChanged(bool sending);
    // A notice at the bottom of the page.
    void noticeShown(const QString &text);
    // The background send ended: with the note gone out, or failed (the window shows again).
    void sendFinished(bool ok);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildScreen();
    void refreshReceivers();
    void refreshEditorArea();
    void refreshSecret();
    void refreshAttachments();
    void refreshSending();
    void showNotice(const QString &text, const QString &action = {}, std::function<void()> onAction = {});
    void onFrame(const QVariantMap &frame);
    void onFriendsPage(const QVariantMap &frame);
    void requestFriends(bool further);
    void confirmFriendSelection(const QStringList &selection);
    void refocusEditor();
    QCoro::Task<> initNoteIpc();
    QCoro::Task<QString> currentText();
    QCoro::Task<> alert(QString message);
    QCoro::Task<> sendInBackground(NoteDraft draft);
    void offerDraft(const NoteDraft &draft);

    const QString m_myUid;
    const std::optional<QStringList> m_receiverUids;
    const std::optional<QStringList> m_receiverNames;
    NoteComposeServices m_services;
    QString m_uid;
    QList<NoteReceiver> m_receivers;
    QList<NoteImage> m_images;
    QList<NoteFile> m_files;
    bool m_isSecret = false;
    int m_secretSeconds = 10;
    bool m_isSending = false;
    bool m_isDragging = false;
    bool m_editorFailed = false;
    QPointer<NoteEditor> m_editor;
    std::optional<NoteDraft> m_offeredDraft;
    // What the last send uploaded, by local path: a retry reuses it.
    QList<NoteImage> m_uploadedImages;
    QList<NoteFile> m_uploadedFiles;

    QWidget *m_chips = nullptr;
    QLabel *m_noReceivers = nullptr;
    QScrollArea *m_chipScroll = nullptr;
    QStackedWidget *m_editorArea = nullptr;
    QLabel *m_editorStatus = nullptr;
    QPlainTextEdit *m_plainText = nullptr;
    QCheckBox *m_secretSwitch = nullptr;
    QWidget *m_secretChoices = nullptr;
    QButtonGroup *m_secretGroup = nullptr;
    QWidget *m_secretNotice = nullptr;
    QLabel *m_secretNoticeText = nullptr;
    QScrollArea *m_thumbScroll = nullptr;
    QWidget *m_thumbs = nullptr;
    QWidget *m_fileRows = nullptr;
    QPushButton *m_imageButton = nullptr;
    QPushButton *m_fileButton = nullptr;
    QPushButton *m_captureButton = nullptr;
    QPushButton *m_sendButton = nullptr;
    QWidget *m_draftBanner = nullptr;
    QWidget *m_dropOverlay = nullptr;
    NoteReceiverSelector *m_selector = nullptr;
    QTimer *m_friendsTimeout = nullptr;
    bool m_capturing = false;
};

} // namespace quillmere::app::notes

#pragma once

#include "app/features/chat/composer/composer_send.h"

#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quillmere::app {

class AttachmentStrip;
class BottomSheet;
class CaptureWatcher;
class ChatComposer;
class ClipboardSource;
class EmojiPanel;
class Preferences;
class ReplyBanner;
class ScreenSnipper;

// What the input bar is given from outside; every empty field has a default of its own (the platform's
// pickers, the system clipboard, our snipping overlay).
struct InputBarServices {
    // One picture's path, or empty when the user cancelled.
    std::function<QString(QWidget *parent)> pickImage;
    // One file, or none when the user cancelled.
    std::function<std::optional<PendingFile>(QWidget *parent)> pickFile;
    ClipboardSource *clipboard = nullptr;
    ScreenSnipper *snipper = nullptr;
    // Where the recently used emoji are kept between windows.
    const Preferences *preferences = nullptr;
    // Loads the picture of a reply to a picture.
    QNetworkAccessManager *network = nullptr;
    QString editorPage = QStringLiteral("assets/chat_editor.html");
};

// The bottom of the chat room screen: the pending attachments, the reply banner, the editor, the button
// row (capture, emoji, attach, send) and the emoji panel. A send takes the editor's text, the pending
// picture and file and the reply target, clears them and hands them over in `sendRequested`.
class InputBar : public QWidget {
    Q_OBJECT
public:
    explicit InputBar(QWidget *parent = nullptr, InputBarServices services = {});
    ~InputBar() override;

    ChatComposer &composer() { return *m_composer; }

    // The message being answered (empty: none). Choosing one puts the focus into the editor.
    void setReplyTarget(const QVariantMap &target);
    const QVariantMap &replyTarget() const { return m_replyTo; }
    // Gives the keyboard focus to the editor.
    void focusEditor();
    // Inserts text at the editor's caret, as text (emoji and anything the window wants to add).
    void insertText(const QString &text);

    // Something to send: text in the editor, or a picture or file attached.
    bool hasSomethingToSend() const;
    const QString &pendingImagePath() const { return m_pendingImagePath; }
    const std::optional<PendingFile> &pendingFile() const { return m_pendingFile; }
    bool isEmojiPanelOpen() const { return m_showEmojiPicker; }
    EmojiPanel *emojiPanel() const { return m_emojiPanel; }

    // The send button's action: with an attachment it sends at once, else it asks the editor for its text.
    void sendChatWebContent();
    // Sends what is in the composer now.
    void sendMessage();
    void toggleEmojiPanel();
    void showAttachMenu();
    void pickImage();
    void pickFile();
    void captureScreen();
    // A finished drop on the window: only the first path counts.
    void handleDrop(const QStringList &paths);
    void handleDroppedFile(const QString &path);
    // A send the window could not make comes back: its text, picture, file and reply target, each where
    // the user has not put a new one meanwhile.
    void takeBack(const ComposerSend &send);

Q_SIGNALS:
    // One send, already cleared from the composer.
    void sendRequested(const quillmere::app::ComposerSend &send);
    // A short notice for the window to show.
    void noticeRequested(const QString &text);
    // The user removed the reply target.
    void replyTargetCleared();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> sendTask(std::optional<QString> pastedImage, QString pastedText);
    void closeEmojiPanel();
    void refresh();
    void refreshEditorState();
    void refreshSendLook();
    void storeCapture(const QByteArray &png);
    void setPendingImage(const QString &path, bool clearFile);

    InputBarServices m_services;
    std::unique_ptr<ClipboardSource> m_ownClipboard;
    std::unique_ptr<ScreenSnipper> m_ownSnipper;
    QPointer<CaptureWatcher> m_capture;

    AttachmentStrip *m_strip = nullptr;
    ReplyBanner *m_banner = nullptr;
    QWidget *m_editorBox = nullptr;
    QStackedWidget *m_editorStack = nullptr;
    QLabel *m_editorFailed = nullptr;
    QToolButton *m_captureButton = nullptr;
    QToolButton *m_emojiButton = nullptr;
    QToolButton *m_attachButton = nullptr;
    QPushButton *m_sendButton = nullptr;
    EmojiPanel *m_emojiPanel = nullptr;
    QPointer<BottomSheet> m_attachSheet;
    ChatComposer *m_composer = nullptr;

    QString m_pendingImagePath;
    std::optional<PendingFile> m_pendingFile;
    QSet<QString> m_ownFiles; // pictures this bar wrote (captures): they go with the send
    QVariantMap m_replyTo;
    bool m_showEmojiPicker = false;
    bool m_destroying = false;
};

} // namespace quillmere::app

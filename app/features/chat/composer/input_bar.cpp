/*
 * Holds the message being composed, apart from the text, which lives in ChatComposer: a pending
 * picture, a pending file and a reply target. Pickers, drops, screen captures and the emoji panel
 * change that state, and refresh() then passes it on to the strip, the banner and the buttons.
 * Sends end in sendTask(), which takes the state into a ComposerSend, waits for the editor to be
 * cleared and emits sendRequested. A refused send can come back through takeBack(), which fills
 * only the places still free.
 */
#include "app/features/chat/composer/input_bar.h"

#include "app/components/asset_image.h"
#include "app/components/bottom_sheet.h"
#include "app/components/rounded_box.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/core/temp_files.h"
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/emoji_panel.h"
#include "app/features/chat/composer/input_bar_parts.h"
#include "app/features/chat/composer/screen_capture.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace quillmere::app {

namespace {

const QString kRecentsKey = QStringLiteral("chat_emoji_recents");
const QString kPickImageFocus = QStringLiteral("document.getElementById(\"editor\").focus();");

QString defaultPickImage(QWidget *parent)
{
    return QFileDialog::getOpenFileName(parent, QStringLiteral("이미지 선택"), QString(),
                                        QStringLiteral("이미지 (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
}

std::optional<PendingFile> defaultPickFile(QWidget *parent)
{
    const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("파일 선택"));
    // A cancelled dialog gives an empty path, which must not turn into an attachment.
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    return PendingFile { info.fileName(), path, info.size() };
}

QToolButton *iconButton(const QString &icon, const QString &tip, const QString &name)
{
    const Theme &t = AppTheme::lightChatTheme();
    auto *button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(assetIcon(icon, t.greyText, QSize(22, 22)));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(36, 36);
    button->setToolTip(tip);
    return button;
}

// The rounded box the editor sits in.
class EditorBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::lightChatTheme();
        // Once the page has the keyboard, the focus lies with a widget inside this box, so the
        // box's own focus alone would not do.
        const bool focused = hasFocus() || isAncestorOf(QApplication::focusWidget());
        paintRoundedBox(this, 12, t.field, focused ? t.focus : t.outline);
    }
};

} // namespace

// A service left empty gets the default. The clipboard and the snipper are used through plain
// pointers, so the bar owns the ones it makes itself, while those passed in must outlive it.
InputBar::InputBar(QWidget *parent, InputBarServices services)
    : QWidget(parent)
    , m_services(std::move(services))
{
    // Lets a ComposerSend travel through queued connections.
    qRegisterMetaType<ComposerSend>();
    if (!m_services.pickImage)
        m_services.pickImage = defaultPickImage;
    if (!m_services.pickFile)
        m_services.pickFile = defaultPickFile;
    if (!m_services.clipboard) {
        m_ownClipboard = std::make_unique<SystemClipboard>();
        m_services.clipboard = m_ownClipboard.get();
    }
    if (!m_services.snipper) {
        m_ownSnipper = std::make_unique<OverlaySnipper>();
        m_services.snipper = m_ownSnipper.get();
    }
    const Theme &t = AppTheme::lightChatTheme();
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, t.surface);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_strip = new AttachmentStrip;
    // The strip only reports the click; the state is here, and refresh() shows the strip what is
    // left. The same goes for the file and the banner below.
    connect(m_strip, &AttachmentStrip::imageRemoved, this, [this] {
        m_pendingImagePath.clear();
        refresh();
    });
    connect(m_strip, &AttachmentStrip::fileRemoved, this, [this] {
        m_pendingFile.reset();
        refresh();
    });
    column->addWidget(m_strip);

    m_banner = new ReplyBanner;
    m_banner->setNetwork(m_services.network);
    connect(m_banner, &ReplyBanner::cleared, this, [this] {
        // Cleared before refresh(), which would otherwise hand the old target straight back to the
        // banner.
        m_replyTo.clear();
        refresh();
        Q_EMIT replyTargetCleared();
    });
    column->addWidget(m_banner);

    auto *boxMargin = new QHBoxLayout;
    boxMargin->setContentsMargins(10, 8, 10, 4);
    m_editorBox = new EditorBox;
    m_editorBox->setObjectName(QStringLiteral("editorBox"));
    // The box can hold the keyboard itself, which is what lets eventFilter() see Enter while there
    // is no page to type in.
    m_editorBox->setFocusPolicy(Qt::StrongFocus);
    m_editorBox->setMinimumHeight(80);
    m_editorBox->setMaximumHeight(200);
    m_editorBox->installEventFilter(this);
    auto *boxLayout = new QVBoxLayout(m_editorBox);
    // Clear of the rounded border's corners.
    boxLayout->setContentsMargins(4, 4, 4, 4);
    // The border shows where the keyboard is.
    connect(qApp, &QApplication::focusChanged, m_editorBox, qOverload<>(&QWidget::update));
    // The order of the pages is fixed by refreshEditorState(): 0 is the spinner, 1 the editor and
    // 2 the failure text.
    m_editorStack = new QStackedWidget;
    auto *spinnerPage = new QWidget;
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    auto *spinner = new Spinner(20);
    spinner->setColor(t.chatAccent);
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_editorStack->addWidget(spinnerPage);
    auto *viewPage = new QWidget;
    auto *viewLayout = new QVBoxLayout(viewPage);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    m_editorStack->addWidget(viewPage);
    m_editorFailed = new QLabel(QStringLiteral("입력창을 불러올 수 없습니다."));
    m_editorFailed->setAlignment(Qt::AlignCenter);
    m_editorFailed->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    m_editorStack->addWidget(m_editorFailed);
    boxLayout->addWidget(m_editorStack);
    boxMargin->addWidget(m_editorBox);
    column->addLayout(boxMargin);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(6, 0, 10, 8);
    buttons->setSpacing(2);
    m_captureButton = iconButton(QStringLiteral("assets/icons/capture.svg"), QStringLiteral("화면 캡쳐"),
                                 QStringLiteral("captureButton"));
    m_emojiButton = iconButton(QStringLiteral("assets/icons/smiley.svg"), QStringLiteral("이모티콘 열기"),
                               QStringLiteral("emojiButton"));
    m_attachButton
        = iconButton(QStringLiteral("assets/icons/document.svg"), QString(), QStringLiteral("attachButton"));
    m_sendButton = new QPushButton(QStringLiteral("전송"));
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_sendButton->setCursor(Qt::PointingHandCursor);
    m_sendButton->setIconSize(QSize(16, 16));
    m_sendButton->setFixedHeight(34);
    connect(m_captureButton, &QToolButton::clicked, this, &InputBar::captureScreen);
    connect(m_emojiButton, &QToolButton::clicked, this, &InputBar::toggleEmojiPanel);
    connect(m_attachButton, &QToolButton::clicked, this, &InputBar::showAttachMenu);
    connect(m_sendButton, &QPushButton::clicked, this, &InputBar::sendChatWebContent);
    buttons->addWidget(m_captureButton);
    buttons->addWidget(m_emojiButton);
    buttons->addWidget(m_attachButton);
    buttons->addStretch();
    buttons->addWidget(m_sendButton);
    column->addLayout(buttons);

    // The signals are connected before start(), so a state change during the start is not missed.
    m_composer = new ChatComposer(viewPage, this);
    connect(m_composer, &ChatComposer::stateChanged, this, &InputBar::refreshEditorState);
    connect(m_composer, &ChatComposer::textChanged, this, &InputBar::refreshSendLook);
    connect(m_composer, &ChatComposer::sendMessageRequested, this, &InputBar::sendMessage);
    connect(m_composer, &ChatComposer::sendRequested, this, &InputBar::sendChatWebContent);
    connect(m_composer, &ChatComposer::imagePasted, this,
            [this](const QString &path, const QString &text) { spawn(this, sendTask(path, text)); });
    m_composer->start(m_services.editorPage);
    if (QWebEngineView *view = m_composer->view())
        viewLayout->addWidget(view);
    // These come last because both read m_composer: one its state, the other its text, for the
    // look of the send button.
    refreshEditorState();
    refresh();
}

InputBar::~InputBar()
{
    // A send waiting for the editor may be resumed while the browser goes: it must not hand anything on.
    m_destroying = true;
    // Deleted by hand, while the bar's members still exist and after the flag is set. A guarded
    // pointer to the bar is not yet null at this point, so sendTask() needs the flag to know.
    delete m_composer;
    m_composer = nullptr;
}

// Text made of blanks alone does not count, in line with the trimming in sendTask().
bool InputBar::hasSomethingToSend() const
{
    return !m_composer->text().trimmed().isEmpty() || !m_pendingImagePath.isEmpty()
        || m_pendingFile.has_value();
}

// An empty target takes the reply away, without moving the focus and without emitting
// replyTargetCleared, which is kept for the banner's own cross.
void InputBar::setReplyTarget(const QVariantMap &target)
{
    m_replyTo = target;
    refresh();
    if (!target.isEmpty())
        focusEditor();
}

void InputBar::focusEditor()
{
    m_composer->focusEditor();
}

void InputBar::insertText(const QString &text)
{
    m_composer->insertText(text, QStringLiteral("❌ 이모티콘 삽입 실패: "));
}

// With an attachment the message goes out directly, along with the text the composer already
// holds; without one it is left to the composer's requestContent().
void InputBar::sendChatWebContent()
{
    if (!m_pendingImagePath.isEmpty() || m_pendingFile) {
        sendMessage();
        return;
    }
    m_composer->requestContent();
}

void InputBar::sendMessage()
{
    spawn(this, sendTask(std::nullopt, QString()));
}

// The arguments are taken by value because the coroutine goes on after its caller has returned.
// Everything to be sent is moved out of the bar before the only wait, so what the user types or
// attaches during it belongs to the next message, and a second call does not send the same
// attachments again.
QCoro::Task<> InputBar::sendTask(std::optional<QString> pastedImage, QString pastedText)
{
    QPointer<InputBar> self(this);
    ComposerSend send;
    send.replyTo = m_replyTo;
    if (pastedImage) {
        // A pasted picture leaves at once with what was typed; what the user attached waits for the next
        // send.
        send.text = pastedText.trimmed();
        send.imagePath = *pastedImage;
        send.imageIsTemporary = true;
    } else {
        send.text = m_composer->text().trimmed();
        // Returns before anything is cleared, so a reply target survives an attempt to send
        // nothing.
        if (send.text.isEmpty() && m_pendingImagePath.isEmpty() && !m_pendingFile)
            co_return;
        send.imagePath = m_pendingImagePath;
        // True only for a picture recorded by storeCapture() or takeBack(); a file the user picked
        // stays false. The record leaves the bar here, and from now on the send carries the
        // knowledge that the file is temporary. It has to happen before the path is cleared.
        send.imageIsTemporary = m_ownFiles.remove(m_pendingImagePath);
        send.file = m_pendingFile;
        m_pendingImagePath.clear();
        m_pendingFile.reset();
    }
    // The editor's text as this send took it: only that is cleared from the page.
    const QString taken = pastedImage ? pastedText : m_composer->text();
    m_replyTo.clear();
    // Comes after the text was read into `taken`, which keeps the blanks that send.text has lost,
    // so that it matches what the page holds.
    m_composer->setText(QString());
    refresh();
    // The result does not decide anything: the message goes out even if the editor could not be
    // cleared.
    const bool cleared = co_await m_composer->clearEditor(taken);
    Q_UNUSED(cleared);
    // The pointer is tested first, since m_destroying cannot be read once the bar is gone.
    if (!self || m_destroying)
        co_return;
    Q_EMIT sendRequested(send);
}

void InputBar::toggleEmojiPanel()
{
    if (m_showEmojiPicker) {
        closeEmojiPanel();
        return;
    }
    // The panel is made at the first opening and then only hidden and shown, so its recent emoji
    // stay in memory and the preferences are read once.
    if (!m_emojiPanel) {
        m_emojiPanel = new EmojiPanel(this);
        // The layout is the column made in the constructor, so the panel ends up below the
        // buttons.
        static_cast<QVBoxLayout *>(layout())->addWidget(m_emojiPanel);
        if (m_services.preferences)
            m_emojiPanel->setRecents(m_services.preferences->getString(kRecentsKey).value_or(QString()));
        connect(m_emojiPanel, &EmojiPanel::emojiChosen, this, [this](const QString &emoji) {
            // With no usable editor the emoji is not inserted, though the panel has already
            // counted it as recent.
            if (m_composer->isUsable())
                insertText(emoji);
        });
        connect(m_emojiPanel, &EmojiPanel::closeRequested, this, &InputBar::closeEmojiPanel);
        connect(m_emojiPanel, &EmojiPanel::recentsChanged, this, [this](const QString &serialised) {
            if (m_services.preferences)
                m_services.preferences->setString(kRecentsKey, serialised);
        });
    }
    m_showEmojiPicker = true;
    m_emojiPanel->setCurrentTab(0);
    m_emojiPanel->show();
    // Takes the keyboard from whichever widget of the application has it; closeEmojiPanel() brings
    // it back to the editor.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    refresh();
}

void InputBar::closeEmojiPanel()
{
    // Without this, closing a panel that is not open would pull the focus into the editor.
    if (!m_showEmojiPicker)
        return;
    m_showEmojiPicker = false;
    if (m_emojiPanel)
        m_emojiPanel->hide();
    refresh();
    // The box gets the focus first, so Enter still reaches eventFilter() if the page cannot take
    // it over.
    m_editorBox->setFocus(Qt::OtherFocusReason);
    focusEditor();
}

void InputBar::showAttachMenu()
{
    // One sheet at a time: further clicks do nothing while this one is there.
    if (m_attachSheet)
        return;
    const Theme &t = AppTheme::lightChatTheme();
    QWidget *host = window();
    // The height is a share of the window, aiming at 190 pixels but at most 0.4: a window 800 high
    // gives 0.2375, one 400 high would give 0.475 and gets 0.4. The qMax keeps a window without
    // height from dividing by zero.
    auto *sheet = new BottomSheet(host, qMin(0.4, 190.0 / qMax(1, host->height())), 0.05);
    m_attachSheet = sheet;
    auto *content = new QWidget;
    auto *rows = new QVBoxLayout(content);
    rows->setContentsMargins(12, 0, 12, 12);
    auto addRow
        = [&](const QString &icon, const QString &text, const QString &name, void (InputBar::*action)()) {
              auto *row = new QPushButton(assetIcon(icon, t.chatAccent, QSize(22, 22)), text);
              row->setObjectName(name);
              row->setFlat(true);
              row->setIconSize(QSize(22, 22));
              row->setCursor(Qt::PointingHandCursor);
              row->setStyleSheet(
                  QStringLiteral("QPushButton { text-align: left; padding: 12px 8px; font-size: %1pt; }")
                      .arg(t.body));
              // The sheet is dismissed before the action runs, because the default pickers block
              // in a dialog until the user is done.
              connect(row, &QPushButton::clicked, this, [this, action] {
                  if (m_attachSheet)
                      m_attachSheet->dismiss();
                  (this->*action)();
              });
              rows->addWidget(row);
          };
    addRow(QStringLiteral("assets/icons/image.svg"), QStringLiteral("이미지 선택"),
           QStringLiteral("pickImageRow"), &InputBar::pickImage);
    addRow(QStringLiteral("assets/icons/document.svg"), QStringLiteral("파일 선택"),
           QStringLiteral("pickFileRow"), &InputBar::pickFile);
    rows->addStretch();
    sheet->setContent(content);
    sheet->open();
}

// `clearFile` tells apart a picture that takes the place of an attached file (picked or dropped)
// from one that joins it (captured).
void InputBar::setPendingImage(const QString &path, bool clearFile)
{
    m_pendingImagePath = path;
    if (clearFile)
        m_pendingFile.reset();
    refresh();
}

void InputBar::pickImage()
{
    const QString path = m_services.pickImage(window());
    // A cancelled choice leaves the earlier attachment as it was.
    if (path.isEmpty())
        return;
    setPendingImage(path, true);
    m_composer->runScript(kPickImageFocus, QStringLiteral("❌ Chat WebView focus 실패: "));
}

void InputBar::pickFile()
{
    const auto file = m_services.pickFile(window());
    if (!file)
        return;
    // A picked file takes the place of a pending picture, as a picked picture does of a file.
    m_pendingFile = file;
    m_pendingImagePath.clear();
    refresh();
}

void InputBar::captureScreen()
{
    // One capture at a time; a watcher that has stopped running does not stand in the way of a new
    // one.
    if (m_capture && m_capture->isRunning())
        return;
    auto *watcher = new CaptureWatcher(*m_services.clipboard, *m_services.snipper, this);
    m_capture = watcher;
    connect(watcher, &CaptureWatcher::captured, this, &InputBar::storeCapture);
    connect(watcher, &CaptureWatcher::failed, this, &InputBar::noticeRequested);
    // Each of the three outcomes gets rid of the watcher. It is still emitting at that moment,
    // hence deleteLater, and storeCapture() is connected before it.
    connect(watcher, &CaptureWatcher::ended, watcher, &QObject::deleteLater);
    connect(watcher, &CaptureWatcher::captured, watcher, &QObject::deleteLater);
    connect(watcher, &CaptureWatcher::failed, watcher, &QObject::deleteLater);
    watcher->start();
}

void InputBar::storeCapture(const QByteArray &png)
{
    const QString path = uniqueTempPath(QStringLiteral("capture_"), QStringLiteral("png"));
    QFile file(path);
    // NewOnly refuses a name that already exists instead of overwriting it. The byte count catches
    // a short write, and the flush brings out an error of the disk while it can still be reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(png) != png.size()
        || !file.flush()) {
        Q_EMIT noticeRequested(QStringLiteral("캡쳐 실패\n") + file.errorString());
        return;
    }
    file.close();
    // Marks the file as the bar's own, so that sendTask() sends it as temporary.
    m_ownFiles.insert(path);
    // A capture replaces only the picture; an attached file stays.
    setPendingImage(path, false);
}

void InputBar::takeBack(const ComposerSend &send)
{
    // Whatever the user attached or typed meanwhile stays; the refused text goes in at the caret.
    if (!send.text.isEmpty())
        insertText(send.text);
    // The picture returns only to an empty place, and a temporary one is recorded again so that
    // the next send still knows it as such.
    if (!send.imagePath.isEmpty() && m_pendingImagePath.isEmpty()) {
        m_pendingImagePath = send.imagePath;
        if (send.imageIsTemporary)
            m_ownFiles.insert(send.imagePath);
    }
    if (send.file && !m_pendingFile)
        m_pendingFile = send.file;
    refresh();
    // setReplyTarget() refreshes the bar again and also moves the focus to the editor, which
    // happens only if there is a reply to restore.
    if (!send.replyTo.isEmpty() && m_replyTo.isEmpty())
        setReplyTarget(send.replyTo);
}

// Of several dropped files only the first is taken.
void InputBar::handleDrop(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    handleDroppedFile(paths.first());
}

// A dropped picture replaces a pending file and a dropped file a pending picture, so one
// attachment is left either way. An empty or missing path changes neither the attachments nor the
// focus.
void InputBar::handleDroppedFile(const QString &path)
{
    const DroppedItem item = classifyDroppedPath(path);
    switch (item.kind) {
    case DroppedItem::Kind::Nothing:
        return;
    case DroppedItem::Kind::NotFound:
        Q_EMIT noticeRequested(QStringLiteral("파일을 찾을 수 없습니다."));
        return;
    case DroppedItem::Kind::Image:
        setPendingImage(item.path, true);
        break;
    case DroppedItem::Kind::File:
        m_pendingFile = PendingFile { item.name, item.path, item.size };
        m_pendingImagePath.clear();
        refresh();
        break;
    }
    m_editorBox->setFocus(Qt::OtherFocusReason);
    focusEditor();
}

bool InputBar::eventFilter(QObject *watched, QEvent *event)
{
    // Enter in the box itself (the editor failed or still loading): the page handles its own Enter.
    if (watched == m_editorBox && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Enter is swallowed in each case; with Shift held or nothing to send it simply has no
            // effect.
            if (!(key->modifiers() & Qt::ShiftModifier) && hasSomethingToSend())
                sendMessage();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Failure is tested first, so it wins even if the composer also calls itself ready.
void InputBar::refreshEditorState()
{
    if (m_composer->isFailed())
        m_editorStack->setCurrentIndex(2);
    else if (m_composer->isReady())
        m_editorStack->setCurrentIndex(1);
    else
        m_editorStack->setCurrentIndex(0);
}

// Runs on each change of the text, without the rest of refresh(). Only the look changes: the
// button stays enabled, and sendTask() is what turns an empty message away.
void InputBar::refreshSendLook()
{
    const Theme &t = AppTheme::lightChatTheme();
    const bool active = hasSomethingToSend();
    const QColor fill = active ? t.chatAccent : t.disabledButton;
    m_sendButton->setIcon(assetIcon(QStringLiteral("assets/icons/send.svg"), Qt::white, QSize(16, 16)));
    m_sendButton->setProperty("active", active);
    // The radius is half the button's fixed height of 34, which makes its ends round.
    m_sendButton->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: none; border-radius: 17px; padding: 0 16px;"
            " font-size: %2pt; font-weight: 600; }")
            .arg(fill.name())
            .arg(t.small));
}

// Passes the bar's state to its widgets and never reads it back from them, so it has to follow
// each change of the pending picture, the file, the reply target or m_showEmojiPicker.
void InputBar::refresh()
{
    const Theme &t = AppTheme::lightChatTheme();
    m_strip->showPending(m_pendingImagePath, m_pendingFile);
    m_banner->setTarget(m_replyTo);
    m_emojiButton->setIcon(assetIcon(QStringLiteral("assets/icons/smiley.svg"),
                                     m_showEmojiPicker ? t.chatAccent : t.greyText, QSize(22, 22)));
    m_emojiButton->setToolTip(m_showEmojiPicker ? QStringLiteral("이모티콘 닫기")
                                                : QStringLiteral("이모티콘 열기"));
    refreshSendLook();
}

} // namespace quillmere::app

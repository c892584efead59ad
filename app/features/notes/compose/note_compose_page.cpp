/*
 * Builds the page for writing a note and carries the note from typing to sending. Receivers,
 * secret settings and attachments live in plain fields; the methods that change them then call a
 * refresh method, which redraws that part of the screen from the fields. Text comes from the rich
 * editor once it is usable and from a plain field otherwise. Hub frames bring preset receivers and
 * pages of friends for the selector. A send checks the input, gathers a draft, saves it, hides the
 * window and hands the draft to the sender; a failure brings the window back with a retry.
 * Coroutines here hold a QPointer to the page and test it after waiting, because the page can be
 * destroyed meanwhile.
 */
#include "app/features/notes/compose/note_compose_page.h"

#include "app/components/alert_dialog.h"
#include "app/components/floating_notice.h"
#include "app/components/picture_cache.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/assets.h"
#include "app/core/spawn.h"
#include "app/features/notes/compose/note_editor.h"
#include "app/features/notes/compose/note_sender.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_keys.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroSignal>
#include <QCoroTimer>

#include <algorithm>

namespace quillmere::app::notes {

namespace {

// A spinner where its button draws its icon: the button shows a blank icon of that size, so its text
// leaves the room, and the spinner follows the button's size.
class IconSpinner final : public Spinner {
public:
    IconSpinner(QPushButton *button, int diameter)
        : Spinner(diameter, button)
        , m_button(button)
    {
        // The spinner is a plain child outside any layout, so it has to watch the button to follow
        // its size.
        button->installEventFilter(this);
    }

    // Rebuilds the button's own icon position. initFrom copies only general widget state such as
    // the rectangle and font, so the text, icon and icon size are filled in by hand before the
    // style is asked for the contents area. Call it again after the text changes, since the text
    // width shifts the icon.
    void place()
    {
        QStyleOptionButton option;
        option.initFrom(m_button);
        option.text = m_button->text();
        option.icon = m_button->icon();
        option.iconSize = m_button->iconSize();
        const QRect contents
            = m_button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, m_button);
        // The style centres the icon, a gap of 4 and the text together.
        const int label
            = option.iconSize.width() + 4 + m_button->fontMetrics().horizontalAdvance(option.text);
        // With contents 120 wide, an icon of 16 and text of 60, the label is 80 and starts 20 in;
        // a spinner of 14 is then centred on the icon, 1 further, at 21.
        move(contents.x() + (contents.width() - label) / 2 + (option.iconSize.width() - width()) / 2,
             contents.y() + (contents.height() - height()) / 2);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event is only observed here; the base filter still decides whether it reaches the
        // button.
        if (watched == m_button && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            place();
        return Spinner::eventFilter(watched, event);
    }

private:
    QPushButton *m_button;
};

// In seconds. The choice buttons are made from this list and setSecretSeconds accepts nothing
// outside it.
constexpr int kSecretChoices[] = { 10, 20, 30, 60 };
const QString kDialogTitle = QStringLiteral("쪽지 전송");
const QString kFailedNotice = QStringLiteral("쪽지를 보내지 못했습니다. 다시 시도해 주세요.");

// Lays its items out left to right, wrapping into as many lines as they need.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent)
        : QLayout(parent)
    {
        setContentsMargins(0, 0, 0, 0);
    }
    // Deletes the layout items only. The widgets they wrap belong to the parent widget.
    ~FlowLayout() override
    {
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem *item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of the same arrangement, so the height reported for a width matches what
    // setGeometry later uses.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    // The largest width and height found among the items, not their sum: the layout can shrink
    // until each line holds one item, and heightForWidth supplies the real height.
    QSize minimumSize() const override
    {
        QSize size;
        for (const QLayoutItem *item : m_items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // Places the items when `apply` is set and returns the height used in both cases. In a width
    // of 100, items 40, 50 and 40 wide and 20 high go as follows: the second ends at 96 and stays,
    // the third would start at 102 and wraps to y 26, and the height is 46.
    int arrange(const QRect &rect, bool apply) const
    {
        constexpr int kGap = 6;
        int x = rect.x();
        int y = rect.y();
        int lineHeight = 0;
        for (QLayoutItem *item : m_items) {
            const QSize hint = item->sizeHint();
            // QRect::right() is the last pixel inside, hence the + 1. The lineHeight test keeps an
            // item wider than the whole area from wrapping off a line that is still empty.
            if (x + hint.width() > rect.right() + 1 && lineHeight > 0) {
                x = rect.x();
                y += lineHeight + kGap;
                lineHeight = 0;
            }
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + kGap;
            lineHeight = std::max(lineHeight, hint.height());
        }
        return y + lineHeight - rect.y();
    }
    QList<QLayoutItem *> m_items;
};

QIcon assetIcon(const QString &name)
{
    return QIcon(assetPath(name));
}

QPushButton *iconButton(const QString &icon, const QString &text, const QString &objectName)
{
    auto *button = new QPushButton(assetIcon(icon), text);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    return button;
}

QToolButton *clearButton(const QString &objectName, int size)
{
    auto *button = new QToolButton;
    button->setObjectName(objectName);
    button->setIcon(assetIcon(QStringLiteral("assets/icons/clear.svg")));
    button->setIconSize(QSize(size, size));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Empties a layout before its rows are built again. This can run inside the click of a remove
// button that sits in one of those rows, so the widgets go through deleteLater; deleting them at
// once would destroy the button while it is still emitting. Stretches have no widget and only lose
// their item.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
}

} // namespace

NoteComposePage::NoteComposePage(QString myUid, std::optional<QStringList> receiverUids,
                                 std::optional<QStringList> receiverNames, NoteComposeServices services,
                                 QWidget *parent)
    : QWidget(parent)
    , m_myUid(std::move(myUid))
    , m_receiverUids(std::move(receiverUids))
    , m_receiverNames(std::move(receiverNames))
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("NoteComposePage"));
    setAcceptDrops(true);
    // The uid given to the page wins; the signed-in one is asked for only when that is blank. The
    // result stays fixed and is the key used to load and remove the draft.
    m_uid = m_myUid.trimmed();
    if (m_uid.isEmpty() && m_services.signedInUid)
        m_uid = m_services.signedInUid();
    m_receivers = receiversFromArguments(m_receiverUids, m_receiverNames, m_uid);
    // The refresh methods use the widgets without checking them, so the screen must be built first
    // and the receivers worked out before it is filled.
    buildScreen();
    refreshReceivers();
    refreshEditorArea();
    refreshSecret();
    refreshAttachments();
    refreshSending();

    if (hub::HubClient *client = m_services.client) {
        // Connected before the handshake starts, so a frame arriving during it is not missed.
        connect(client, &hub::HubClient::frameReceived, this, &NoteComposePage::onFrame);
        spawn(this, initNoteIpc());
    }
    // A second request for presets, sent only if there are still no chips and the page was opened
    // without receiver uids. It covers a first request that brought nothing.
    QTimer::singleShot(m_services.timings.presetRepeat, this, [this] {
        if (m_receivers.isEmpty() && (!m_receiverUids || m_receiverUids->join(QString()).trimmed().isEmpty())
            && m_services.client)
            m_services.client->send(
                { { QStringLiteral("type"), QStringLiteral("request_preset_receivers") } });
    });
    QStringList shown;
    for (const NoteReceiver &r : m_receivers)
        shown << r.uid + QLatin1Char('/') + r.name;
    qDebug().noquote() << "init receivers=" << shown.join(QStringLiteral(", "));

    if (m_services.drafts) {
        if (const std::optional<NoteDraft> draft = m_services.drafts->load(m_uid))
            offerDraft(*draft);
    }
}

NoteComposePage::~NoteComposePage()
{
    qDebug().noquote() << "🔥 NoteComposePage dispose";
}

// ---- the screen ----

void NoteComposePage::buildScreen()
{
    // Runs once, from the constructor. The chip, thumbnail and file row holders are left empty
    // here; their contents come from the refresh methods each time the lists change.
    const Theme &theme = AppTheme::current();
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(16, 12, 16, 12);
    root->setSpacing(8);

    m_draftBanner = new QFrame;
    m_draftBanner->setObjectName(QStringLiteral("NoteDraftBanner"));
    m_draftBanner->setStyleSheet(QStringLiteral("#NoteDraftBanner { background: %1; border-radius: 8px; }")
                                     .arg(theme.brandPale.name()));
    {
        auto *row = new QHBoxLayout(m_draftBanner);
        row->setContentsMargins(12, 6, 6, 6);
        auto *text = new QLabel(QStringLiteral("보내지 못한 쪽지가 있습니다."));
        auto *restore = new QPushButton(QStringLiteral("복원"));
        restore->setObjectName(QStringLiteral("NoteDraftRestore"));
        auto *discard = new QPushButton(QStringLiteral("삭제"));
        discard->setObjectName(QStringLiteral("NoteDraftDiscard"));
        row->addWidget(text, 1);
        row->addWidget(restore);
        row->addWidget(discard);
        connect(restore, &QPushButton::clicked, this, &NoteComposePage::restoreDraft);
        connect(discard, &QPushButton::clicked, this, &NoteComposePage::discardDraft);
    }
    // Stays hidden until offerDraft has a draft to show.
    m_draftBanner->hide();
    root->addWidget(m_draftBanner);

    auto *header = new QHBoxLayout;
    auto *label = new QLabel(QStringLiteral("받는 사람"));
    label->setFont(AppTheme::font(theme.body, QFont::DemiBold));
    auto *add = iconButton(QStringLiteral("assets/icons/friend_add.svg"), QStringLiteral("받는사람 추가"),
                           QStringLiteral("NoteAddReceiver"));
    connect(add, &QPushButton::clicked, this, &NoteComposePage::openFriendSelector);
    header->addWidget(label);
    header->addStretch();
    header->addWidget(add);
    root->addLayout(header);

    m_chipScroll = new QScrollArea;
    m_chipScroll->setObjectName(QStringLiteral("NoteReceiverArea"));
    m_chipScroll->setWidgetResizable(true);
    m_chipScroll->setFrameShape(QFrame::NoFrame);
    m_chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Beyond this height the chips scroll, so a long receiver list does not squeeze the editor.
    m_chipScroll->setMaximumHeight(84);
    auto *chipHolder = new QWidget;
    auto *chipColumn = new QVBoxLayout(chipHolder);
    chipColumn->setContentsMargins(0, 0, 0, 0);
    m_noReceivers = new QLabel(QStringLiteral("받는사람을 선택해 주세요"));
    m_noReceivers->setObjectName(QStringLiteral("NoteNoReceivers"));
    m_noReceivers->setAlignment(Qt::AlignCenter);
    m_noReceivers->setStyleSheet(QStringLiteral("color: %1;").arg(theme.greyText.name()));
    m_chips = new QWidget;
    // Constructing a layout with a widget as its parent installs it there, so the widget owns it
    // and layout() finds it later.
    new FlowLayout(m_chips);
    chipColumn->addWidget(m_noReceivers);
    chipColumn->addWidget(m_chips);
    chipColumn->addStretch();
    m_chipScroll->setWidget(chipHolder);
    root->addWidget(m_chipScroll);

    m_editorArea = new QStackedWidget;
    m_editorArea->setObjectName(QStringLiteral("NoteEditorArea"));
    m_editorArea->setMinimumHeight(160);
    auto *statusPage = new QWidget;
    auto *statusColumn = new QVBoxLayout(statusPage);
    m_editorStatus = new QLabel;
    m_editorStatus->setObjectName(QStringLiteral("NoteEditorStatus"));
    m_editorStatus->setAlignment(Qt::AlignCenter);
    m_plainText = new QPlainTextEdit;
    m_plainText->setObjectName(QStringLiteral("NotePlainText"));
    m_plainText->setPlaceholderText(QStringLiteral("쪽지 내용을 입력해 주세요."));
    statusColumn->addWidget(m_editorStatus);
    statusColumn->addWidget(m_plainText, 1);
    // This must be the first page of the stack: refreshEditorArea returns to it by index 0, and
    // the editor's view is added after it.
    m_editorArea->addWidget(statusPage);
    root->addWidget(m_editorArea, 1);

    auto *secretRow = new QHBoxLayout;
    m_secretSwitch = new QCheckBox(QStringLiteral("비밀 쪽지"));
    m_secretSwitch->setObjectName(QStringLiteral("NoteSecretSwitch"));
    connect(m_secretSwitch, &QCheckBox::toggled, this, &NoteComposePage::setSecret);
    // Drawn as a switch: a rounded track with the white thumb at its left while off, at its right on.
    const auto styleSwitch = [this] {
        const Theme &t = AppTheme::current();
        m_secretSwitch->setStyleSheet(
            QStringLiteral("QCheckBox { spacing: 8px; color: %1; }"
                           "QCheckBox::indicator { width: 41px; height: 25px; border-radius: 12px;"
                           " background: %2; image: url(%3); image-position: left; }"
                           "QCheckBox::indicator:checked { background: %4; image-position: right; }")
                .arg(t.onSurface.name(), t.switchTrackOff.name(),
                     assetPath(QStringLiteral("assets/icons/switch_thumb.svg")), t.brand.name()));
    };
    styleSwitch();
    // The switch itself is the context object, so the connection ends with the widget the lambda
    // styles.
    connect(AppTheme::notifier(), &AppTheme::changed, m_secretSwitch, styleSwitch);
    m_secretChoices = new QWidget;
    auto *choices = new QHBoxLayout(m_secretChoices);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(0);
    m_secretGroup = new QButtonGroup(this);
    for (int seconds : kSecretChoices) {
        auto *choice
            = new QPushButton(seconds == 60 ? QStringLiteral("1분") : QStringLiteral("%1초").arg(seconds));
        choice->setObjectName(QStringLiteral("NoteSecret%1").arg(seconds));
        choice->setCheckable(true);
        choice->setCursor(Qt::PointingHandCursor);
        choice->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; border: 1px solid %1; }"
                                             "QPushButton:checked { background: %2; color: white; }")
                                  .arg(theme.outline.name(), theme.brand.name()));
        // The number of seconds is the button's id. idClicked therefore hands setSecretSeconds the
        // value directly, and refreshSecret finds the button to check by the same number.
        m_secretGroup->addButton(choice, seconds);
        choices->addWidget(choice);
    }
    // idClicked answers to clicks only, so checking a button from refreshSecret does not come back
    // here.
    connect(m_secretGroup, &QButtonGroup::idClicked, this, &NoteComposePage::setSecretSeconds);
    secretRow->addWidget(m_secretSwitch);
    secretRow->addStretch();
    secretRow->addWidget(m_secretChoices);
    root->addLayout(secretRow);
    m_secretNotice = new QWidget;
    {
        auto *row = new QHBoxLayout(m_secretNotice);
        row->setContentsMargins(0, 0, 0, 0);
        auto *lock = new QLabel;
        lock->setPixmap(assetIcon(QStringLiteral("assets/icons/padlock.svg")).pixmap(14, 14));
        m_secretNoticeText = new QLabel;
        m_secretNoticeText->setObjectName(QStringLiteral("NoteSecretNotice"));
        m_secretNoticeText->setStyleSheet(QStringLiteral("color: %1;").arg(theme.brand.name()));
        row->addWidget(lock);
        row->addWidget(m_secretNoticeText, 1);
    }
    root->addWidget(m_secretNotice);

    m_thumbScroll = new QScrollArea;
    m_thumbScroll->setObjectName(QStringLiteral("NoteThumbnails"));
    m_thumbScroll->setFrameShape(QFrame::NoFrame);
    m_thumbScroll->setFixedHeight(82);
    m_thumbScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_thumbScroll->setWidgetResizable(true);
    m_thumbs = new QWidget;
    auto *thumbRow = new QHBoxLayout(m_thumbs);
    thumbRow->setContentsMargins(0, 0, 0, 0);
    thumbRow->setSpacing(8);
    m_thumbScroll->setWidget(m_thumbs);
    root->addWidget(m_thumbScroll);

    m_fileRows = new QWidget;
    m_fileRows->setObjectName(QStringLiteral("NoteFileRows"));
    auto *fileColumn = new QVBoxLayout(m_fileRows);
    fileColumn->setContentsMargins(0, 0, 0, 0);
    fileColumn->setSpacing(2);
    root->addWidget(m_fileRows);

    auto *bottom = new QHBoxLayout;
    m_imageButton
        = iconButton(QStringLiteral("assets/icons/photo.svg"), {}, QStringLiteral("NotePickImages"));
    m_fileButton = iconButton(QStringLiteral("assets/icons/attach.svg"), {}, QStringLiteral("NotePickFiles"));
    m_captureButton = iconButton(QStringLiteral("assets/icons/capture.svg"), QStringLiteral("캡쳐"),
                                 QStringLiteral("NoteCapture"));
    connect(m_imageButton, &QPushButton::clicked, this, [this] { spawn(this, pickImages()); });
    connect(m_fileButton, &QPushButton::clicked, this, [this] { spawn(this, pickFiles()); });
    connect(m_captureButton, &QPushButton::clicked, this, &NoteComposePage::captureScreen);
    m_sendButton = new QPushButton;
    m_sendButton->setObjectName(QStringLiteral("NoteSend"));
    m_sendButton->setCursor(Qt::PointingHandCursor);
    m_sendButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px;"
                       " padding: 8px 16px; font-weight: 600; }")
            .arg(theme.brand.name()));
    connect(m_sendButton, &QPushButton::clicked, this, [this] { spawn(this, send()); });
    bottom->addWidget(m_imageButton);
    bottom->addWidget(m_fileButton);
    bottom->addWidget(m_captureButton);
    bottom->addStretch();
    bottom->addWidget(m_sendButton);
    root->addLayout(bottom);

    m_selector = new NoteReceiverSelector(this);
    connect(m_selector, &NoteReceiverSelector::confirmRequested, this,
            &NoteComposePage::confirmFriendSelection);
    connect(m_selector, &NoteReceiverSelector::closeRequested, this, [this] {
        m_selector->dismiss();
        refocusEditor();
    });
    // Beside the panel: closed as it was, the focus left where it is.
    connect(m_selector, &NoteReceiverSelector::backdropClicked, m_selector, &NoteReceiverSelector::dismiss);
    connect(m_selector, &NoteReceiverSelector::nearEnd, this, &NoteComposePage::loadMoreFriends);
    // Started by requestFriends and stopped by onFriendsPage. If it runs out, the loading state
    // has to be cleared, because openFriendSelector and loadMoreFriends both return early while it
    // is set.
    m_friendsTimeout = new QTimer(this);
    m_friendsTimeout->setSingleShot(true);
    m_friendsTimeout->setTimerType(Qt::PreciseTimer);
    connect(m_friendsTimeout, &QTimer::timeout, this, [this] {
        // The hub never answered: the selector and "받는사람 추가" work again.
        qDebug().noquote() << "friends_list 응답 없음: 대기 해제";
        m_selector->setLoading(false);
    });

    // A child of the page outside its layout, so that it can cover everything; resizeEvent gives
    // it its size.
    m_dropOverlay = new QLabel(this);
    m_dropOverlay->setObjectName(QStringLiteral("NoteDropOverlay"));
    static_cast<QLabel *>(m_dropOverlay)->setText(QStringLiteral("⬇\n파일이나 이미지를 여기에 놓으세요"));
    static_cast<QLabel *>(m_dropOverlay)->setAlignment(Qt::AlignCenter);
    m_dropOverlay->setStyleSheet(
        QStringLiteral("#NoteDropOverlay { background: rgba(214, 58, 82, 40);"
                       " border: 2px dashed %1; border-radius: 12px; font-size: 16pt;"
                       " color: %1; }")
            .arg(theme.brand.name()));
    // Mouse events pass through the overlay to the widgets beneath it.
    m_dropOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_dropOverlay->hide();
}

void NoteComposePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Set while the overlay is hidden too, so it already fits when a drag begins. The 6 on each
    // side leaves a margin around the dashed border.
    m_dropOverlay->setGeometry(rect().adjusted(6, 6, -6, -6));
}

// Throws away all chips and makes them anew from m_receivers. It emits nothing; callers that
// changed who is in the list emit receiversChanged themselves.
void NoteComposePage::refreshReceivers()
{
    m_noReceivers->setVisible(m_receivers.isEmpty());
    m_chips->setVisible(!m_receivers.isEmpty());
    QLayout *flow = m_chips->layout();
    clearLayout(flow);
    const Theme &theme = AppTheme::current();
    for (const NoteReceiver &r : m_receivers) {
        auto *chip = new QFrame;
        chip->setObjectName(QStringLiteral("NoteReceiverChip"));
        chip->setProperty("uid", r.uid);
        chip->setStyleSheet(QStringLiteral("#NoteReceiverChip { background: %1; border: 1px solid %2;"
                                           " border-radius: 14px; }")
                                .arg(theme.brandPale.name(), theme.brandPaleBorder.name()));
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(10, 3, 4, 3);
        row->setSpacing(2);
        auto *name = new QLabel(r.name);
        // Names come from outside the page, and a QLabel would otherwise treat text that looks
        // like HTML as markup.
        name->setTextFormat(Qt::PlainText);
        auto *clear = clearButton(QStringLiteral("NoteReceiverRemove"), 12);
        // The handler keeps its own copy of the uid and not a position, so it still names the
        // right receiver if the list has changed by the time of the click.
        const QString uid = r.uid;
        connect(clear, &QToolButton::clicked, this, [this, uid] { removeReceiver(uid); });
        row->addWidget(name);
        row->addWidget(clear);
        flow->addWidget(chip);
    }
    // Other chips can need another number of lines, so the parent layout has to ask for the height
    // again.
    m_chips->updateGeometry();
}

// Chooses between the editor's view and the status page. A failure, whether reported through
// setEditorFailed or by the editor itself, outweighs readiness, and an editor without a view yet
// also leaves the status page showing.
void NoteComposePage::refreshEditorArea()
{
    const Theme &theme = AppTheme::current();
    const bool failed = m_editorFailed || (m_editor && m_editor->isFailed());
    if (!failed && m_editor && m_editor->isReady()) {
        QWidget *view = m_editor->view();
        // This method runs on each state change, so the view is added only if the stack does not
        // hold it already.
        if (view && m_editorArea->indexOf(view) < 0)
            m_editorArea->addWidget(view);
        if (view) {
            m_editorArea->setCurrentWidget(view);
            return;
        }
    }
    m_editorArea->setCurrentIndex(0);
    if (failed) {
        m_editorStatus->setText(QStringLiteral("❌ WebView 초기화 실패"));
        m_editorStatus->setStyleSheet(QStringLiteral("color: %1;").arg(theme.error.name()));
    } else {
        m_editorStatus->setText(QStringLiteral("⏳ WebView 초기화 중"));
        m_editorStatus->setStyleSheet(QStringLiteral("color: #FB8C00;"));
    }
    // While the editor cannot be used, the plain field takes the text, and the send reads it.
    m_plainText->setVisible(true);
}

void NoteComposePage::refreshSecret()
{
    // Without the blocker, setChecked would emit toggled, enter setSecret and run this method
    // again from inside itself.
    const QSignalBlocker block(m_secretSwitch);
    m_secretSwitch->setChecked(m_isSecret);
    m_secretChoices->setVisible(m_isSecret);
    m_secretNotice->setVisible(m_isSecret);
    // The group is exclusive, so checking one button releases the previous one. An id the group
    // does not know gives null and leaves the selection alone.
    if (QAbstractButton *b = m_secretGroup->button(m_secretSeconds))
        b->setChecked(true);
    m_secretNoticeText->setText(QStringLiteral("이 쪽지는 %1초 후 자동 삭제됩니다.").arg(m_secretSeconds));
}

// Rebuilds the thumbnails and file rows and updates the counters on the buttons. The remove
// handlers capture positions in the lists, so any change to m_images or m_files must be followed
// by this call; otherwise a row would remove the wrong attachment.
void NoteComposePage::refreshAttachments()
{
    QLayout *thumbRow = m_thumbs->layout();
    clearLayout(thumbRow);
    for (int i = 0; i < m_images.size(); ++i) {
        auto *cell = new QWidget;
        cell->setObjectName(QStringLiteral("NoteThumbnail"));
        cell->setFixedSize(70, 70);
        auto *picture = new QLabel(cell);
        picture->setPixmap(components::roundedCoverSquare(QImage(m_images.at(i).path), 70,
                                                          AppTheme::current().chatImageBox));
        picture->setGeometry(0, 0, 70, 70);
        auto *remove = clearButton(QStringLiteral("NoteImageRemove"), 14);
        remove->setParent(cell);
        remove->setGeometry(50, 0, 20, 20);
        remove->setStyleSheet(QStringLiteral("background: rgba(255,255,255,200); border-radius: 10px;"));
        connect(remove, &QToolButton::clicked, this, [this, i] { removeImage(i); });
        thumbRow->addWidget(cell);
    }
    // clearLayout also removed the earlier stretch, so it is added again to keep the thumbnails at
    // the left. The cast is needed because QLayout itself has no addStretch.
    static_cast<QHBoxLayout *>(thumbRow)->addStretch();
    m_thumbScroll->setVisible(!m_images.isEmpty());

    QLayout *fileColumn = m_fileRows->layout();
    clearLayout(fileColumn);
    for (int i = 0; i < m_files.size(); ++i) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("NoteFileRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        auto *icon = new QLabel;
        icon->setObjectName(QStringLiteral("NoteFileIcon"));
        icon->setProperty("icon", fileIconFor(m_files.at(i).name));
        icon->setPixmap(assetIcon(fileIconFor(m_files.at(i).name)).pixmap(20, 20));
        auto *name = new QLabel;
        name->setTextFormat(Qt::PlainText);
        // Names wider than 320 pixels end in an ellipsis; the tooltip carries the whole name.
        name->setText(name->fontMetrics().elidedText(m_files.at(i).name, Qt::ElideRight, 320));
        name->setToolTip(m_files.at(i).name);
        auto *remove = clearButton(QStringLiteral("NoteFileRemove"), 14);
        connect(remove, &QToolButton::clicked, this, [this, i] { removeFile(i); });
        line->addWidget(icon);
        line->addWidget(name, 1);
        line->addWidget(remove);
        fileColumn->addWidget(row);
    }
    m_fileRows->setVisible(!m_files.isEmpty());
    // The pick buttons stay enabled at the limit, so a click can still explain it through a
    // notice.
    m_imageButton->setText(QStringLiteral("이미지 %1/%2").arg(m_images.size()).arg(kMaxImages));
    m_fileButton->setText(QStringLiteral("파일 %1/%2").arg(m_files.size()).arg(kMaxFiles));
    m_captureButton->setVisible(bool(m_services.capture));
}

// Switches the send button between its two looks according to m_isSending. The blank icon has the
// size of the real one, which keeps the space the spinner is drawn over.
void NoteComposePage::refreshSending()
{
    if (m_isSending) {
        m_sendButton->setText(QStringLiteral("쪽지 전송중"));
        QPixmap blank(m_sendButton->iconSize());
        blank.fill(Qt::transparent);
        m_sendButton->setIcon(QIcon(blank));
    } else {
        m_sendButton->setText(QStringLiteral("쪽지 보내기"));
        m_sendButton->setIcon(assetIcon(QStringLiteral("assets/icons/send.svg")));
    }
    auto *spinner = m_sendButton->findChild<IconSpinner *>();
    // Made at the first send and kept as a child of the button, then only shown or hidden.
    if (m_isSending && !spinner) {
        spinner = new IconSpinner(m_sendButton, 14);
        spinner->setColor(Qt::white);
    }
    if (spinner) {
        spinner->setVisible(m_isSending);
        // Placed after the new text is set, because that text decides where the icon slot lies.
        spinner->place();
    }
}

void NoteComposePage::showNotice(const QString &text, const QString &action, std::function<void()> onAction)
{
    FloatingNotice::showNotice(this, text, action.isEmpty() ? 4000 : 0, action, std::move(onAction));
    Q_EMIT noticeShown(text);
}

// ---- the editor ----

void NoteComposePage::setEditor(NoteEditor *editor)
{
    // Only the first editor is taken. A later one, or null, is ignored and stays with its caller.
    if (m_editor || !editor)
        return;
    m_editor = editor;
    // From here on the page owns the editor and deletes it with its other children.
    editor->setParent(this);
    connect(editor, &NoteEditor::stateChanged, this, [this] {
        refreshEditorArea();
        if (m_editor && m_editor->isUsable() && !m_plainText->toPlainText().isEmpty()) {
            // What was typed while the editor loaded goes into it.
            m_editor->setHtml(m_plainText->toPlainText().toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                                 QStringLiteral("<br>")));
            // Emptied so that the next state change does not put the same text over what has been
            // written in the editor since.
            m_plainText->clear();
        }
    });
    // The editor may have become ready before it was handed over, with no further signal to wait
    // for.
    refreshEditorArea();
}

void NoteComposePage::setCapture(decltype(NoteComposeServices::capture) capture)
{
    m_services.capture = std::move(capture);
    // The capture button is visible only while there is a capture function, and refreshAttachments
    // decides that.
    refreshAttachments();
}

void NoteComposePage::setEditorFailed()
{
    // Set apart from the editor's own state, so a failure can be shown even when there is no
    // editor object at all. currentText and refocusEditor then turn to the plain field too.
    m_editorFailed = true;
    refreshEditorArea();
}

QString NoteComposePage::plainText() const
{
    return m_plainText->toPlainText();
}

// The editor answers asynchronously, which makes this a coroutine even though the plain field
// could be read at once. Callers must check that the page still exists when it returns.
QCoro::Task<QString> NoteComposePage::currentText()
{
    if (m_editor && m_editor->isUsable() && !m_editorFailed)
        co_return co_await m_editor->plainText();
    co_return m_plainText->toPlainText();
}

// ---- receivers ----

void NoteComposePage::addReceivers(const QList<NoteReceiver> &receivers)
{
    bool changed = false;
    for (const NoteReceiver &r : receivers) {
        // Each accepted receiver is appended at once, so duplicates within the batch are caught as
        // well. Adding B, C, C to A, B gives A, B, C, and the first name seen for a uid stays.
        if (r.uid.isEmpty()
            || std::any_of(m_receivers.begin(), m_receivers.end(),
                           [&r](const NoteReceiver &have) { return have.uid == r.uid; }))
            continue;
        m_receivers.append(r);
        changed = true;
    }
    // One refresh and one signal for the whole batch, and none if everything was skipped.
    if (changed) {
        refreshReceivers();
        Q_EMIT receiversChanged();
    }
}

void NoteComposePage::removeReceiver(const QString &uid)
{
    const qsizetype before = m_receivers.size();
    m_receivers.removeIf([&uid](const NoteReceiver &r) { return r.uid == uid; });
    // An unknown uid changes nothing, so the chips are not rebuilt and no signal is sent.
    if (m_receivers.size() != before) {
        refreshReceivers();
        Q_EMIT receiversChanged();
    }
}

// Connects to the hub, waits for the configured time, then announces the page and asks for the
// preset receivers. The answer arrives later through onFrame.
QCoro::Task<> NoteComposePage::initNoteIpc()
{
    // Both the page and the client can be destroyed during either wait, so both are tested after
    // each one before they are used.
    const QPointer<NoteComposePage> self(this);
    const QPointer<hub::HubClient> client(m_services.client);
    const std::chrono::milliseconds wait = m_services.timings.noteReady;
    co_await client->connect();
    if (!self || !client || !client->isConnected())
        co_return;
    // A precise timer: a coarse one may end up to 5% early, and the host counts on the wait.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(wait);
    co_await qCoro(&timer, &QTimer::timeout);
    if (!self || !client)
        co_return;
    qDebug().noquote() << "🔥 sending note_ready";
    client->send({ { QStringLiteral("type"), QStringLiteral("note_ready") },
                   { QStringLiteral("uid"), client->effectiveUid() } });
    client->send({ { QStringLiteral("type"), QStringLiteral("request_preset_receivers") } });
}

// Takes two kinds of frame, pages of friends and preset receivers, and ignores the rest.
void NoteComposePage::onFrame(const QVariantMap &frame)
{
    const QString type = frame.value(QStringLiteral("type")).toString();
    qDebug().noquote() << "🔥 받은 타입: " + type;
    if (isFriendsFrame(type)) {
        onFriendsPage(frame);
        return;
    }
    if (type != QLatin1String("preset_receivers"))
        return;
    const QStringList receivers = frame.value(QStringLiteral("receivers")).toStringList();
    const QStringList names = frame.value(QStringLiteral("receiverNames")).toStringList();
    // Presets can be requested twice, by initNoteIpc and by the constructor's timer, and can
    // arrive after the user has chosen someone. Existing chips are therefore not replaced, and
    // receiversChanged is not emitted on this path.
    if (!m_receivers.isEmpty()) {
        qDebug().noquote() << "🚫 preset 무시됨 (이미 receiver 존재)";
        // Only chips named by their uid take the names the preset gives those uids.
        applyPresetReceivers(m_receivers, receivers, names);
        refreshReceivers();
        return;
    }
    qDebug().noquote() << "🔥 preset_receivers received: " + receivers.join(QStringLiteral(", "));
    if (applyPresetReceivers(m_receivers, receivers, names)) {
        refreshReceivers();
        Q_EMIT receiversChanged();
    }
}

// ---- the receiver selector ----

void NoteComposePage::openFriendSelector()
{
    // While an answer from the hub is outstanding, opening again is refused, so requests do not
    // overlap.
    if (m_selector->isLoading())
        return;
    m_selector->open(m_receivers);
    QTimer::singleShot(m_services.timings.friendsRequest, Qt::PreciseTimer, this,
                       [this] { requestFriends(false); });
}

void NoteComposePage::loadMoreFriends()
{
    if (m_selector->isLoading() || !m_selector->hasMore())
        return;
    // Set before the request, so that more nearEnd signals from the same scroll are turned away.
    // The timeout clears it if no page comes.
    m_selector->setLoading(true);
    requestFriends(true);
}

void NoteComposePage::requestFriends(bool further)
{
    // Worked out afresh and not taken from m_uid, so a sign-in that happened after the page opened
    // is seen.
    QString uid = m_myUid.trimmed();
    if (uid.isEmpty() && m_services.signedInUid)
        uid = m_services.signedInUid();
    QVariantMap frame { { hub::keys::type, hub::frames::requestFriends },
                        { hub::keys::uid, uid },
                        { hub::keys::limit, 30 } };
    // A first request carries no cursor key at all. A further one sends the last document id of
    // the previous page, or an explicit null if there was none.
    if (further) {
        const std::optional<QString> &cursor = m_selector->lastDocId();
        frame.insert(hub::keys::lastDocId, cursor ? QVariant(*cursor) : QVariant::fromValue(nullptr));
    }
    // Started before the client is checked, so that without a client the selector still leaves its
    // loading state. Starting a running timer begins its wait again.
    m_friendsTimeout->start(m_services.timings.friendsTimeout);
    if (m_services.client)
        m_services.client->send(frame);
}

void NoteComposePage::onFriendsPage(const QVariantMap &frame)
{
    const FriendsPage page = friendsPageFrom(frame);
    qDebug().noquote() << "friends_list count=" + QString::number(page.friends.size());
    qDebug().noquote() << "friends_list lastDocId=" + page.lastDocId.value_or(QStringLiteral("null"))
            + " hasMore=" + (page.hasMore ? QStringLiteral("true") : QStringLiteral("false"));
    // The answer has come, so the timeout must not clear the loading state of a later request.
    m_friendsTimeout->stop();
    m_selector->appendPage(page);
}

void NoteComposePage::confirmFriendSelection(const QStringList &selection)
{
    // Nothing selected leaves both the panel open and the current receivers unchanged.
    if (selection.isEmpty()) {
        showNotice(QStringLiteral("선택된 대상이 없습니다"));
        return;
    }
    // The selection replaces the whole list: a receiver who was a chip before and is no longer
    // selected is gone. Names are looked up among the friends loaded so far.
    m_receivers = receiversFromSelection(selection, m_selector->friends(), m_uid);
    refreshReceivers();
    Q_EMIT receiversChanged();
    m_selector->dismiss();
    refocusEditor();
}

// Puts the cursor back into whichever field currently takes the text. The plain field is skipped
// when it is not visible, for instance behind the editor's view.
void NoteComposePage::refocusEditor()
{
    if (m_editor && m_editor->isUsable() && !m_editorFailed)
        m_editor->refocus();
    else if (m_plainText->isVisible())
        m_plainText->setFocus();
}

// ---- secret ----

void NoteComposePage::setSecret(bool on)
{
    // The chosen number of seconds is kept while the switch is off and shows again when it is
    // turned on.
    m_isSecret = on;
    refreshSecret();
}

void NoteComposePage::setSecretSeconds(int seconds)
{
    // A value outside the choices, such as 45, is dropped and the previous one stays. This matters
    // for drafts, whose seconds come from storage.
    if (std::find(std::begin(kSecretChoices), std::end(kSecretChoices), seconds) == std::end(kSecretChoices))
        return;
    m_secretSeconds = seconds;
    refreshSecret();
}

// ---- attachments ----

QCoro::Task<> NoteComposePage::pickImages()
{
    // Checked before the dialog opens, so the user does not choose pictures that could not be
    // added.
    if (m_images.size() >= kMaxImages) {
        showNotice(kImageLimitNotice);
        co_return;
    }
    // The file dialog runs its own event loop, during which the page can be destroyed.
    const QPointer<NoteComposePage> self(this);
    const QStringList chosen = m_services.pickImages
        ? m_services.pickImages()
        : QFileDialog::getOpenFileNames(this, QStringLiteral("이미지 선택"), QString(),
                                        QStringLiteral("이미지 (*.jpg *.jpeg *.png *.gif *.webp *.bmp)"));
    // A cancelled dialog returns an empty list and ends here without a notice.
    if (!self || chosen.isEmpty())
        co_return;
    const AttachOutcome outcome = pickedImages(chosen, int(m_images.size()));
    // What fits is kept even if the rest is refused. With 4 pictures attached and 3 chosen, one is
    // added and the notice explains the other two.
    m_images.append(outcome.images);
    refreshAttachments();
    Q_EMIT attachmentsChanged();
    if (const QString notice = attachNotice(outcome); !notice.isEmpty())
        showNotice(notice);
}

// Follows the same steps as pickImages with the file limits. The dialog has no filter and
// pickedFiles does not look at extensions, so a picture chosen here is attached as a file and
// counts as one.
QCoro::Task<> NoteComposePage::pickFiles()
{
    if (m_files.size() >= kMaxFiles) {
        showNotice(kFileLimitNotice);
        co_return;
    }
    const QPointer<NoteComposePage> self(this);
    const QStringList chosen = m_services.pickFiles
        ? m_services.pickFiles()
        : QFileDialog::getOpenFileNames(this, QStringLiteral("파일 선택"));
    if (!self || chosen.isEmpty())
        co_return;
    const AttachOutcome outcome = pickedFiles(chosen, int(m_files.size()));
    m_files.append(outcome.files);
    refreshAttachments();
    Q_EMIT attachmentsChanged();
    if (const QString notice = attachNotice(outcome); !notice.isEmpty())
        showNotice(notice);
}

// Starts one capture and returns; the result comes through one of the two callbacks. Both clear
// m_capturing, and until one of them runs the button does nothing. They hold the page by QPointer
// because they can run after it has gone.
void NoteComposePage::captureScreen()
{
    if (m_images.size() >= kMaxImages) {
        showNotice(kImageLimitNotice);
        return;
    }
    if (!m_services.capture || m_capturing)
        return;
    m_capturing = true;
    const QPointer<NoteComposePage> self(this);
    m_services.capture(
        this,
        [self](QByteArray png) {
            if (!self)
                return;
            self->m_capturing = false;
            const QString folder = self->m_services.captureFolder.isEmpty() ? QDir::tempPath()
                                                                            : self->m_services.captureFolder;
            const QString path
                = folder + QStringLiteral("/capture_%1.png").arg(QDateTime::currentMSecsSinceEpoch());
            QFile file(path);
            // NewOnly makes open fail if the name is already taken, so an existing file is not
            // overwritten. Writing fewer bytes than the image has counts as a failure too.
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(png) != png.size()) {
                self->showNotice(QStringLiteral("캡쳐 실패: ") + file.errorString());
                return;
            }
            // Closing flushes the data to disk; pickedImages reads the size from there right
            // afterwards.
            file.close();
            // The limits are applied again because pictures may have been added while the capture
            // was running.
            const AttachOutcome outcome = pickedImages({ path }, int(self->m_images.size()));
            // Only one path went in, so a notice means that this picture was refused and there is
            // nothing to append.
            if (const QString notice = attachNotice(outcome); !notice.isEmpty()) {
                self->showNotice(notice);
                return;
            }
            self->m_images.append(outcome.images);
            self->refreshAttachments();
            Q_EMIT self->attachmentsChanged();
        },
        [self](QString notice) {
            if (!self)
                return;
            self->m_capturing = false;
            // An empty notice ends the capture silently.
            if (!notice.isEmpty())
                self->showNotice(notice);
        });
}

void NoteComposePage::handleDroppedFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    // The extension alone decides whether a dropped path counts against the picture limit or the
    // file limit.
    const AttachOutcome outcome = sortDroppedFiles(paths, int(m_images.size()), int(m_files.size()));
    m_images.append(outcome.images);
    m_files.append(outcome.files);
    // A drop ends the drag, so the overlay is taken away here without a call to setDragging.
    m_isDragging = false;
    m_dropOverlay->hide();
    refreshAttachments();
    Q_EMIT attachmentsChanged();
    if (const QString notice = attachNotice(outcome); !notice.isEmpty())
        showNotice(notice);
}

void NoteComposePage::setDragging(bool dragging)
{
    m_isDragging = dragging;
    m_dropOverlay->setVisible(dragging);
    // Brings the overlay above its sibling widgets, which would otherwise be able to cover it.
    if (dragging)
        m_dropOverlay->raise();
}

void NoteComposePage::removeImage(int index)
{
    // The position was captured when the thumbnail was made, so it is checked against the list as
    // it is now.
    if (index < 0 || index >= m_images.size())
        return;
    m_images.removeAt(index);
    refreshAttachments();
    Q_EMIT attachmentsChanged();
}

void NoteComposePage::removeFile(int index)
{
    if (index < 0 || index >= m_files.size())
        return;
    m_files.removeAt(index);
    refreshAttachments();
    Q_EMIT attachmentsChanged();
}

// ---- drafts ----

void NoteComposePage::offerDraft(const NoteDraft &draft)
{
    // Only remembers the draft and shows the banner. The page's contents stay as they are until
    // the user chooses to restore.
    m_offeredDraft = draft;
    m_draftBanner->show();
}

bool NoteComposePage::offersDraft() const
{
    return m_offeredDraft.has_value();
}

void NoteComposePage::restoreDraft()
{
    if (!m_offeredDraft)
        return;
    // A copy, because the next line destroys the offered draft. The stored draft is not removed
    // here, only by discardDraft.
    const NoteDraft draft = *m_offeredDraft;
    m_offeredDraft.reset();
    m_draftBanner->hide();
    m_receivers.clear();
    // Goes through addReceivers so that empty and repeated uids in the draft are dropped.
    addReceivers(draft.receivers);
    // addReceivers redraws only if it added someone; this call clears the old chips when the draft
    // had no receivers.
    refreshReceivers();
    m_isSecret = draft.isSecret;
    setSecretSeconds(draft.secretSeconds);
    // setSecretSeconds returns before refreshing if it rejects the stored value, so the switch is
    // brought up to date here.
    refreshSecret();
    m_images = draft.images;
    m_files = draft.files;
    // Attachments uploaded before the draft was saved carry their url, and send looks in these
    // lists to use it again.
    m_uploadedImages = draft.images;
    m_uploadedFiles = draft.files;
    refreshAttachments();
    Q_EMIT attachmentsChanged();
    // A draft written in the plain field has no HTML, so its text is escaped before the editor
    // gets it.
    if (m_editor && m_editor->isUsable())
        m_editor->setHtml(draft.htmlContent.isEmpty() ? draft.content.toHtmlEscaped() : draft.htmlContent);
    else
        m_plainText->setPlainText(draft.content);
}

void NoteComposePage::discardDraft()
{
    m_offeredDraft.reset();
    m_draftBanner->hide();
    // Clearing the offer alone would let the stored draft come back the next time the page opens.
    if (m_services.drafts)
        m_services.drafts->remove(m_uid);
}

// ---- the send ----

QCoro::Task<> NoteComposePage::alert(QString message)
{
    co_await AlertDialog::showAlert(this, kDialogTitle, message);
}

// Validates what is shown, switches to the sending state, gathers the draft, saves it and passes
// it on. Checks that fail early leave the page as it was; from the moment m_isSending is set, a
// path that stops has to clear it again.
QCoro::Task<> NoteComposePage::send()
{
    // The button stays enabled while a note is on its way, so further clicks end here.
    if (m_isSending)
        co_return;
    const QPointer<NoteComposePage> self(this);
    // The page's own uid comes first, then the one signed in now, and last the one worked out when
    // the page opened.
    QString sender = m_myUid.trimmed();
    if (sender.isEmpty() && m_services.signedInUid)
        sender = m_services.signedInUid();
    if (sender.isEmpty())
        sender = m_uid;
    // The note goes to the chips shown, never to the receivers it was opened with once they are gone.
    NoteDraft probe;
    // A temporary draft with just the sender and the chips, enough to ask requestReceivers whether
    // anyone is left to send to.
    probe.fromUid = sender;
    probe.receivers = m_receivers;
    if (requestReceivers(probe).isEmpty()) {
        co_await alert(QStringLiteral("받는 사람을 선택해 주세요."));
        co_return;
    }
    const QString text = co_await currentText();
    if (!self)
        co_return;
    // Text made only of spaces or line breaks counts as empty.
    if (text.trimmed().isEmpty()) {
        co_await alert(QStringLiteral("쪽지 내용을 입력해 주세요."));
        if (self && m_editor && m_editor->isUsable())
            m_editor->refocus();
        co_return;
    }
    if (sender.isEmpty()) {
        co_await alert(QStringLiteral("로그인 정보를 확인할 수 없습니다."));
        co_return;
    }
    // Every attachment shown goes with the note: one that is gone or grew too large stops the send here.
    for (const NoteImage &image : m_images) {
        const QFileInfo info(image.path);
        // A picture that already has a url, as one from a restored draft can, passes even if its
        // local file is gone.
        if (image.url.isEmpty() && (!info.isFile() || info.size() > kMaxImageBytes)) {
            showNotice(QStringLiteral("첨부할 수 없는 이미지가 있습니다: ") + info.fileName());
            co_return;
        }
    }
    for (const NoteFile &file : m_files) {
        const QFileInfo info(file.path);
        if (file.url.isEmpty() && (!info.isFile() || info.size() > kMaxFileBytes)) {
            showNotice(QStringLiteral("첨부할 수 없는 파일이 있습니다: ") + file.name);
            co_return;
        }
    }
    m_isSending = true;
    refreshSending();
    Q_EMIT sendingChanged(true);
    // The user can still edit during this wait, so the draft is put together only after it.
    co_await QCoro::sleepFor(m_services.timings.sendingState);
    if (!self)
        co_return;

    // The note as shown now, the editor read again.
    NoteDraft draft;
    draft.fromUid = sender;
    draft.receivers = m_receivers;
    draft.isSecret = m_isSecret;
    draft.secretSeconds = m_secretSeconds;
    if (m_editor && m_editor->isUsable() && !m_editorFailed) {
        const QString plain = co_await m_editor->plainText();
        if (!self)
            co_return;
        const QString html = co_await m_editor->html();
        if (!self)
            co_return;
        // The plain text is trimmed and the HTML kept as the editor gave it. Without a usable
        // editor the HTML stays empty, which restoreDraft allows for.
        draft.content = plain.trimmed();
        draft.htmlContent = html;
    } else {
        draft.content = m_plainText->toPlainText().trimmed();
    }
    // The text passed the earlier check but can have been deleted during the wait. The sending
    // state is already on, so it is undone before stopping.
    if (draft.content.isEmpty()) {
        qDebug().noquote() << "❌ 검증 실패: UID 또는 내용이 없습니다.";
        m_isSending = false;
        refreshSending();
        Q_EMIT sendingChanged(false);
        co_return;
    }
    // What an earlier try uploaded is not uploaded again.
    for (NoteImage image : m_images) {
        // `image` is a copy, so m_images stays untouched. If an earlier try uploaded a.png and
        // failed at b.png, the new draft has a.png with its url and b.png without one.
        for (const NoteImage &done : m_uploadedImages) {
            if (done.path == image.path && !done.url.isEmpty()) {
                image.url = done.url;
                image.storagePath = done.storagePath;
            }
        }
        draft.images.append(image);
    }
    for (NoteFile file : m_files) {
        for (const NoteFile &done : m_uploadedFiles) {
            if (done.path == file.path && !done.url.isEmpty()) {
                file.url = done.url;
                file.storagePath = done.storagePath;
            }
        }
        draft.files.append(file);
    }
    // Saved before the window goes: a crash, a sign-out or a closed main window loses nothing.
    if (m_services.drafts && !m_services.drafts->save(draft))
        qDebug().noquote() << "❌ 쪽지 임시 저장 실패";
    if (m_services.hideWindow)
        m_services.hideWindow();
    co_await sendInBackground(std::move(draft));
}

// Waits for the sender while the window is hidden, then either closes it or restores it for
// another try. The draft is taken by value, so it stays alive in the coroutine through the wait
// whatever happens to the page's fields.
QCoro::Task<> NoteComposePage::sendInBackground(NoteDraft draft)
{
    const QPointer<NoteComposePage> self(this);
    NoteSendResult result;
    if (m_services.sender)
        result = co_await m_services.sender->send(draft);
    else
        result.error = QStringLiteral("no cloud");
    if (!self)
        co_return;
    if (result.ok) {
        qDebug().noquote() << "✅ 백그라운드 쪽지 전송 완료";
        // Emitted before closeWindow, which may end the page.
        Q_EMIT sendFinished(true);
        if (m_services.closeWindow)
            m_services.closeWindow();
        co_return;
    }
    qDebug().noquote() << "❌ 백그라운드 전송 오류: " + result.error;
    // The draft now holds what was uploaded.
    if (m_services.drafts) {
        // If no draft can be loaded, the lists keep what was known from before, so earlier uploads
        // are not forgotten.
        if (const std::optional<NoteDraft> kept = m_services.drafts->load(draft.fromUid)) {
            m_uploadedImages = kept->images;
            m_uploadedFiles = kept->files;
        }
    }
    // Cleared before the retry is offered, since send returns at once while this is set.
    m_isSending = false;
    refreshSending();
    Q_EMIT sendingChanged(false);
    if (m_services.showWindow)
        m_services.showWindow();
    // The retry runs the whole send again from what the page shows at that time, so changes made
    // after the failure are included.
    showNotice(kFailedNotice, QStringLiteral("다시 시도"), [this] { spawn(this, send()); });
    Q_EMIT sendFinished(false);
}

} // namespace quillmere::app::notes

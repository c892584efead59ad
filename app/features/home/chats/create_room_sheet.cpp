/*
 * Runs the form that creates a group room, with its member limit picker and the map of settings
 * that is sent. A chosen picture is uploaded at once and only its address is kept for create(),
 * which reads a room number, checks that the name is free, sends the map and hands the new id to
 * the created signal and the openRoom callback. m_uploading and m_creating each keep a second run
 * of their coroutine out. Both coroutines test a QPointer after their waits, because the sheet may
 * have closed in the meantime.
 */
#include "app/features/home/chats/create_room_sheet.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/rounded_field.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/room_directory.h"
#include "app/features/root/main_session.h"
#include "app/services/rooms/room_creation.h"
#include "app/services/rooms/room_numbers.h"

#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quillmere::app {

namespace {

// A widget that runs `onTap` on a left click inside it.
class Tappable : public QWidget {
public:
    // The callback must not be empty, since a tap calls it without a check.
    Tappable(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent)
        , m_onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Releasing the button outside the widget cancels the tap, as with an ordinary button.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(t.brandPaleBorder, 1));
        p.setBrush(t.field);
        // The half pixel inset centres the 1 wide pen on whole pixels, so the border is sharp and
        // its outer half is not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.fieldRadius, t.fieldRadius);
    }

private:
    std::function<void()> m_onTap;
};

// In bytes, 10485760. A file of exactly this size still passes, because uploadPicture() refuses
// only larger ones.
constexpr qint64 kPictureLimit = 10 * 1024 * 1024;

} // namespace

// The limits on offer, in rising order: 1 to 10 by ones, 20 to 100 by tens and 150 to 500 by
// fifties, 27 in all. The list is built once, and its indexes double as the wheel's row numbers,
// so the picker has to add its rows in this same order.
const QList<int> &memberLimitChoices()
{
    static const QList<int> choices = [] {
        QList<int> c;
        for (int i = 1; i <= 10; ++i)
            c << i;
        for (int i = 20; i <= 100; i += 10)
            c << i;
        for (int i = 150; i <= 500; i += 50)
            c << i;
        return c;
    }();
    return choices;
}

// Builds the settings for onCreateRoom() from the form's values. Every key is present in each map;
// a value that does not apply is sent as a null variant instead of being left out.
QVariantMap roomCreationMap(const QString &uid, const QString &name, bool secret, int maxMembers,
                            const QString &password, const std::optional<QString> &pictureUrl, qint64 roomNo)
{
    // A password typed before the secret switch was turned off is not sent: with secret false the
    // entry is null whatever the field holds. Name and password lose their outer spaces, so " Tea
    // " becomes "Tea".
    return {
        { QStringLiteral("uid"), uid },
        { QStringLiteral("name"), name.trimmed() },
        { QStringLiteral("isSecret"), secret },
        { QStringLiteral("maxMembers"), maxMembers },
        { QStringLiteral("password"), secret ? QVariant(password.trimmed()) : QVariant() },
        { QStringLiteral("roomImageUrl"), pictureUrl ? QVariant(*pictureUrl) : QVariant() },
        { QStringLiteral("roomNo"), roomNo },
    };
}

namespace {

// The picker's wheel: 180 high where there is room, less in a short window.
class WheelList : public QListWidget {
public:
    using QListWidget::QListWidget;
    QSize sizeHint() const override { return { QListWidget::sizeHint().width(), 180 }; }
    // The low minimum lets the layout shrink the wheel in a short window and keep the done button
    // in view.
    QSize minimumSizeHint() const override { return { QListWidget::minimumSizeHint().width(), 40 }; }
};

} // namespace

MemberLimitPicker::MemberLimitPicker(int current, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MemberLimitPicker"));
    setMaximumHeight(260);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    m_wheel = new WheelList(this);
    m_wheel->setMinimumHeight(40);
    m_wheel->setMaximumHeight(180);
    m_wheel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_wheel->setFrameShape(QFrame::NoFrame);
    m_wheel->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_wheel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const Theme &t = AppTheme::current();
    m_wheel->setStyleSheet(QStringLiteral("QListWidget { background: transparent; color: %1; }"
                                          "QListWidget::item { padding: 6px; }"
                                          "QListWidget::item:selected { background: %2; color: %3;"
                                          " border-radius: 8px; }")
                               .arg(t.onSurface.name(), t.brandPale.name(), t.brand.name()));
    for (const int limit : memberLimitChoices()) {
        // Constructing the item with the wheel as its parent also appends it, and the wheel then
        // owns it.
        auto *item = new QListWidgetItem(QString::number(limit) + QStringLiteral("명"), m_wheel);
        item->setTextAlignment(Qt::AlignCenter);
        item->setFont(AppTheme::font(t.body, QFont::DemiBold));
    }
    // indexOf() gives -1 for a value that is no choice, and the maximum turns that into the first
    // row. 100 is found at row 18, while 35 is not found and selects row 0, "1명".
    const int at = std::max(0, int(memberLimitChoices().indexOf(current)));
    m_wheel->setCurrentRow(at);
    // Until the wheel has its size a centred scroll means nothing: it is centred again on each resize.
    m_wheel->viewport()->installEventFilter(this);
    column->addWidget(m_wheel, 1);
    m_done = new QPushButton(QStringLiteral("완료"), this);
    m_done->setCursor(Qt::PointingHandCursor);
    m_done->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 10px; padding: 10px; font-weight: 600; }")
                              .arg(t.brand.name()));
    column->addWidget(m_done);
    // The choice is reported only by this button; closing the sheet another way emits closed
    // without done, so the caller's limit stays.
    connect(m_done, &QPushButton::clicked, this, [this] { Q_EMIT done(pending()); });
}

// Shows the picker in a bottom sheet with a host of its own over the given widget. The returned
// pointer is for connecting to done and closed, and should be dropped at closed, because the host
// is deleted after that.
MemberLimitPicker *MemberLimitPicker::showOver(QWidget *over, int current)
{
    auto *host = new components::SheetHost(over);
    auto *picker = new MemberLimitPicker(current);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, picker);
    sheet->setMaxExtent(0.9);
    // Finishing the sheet leads to its closed signal, so a confirmed choice and a dismissal share
    // the same clean-up.
    connect(picker, &MemberLimitPicker::done, sheet, [sheet] { sheet->finish(1); });
    connect(sheet, &components::Sheet::closed, host, [host, picker] {
        Q_EMIT picker->closed();
        // The host is deleted later, not at once, since the sheet it shows is still in the middle
        // of emitting its signal.
        host->deleteLater();
    });
    host->show(sheet);
    return picker;
}

// Keeps the selected limit in the middle of the wheel whenever the viewport changes size. The
// event is passed on, so the viewport still handles its own resize.
bool MemberLimitPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_wheel->viewport() && event->type() == QEvent::Resize)
        if (QListWidgetItem *current = m_wheel->currentItem())
            m_wheel->scrollToItem(current, QAbstractItemView::PositionAtCenter);
    return QWidget::eventFilter(watched, event);
}

// The limit of the selected row, or 100 when no row is selected, which is also the form's starting
// limit.
int MemberLimitPicker::pending() const
{
    const int row = m_wheel->currentRow();
    return row >= 0 && row < memberLimitChoices().size() ? memberLimitChoices().at(row) : 100;
}

CreateRoomSheet::CreateRoomSheet(MainSession &session, OpenRoom openRoom, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_openRoom(std::move(openRoom))
{
    setObjectName(QStringLiteral("CreateRoomSheet"));
    // The file choice is held as a function that returns a path. An empty path, or an empty
    // function, counts as no choice in uploadPicture().
    m_pick = [this] {
        return QFileDialog::getOpenFileName(this, QString(), QString(),
                                            QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    };
    const Theme &t = AppTheme::current();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 22, 20, 20);
    column->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("새 대화방 만들기"), this);
    title->setFont(AppTheme::font(t.body + 3, QFont::Bold));
    column->addWidget(title);

    m_name = new RoundedField(QStringLiteral("대화방 이름"), QString(), RoundedField::Trailing::Clear,
                              RoundedField::Label::Inside, this);
    column->addWidget(m_name);

    // The picture box: a spinner while uploading, the prompt before any picture, the picture after.
    m_pictureBox = new Tappable([this] { spawn(this, uploadPicture()); }, this);
    m_pictureBox->setFixedHeight(70);
    m_pictureStates = new QStackedWidget(m_pictureBox);
    auto *boxLayout = new QVBoxLayout(m_pictureBox);
    boxLayout->setContentsMargins(4, 4, 4, 4);
    boxLayout->addWidget(m_pictureStates);
    auto *prompt = new QWidget(m_pictureStates);
    auto *promptColumn = new QVBoxLayout(prompt);
    promptColumn->setContentsMargins(0, 0, 0, 0);
    promptColumn->setSpacing(2);
    auto *promptIcon = new QLabel(prompt);
    promptIcon->setPixmap(assetPixmap(QStringLiteral("assets/icons/image.svg"), QSize(24, 24),
                                      devicePixelRatioF(), t.mutedText));
    promptIcon->setAlignment(Qt::AlignCenter);
    auto *promptText = new QLabel(QStringLiteral("대표 이미지 선택"), prompt);
    promptText->setAlignment(Qt::AlignCenter);
    promptText->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    promptColumn->addWidget(promptIcon);
    promptColumn->addWidget(promptText);
    auto *spinnerHolder = new QWidget(m_pictureStates);
    auto *spinnerRow = new QHBoxLayout(spinnerHolder);
    spinnerRow->addWidget(new Spinner(22, spinnerHolder), 0, Qt::AlignCenter);
    m_picture = new QLabel(m_pictureStates);
    m_picture->setAlignment(Qt::AlignCenter);
    // refreshPicture() picks these pages by number, so their order is fixed: 0 the prompt, 1 the
    // spinner, 2 the picture.
    m_pictureStates->addWidget(prompt);
    m_pictureStates->addWidget(spinnerHolder);
    m_pictureStates->addWidget(m_picture);
    column->addWidget(m_pictureBox);

    m_secret = new components::ToggleRow(QStringLiteral("assets/icons/padlock.svg"), QStringLiteral("비밀방"),
                                         QString(), this);
    column->addWidget(m_secret);
    m_password = new RoundedField(QStringLiteral("방 비밀번호"), QString(), RoundedField::Trailing::Eye,
                                  RoundedField::Label::Inside, this);
    // Visibility changes only when the switch reports a toggle, so the starting state is set by
    // hand.
    m_password->hide();
    column->addWidget(m_password);
    // The typed password stays while the switch is off, and shows again when it is turned on.
    connect(m_secret, &components::ToggleRow::toggled, m_password, &QWidget::setVisible);

    m_limitField = new Tappable([this] { openPicker(); }, this);
    m_limitField->setFixedHeight(56);
    auto *limitRow = new QHBoxLayout(m_limitField);
    limitRow->setContentsMargins(14, 6, 12, 6);
    auto *limitColumn = new QVBoxLayout;
    limitColumn->setSpacing(0);
    auto *limitLabel = new QLabel(QStringLiteral("최대 인원"), m_limitField);
    limitLabel->setStyleSheet(QStringLiteral("color: %1;").arg(t.brand.name()));
    limitLabel->setFont(AppTheme::font(t.small - 2, QFont::DemiBold));
    m_limitText = new QLabel(m_limitField);
    limitColumn->addWidget(limitLabel);
    limitColumn->addWidget(m_limitText);
    limitRow->addLayout(limitColumn, 1);
    auto *chevron = new QLabel(m_limitField);
    chevron->setPixmap(assetPixmap(QStringLiteral("assets/icons/chevron_down.svg"), QSize(20, 20),
                                   devicePixelRatioF(), t.mutedText));
    limitRow->addWidget(chevron);
    column->addWidget(m_limitField);

    m_create = new FilledButton(QStringLiteral("대화방 만들기"), this);
    m_create->setIcon(assetIcon(QStringLiteral("assets/icons/chat_add.svg"), Qt::white));
    m_create->setFillColor(t.brand);
    connect(m_create, &QPushButton::clicked, this, [this] { spawn(this, create()); });
    column->addWidget(m_create);
    // Called last because it writes into m_limitText, which has to exist by then.
    setLimit(100);
}

QString CreateRoomSheet::memberLimitText() const
{
    return m_limitText->text();
}

// Sets the number and its text together, so the field shows the limit that create() will send.
void CreateRoomSheet::setLimit(int limit)
{
    m_limit = limit;
    m_limitText->setText(QString::number(limit) + QStringLiteral("명"));
}

// The picker starts at the current limit, so opening it again shows the last confirmed choice.
void CreateRoomSheet::openPicker()
{
    // The picker rises inside the sheet, over its own backdrop: a click beside it closes it.
    m_picker = MemberLimitPicker::showOver(this, m_limit);
    connect(m_picker, &MemberLimitPicker::done, this, [this](int limit) { setLimit(limit); });
    // The host is deleted soon after closed, so the pointer is given up here.
    connect(m_picker, &MemberLimitPicker::closed, this, [this] { m_picker = nullptr; });
}

// Switches the create button between its normal and loading looks. Without a real change, or while
// the button is not visible, the look is set directly and no fade runs.
void CreateRoomSheet::setCreating(bool creating)
{
    const bool changed = m_creating != creating;
    m_creating = creating;
    if (!changed || !m_create->isVisible()) {
        m_create->setLoading(creating);
        return;
    }
    // A cross-fade: the button as it looked lies over its new look and fades out.
    const QPixmap before = m_create->grab();
    m_create->setLoading(creating);
    // The cover and its animation are made at the first fade and used again by the later ones.
    if (!m_fade) {
        m_fadeCover = new QLabel(m_create);
        // The cover lies on top of the button, so it must let clicks through to it.
        m_fadeCover->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *opacity = new QGraphicsOpacityEffect(m_fadeCover);
        m_fadeCover->setGraphicsEffect(opacity);
        m_fade = new QVariantAnimation(this);
        m_fade->setDuration(kCrossFadeMs);
        m_fade->setStartValue(1.0);
        m_fade->setEndValue(0.0);
        connect(m_fade, &QVariantAnimation::valueChanged, opacity,
                [opacity](const QVariant &value) { opacity->setOpacity(value.toReal()); });
        connect(m_fade, &QVariantAnimation::finished, m_fadeCover, &QWidget::hide);
    }
    // A fade may still be running from the previous change, and start() does nothing on a running
    // animation. Stopping it first makes the new fade begin at full opacity.
    m_fade->stop();
    m_fadeCover->setPixmap(before);
    m_fadeCover->setGeometry(m_create->rect());
    m_fadeCover->show();
    m_fadeCover->raise();
    m_fade->start();
}

// An upload in progress wins over an earlier picture. The label keeps that picture meanwhile, so a
// cancelled or failed upload brings it back instead of the prompt.
void CreateRoomSheet::refreshPicture()
{
    if (m_uploading)
        m_pictureStates->setCurrentIndex(1);
    else if (m_picture->pixmap().isNull())
        m_pictureStates->setCurrentIndex(0);
    else
        m_pictureStates->setCurrentIndex(2);
}

// Lets the user choose a picture, reads it, uploads it and shows a preview. A cancelled choice or
// a failure changes neither the stored address nor the preview.
QCoro::Task<> CreateRoomSheet::uploadPicture()
{
    if (m_uploading)
        co_return;
    // Set before the file dialog opens, because the dialog runs its own event loop and this
    // coroutine could otherwise be entered again.
    m_uploading = true;
    refreshPicture();
    const QString file = m_pick ? m_pick() : QString();
    if (file.isEmpty()) {
        m_uploading = false;
        refreshPicture();
        co_return;
    }
    const QPointer<CreateRoomSheet> self(this);
    MainSession *session = &m_session;
    QByteArray bytes;
    std::exception_ptr failed;
    try {
        QFile in(file);
        // The size is tested before readAll(), so a file over the limit is never loaded into
        // memory. The throw sends an unreadable or oversized file down the same path as a failed
        // upload.
        if (!in.open(QIODevice::ReadOnly) || in.size() > kPictureLimit)
            throw std::runtime_error("the picture cannot be read");
        bytes = in.readAll();
    } catch (...) {
        failed = std::current_exception();
    }
    QString url;
    // A failed read skips the upload and falls through to the shared handling below.
    if (!failed) {
        try {
            url = co_await session->uploadRoomImage(bytes);
        } catch (...) {
            failed = std::current_exception();
        }
    }
    // When the sheet has closed during the upload, the address is dropped with it.
    if (!self)
        co_return;
    m_uploading = false;
    if (failed) {
        qDebug().noquote() << QStringLiteral("[CreateRoom] picture upload failed: ") + failureText(failed);
        refreshPicture();
        co_return;
    }
    qDebug().noquote() << QStringLiteral("🔥 createRoom pressed roomImageUrl=") + url;
    m_pictureUrl = url;
    QPixmap shown;
    // The preview is made from the bytes already in memory, so the uploaded picture is not fetched
    // back.
    shown.loadFromData(bytes);
    if (!shown.isNull())
        m_picture->setPixmap(shown.scaledToHeight(60 * devicePixelRatioF(), Qt::SmoothTransformation));
    // On a first upload, bytes that Qt cannot decode leave the label empty. The logo fills in,
    // since refreshPicture() would take an empty label for no picture and show the prompt.
    if (m_picture->pixmap().isNull())
        m_picture->setPixmap(
            assetPixmap(QStringLiteral("assets/logo.png"), QSize(60, 60), devicePixelRatioF()));
    refreshPicture();
    Q_EMIT pictureChanged();
}

// Makes one attempt to create the room. The steps depend on each other: the number goes into the
// map and the title, and a taken name stops the attempt before anything is created.
QCoro::Task<> CreateRoomSheet::create()
{
    if (m_creating)
        co_return;
    setCreating(true);
    const QPointer<CreateRoomSheet> self(this);
    MainSession *session = &m_session;
    // Copied out because emitting created closes the sheet, and the callback must still work if
    // the sheet is gone by then.
    const OpenRoom openRoom = m_openRoom;
    std::exception_ptr failed;
    QString roomId;
    qint64 roomNo = 0;
    bool duplicate = false;
    try {
        // The number the next room would take, told and not taken.
        roomNo = co_await ChatRoomNumberService(session->functions()).fetchRoomNumber();
        if (!self)
            co_return;
        // The form is read after the first wait, so text typed during it still counts. An empty
        // name skips the check and the creation; roomId stays empty and the attempt ends without a
        // message.
        const QString name = m_name->text().trimmed();
        if (!name.isEmpty()) {
            duplicate = co_await session->roomDirectory().nameTaken(name);
            if (!self)
                co_return;
            if (!duplicate) {
                // The map is filled in full before the next wait, so later edits or a closing
                // sheet cannot change what is sent.
                const QVariantMap settings = roomCreationMap(session->uid(), name, m_secret->isOn(), m_limit,
                                                             m_password->text(), m_pictureUrl, roomNo);
                roomId = co_await session->roomCreation().onCreateRoom(settings);
            }
        }
    } catch (...) {
        // The exception is kept and handled after the block, so every outcome meets the same
        // ending below.
        failed = std::current_exception();
    }
    if (failed) {
        // A failure is only logged; the button then leaves its loading look and the user can try
        // again.
        qDebug().noquote() << QStringLiteral("[CreateRoom] create failed: ") + failureText(failed);
    } else if (duplicate && self) {
        // The wait lasts until the alert is answered, so the button keeps its loading look behind
        // it.
        co_await AlertDialog::showAlert(
            this, QStringLiteral("중복된 대화방 이름"),
            QStringLiteral("이미 존재하는 대화방 이름입니다.\n다른 이름을 입력해주세요."));
    } else if (!roomId.isEmpty()) {
        // The sheet closes, then the new room's window opens.
        if (self)
            Q_EMIT created(roomId);
        // Room number 7 gives the title " 7번 대화방". This runs even when the sheet is gone, because
        // the room already exists by now.
        co_await openRoom(roomId, QStringLiteral(" %1번 대화방").arg(roomNo));
    }
    if (!self)
        co_return;
    // Reached after a success, a taken name, an empty name or a failure alike, as long as the
    // sheet still exists; attemptEnded therefore does not tell whether a room was made.
    setCreating(false);
    Q_EMIT attemptEnded();
}

} // namespace quillmere::app

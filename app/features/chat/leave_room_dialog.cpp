/*
 * Builds a small frameless, modal confirmation dialog and turns its outcome into a bool for a
 * coroutine. The constructor fixes the texts, styles the widgets from the light chat theme and
 * wires the two buttons to accept and reject, while paintEvent draws the card that the transparent
 * window leaves blank. ask() creates the dialog, suspends until it is done and maps the result
 * code to true or false. Leaving the room itself is up to the caller.
 */
#include "app/features/chat/leave_room_dialog.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {
// Shared by the window shape and the painted card; the two must use the same radius or the corners
// would not line up.
constexpr qreal kRadius = 18;
} // namespace

LeaveRoomDialog::LeaveRoomDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_title(QStringLiteral("대화방을 나가시겠어요?"))
    , m_message(QStringLiteral("이 기기에서 대화방을 나갑니다.\n다른 기기의 접속은 유지됩니다."))
{
    const Theme t = AppTheme::lightChatTheme();
    setObjectName(QStringLiteral("LeaveRoomDialog"));
    // A frameless window would otherwise show an opaque rectangle behind the rounded card that
    // paintEvent draws.
    setAttribute(Qt::WA_TranslucentBackground);
    components::shapeRoundedWindow(this, kRadius);
    setModal(true);
    setFixedWidth(340);

    auto *icon = new QLabel(this);
    icon->setFixedSize(56, 56);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(
        assetPixmap(QStringLiteral("assets/icons/logout.svg"), QSize(26, 26), devicePixelRatioF(), t.brand));
    // The radius is half of the fixed 56 pixel side, which makes the square label a circle; change
    // both together.
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 28px;").arg(t.chatChip.name()));

    auto *title = new QLabel(m_title, this);
    title->setFont(AppTheme::font(14, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    auto *message = new QLabel(m_message, this);
    message->setFont(AppTheme::font(10.5));
    message->setAlignment(Qt::AlignCenter);
    message->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));

    m_cancel = new QPushButton(QStringLiteral("취소"), this);
    m_leave = new QPushButton(QStringLiteral("나가기"), this);
    // The placeholders are, in order, the normal background, the text colour and the hover
    // background, so each arg() call below must keep that order.
    const QString button = QStringLiteral(
        "QPushButton { background: %1; color: %2; border: none; border-radius: 10px; padding: 10px 0; "
        "font-size: 11pt; font-weight: 600; } QPushButton:hover { background: %3; }");
    m_cancel->setStyleSheet(button.arg(t.container.name(), t.onSurface.name(), t.outline.name()));
    m_leave->setStyleSheet(button.arg(t.brand.name(), QStringLiteral("#ffffff"), t.railMark.name()));
    for (QPushButton *b : { m_cancel, m_leave }) {
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumWidth(120);
    }
    // Enter therefore confirms leaving, while Escape goes through reject and means stay.
    m_leave->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_leave, &QPushButton::clicked, this, &QDialog::accept);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // Equal stretch gives both buttons the same width: 340 less the two margins of 24 and the gap
    // of 10 leaves 282, so 141 each, above the minimum of 120.
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_leave, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 26, 24, 20);
    layout->setSpacing(0);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(title);
    layout->addSpacing(8);
    layout->addWidget(message);
    layout->addSpacing(22);
    layout->addLayout(buttons);
}

QString LeaveRoomDialog::title() const
{
    return m_title;
}

QString LeaveRoomDialog::message() const
{
    return m_message;
}

void LeaveRoomDialog::paintEvent(QPaintEvent *)
{
    components::paintWindowCard(this, kRadius, Qt::white, AppTheme::lightChatTheme().outline);
}

QCoro::Task<bool> LeaveRoomDialog::ask(QWidget *parent)
{
    // The dialog belongs to the top-level window of the given widget, not to the widget itself; a
    // null parent gives a dialog without an owner window.
    const int result = co_await openAndWait(new LeaveRoomDialog(parent ? parent->window() : nullptr));
    co_return result == QDialog::Accepted;
}

} // namespace quillmere::app

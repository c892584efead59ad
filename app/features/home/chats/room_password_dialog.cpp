/*
 * Asks for a secret room's password and holds the answer open until a supplied check admits the
 * user or the user leaves. A press of "입장하기" runs the coroutine enter(), which awaits the check
 * and then either emits admitted or shows the red line, with a shake only for a wrong password.
 * The shake animation writes m_offset and placeField() turns it into margins, so the two always go
 * together. showSecretPasswordDialog wraps the card in a sheet and turns its closing signals into
 * the awaited bool.
 */
#include "app/features/home/chats/room_password_dialog.h"

#include "app/components/rounded_field.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quillmere::app {

namespace {

// The fill is written with its alpha, so a translucent colour stays translucent, while the text
// colour is written without it. The disabled rule greys "입장하기" while a check runs.
QString buttonStyle(const QColor &fill, const QColor &text)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                          " padding: 10px 14px; font-weight: 600; }"
                          "QPushButton:disabled { background: #BDBDBD; color: white; }")
        .arg(fill.name(QColor::HexArgb), text.name());
}

} // namespace

RoomPasswordCard::RoomPasswordCard(Check check, QWidget *parent)
    : QWidget(parent)
    , m_check(std::move(check))
{
    setObjectName(QStringLiteral("RoomPasswordCard"));
    setFixedWidth(320);
    const Theme &t = AppTheme::current();
    auto *column = new QVBoxLayout(this);
    // Each side gives up kShakeStep, 12 px instead of 20, to leave the field's row the room it
    // needs to move.
    column->setContentsMargins(20 - kShakeStep, 20, 20 - kShakeStep, 16);
    column->setSpacing(10);

    auto *title = new QLabel(QStringLiteral("비밀번호 입력"), this);
    title->setFont(AppTheme::font(t.body + 2, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    // The field sits in a row whose side margins move it while it shakes.
    m_fieldHolder = new QWidget(this);
    m_shakeRow = new QHBoxLayout(m_fieldHolder);
    m_field = new RoundedField(QString(), QStringLiteral("방 비밀번호"), RoundedField::Trailing::Eye,
                               RoundedField::Label::Above, m_fieldHolder);
    m_shakeRow->addWidget(m_field);
    column->addWidget(m_fieldHolder);

    m_error = new QLabel(QString::fromUtf8(kWrongText), this);
    m_error->setStyleSheet(QStringLiteral("color: #E53935;"));
    m_error->setFont(AppTheme::font(t.small - 1));
    // Its room is kept while hidden, so the buttons do not jump.
    QSizePolicy keep = m_error->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_error->setSizePolicy(keep);
    m_error->hide();
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_close = new QPushButton(QStringLiteral("닫기"), this);
    m_close->setStyleSheet(buttonStyle(t.container, t.onSurface));
    m_enter = new QPushButton(QStringLiteral("입장하기"), this);
    m_enter->setStyleSheet(buttonStyle(t.brand, Qt::white));
    for (QPushButton *b : { m_close, m_enter }) {
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b, 1);
    }
    column->addLayout(buttons);

    m_shake = new QVariantAnimation(this);
    connect(m_shake, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_offset = v.toInt();
        placeField();
    });
    connect(m_shake, &QVariantAnimation::finished, this, [this] {
        m_offset = 0;
        placeField();
        Q_EMIT shakeEnded();
    });

    connect(m_close, &QPushButton::clicked, this, &RoomPasswordCard::dismissed);
    connect(m_enter, &QPushButton::clicked, this, [this] { spawn(this, enter()); });
    // Enter in the field does nothing of its own.
    connect(m_field, &RoundedField::edited, this, [this] {
        if (!m_error->isVisible())
            return;
        m_error->hide();
        // Stopping midway leaves the last offset in place and does not emit finished, so the
        // offset is cleared and the field put back here; shakeEnded is not sent for a shake cut
        // short.
        m_shake->stop();
        m_offset = 0;
        placeField();
    });
}

bool RoomPasswordCard::isErrorShown() const
{
    // isHidden() tells the line's own state; isVisible() would also be false while the card itself
    // is not on screen.
    return !m_error->isHidden();
}

QString RoomPasswordCard::errorText() const
{
    return m_error->isHidden() ? QString() : m_error->text();
}

bool RoomPasswordCard::isShaking() const
{
    return m_shake->state() == QAbstractAnimation::Running;
}

QCoro::Task<> RoomPasswordCard::enter()
{
    // A second press or call during a check ends here, so a card runs one check at a time.
    if (m_checking)
        co_return;
    m_checking = true;
    m_enter->setEnabled(false);
    // The card can be destroyed while the check is awaited. The guarded pointer shows that
    // afterwards, and the copies of the check and the text live in the coroutine's frame, so they
    // outlast the card.
    const QPointer<RoomPasswordCard> self(this);
    const Check check = m_check;
    const QString typed = m_field->text().trimmed();
    bool right = false;
    bool checked = true;
    try {
        right = co_await check(typed);
    } catch (...) {
        checked = false;
        qDebug().noquote() << QStringLiteral("[ChatsTab] password check error: ")
                + failureText(std::current_exception());
    }
    // No member may be touched after the await before this test; a destroyed card ends without a
    // signal.
    if (!self)
        co_return;
    m_checking = false;
    m_enter->setEnabled(true);
    if (right) {
        Q_EMIT admitted();
        co_return;
    }
    // A check the server could not make says nothing of the password: the user is told to look at the
    // connection, and the field stays still.
    if (!checked) {
        m_error->setText(QString::fromUtf8(kUnreachableText));
        m_error->show();
        co_return;
    }
    m_error->setText(QString::fromUtf8(kWrongText));
    m_error->show();
    shake();
    Q_EMIT refused();
}

void RoomPasswordCard::shake()
{
    // Three times: a pause of 40 ms and 80 ms to 8 left, a pause and 80 ms to 8 right; then back.
    const int cycle = 2 * (kShakePauseMs + kShakeMoveMs);
    // One cycle is 2 * (40 + 80) = 240 ms, so the whole is 3 * 240 + 80 = 800 ms, the last 80
    // bringing the field from the right back to 0.
    const int total = 3 * cycle + kShakeMoveMs;
    m_shake->stop();
    m_shake->setDuration(total);
    m_shake->setStartValue(0);
    m_shake->setEndValue(0);
    QList<std::pair<int, int>> keys; // time, offset
    int at = 0, from = 0;
    // The keys run 40:0, 120:-8, 160:-8, 240:8, 280:8 and so on. The key at the end of each pause
    // repeats the offset before it, so interpolation holds the field still; without it the field
    // would drift through the pause.
    for (int i = 0; i < 3; ++i) {
        for (const int target : { -kShakeStep, kShakeStep }) {
            at += kShakePauseMs;
            keys << std::pair { at, from };
            at += kShakeMoveMs;
            keys << std::pair { at, target };
            from = target;
        }
    }
    for (const auto &[time, offset] : keys)
        m_shake->setKeyValueAt(qreal(time) / total, offset);
    m_shake->start();
}

void RoomPasswordCard::placeField()
{
    // The two margins sum to 16 at each offset, so the field moves without changing width: 8 and 8
    // at rest, 0 and 16 at -8.
    m_shakeRow->setContentsMargins(kShakeStep + m_offset, 0, kShakeStep - m_offset, 0);
}

void RoomPasswordCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_field->edit()->setFocus(Qt::PopupFocusReason);
}

void RoomPasswordCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AppTheme::current().card);
    p.drawRoundedRect(QRectF(rect()), AppTheme::current().dialogRadius, AppTheme::current().dialogRadius);
}

QCoro::Task<bool> showSecretPasswordDialog(QWidget *over, RoomPasswordCard::Check check)
{
    auto *card = new RoomPasswordCard(std::move(check));
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    QObject::connect(card, &RoomPasswordCard::admitted, sheet, [sheet] { sheet->finish(1); });
    QObject::connect(card, &RoomPasswordCard::dismissed, sheet, [sheet] { sheet->finish(0); });
    components::SheetHost *host = components::SheetHost::of(over);
    const int result = co_await host->exec(sheet);
    // Only admission finishes the sheet with 1, so any other result counts as not entered.
    co_return result == 1;
}

} // namespace quillmere::app

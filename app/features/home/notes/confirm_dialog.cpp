/*
 * Asks a yes-or-no question in a small frameless window and hands the answer to a coroutine. The
 * constructor ties one button to QDialog's reject and the other to accept, so the result code
 * alone carries the choice. ask() builds the dialog, waits for it to end and turns that code into
 * a bool. The window is translucent, so paintEvent has to draw the card that the labels and
 * buttons sit on.
 */
#include "app/features/home/notes/confirm_dialog.h"

#include "app/components/alert_dialog.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere::app {

ConfirmDialog::ConfirmDialog(const QString &title, const QString &message, const QString &confirm,
                             QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_title(new QLabel(title, this))
    , m_message(new QLabel(message, this))
{
    const Theme &t = AppTheme::current();
    setObjectName(QStringLiteral("ConfirmDialog"));
    // Leaves the pixels outside the rounded card see-through; without the card drawn in paintEvent
    // the text would float over whatever lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
    components::shapeRoundedWindow(this, t.dialogRadius);
    setModal(true);
    setMaximumWidth(360);
    setMinimumWidth(300);
    m_title->setFont(AppTheme::font(t.titleMedium, QFont::DemiBold));
    m_message->setWordWrap(true);
    m_message->setFont(AppTheme::font(t.body));
    auto *cancel = new QPushButton(QStringLiteral("취소"), this);
    cancel->setProperty("kind", QStringLiteral("brandText"));
    cancel->setCursor(Qt::PointingHandCursor);
    auto *destroy = new QPushButton(confirm, this);
    destroy->setCursor(Qt::PointingHandCursor);
    destroy->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; border: none;"
                                          " padding: 6px 12px; }")
                               .arg(t.error.name()));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(destroy, &QPushButton::clicked, this, &QDialog::accept);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(destroy);
    auto *layout = new QVBoxLayout(this);
    // The destructive button pads its text by 12 pixels itself, so with 16 here the text ends 28
    // pixels from the edge.
    layout->setContentsMargins(24, 22, 16, 12);
    layout->setSpacing(14);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    layout->addLayout(actions);
}

QString ConfirmDialog::title() const
{
    return m_title->text();
}

QString ConfirmDialog::message() const
{
    return m_message->text();
}

void ConfirmDialog::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    components::paintWindowCard(this, t.dialogRadius, t.dark ? t.container : QColor(Qt::white), t.outline);
}

QCoro::Task<bool> ConfirmDialog::ask(QWidget *parent, QString title, QString message, QString confirm)
{
    // The parent is raised to its top-level window, so the dialog belongs to the whole window and
    // not to a nested widget; a null parent gives a dialog without one.
    const int result = co_await openAndWait(
        new ConfirmDialog(title, message, confirm, parent ? parent->window() : nullptr));
    co_return result == QDialog::Accepted;
}

} // namespace quillmere::app

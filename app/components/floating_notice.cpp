/*
 * Shows a short-lived strip over a parent widget, one at a time. showNotice dismisses the one that
 * current() finds, then builds, shows and raises the next. The close button, the timer and the
 * action all end in dismiss(), which marks the notice with a "dismissed" property before its
 * deferred deletion, and current() skips marked ones. An event filter on the parent calls place()
 * again when the parent is resized.
 */
#include "app/components/floating_notice.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

namespace quillmere::app {

// The parent must not be null here, although current() accepts null: the constructor installs its
// event filter on it.
FloatingNotice *FloatingNotice::showNotice(QWidget *parent, const QString &text, int durationMs,
                                           const QString &action, std::function<void()> onAction)
{
    if (FloatingNotice *old = current(parent))
        old->dismiss();
    auto *notice = new FloatingNotice(parent, text, durationMs, action, std::move(onAction));
    notice->show();
    notice->raise();
    return notice;
}

FloatingNotice *FloatingNotice::current(QWidget *parent)
{
    if (!parent)
        return nullptr;
    // Only direct children count, so a notice on a nested page is not taken for this parent's.
    const auto notices = parent->findChildren<FloatingNotice *>(QString(), Qt::FindDirectChildrenOnly);
    for (FloatingNotice *notice : notices)
        if (!notice->property("dismissed").toBool())
            return notice;
    return nullptr;
}

FloatingNotice::FloatingNotice(QWidget *parent, const QString &text, int durationMs, const QString &action,
                               std::function<void()> onAction)
    : QWidget(parent)
    , m_durationMs(durationMs)
    , m_onAction(std::move(onAction))
{
    setObjectName(QStringLiteral("FloatingNotice"));
    setAttribute(Qt::WA_StyledBackground, false);
    m_text = new QLabel(text, this);
    m_text->setWordWrap(true);
    m_text->setFont(AppTheme::font(10));
    m_text->setStyleSheet(QStringLiteral("color: white;"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 8, 10);
    layout->setSpacing(8);
    layout->addWidget(m_text, 1);
    const QString flat = QStringLiteral("QPushButton { background: transparent; border: none; color: %1; "
                                        "font-weight: 600; padding: 4px 8px; }");
    if (!action.isEmpty()) {
        m_action = new QPushButton(action, this);
        m_action->setCursor(Qt::PointingHandCursor);
        m_action->setStyleSheet(flat.arg(QStringLiteral("#FF9FB0")));
        connect(m_action, &QPushButton::clicked, this, &FloatingNotice::triggerAction);
        layout->addWidget(m_action);
    }
    m_close = new QPushButton(this);
    m_close->setToolTip(QStringLiteral("닫기"));
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setIcon(
        assetIcon(QStringLiteral("assets/icons/clear.svg"), QColor(255, 255, 255, 200), QSize(16, 16)));
    m_close->setStyleSheet(flat.arg(QStringLiteral("white")));
    connect(m_close, &QPushButton::clicked, this, &FloatingNotice::dismiss);
    layout->addWidget(m_close);
    // The notice is the timer's context object, so the call is dropped if the notice is deleted
    // first.
    if (durationMs > 0)
        QTimer::singleShot(durationMs, this, &FloatingNotice::dismiss);
    parent->installEventFilter(this);
    place();
}

QString FloatingNotice::text() const
{
    return m_text->text();
}

QString FloatingNotice::actionText() const
{
    return m_action ? m_action->text() : QString();
}

void FloatingNotice::triggerAction()
{
    // The action runs once; the notice goes first so that the action may show another.
    const std::function<void()> action = m_onAction;
    // The copy above keeps the callable alive even if the action deletes the parent, and the
    // notice with it, while it runs.
    dismiss();
    if (action)
        action();
}

void FloatingNotice::dismiss()
{
    // A second call, such as the timer firing just after a click, stops at this mark.
    if (property("dismissed").toBool())
        return;
    setProperty("dismissed", true);
    hide();
    deleteLater();
}

// Example: a parent 360 wide gives min(420, 328) = 328, centred at x = 16; one 180 wide gives 148,
// raised to the minimum of 160, at x = 10. The bottom edge stays 96 pixels above the parent's.
void FloatingNotice::place()
{
    QWidget *parent = parentWidget();
    const int width = qMin(420, parent->width() - 32);
    setFixedWidth(qMax(160, width));
    // The width is fixed first because the height of the wrapped text depends on it.
    adjustSize();
    move((parent->width() - this->width()) / 2, parent->height() - height() - 96);
}

bool FloatingNotice::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void FloatingNotice::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, QColor(0x22, 0x22, 0x26, 235));
}

} // namespace quillmere::app

/*
 * Shows one sheet at a time inside a window, over a dimmed host widget that covers the page.
 * SheetHost::show takes the sheet as its child, remembers the focused widget, places the sheet and
 * moves the keyboard into it. Every close by finish, backdrop, Escape or replacement runs through
 * Sheet::close, whose `closed` signal makes the host hide and give the focus back. exec waits for
 * that same signal as a coroutine. While a sheet is open, the host follows the window's size and
 * stays above new children.
 */
#include "app/components/sheet_host.h"

#include "app/components/alert_dialog.h"
#include "app/components/theme.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <QCoroSignal>

#include <algorithm>
#include <memory>

namespace quillmere::app::components {

namespace {

// The window carries its host's pointer under this dynamic property, which is how `of` finds it
// again.
constexpr char kHostProperty[] = "quillmereSheetHost";
constexpr int kDialogMargin = 24; // the least room beside a dialog in a narrow window
constexpr int kDialogMinWidth = 280;
constexpr int kHandleRoom = 22; // above a bottom sheet's content: its grey handle

} // namespace

Sheet::Sheet(Kind kind, QWidget *content)
    : QWidget(nullptr)
    , m_kind(kind)
    , m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("Sheet"));
    setAttribute(Qt::WA_StyledBackground, false);
    if (kind == Kind::Bottom)
        m_layout->setContentsMargins(0, kHandleRoom, 0, 0);
    else
        m_layout->setContentsMargins(0, 0, 0, 0);
    if (content)
        setContent(content);
}

void Sheet::setContent(QWidget *content)
{
    // Deleted later, not at once, because the call may come from a slot of the old content itself.
    // The new widget must therefore be a different one.
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    m_layout->addWidget(content);
}

void Sheet::finish(int result)
{
    close(result, CloseReason::Finished);
}

void Sheet::close(int result, CloseReason reason)
{
    // The first close wins: the flag is set before hide() and the signal, so a second call made
    // from within them changes nothing.
    if (m_closed)
        return;
    m_closed = true;
    m_result = result;
    hide();
    Q_EMIT closed(result, reason);
    // The sheet must outlive the slots on `closed` and the button handler that may have called
    // finish.
    deleteLater();
}

void Sheet::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the 1 pixel outline on pixel centres, so its straight edges are sharp.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    if (m_kind == Kind::Dialog) {
        path.addRoundedRect(r, t.dialogRadius, t.dialogRadius);
    } else {
        // Rounded top corners; the bottom edge runs past the window's.
        const qreal k = t.sheetRadius;
        path.moveTo(r.left(), r.bottom() + 2);
        path.lineTo(r.left(), r.top() + k);
        // Angles are in degrees from three o'clock, and a negative sweep runs clockwise: from the
        // left side up to the top edge.
        path.arcTo(QRectF(r.left(), r.top(), 2 * k, 2 * k), 180, -90);
        path.lineTo(r.right() - k, r.top());
        path.arcTo(QRectF(r.right() - 2 * k, r.top(), 2 * k, 2 * k), 90, -90);
        path.lineTo(r.right(), r.bottom() + 2);
        path.closeSubpath();
    }
    p.fillPath(path, t.card);
    p.setPen(QPen(t.outline, 1));
    p.drawPath(path);
    if (m_kind == Kind::Bottom) {
        p.setPen(Qt::NoPen);
        p.setBrush(t.mutedText.lighter(t.dark ? 100 : 140));
        // The handle covers y 10 to 15, within the 22 pixels that the layout keeps free above the
        // content.
        p.drawRoundedRect(QRectF(r.center().x() - 20, 10, 40, 5), 2.5, 2.5);
    }
}

SheetHost *SheetHost::of(QWidget *widget)
{
    QWidget *window = widget->window();
    if (auto *host = window->property(kHostProperty).value<SheetHost *>())
        return host;
    return new SheetHost(window);
}

SheetHost::SheetHost(QWidget *window)
    : QWidget(window)
    , m_window(window)
{
    setObjectName(QStringLiteral("SheetHost"));
    setFocusPolicy(Qt::StrongFocus);
    window->setProperty(kHostProperty, QVariant::fromValue(this));
    window->installEventFilter(this);
    // An explicit hide keeps the host from appearing along with the window when that is first
    // shown.
    hide();
}

SheetHost::~SheetHost()
{
    if (Sheet *sheet = m_current; sheet && !sheet->isClosed()) {
        // Cleared before the signal, so that release returns early instead of moving the focus in
        // a window that is going. The sheet itself is deleted as a child of the host.
        m_current = nullptr;
        sheet->m_closed = true;
        Q_EMIT sheet->closed(0, Sheet::CloseReason::HostGone);
    }
}

void SheetHost::show(Sheet *sheet)
{
    // Closing the old sheet runs release, which hands the focus back first, so the lines below can
    // record the page's widget and not one in the old sheet.
    if (m_current && m_current != sheet)
        m_current->close(0, Sheet::CloseReason::Replaced);
    if (!m_focusBefore)
        m_focusBefore = QApplication::focusWidget();
    m_current = sheet;
    sheet->setParent(this);
    connect(sheet, &Sheet::closed, this, [this, sheet] { release(sheet); });
    // Resizes are not followed while no sheet is open, so the host's size may be out of date here.
    setGeometry(m_window->rect());
    // Qualified because show(Sheet *) hides the base class's show().
    QWidget::show();
    raise();
    place();
    sheet->show();
    // The keyboard goes into the sheet: its first field or button, else the host for Escape.
    if (QWidget *first = sheet->nextInFocusChain();
        first && sheet->isAncestorOf(first) && first->focusPolicy() != Qt::NoFocus)
        first->setFocus(Qt::PopupFocusReason);
    else
        setFocus(Qt::PopupFocusReason);
}

QCoro::Task<int> SheetHost::exec(Sheet *opened)
{
    QPointer<Sheet> sheet = opened;
    auto result = std::make_shared<int>(0);
    // Outlives the sheet and the host: either may go before the answer.
    detail::SignalRelay relay;
    // Slots run in the order they were connected, so the result is stored before the relay fires.
    connect(opened, &Sheet::closed, &relay, [result](int code) { *result = code; });
    connect(opened, &Sheet::closed, &relay, &detail::SignalRelay::fired);
    // A sheet deleted without closing still ends the wait, with result 0.
    connect(opened, &QObject::destroyed, &relay, &detail::SignalRelay::fired);
    show(opened);
    co_await qCoro(&relay, &detail::SignalRelay::fired);
    co_return *result;
}

void SheetHost::closeCurrent()
{
    if (m_current)
        m_current->close(0, Sheet::CloseReason::Backdrop);
}

void SheetHost::release(Sheet *sheet)
{
    // Ignores a sheet that is no longer the current one, such as during the host's destruction.
    if (sheet != m_current)
        return;
    m_current = nullptr;
    hide();
    if (m_focusBefore)
        m_focusBefore->setFocus(Qt::PopupFocusReason);
    m_focusBefore = nullptr;
}

QRect SheetHost::sheetGeometry() const
{
    return m_current ? m_current->geometry() : QRect();
}

void SheetHost::place()
{
    if (!m_current)
        return;
    const Theme &t = AppTheme::current();
    const int w = width();
    const int h = height();
    Sheet *sheet = m_current;
    if (sheet->kind() == Sheet::Kind::Dialog) {
        const int own = sheet->dialogWidth();
        const int want = own > 0
            ? own
            : std::min(std::max(sheet->sizeHint().width(), kDialogMinWidth), t.dialogMaxWidth);
        // The window's limit is applied last and outweighs the minimum: a window 320 wide gives
        // 320 - 48 = 272, below 280. The height is then measured at this final width, so wrapped
        // text fits.
        const int dw = std::max(0, std::min(want, w - 2 * kDialogMargin));
        const int dh
            = std::min(sheet->hasHeightForWidth() ? sheet->heightForWidth(dw) : sheet->sizeHint().height(),
                       std::max(0, h - 2 * kDialogMargin));
        sheet->setGeometry((w - dw) / 2, (h - dh) / 2, dw, dh);
    } else {
        // In a window 800 high with an extent of 0.55 a sheet gets at most 440. One that wants 300
        // lies at y 500, against the bottom edge.
        const int most = qRound(h * sheet->maxExtent());
        const int want = sheet->hasHeightForWidth() ? sheet->heightForWidth(w) : sheet->sizeHint().height();
        const int sh = std::min(std::max(want, 0), most);
        sheet->setGeometry(0, h - sh, w, sh);
    }
}

bool SheetHost::event(QEvent *event)
{
    // The host has no layout of its own: a sheet whose size hint changed asks it here.
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

bool SheetHost::eventFilter(QObject *watched, QEvent *event)
{
    // The window already has its new size when the event arrives. The filter only listens: the
    // window still gets its events.
    if (watched == m_window && event->type() == QEvent::Resize && m_current) {
        setGeometry(m_window->rect());
        place();
    }
    if (watched == m_window && event->type() == QEvent::ChildAdded && m_current)
        raise(); // a page pushed meanwhile stays under the sheet
    return QWidget::eventFilter(watched, event);
}

void SheetHost::mousePressEvent(QMouseEvent *event)
{
    // Only clicks beside the sheet reach the host: the sheet takes its own.
    event->accept();
    // A press that the sheet's widgets leave unhandled passes up to the host, so the position is
    // checked before closing.
    if (m_current && m_current->isDismissible()
        && !m_current->geometry().contains(event->position().toPoint()))
        m_current->close(0, Sheet::CloseReason::Backdrop);
}

void SheetHost::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_current && m_current->isDismissible())
            m_current->close(0, Sheet::CloseReason::Escape);
        // Accepted even when the sheet may not be dismissed, so Escape does not reach the window
        // behind.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A child's Tab climbs through its parents to this method. The focus chain is a ring through the
// whole window, so the loop skips widgets outside the sheet and ends back where it began.
bool SheetHost::focusNextPrevChild(bool next)
{
    if (!m_current)
        return QWidget::focusNextPrevChild(next);
    QWidget *from = QApplication::focusWidget();
    // With the focus on the host or elsewhere, the search starts at the sheet itself.
    if (!from || !m_current->isAncestorOf(from))
        from = m_current;
    QWidget *w = from;
    do {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (m_current->isAncestorOf(w) && w->isVisibleTo(m_current) && w->isEnabled()
            && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (w != from);
    // Reports success even when nothing could take the focus, so that Tab is not passed on to the
    // page.
    return true;
}

void SheetHost::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().scrim);
}

} // namespace quillmere::app::components

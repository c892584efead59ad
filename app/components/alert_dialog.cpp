/*
 * Shows modal dialogs from coroutines: the caller awaits the answer while the event loop keeps
 * running. showAlert() builds an AlertDialog and hands it to openAndWait(), which also takes other
 * dialogs, waits for a hidden parent window to appear, centres and opens the dialog, then sleeps
 * until it is finished or destroyed. Relay objects living in the coroutine carry those signals,
 * and the result sits in shared memory, so neither depends on the dialog surviving.
 */
#include "app/components/alert_dialog.h"

#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroSignal>

#include <memory>

namespace quillmere::app {

AlertDialog::AlertDialog(const QString &title, const QString &message, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_title(new QLabel(title, this))
    , m_message(new QLabel(message, this))
{
    const Theme &t = AppTheme::current();
    setObjectName(QStringLiteral("AlertDialog"));
    // Leaves the window's own background clear; the visible card comes from paintEvent().
    setAttribute(Qt::WA_TranslucentBackground);
    components::shapeRoundedWindow(this, t.dialogRadius);
    setModal(true);
    setMaximumWidth(360);
    setMinimumWidth(300);
    m_title->setFont(AppTheme::font(t.titleMedium, QFont::DemiBold));
    m_message->setWordWrap(true);
    m_message->setFont(AppTheme::font(t.body));
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *ok = new QPushButton(QStringLiteral("확인"), this);
    ok->setProperty("kind", QStringLiteral("brandText"));
    ok->setCursor(Qt::PointingHandCursor);
    // Enter then answers the dialog as a click does.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(ok);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 16, 12);
    layout->setSpacing(14);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    layout->addLayout(actions);
}

QString AlertDialog::title() const
{
    return m_title->text();
}

QString AlertDialog::message() const
{
    return m_message->text();
}

// Reads the theme on each paint, so card colours follow a theme change at the next repaint, while
// the fonts stay as set in the constructor.
void AlertDialog::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    components::paintWindowCard(this, t.dialogRadius, t.dark ? t.container : QColor(Qt::white), t.outline);
}

namespace {

// Fires once the watched window is shown, on the event loop's next turn: after its own map request, so
// that the dialog mapped then stands above it.
class ShowWatch : public detail::SignalRelay {
public:
    explicit ShowWatch(QWidget *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }
    ~ShowWatch() override
    {
        if (m_window)
            m_window->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show)
            QMetaObject::invokeMethod(this, &detail::SignalRelay::fired, Qt::QueuedConnection);
        // Only observes: the window must still handle its own show event.
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

} // namespace

// The dialog must not be null and must be allocated with new, as it is deleted later once
// finished. After each wait it may be gone, hence the QPointer.
QCoro::Task<int> openAndWait(QDialog *opened)
{
    QPointer<QDialog> dialog = opened;
    // Outlives the dialog, which may go with its parent before the user answered.
    auto result = std::make_shared<int>(QDialog::Rejected);
    // A dialog without a parent skips this wait and opens at once.
    if (QWidget *parent = dialog->parentWidget(); parent && !parent->window()->isVisible()) {
        ShowWatch shown(parent->window());
        // Without this, a parent destroyed before it was ever shown would leave the coroutine
        // waiting forever.
        QObject::connect(dialog.data(), &QObject::destroyed, &shown, &detail::SignalRelay::fired);
        co_await qCoro(&shown, &detail::SignalRelay::fired);
        if (!dialog)
            co_return *result;
    }
    // Connected before the relay below on purpose: slots run in connection order, so the code is
    // stored before the waiter wakes and reads it.
    QObject::connect(dialog.data(), &QDialog::finished, dialog.data(), [result, dialog](int code) {
        *result = code;
        dialog->deleteLater();
    });
    // A process that never applied the program's look (a chat window's, whose page carries its own)
    // still shows its dialogs in it.
    if (qApp->styleSheet().isEmpty() && dialog->styleSheet().isEmpty())
        dialog->setStyleSheet(AppTheme::styleSheet(AppTheme::current()));
    // The size must be settled first, since centring uses it. With the parent's centre at (500,
    // 400), a 300 by 160 dialog moves to (351, 321).
    dialog->adjustSize();
    if (QWidget *w = dialog->parentWidget())
        dialog->move(w->mapToGlobal(w->rect().center()) - dialog->rect().center());
    // Returns at once, without a nested event loop, so the relay is connected before the user can
    // answer.
    dialog->open();
    detail::SignalRelay relay;
    // Closed is enough: the deferred delete may come later than the answer.
    QObject::connect(dialog.data(), &QDialog::finished, &relay, &detail::SignalRelay::fired);
    QObject::connect(dialog.data(), &QObject::destroyed, &relay, &detail::SignalRelay::fired);
    co_await qCoro(&relay, &detail::SignalRelay::fired);
    co_return *result;
}

// The strings are taken by value so that the coroutine owns them. A null parent is allowed and
// gives a dialog that is not centred here.
QCoro::Task<> AlertDialog::showAlert(QWidget *parent, QString title, QString message)
{
    co_await openAndWait(new AlertDialog(title, message, parent ? parent->window() : nullptr));
}

} // namespace quillmere::app

/*
 * Joins a text box with an error line and a spinner, and runs the checks behind them. An edit
 * reaches onEdited, which starts check() when there is a slow check and revalidate() otherwise;
 * both store the error, the accepted text and the pending state, then call refresh() to show them.
 * Each run raises m_serial, and check() compares it again after suspending, so an outdated answer
 * is dropped.
 */
#include "app/components/form_field.h"

#include "app/components/page_stack.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroTimer>

#include <chrono>
#include <exception>

namespace quillmere::app::components {

namespace {

// The field's work goes on only while its page (every widget above it) is still on the screen.
bool onMountedPage(const QWidget *widget)
{
    // One unmounted ancestor is enough for false, and so is a null widget.
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (!isMounted(w))
            return false;
    return widget != nullptr;
}

} // namespace

// m_status is initialised before the error line and the spinner because both take it as their
// parent.
FormField::FormField(const QString &label, const QString &placeholder, RoundedField::Trailing trailing,
                     RoundedField::Label labelPlace, QWidget *parent)
    : QWidget(parent)
    , m_box(new RoundedField(label, placeholder, trailing, labelPlace, this))
    , m_status(new QWidget(this))
    , m_errorLine(new QLabel(m_status))
    , m_spinner(new Spinner(16, m_status))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setWordWrap(true);
    m_errorLine->hide();
    m_spinner->hide();
    auto *status = new QHBoxLayout(m_status);
    status->setContentsMargins(0, 0, 0, 0);
    status->addWidget(m_errorLine, 1);
    status->addWidget(m_spinner);
    m_status->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_box);
    layout->addWidget(m_status);

    connect(m_box, &RoundedField::edited, this, &FormField::onEdited);
    connect(m_box, &RoundedField::submitted, this, &FormField::submitted);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &FormField::restyle);
    restyle();
}

QLineEdit *FormField::edit() const
{
    return m_box->edit();
}

QToolButton *FormField::trailingButton() const
{
    return m_box->trailingButton();
}

QString FormField::text() const
{
    return m_box->text();
}

void FormField::setText(const QString &text)
{
    m_box->setText(text);
}

void FormField::setCheck(Check check)
{
    m_check = std::move(check);
}

void FormField::setAsyncCheck(AsyncCheck check, int pauseMs, const QString &failureText)
{
    m_asyncCheck = std::move(check);
    m_pauseMs = pauseMs;
    m_failureText = failureText;
}

void FormField::setError(const std::optional<QString> &error)
{
    m_error = error;
    refresh();
}

// An error given to setError hides an acceptance without erasing it: m_accepted is left alone
// there, so clearing the error makes the same text accepted again.
bool FormField::isAccepted() const
{
    return !m_checking && !m_error && m_accepted == text().trimmed();
}

void FormField::onEdited(const QString &text)
{
    // A QCoro task runs at once up to its first suspension, so the plain check is done before
    // edited() goes out.
    if (m_asyncCheck)
        spawn(this, check(text, true));
    else
        revalidate();
    Q_EMIT edited(text);
}

void FormField::revalidate()
{
    const QString t = text().trimmed();
    ++m_serial; // a slow check still running is for an older text now
    m_checking = false;
    m_error = m_check ? m_check(t) : std::nullopt;
    m_accepted = m_error ? std::nullopt : std::optional<QString>(t);
    refresh();
}

// The text is compared as well as the serial, since check() may be given a text other than the
// field's own.
bool FormField::isCurrent(int serial, const QString &text) const
{
    return onMountedPage(this) && m_serial == serial && this->text().trimmed() == text;
}

QCoro::Task<bool> FormField::check(QString text, bool pause)
{
    const QString t = text.trimmed();
    const int serial = ++m_serial;
    // The field may be deleted while the coroutine is suspended, so members are reached through
    // this pointer afterwards.
    QPointer<FormField> self(this);
    if (!onMountedPage(this))
        co_return false;
    m_accepted.reset();
    m_error = m_check ? m_check(t) : std::nullopt;
    m_checking = !m_error && m_asyncCheck;
    // With a plain error, or with no slow check, the result is final here and nothing suspends.
    if (!m_checking) {
        if (!m_error)
            m_accepted = t;
        refresh();
        Q_EMIT checked(true);
        co_return !m_error;
    }
    refresh();

    // Copied before suspending, because setAsyncCheck may replace the member during the pause.
    const AsyncCheck ask = m_asyncCheck;
    const int pauseMs = m_pauseMs;
    std::optional<QString> answer;
    QString failure;
    bool failed = false;
    try {
        // Example: with a pause of 500 ms, typing "a" and then "ab" within it gives serials 1 and
        // 2; the first run wakes, finds 2 and ends without asking.
        if (pause)
            co_await QCoro::sleepFor(std::chrono::milliseconds(pauseMs));
        if (!self || !self->isCurrent(serial, t)) {
            if (self)
                Q_EMIT self->checked(false);
            co_return false; // typing went on: this text is never asked about
        }
        answer = co_await ask(t);
    } catch (const std::exception &e) {
        failed = true;
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return false;
    // The exception's text goes only to the log; the error line shows m_failureText instead.
    if (failed)
        qDebug().noquote() << "field check failed:" << self->m_box->edit()->placeholderText() << failure;
    if (!self->isCurrent(serial, t)) {
        Q_EMIT self->checked(false);
        co_return false;
    }
    // All three members are set before refresh() and checked() emit, so slots read the finished
    // result.
    self->m_checking = false;
    self->m_error = failed ? std::optional<QString>(self->m_failureText) : answer;
    self->m_accepted = self->m_error ? std::nullopt : std::optional<QString>(t);
    self->refresh();
    Q_EMIT self->checked(true);
    co_return !self->m_error;
}

// Hiding the whole status row, not just its contents, also removes the layout's gap under the box.
void FormField::refresh()
{
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
    m_spinner->setVisible(m_checking);
    m_status->setVisible(m_error.has_value() || m_checking);
    Q_EMIT stateChanged();
}

void FormField::restyle()
{
    const Theme &t = AppTheme::current();
    m_errorLine->setFont(AppTheme::font(t.small - 1));
    m_errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(t.fieldError.name()));
}

} // namespace quillmere::app::components

#pragma once

#include "app/components/rounded_field.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quillmere::app {
class Spinner;
}

namespace quillmere::app::components {

// A form's field: the rounded field, its error line under it in small orange type, and its checks. Every
// change of the text runs the plain check at once and then, when the field has one, the slow check (a
// question to the cloud, say) after a pause in typing, with a small turning indicator beside the error line
// meanwhile. Only the newest check for the text still in the field may change the field: the answer of an
// older one, or one for a text since changed, is dropped. Checks see the text trimmed.
class FormField : public QWidget {
    Q_OBJECT
public:
    // The error for the text, or none.
    using Check = std::function<std::optional<QString>(const QString &text)>;
    // The same, answered later. It may throw: the field then shows its failure text. Whatever it needs after
    // its first suspension it takes as arguments of the coroutine it returns, not as captures.
    using AsyncCheck = std::function<QCoro::Task<std::optional<QString>>(QString text)>;

    FormField(const QString &label, const QString &placeholder,
              RoundedField::Trailing trailing = RoundedField::Trailing::Clear,
              RoundedField::Label labelPlace = RoundedField::Label::Inside, QWidget *parent = nullptr);

    RoundedField *box() const { return m_box; }
    QLineEdit *edit() const;
    QToolButton *trailingButton() const;
    QString text() const;
    // Runs the checks as typing does.
    void setText(const QString &text);

    void setCheck(Check check);
    void setAsyncCheck(AsyncCheck check, int pauseMs, const QString &failureText);

    std::optional<QString> error() const { return m_error; }
    // Shown until the next check or the next setError.
    void setError(const std::optional<QString> &error);
    bool isChecking() const { return m_checking; }
    // The trimmed text that the newest finished check accepted.
    std::optional<QString> acceptedText() const { return m_accepted; }
    // Whether the field's own text passed the checks and nothing is pending.
    bool isAccepted() const;

    // Checks `text` (the field's text, normally) and tells whether it passed; false too when a newer check
    // or another text took over meanwhile, or the field's page went. `pause` waits as typing does first.
    QCoro::Task<bool> check(QString text, bool pause = false);
    // The plain check again on the current text (another field it depends on changed).
    void revalidate();

Q_SIGNALS:
    // Every change of the text, after the plain check ran.
    void edited(const QString &text);
    void submitted();
    // The error, the indicator or the accepted text changed.
    void stateChanged();
    // A check ended; `current` is false when its answer was dropped.
    void checked(bool current);

private:
    bool isCurrent(int serial, const QString &text) const;
    void refresh();
    void restyle();
    void onEdited(const QString &text);

    RoundedField *m_box = nullptr;
    QWidget *m_status = nullptr;
    QLabel *m_errorLine = nullptr;
    Spinner *m_spinner = nullptr;
    Check m_check;
    AsyncCheck m_asyncCheck;
    int m_pauseMs = 0;
    QString m_failureText;
    std::optional<QString> m_error;
    std::optional<QString> m_accepted;
    bool m_checking = false;
    int m_serial = 0;
};

} // namespace quillmere::app::components

#pragma once

#include <QCoroTask>
#include <QDialog>

class QLabel;

namespace quillmere::app {

namespace detail {
// Carries a signal of an object that is being destroyed to a waiter that outlives it.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void fired();
};
} // namespace detail

// Opens the dialog modal over the centre of its parent and completes once it is closed, with its result
// (QDialog::Rejected when its parent took it along first). The dialog goes once closed. A parent whose
// window is not on screen yet (a window told something before its first frame) gets the dialog once it is
// shown: opened before, it would stand at no place of the window and under it once the window comes.
QCoro::Task<int> openAndWait(QDialog *dialog);

// A small confirmation-less dialog: a title, a message and one "확인" that closes it; at most 360 wide.
class AlertDialog : public QDialog {
    Q_OBJECT
public:
    AlertDialog(const QString &title, const QString &message, QWidget *parent);
    QString title() const;
    QString message() const;

    // Shows one over parent's window and completes once the user closed it (or the parent went away).
    static QCoro::Task<> showAlert(QWidget *parent, QString title, QString message);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
};

} // namespace quillmere::app

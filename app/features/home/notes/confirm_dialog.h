#pragma once

#include <QCoroTask>
#include <QDialog>

class QLabel;

namespace quillmere::app {

// A centred question with "취소" and one destructive answer; closing it any other way cancels.
class ConfirmDialog : public QDialog {
    Q_OBJECT
public:
    ConfirmDialog(const QString &title, const QString &message, const QString &confirm, QWidget *parent);
    QString title() const;
    QString message() const;

    // True only when the user chose the destructive answer.
    static QCoro::Task<bool> ask(QWidget *parent, QString title, QString message, QString confirm);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
};

} // namespace quillmere::app

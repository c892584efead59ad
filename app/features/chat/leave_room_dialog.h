#pragma once

#include <QCoroTask>
#include <QDialog>

namespace quillmere::app {

// "대화방을 나가시겠어요?": a circular logout icon, the title, two centred lines and the buttons 취소 and
// 나가기 side by side; at most 360 wide. Accepted means leave; every other way out means stay.
class LeaveRoomDialog : public QDialog {
    Q_OBJECT
public:
    explicit LeaveRoomDialog(QWidget *parent);

    QString title() const;
    QString message() const;
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *leaveButton() const { return m_leave; }

    // Shows one over parent's window; true once the user chose 나가기, false for anything else (the parent
    // going away included).
    static QCoro::Task<bool> ask(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_message;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_leave = nullptr;
};

} // namespace quillmere::app

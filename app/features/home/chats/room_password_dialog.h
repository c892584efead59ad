#pragma once

#include <QCoroTask>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVariantAnimation;

namespace quillmere::app {

class RoundedField;

// The card of the secret room's password dialog: "비밀번호 입력", the hidden field with its eye, the red
// line and the two buttons. "입장하기" hands the trimmed text to the check (the cloud's, which admits the
// user on a right password); a wrong one, or a check that could not be made, shows the red line and shakes
// the field three times. Any edit while the line shows hides it and puts the field back.
class RoomPasswordCard : public QWidget {
    Q_OBJECT
public:
    using Check = std::function<QCoro::Task<bool>(QString typed)>;
    static constexpr int kShakeStep = 8;
    static constexpr int kShakeMoveMs = 80;
    static constexpr int kShakePauseMs = 40;
    static constexpr char kWrongText[] = "비밀번호가 올바르지 않습니다.";
    static constexpr char kUnreachableText[] = "네트워크 연결을 확인해주세요.";

    explicit RoomPasswordCard(Check check, QWidget *parent = nullptr);

    RoundedField *field() const { return m_field; }
    QPushButton *enterButton() const { return m_enter; }
    QPushButton *closeButton() const { return m_close; }
    bool isErrorShown() const;
    // The red line's text while it shows; empty otherwise.
    QString errorText() const;
    // How far the field stands from its place now (while it shakes).
    int shakeOffset() const { return m_offset; }
    bool isShaking() const;

    // The press of "입장하기": the check, then either `admitted` or the red line with the shake.
    QCoro::Task<> enter();

Q_SIGNALS:
    void admitted();
    void dismissed();
    void refused(); // the red line shows (the shake has begun)
    void shakeEnded();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void shake();
    void placeField();

    Check m_check;
    QWidget *m_fieldHolder = nullptr;
    QHBoxLayout *m_shakeRow = nullptr;
    RoundedField *m_field = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_enter = nullptr;
    QVariantAnimation *m_shake = nullptr;
    int m_offset = 0;
    bool m_checking = false;
};

// Shows the dialog over `over`'s window and yields whether the room's password was entered; a click beside
// the card or "닫기" yields false.
QCoro::Task<bool> showSecretPasswordDialog(QWidget *over, RoomPasswordCard::Check check);

} // namespace quillmere::app

#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace quillmere::app {

// The top bar of a pushed page: at its left a chevron with "뒤로가기" in the brand colour, in its middle
// the page's title.
class NavBar : public QWidget {
    Q_OBJECT
public:
    explicit NavBar(const QString &title, QWidget *parent = nullptr);
    QPushButton *backButton() const { return m_back; }
    QString title() const;

Q_SIGNALS:
    void backRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void restyle();

    QPushButton *m_back = nullptr;
    QLabel *m_title = nullptr;
};

} // namespace quillmere::app

#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace quillmere::app {

// A small activity indicator: an arc that turns while the widget is shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter = 18, QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    QColor m_color;
    int m_angle = 0;
    QVariantAnimation *m_turn = nullptr;
};

} // namespace quillmere::app

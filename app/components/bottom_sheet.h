#pragma once

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace quillmere::app {

// A modal sheet over its host widget: a transparent backdrop over the whole host and, at the bottom, a
// panel with rounded top corners holding the content. The panel opens at maxExtent of the host's height
// and can be dragged by its top down to minExtent and back up, never above maxExtent. A click on the
// backdrop or Escape closes it.
class BottomSheet : public QWidget {
    Q_OBJECT
public:
    BottomSheet(QWidget *host, qreal maxExtent = 0.55, qreal minExtent = 0.05);

    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    QWidget *panel() const { return m_panel; }
    qreal extent() const { return m_extent; }
    void setExtent(qreal extent);
    bool isOpen() const { return m_open; }

    // Shows the sheet over the host and takes the keyboard focus into it.
    void open();
    // Takes the sheet off; `closed` follows once.
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void layoutPanel();

    QWidget *m_host;
    QWidget *m_panel = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    qreal m_maxExtent;
    qreal m_minExtent;
    qreal m_extent;
    bool m_open = false;
    bool m_dragging = false;
    int m_dragStartY = 0;
    qreal m_dragStartExtent = 0;
};

} // namespace quillmere::app

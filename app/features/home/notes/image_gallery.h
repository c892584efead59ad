#pragma once

#include <QAbstractButton>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QVariantAnimation;

namespace quillmere::app {

// A round button of the gallery: its icon in white on a dark circle; not enabled, it is dimmed and lets
// the pointer through.
class GalleryNavButton : public QAbstractButton {
    Q_OBJECT
public:
    GalleryNavButton(const QString &icon, QWidget *parent);
    void setActive(bool active);
    bool isActive() const { return m_active; }
    qreal shownOpacity() const { return m_opacity; }
    QSize sizeHint() const override { return { 44, 44 }; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_icon;
    bool m_active = true;
    qreal m_opacity = 1;
    QVariantAnimation *m_fade = nullptr;
};

// Pictures one at a time over the whole window on black: swiped sideways or paged with the previous and
// next buttons (shown from two pictures on), a row of dots under them, a back chevron at the top. It only
// shows pictures. An empty list shows nothing (the viewer closes at once).
class FullScreenImageViewer : public QWidget {
    Q_OBJECT
public:
    // Shown over `window`, filling it.
    FullScreenImageViewer(QStringList imageUrls, int initialIndex, QWidget *window);
    ~FullScreenImageViewer() override;

    int index() const { return m_index; }
    int count() const { return int(m_urls.size()); }
    GalleryNavButton *previousButton() const { return m_prev; }
    GalleryNavButton *nextButton() const { return m_next; }
    QAbstractButton *backButton() const { return m_back; }
    bool isAnimating() const;

    void goNext();
    void goPrev();

Q_SIGNALS:
    void indexChanged(int index);
    void pageSettled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void animateTo(int page);
    void setOffset(qreal offset);
    void place();
    void load(int page);

    QStringList m_urls;
    int m_index = 0;
    qreal m_offset = 0; // in pages
    qreal m_dots = 0; // the dots' position, following m_index
    std::unique_ptr<QNetworkAccessManager> m_network;
    QHash<int, QPixmap> m_pictures;
    QVariantAnimation *m_pager = nullptr;
    QVariantAnimation *m_dotMove = nullptr;
    GalleryNavButton *m_prev = nullptr;
    GalleryNavButton *m_next = nullptr;
    QAbstractButton *m_back = nullptr;
    std::optional<QPointF> m_dragFrom;
    qreal m_dragOffset = 0;
};

} // namespace quillmere::app

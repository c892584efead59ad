#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QVariantAnimation;

namespace quillmere::app {

// One welcome slide: a rounded pale-pink card with its picture, caption, title and description. The slide
// that is not the current one is drawn smaller (0.95) and fainter (0.85).
class WelcomeSlide : public QWidget {
    Q_OBJECT
public:
    WelcomeSlide(QString image, QString caption, QString title, QString description,
                 QWidget *parent = nullptr);

    const QString image;
    const QString caption;
    const QString title;
    const QString description;

    // 1 for the current slide, 0 for the others; animated between.
    void setEmphasis(qreal emphasis);
    qreal emphasis() const { return m_emphasis; }
    void animateEmphasis(qreal target);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_emphasis = 0.0;
    QVariantAnimation *m_animation = nullptr;
};

// The white circular previous/next button over the strip's edge. Disabled it is drawn at opacity 0.3 and
// does nothing.
class SlideNavButton : public QAbstractButton {
    Q_OBJECT
public:
    SlideNavButton(bool next, QWidget *parent = nullptr);
    qreal drawnOpacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool m_next;
    qreal m_opacity = 1.0;
    QVariantAnimation *m_fade = nullptr;
};

// The slide strip: pages 0.65 of its width, so neighbouring slides peek in at both sides; each slide card
// is 60 % of the window's width. It moves by the buttons, by a timer and by dragging.
class WelcomeSlideStrip : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeSlideStrip(QList<WelcomeSlide *> slides, QWidget *parent = nullptr);

    int currentPage() const { return m_currentPage; }
    int pageCount() const { return int(m_slides.size()); }
    qreal offset() const { return m_offset; }
    const QList<WelcomeSlide *> &slides() const { return m_slides; }
    SlideNavButton *previousButton() const { return m_previous; }
    SlideNavButton *nextButton() const { return m_next; }

    // Moves to a page over `ms` with ease in and out.
    void animateToPage(int page, int ms);

Q_SIGNALS:
    void currentPageChanged(int page);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setOffset(qreal offset);
    void layoutSlides();
    qreal pageWidth() const;

    QList<WelcomeSlide *> m_slides;
    SlideNavButton *m_previous = nullptr;
    SlideNavButton *m_next = nullptr;
    QVariantAnimation *m_scroll = nullptr;
    qreal m_offset = 0.0;
    int m_currentPage = 0;
    bool m_dragging = false;
    int m_dragStartX = 0;
    qreal m_dragStartOffset = 0.0;
};

// One dot per slide: the current one 24 wide in the brand colour, the others 6 wide in light grey.
class SlideDots : public QWidget {
    Q_OBJECT
public:
    SlideDots(int count, QWidget *parent = nullptr);
    void setCurrent(int index);
    int current() const { return m_current; }
    // The drawn width of a dot (animated).
    qreal dotWidth(int index) const { return m_widths.value(index); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_current = 0;
    QList<qreal> m_widths;
    QVariantAnimation *m_animation = nullptr;
};

} // namespace quillmere::app

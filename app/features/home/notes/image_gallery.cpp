/*
 * Lays a pager of pictures over a window, driven by one fractional number, the offset in pages. A
 * drag sets the offset directly, while the buttons, the arrow keys and the end of a drag let an
 * animation carry it to a whole page. Both ways go through setOffset, which derives the index, the
 * arrows' state and the dots' movement, and paintEvent draws from those values. Pictures are
 * requested in the constructor and appear as they arrive. The viewer shows itself and is deleted
 * when closed, so its creator need not keep a pointer.
 */
#include "app/features/home/notes/image_gallery.h"

#include "app/components/asset_image.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVariantAnimation>

#include <cmath>

namespace quillmere::app {

namespace {
// 32 MiB, or 33,554,432 bytes: the most that is read from one reply; a longer body is cut there
// before decoding.
constexpr qint64 kMaxPictureBytes = 32 * 1024 * 1024;
}

GalleryNavButton::GalleryNavButton(const QString &icon, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_fade(new QVariantAnimation(this))
{
    setFixedSize(44, 44);
    setCursor(Qt::PointingHandCursor);
    m_fade->setDuration(200);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_opacity = v.toReal();
        update();
    });
}

void GalleryNavButton::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    // Dimmed, it ignores the pointer entirely.
    setAttribute(Qt::WA_TransparentForMouseEvents, !active);
    // The attribute above lets a press fall through to the viewer, where it can begin a drag;
    // disabling the button also keeps the keyboard from clicking it.
    setEnabled(active);
    m_fade->stop();
    m_fade->setStartValue(m_opacity);
    m_fade->setEndValue(active ? 1.0 : 0.3);
    m_fade->start();
}

void GalleryNavButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 115));
    p.drawEllipse(rect());
    // 8 + 28 + 8 fills the 44 pixels, which centres the icon in the circle.
    p.drawPixmap(QPoint(8, 8), assetPixmap(m_icon, QSize(28, 28), devicePixelRatioF(), Qt::white));
}

FullScreenImageViewer::FullScreenImageViewer(QStringList imageUrls, int initialIndex, QWidget *window)
    : QWidget(window)
    , m_urls(std::move(imageUrls))
    , m_network(std::make_unique<QNetworkAccessManager>())
    , m_pager(new QVariantAnimation(this))
    , m_dotMove(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("FullScreenImageViewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    // An index out of range goes to the nearest page: 7 with three pictures becomes 2. The empty
    // list is handled apart because std::clamp must not get an upper bound of -1 under a lower one
    // of 0.
    m_index = m_urls.isEmpty() ? 0 : std::clamp(initialIndex, 0, int(m_urls.size()) - 1);
    // The offset and the dots start on the chosen page, so the viewer opens there without sliding.
    m_offset = m_index;
    m_dots = m_index;

    m_pager->setDuration(250);
    m_pager->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_pager, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { setOffset(v.toReal()); });
    // The animation reports finished only when it reaches its end, so a slide interrupted by a
    // press or a new target does not emit pageSettled.
    connect(m_pager, &QVariantAnimation::finished, this, &FullScreenImageViewer::pageSettled);
    m_dotMove->setDuration(200);
    connect(m_dotMove, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_dots = v.toReal();
        update();
    });

    auto *back = new QToolButton(this);
    back->setIcon(assetIcon(QStringLiteral("assets/icons/chevron_left.svg"), Qt::white, QSize(26, 26)));
    back->setIconSize(QSize(26, 26));
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setAccessibleName(QStringLiteral("뒤로"));
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    connect(back, &QToolButton::clicked, this, &QWidget::close);
    m_back = back;

    if (m_urls.size() >= 2) {
        m_prev = new GalleryNavButton(QStringLiteral("assets/icons/chevron_left.svg"), this);
        m_next = new GalleryNavButton(QStringLiteral("assets/icons/chevron_right.svg"), this);
        connect(m_prev, &QAbstractButton::clicked, this, &FullScreenImageViewer::goPrev);
        connect(m_next, &QAbstractButton::clicked, this, &FullScreenImageViewer::goNext);
        m_prev->setActive(m_index > 0);
        m_next->setActive(m_index < count() - 1);
    }
    // The viewer is a plain child outside any layout, so it has to watch the window to follow its
    // size.
    if (window)
        window->installEventFilter(this);
    // Every page is requested now, not only the one in view, so a neighbour may already be there
    // when the user swipes.
    for (int i = 0; i < m_urls.size(); ++i)
        load(i);
    if (m_urls.isEmpty()) {
        // Nothing to show: the viewer goes at once.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    place();
    show();
    raise();
    setFocus();
}

FullScreenImageViewer::~FullScreenImageViewer() = default;

bool FullScreenImageViewer::isAnimating() const
{
    return m_pager->state() == QAbstractAnimation::Running;
}

// The picture is stored under its page number, so replies may arrive in any order. After a failed
// request or data that cannot be decoded, the page stays black but can still be paged to.
void FullScreenImageViewer::load(int page)
{
    const QUrl url(m_urls.at(page));
    if (url.scheme() != u"http" && url.scheme() != u"https")
        return; // a page that cannot load stays empty
    QNetworkReply *reply = m_network->get(QNetworkRequest(url));
    QPointer<FullScreenImageViewer> self(this);
    connect(reply, &QNetworkReply::finished, this, [this, reply, page] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError)
            return;
        QPixmap picture;
        if (picture.loadFromData(reply->read(kMaxPictureBytes)))
            m_pictures.insert(page, picture);
        update();
    });
}

// Counts from m_index, which changes when the view crosses the middle between two pages. Sliding
// from 0 to 1, a second call at offset 0.3 aims at 1 again, while one at 0.6 aims at 2.
void FullScreenImageViewer::goNext()
{
    if (m_index < count() - 1)
        animateTo(m_index + 1);
}

void FullScreenImageViewer::goPrev()
{
    if (m_index > 0)
        animateTo(m_index - 1);
}

// Starts from the present offset and not from a whole page, so a new target during a slide or
// after a drag continues from where the picture is.
void FullScreenImageViewer::animateTo(int page)
{
    m_pager->stop();
    m_pager->setStartValue(m_offset);
    m_pager->setEndValue(qreal(page));
    m_pager->start();
}

// Each change of the offset after construction comes through here, which keeps the index, arrows
// and dots in step. The clamp stops a drag at the first and last page. indexChanged is emitted
// only when the rounded page changes: going from 1.4 to 1.5 turns index 1 into 2.
void FullScreenImageViewer::setOffset(qreal offset)
{
    m_offset = std::clamp(offset, 0.0, qreal(std::max(0, count() - 1)));
    // The index follows the page that covers most of the view.
    const int shown = int(std::lround(m_offset));
    if (shown != m_index) {
        m_index = shown;
        if (m_prev)
            m_prev->setActive(m_index > 0);
        if (m_next)
            m_next->setActive(m_index < count() - 1);
        m_dotMove->stop();
        // The dots leave from where they are now, so quick paging does not make them jump back.
        m_dotMove->setStartValue(m_dots);
        m_dotMove->setEndValue(qreal(m_index));
        m_dotMove->start();
        Q_EMIT indexChanged(m_index);
    }
    update();
}

// Setting the geometry may bring a resizeEvent, which calls this again; that ends there because
// the second call sets the same rectangle.
void FullScreenImageViewer::place()
{
    if (QWidget *w = parentWidget())
        setGeometry(w->rect());
    m_back->setGeometry(8, 8, 40, 40);
    // The two arrows are made together, so testing one is enough.
    if (m_prev) {
        m_prev->move(12, (height() - 44) / 2);
        m_next->move(width() - 12 - 44, (height() - 44) / 2);
    }
}

bool FullScreenImageViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void FullScreenImageViewer::resizeEvent(QResizeEvent *)
{
    place();
}

void FullScreenImageViewer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    const int w = width();
    for (int i = 0; i < count(); ++i) {
        // In a view 1000 wide at offset 0.25, page 0 starts at -250 and page 1 at 750; page 2
        // would start at 1750 and is skipped.
        const qreal x = (i - m_offset) * w;
        if (x <= -w || x >= w)
            continue;
        const QPixmap picture = m_pictures.value(i);
        if (picture.isNull())
            continue;
        // Small pictures grow as well: 400 × 300 in a view of 1000 × 600 becomes 800 × 600, with
        // 100 pixels of black on each side.
        const QSize fitted = picture.size().scaled(size(), Qt::KeepAspectRatio);
        const QRectF target(x + (w - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0,
                            fitted.width(), fitted.height());
        p.drawPixmap(target, picture, QRectF(picture.rect()));
    }
    // The top bar.
    p.fillRect(QRect(0, 0, w, 56), QColor(0, 0, 0, 102));
    // The dots: the current one a 16 × 6 blue pill, the others 6 × 6 grey, 4 pixels each side.
    QList<qreal> widths;
    qreal total = 0;
    for (int i = 0; i < count(); ++i) {
        // 1 for a dot at the dots' position, falling to 0 one page away. Halfway between two pages
        // both dots get 0.5 and are 11 wide, so the row keeps its total width during the move.
        const qreal near = std::max(0.0, 1.0 - std::abs(i - m_dots));
        widths << 6 + 10 * near;
        total += widths.last() + 8;
    }
    qreal x = (w - total) / 2.0;
    // Puts the middle of the 6-pixel dots 24 pixels above the bottom edge.
    const qreal y = height() - 24 - 3;
    for (int i = 0; i < count(); ++i) {
        const qreal near = std::max(0.0, 1.0 - std::abs(i - m_dots));
        const QColor grey(0x9E, 0x9E, 0x9E);
        const QColor blue(0x21, 0x96, 0xF3);
        // The same nearness blends the colour, so width and colour change together.
        const QColor c = QColor::fromRgbF(grey.redF() + (blue.redF() - grey.redF()) * near,
                                          grey.greenF() + (blue.greenF() - grey.greenF()) * near,
                                          grey.blueF() + (blue.blueF() - grey.blueF()) * near);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(x + 4, y, widths.at(i), 6), 3, 3);
        x += widths.at(i) + 8;
    }
}

void FullScreenImageViewer::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A press catches a sliding picture where it is; the drag then goes on from that offset.
    // m_dragFrom being set is what marks a drag for the move and release handlers.
    m_pager->stop();
    m_dragFrom = event->position();
    m_dragOffset = m_offset;
}

void FullScreenImageViewer::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom || width() <= 0)
        return;
    // The pager stops at its ends.
    setOffset(m_dragOffset - (event->position().x() - m_dragFrom->x()) / width());
}

void FullScreenImageViewer::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragFrom)
        return;
    // The distance dragged as a share of the width, negative to the left.
    const qreal moved = width() > 0 ? (event->position().x() - m_dragFrom->x()) / width() : 0;
    m_dragFrom.reset();
    int target = int(std::lround(m_offset));
    // A short swipe still turns the page. From page 1, a drag 200 pixels left in a width of 1000
    // ends at 1.2, which rounds to 1, so the target becomes 2. A drag that already rounds to
    // another page gets no extra step.
    if (std::abs(moved) > 0.15 && target == int(std::lround(m_dragOffset)))
        target += moved < 0 ? 1 : -1;
    // The clamp holds a swipe beyond either end on the last valid page. A press without movement
    // comes here too, and sends a picture caught mid-slide to its nearest page.
    animateTo(std::clamp(target, 0, std::max(0, count() - 1)));
}

void FullScreenImageViewer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        close();
    else if (event->key() == Qt::Key_Right)
        goNext();
    else if (event->key() == Qt::Key_Left)
        goPrev();
    else
        QWidget::keyPressEvent(event);
}

} // namespace quillmere::app

/*
 * Draws the visual pieces of chat bubbles and keeps the costly ones in static caches that live as
 * long as the program. A bubble shape goes through a small corner sheet that is rendered once and
 * then cut into nine parts, with direct drawing as the fallback. Icons and large text are looked
 * up by a key made from what the caller passes in, so a changed colour or size gives a new entry.
 * Text eliding and the blurred picture backdrop are worked out afresh on each call.
 */
#include "app/features/chat/message_list/bubble_paint.h"

#include "app/components/asset_image.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace quillmere::app::chat {

namespace {

// How far the rounded corners (and, at the bottom, the shadow) reach in from the box's edges.
constexpr int kCornerReach = static_cast<int>(bubbleRadius) + 2;
// The bottom margin is one larger for the shadow's row: 18 on three sides and 19 below with a
// radius of 16.
const QMargins kCornerMargins(kCornerReach, kCornerReach, kCornerReach, kCornerReach + 1);

void drawBubbleShape(QPainter &p, const QRect &box, const QColor &fill, const std::optional<QColor> &border)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in centres the one-pixel border on whole pixels; the extra pixel at the bottom
    // leaves a row for the shadow.
    const QRectF r = QRectF(box).adjusted(0.5, 0.5, -0.5, -1.5);
    p.setPen(Qt::NoPen);
    // The shadow goes first so that the fill covers all but its lowest edge. The border pen set
    // here stays in force for the fill's outline below.
    if (border) {
        p.setBrush(QColor(0, 0, 0, 14));
        p.drawRoundedRect(r.translated(0, 1), bubbleRadius, bubbleRadius);
        p.setPen(QPen(*border, 1));
    }
    p.setBrush(fill);
    p.drawRoundedRect(r, bubbleRadius, bubbleRadius);
    p.restore();
}

// The smallest bubble that has every corner whole and one pixel of straight edge between them.
QSize cornerSheetSize()
{
    // With margins of 18, 18, 18 and 19 this is 37 by 38.
    return { kCornerMargins.left() + kCornerMargins.right() + 1,
             kCornerMargins.top() + kCornerMargins.bottom() + 1 };
}

QPixmap cornerSheet(const QColor &fill, const std::optional<QColor> &border, int ratio)
{
    static QHash<QString, QPixmap> sheets;
    // Whether there is a border is its own part of the key, since a border whose rgba is 0 would
    // otherwise share a sheet with no border.
    const QString key = QStringLiteral("%1/%2/%3/%4")
                            .arg(fill.rgba())
                            .arg(border ? border->rgba() : 0)
                            .arg(border.has_value())
                            .arg(ratio);
    const auto it = sheets.constFind(key);
    if (it != sheets.cend())
        return *it;
    QImage image(cornerSheetSize() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        drawBubbleShape(p, QRect(QPoint(0, 0), cornerSheetSize()), fill, border);
    }
    QPixmap sheet = QPixmap::fromImage(image);
    // Theme colours are few; a theme change brings new ones.
    if (sheets.size() > 64)
        sheets.clear();
    sheets.insert(key, sheet);
    return sheet;
}

} // namespace

void paintBubbleShape(QPainter &painter, const QRect &box, const QColor &fill, std::optional<QColor> border)
{
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    // A scale of 1.25 rounds to 1 and then fails the comparison below, so it takes the direct
    // path.
    const int ratio = static_cast<int>(std::lround(dpr));
    const QSize least = cornerSheetSize();
    // A bubble smaller than its corners, or a fractional scale whose pixels would not line up, is drawn
    // as it is.
    if (box.width() < least.width() || box.height() < least.height() || ratio < 1
        || !qFuzzyCompare(dpr, ratio)) {
        drawBubbleShape(painter, box, fill, border);
        return;
    }
    const QPixmap sheet = cornerSheet(fill, border, ratio);
    const QMargins &m = kCornerMargins;
    // QRect's right() and bottom() are the last pixel inside, hence the + 1. A box at left 10 and
    // 100 wide has column edges 10, 28, 92 and 110.
    const int tx[] = { box.left(), box.left() + m.left(), box.right() + 1 - m.right(), box.right() + 1 };
    const int ty[] = { box.top(), box.top() + m.top(), box.bottom() + 1 - m.bottom(), box.bottom() + 1 };
    const int sx[] = { 0, m.left(), least.width() - m.right(), least.width() };
    const int sy[] = { 0, m.top(), least.height() - m.bottom(), least.height() };
    // Corners are copied at their own size, while the one-pixel middle column and row are
    // stretched to fill the rest. Source rectangles count device pixels, so they are multiplied by
    // the ratio; target ones stay logical.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            painter.drawPixmap(QRect(tx[col], ty[row], tx[col + 1] - tx[col], ty[row + 1] - ty[row]), sheet,
                               QRect(sx[col] * ratio, sy[row] * ratio, (sx[col + 1] - sx[col]) * ratio,
                                     (sy[row + 1] - sy[row]) * ratio));
}

QPixmap cachedIcon(const QString &name, const QSize &size, const QColor &tint)
{
    static QHash<QString, QPixmap> cache;
    const QString key
        = QStringLiteral("%1|%2x%3|%4").arg(name).arg(size.width()).arg(size.height()).arg(tint.rgba());
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.insert(key, assetPixmap(name, size, 2.0, tint));
    return *it;
}

QPixmap textPixmap(const QString &text, const QFont &font, const QColor &color, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key
        = QStringLiteral("%1|%2|%3|%4").arg(text, font.key()).arg(color.rgba()).arg(devicePixelRatio);
    auto it = cache.find(key);
    if (it != cache.end())
        return *it;
    // Past 500 entries the whole cache is dropped, and texts still in view are drawn again at
    // their next paint.
    if (cache.size() > 500)
        cache.clear();
    const QFontMetrics fm(font);
    const QSize size(fm.horizontalAdvance(text) + 2, fm.height());
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, text);
    // The painter must be finished before the cache takes its copy of the pixmap.
    p.end();
    return *cache.insert(key, pixmap);
}

QString elideLines(const QString &text, const QFont &font, int width, int lines)
{
    if (text.isEmpty() || width <= 0 || lines <= 0)
        return {};
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList kept;
    int used = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        ++used;
        if (used == lines) {
            // The last allowed line is given all the text that remains, so an ellipsis appears
            // only when that is too wide. Line breaks in it become spaces.
            const QString rest = text.mid(line.textStart());
            kept << QFontMetrics(font).elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        kept << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return kept.join(u'\n');
}

void paintFittedOverBlur(QPainter &painter, const QRect &box, const QImage &image)
{
    // A cheap blur: shrink hard, then let smooth scaling spread it back over the box.
    const QImage small
        = image.scaled(QSize(16, 16), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    painter.drawImage(box, small.scaled(box.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    painter.fillRect(box, QColor(0, 0, 0, 90));
    // A 200 by 100 picture in a 100 by 100 box becomes 100 by 50 and is placed 25 pixels down,
    // leaving the backdrop visible above and below.
    const QSize fitted = image.size().scaled(box.size(), Qt::KeepAspectRatio);
    const QRect target(box.x() + (box.width() - fitted.width()) / 2,
                       box.y() + (box.height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter.drawImage(target, image);
}

} // namespace quillmere::app::chat

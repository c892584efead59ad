#include "app/features/chat/message_list/bubble_paint.h"

#include "app/components/asset_image.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QTextLayout>

namespace quillmere::app::chat {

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
    const QSize fitted = image.size().scaled(box.size(), Qt::KeepAspectRatio);
    const QRect target(box.x() + (box.width() - fitted.width()) / 2,
                       box.y() + (box.height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter.drawImage(target, image);
}

} // namespace quillmere::app::chat

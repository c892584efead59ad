#include "app/components/asset_image.h"

#include "app/core/assets.h"

#include <QApplication>
#include <QCache>
#include <QFileInfo>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace quillmere::app {

namespace {

QImage readScaled(const QString &path, const QSize &pixels)
{
    QImageReader reader(path);
    // SVG renders sharp at any size when it is asked for the size up front.
    if (reader.format() == "svg" || path.endsWith(QStringLiteral(".svg")))
        reader.setScaledSize(pixels);
    QImage image = reader.read();
    if (!image.isNull() && image.size() != pixels)
        image = image.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace

QPixmap assetPixmap(const QString &name, const QSize &size, qreal devicePixelRatio,
                    std::optional<QColor> tint)
{
    const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
    QImage image = readScaled(assetPath(name), pixels);
    if (image.isNull()) {
        image = readScaled(assetPath(QStringLiteral("assets/logo.png")), pixels);
        tint.reset();
    }
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (tint) {
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), *tint);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

namespace {

// An asset icon drawn when it is first shown, at the size and pixel ratio it is shown at: a window makes
// many icons it never shows (hidden buttons, tabs not opened), and one screen's pixel ratio is all a
// window needs. As large as its designed size at the most, as a pixmap icon would be; the pictures are
// shared by every icon of the same asset, colour and size.
class AssetIconEngine final : public QIconEngine {
public:
    AssetIconEngine(const QString &name, const QColor &tint, const QSize &size)
        : m_name(name)
        , m_tint(tint)
        , m_size(size)
    {
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        if (m_size.width() <= size.width() && m_size.height() <= size.height())
            return m_size;
        return m_size.scaled(size, Qt::KeepAspectRatio);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` is in device pixels.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        const qreal ratio = scale > 0 ? scale : 1.0;
        const QSize logical = actualSize((QSizeF(size) / ratio).toSize(), mode, state);
        if (logical.isEmpty())
            return {};
        const QString key = QStringLiteral("%1|%2|%3x%4|%5|%6")
                                .arg(m_name, m_tint.name(QColor::HexArgb))
                                .arg(logical.width())
                                .arg(logical.height())
                                .arg(ratio)
                                .arg(int(mode));
        if (const QPixmap *cached = drawn().object(key))
            return *cached;
        QPixmap pixmap = assetPixmap(m_name, logical, ratio, m_tint);
        if (mode != QIcon::Normal && mode != QIcon::Active && !pixmap.isNull()) {
            QStyleOption option;
            option.palette = QApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
        }
        const qint64 bytes = qint64(pixmap.width()) * pixmap.height() * 4;
        drawn().insert(key, new QPixmap(pixmap), int(std::max<qint64>(1, bytes / 1024)));
        return pixmap;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap shown = scaledPixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state, ratio);
        if (shown.isNull())
            return;
        const QSizeF at = QSizeF(shown.size()) / shown.devicePixelRatio();
        painter->drawPixmap(QRectF(QPointF(rect.x() + (rect.width() - at.width()) / 2,
                                           rect.y() + (rect.height() - at.height()) / 2),
                                   at),
                            shown, QRectF(shown.rect()));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return { m_size }; }
    QIconEngine *clone() const override { return new AssetIconEngine(m_name, m_tint, m_size); }

private:
    // Kilobytes of pictures, for the whole process.
    static QCache<QString, QPixmap> &drawn()
    {
        static QCache<QString, QPixmap> cache(8 * 1024);
        static const bool cleared = [] {
            // Pictures go with the application, not after it.
            QObject::connect(qApp, &QObject::destroyed, [] { cache.clear(); });
            return true;
        }();
        Q_UNUSED(cleared);
        return cache;
    }

    QString m_name;
    QColor m_tint;
    QSize m_size;
};

} // namespace

QIcon assetIcon(const QString &name, const QColor &tint, const QSize &size)
{
    return QIcon(new AssetIconEngine(name, tint, size));
}

} // namespace quillmere::app

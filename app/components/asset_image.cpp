#include "app/components/asset_image.h"

#include "app/core/assets.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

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

QIcon assetIcon(const QString &name, const QColor &tint, const QSize &size)
{
    QIcon icon;
    icon.addPixmap(assetPixmap(name, size, 1.0, tint));
    icon.addPixmap(assetPixmap(name, size, 2.0, tint));
    return icon;
}

} // namespace quillmere::app

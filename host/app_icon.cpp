#include "host/app_icon.h"

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillmere::host {

namespace {

const QColor kBrandRed(0xD6, 0x3A, 0x52);

QPixmap drawLogo(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    // Rounded tile in the brand red.
    p.setPen(Qt::NoPen);
    p.setBrush(kBrandRed);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

    // White speech bubble with a tail at the lower left.
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(40, 52, 176, 128), 48, 48);
    QPainterPath tail;
    tail.moveTo(72, 160);
    tail.lineTo(56, 212);
    tail.lineTo(116, 172);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));

    // A quill across the bubble: a slim leaf shape and its shaft.
    QPainterPath feather;
    feather.moveTo(92, 156);
    feather.cubicTo(104, 108, 140, 76, 184, 68);
    feather.cubicTo(172, 112, 136, 144, 92, 156);
    p.setBrush(kBrandRed);
    p.drawPath(feather);
    p.setPen(QPen(kBrandRed, 8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(84, 164), QPointF(120, 128));
    return pixmap;
}

} // namespace

QIcon programIcon()
{
    // The application's own logo, when its assets sit beside the program; else the drawn one.
    const QPixmap logo(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/logo.png")));
    QIcon icon;
    for (int size : { 16, 32, 48, 64, 128, 256 }) {
        icon.addPixmap(logo.isNull()
                           ? drawLogo(size)
                           : logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return icon;
}

} // namespace quillmere::host

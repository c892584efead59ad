// Draws assets/logo.png: a speech bubble with a quill in the brand red.
// Build and run by hand when the logo changes:
//   g++ -std=c++20 -fPIC draw_logo.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_logo &&
//   /tmp/draw_logo ../logo.png
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("logo.png");
    const int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Rounded tile in the brand red with a soft top light.
    QLinearGradient tile(0, 0, 0, size);
    tile.setColorAt(0, QColor(0xE4, 0x55, 0x6B));
    tile.setColorAt(1, QColor(0xD6, 0x3A, 0x52));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, size - 16, size - 16), 56, 56);

    // Speech bubble.
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(44, 58, 168, 120), 48, 48);
    QPainterPath tail;
    tail.moveTo(82, 166);
    tail.lineTo(66, 208);
    tail.lineTo(118, 174);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));

    // Quill across the bubble.
    p.save();
    p.translate(128, 118);
    p.rotate(-35);
    QPainterPath feather;
    feather.moveTo(0, -62);
    feather.cubicTo(22, -40, 22, 20, 0, 52);
    feather.cubicTo(-22, 20, -22, -40, 0, -62);
    p.setBrush(QColor(0xD6, 0x3A, 0x52));
    p.drawPath(feather);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -50), QPointF(0, 62));
    p.restore();
    p.end();
    return image.save(out, "PNG") ? 0 : 1;
}

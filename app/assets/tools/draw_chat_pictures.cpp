// Draws assets/chat.png (the empty chat: two speech bubbles) and assets/crown.png (the host's badge).
// Build and run by hand when they change:
//   g++ -std=c++20 -fPIC draw_chat_pictures.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_chat &&
//   /tmp/draw_chat ..
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

// A rounded speech bubble with a tail through three points.
QPainterPath bubble(const QRectF &body, const QList<QPointF> &tail)
{
    QPainterPath path;
    path.addRoundedRect(body, 40, 40);
    QPainterPath tip;
    tip.moveTo(tail[0]);
    tip.lineTo(tail[1]);
    tip.lineTo(tail[2]);
    return path.united(tip);
}

void drawChat(const QString &out)
{
    const int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The back bubble, pale; the front one in the chat accent, with three dots.
    p.setBrush(QColor(0xF3, 0xC6, 0xCE));
    p.drawPath(bubble(QRectF(24, 40, 150, 104), { QPointF(52, 130), QPointF(36, 170), QPointF(88, 140) }));
    p.setBrush(QColor(0xCC, 0x46, 0x5C));
    p.drawPath(
        bubble(QRectF(84, 100, 150, 104), { QPointF(206, 190), QPointF(222, 230), QPointF(170, 200) }));
    p.setBrush(Qt::white);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(124 + i * 35, 152), 11, 11);
    p.end();
    image.save(out);
}

void drawCrown(const QString &out)
{
    const int size = 64;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath crown;
    crown.moveTo(8, 46);
    crown.lineTo(6, 18);
    crown.lineTo(20, 30);
    crown.lineTo(32, 10);
    crown.lineTo(44, 30);
    crown.lineTo(58, 18);
    crown.lineTo(56, 46);
    crown.closeSubpath();
    p.setPen(QPen(QColor(0xB2, 0x7A, 0x00), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xFF, 0xC1, 0x07));
    p.drawPath(crown);
    p.drawRoundedRect(QRectF(8, 48, 48, 8), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32, 34), 4, 4);
    p.end();
    image.save(out);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    drawChat(dir + QStringLiteral("/chat.png"));
    drawCrown(dir + QStringLiteral("/crown.png"));
    return 0;
}

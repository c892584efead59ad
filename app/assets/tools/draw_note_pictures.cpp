// Draws assets/note.png (the empty notes list: a folded letter) and assets/calendar.png (a date header's
// calendar). Build and run by hand when they change:
//   g++ -std=c++20 -fPIC draw_note_pictures.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_notes &&
//   /tmp/draw_notes ..
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kBrand(0xD6, 0x3A, 0x52);
const QColor kPale(0xFD, 0xEE, 0xF1);
const QColor kInk(0x3A, 0x2A, 0x2E);

// Returns a cleared square, since a new QImage is uninitialised. Each caller opens its own painter
// on the result and ends it before saving.
QImage canvas(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void drawNote(const QString &out)
{
    QImage image = canvas(256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kPale);
    p.drawEllipse(QRectF(8, 8, 240, 240));
    // The envelope's body and its flap.
    const QRectF body(52, 80, 152, 104);
    p.setBrush(Qt::white);
    p.setPen(QPen(kBrand, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawRoundedRect(body, 14, 14);
    QPainterPath flap;
    // Offsets from the body keep the flap attached if the envelope moves: here it runs from (60,
    // 88) down to (128, 142) and up to (196, 88). The path stays open, so no line joins the two
    // upper ends.
    flap.moveTo(body.left() + 8, body.top() + 8);
    flap.lineTo(body.center().x(), body.top() + 62);
    flap.lineTo(body.right() - 8, body.top() + 8);
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    // A small heart seal.
    p.setPen(Qt::NoPen);
    p.setBrush(kBrand);
    // A plain circle 26 across, centred at (128, 147), which covers the point of the flap.
    p.drawEllipse(QRectF(body.center().x() - 13, body.top() + 54, 26, 26));
    p.end();
    image.save(out);
}

void drawCalendar(const QString &out)
{
    QImage image = canvas(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(6, 10, 52, 48), 8, 8);
    p.setBrush(kBrand);
    // The header strip needs round corners only at the top: the plain rectangle over its lower
    // half, y 18 to 26, squares off the bottom ones.
    QPainterPath top;
    top.addRoundedRect(QRectF(6, 10, 52, 16), 8, 8);
    top.addRect(QRectF(6, 18, 52, 8));
    // Merges the two overlapping shapes; with the default odd-even fill their overlap would stay
    // unpainted.
    p.drawPath(top.simplified());
    p.setPen(QPen(kInk, 3));
    p.setBrush(Qt::NoBrush);
    // The frame comes after both fills so that the header does not cover its inner half.
    p.drawRoundedRect(QRectF(6, 10, 52, 48), 8, 8);
    p.setPen(QPen(kInk, 5, Qt::SolidLine, Qt::RoundCap));
    // The binding rings cross the top edge at y 10, half above and half below.
    p.drawLine(QPointF(20, 5), QPointF(20, 15));
    p.drawLine(QPointF(44, 5), QPointF(44, 15));
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    // Two rows of three day cells, 7 wide: columns start at x 16, 29 and 42, rows at y 32 and 44.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col)
            p.drawRoundedRect(QRectF(16 + col * 13, 32 + row * 12, 7, 7), 2, 2);
    p.end();
    image.save(out);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Relative to the working directory: without an argument, a run from the tools folder writes
    // into the assets folder above it.
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("..");
    drawNote(root + QStringLiteral("/note.png"));
    drawCalendar(root + QStringLiteral("/calendar.png"));
    return 0;
}

// Draws the pictures of the account screens: the three welcome slides (welcome.png, track.png,
// community.png), the sign-up completion (on.png) and the password-reset lock (lock.png).
// Build and run by hand when one of them changes:
//   g++ -std=c++20 -fPIC draw_account_pictures.cpp $(pkg-config --cflags --libs Qt6Gui) \
//     -o /tmp/draw_account_pictures && /tmp/draw_account_pictures ..
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

// Shared palette of the pictures below. These are namespace-level constants, so a changed shade
// reaches every picture that uses it on the next run.
const QColor kBrand(0xD6, 0x3A, 0x52);
const QColor kBrandLight(0xF2, 0x8A, 0x9A);
const QColor kPale(0xFD, 0xEE, 0xF1);
const QColor kInk(0x3A, 0x2A, 0x2E);
const QColor kGold(0xFF, 0xB3, 0x00);

// Gives the draw callback a fresh painter on its own 256 by 256 canvas, so coordinates in the
// callbacks are absolute pixels and no pen or brush carries over from one picture to the next.
void save(const QString &folder, const QString &name, const std::function<void(QPainter &)> &draw)
{
    const int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without this fill the area around the shapes would
    // be noise.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    image.save(QDir(folder).filePath(name));
}

// Corners scale with the height: a bubble 62 high gets a radius of about 23.8. The painter is left
// with no pen, which dots() relies on.
void bubble(QPainter &p, const QRectF &r, const QColor &fill, bool tailLeft)
{
    QPainterPath path;
    path.addRoundedRect(r, r.height() / 2.6, r.height() / 2.6);
    QPainterPath tail;
    // The tail sits 22% in from the chosen side and its tip leans 20 pixels outwards. For the
    // welcome bubble x is 70 + 116 * 0.22 = 95.5, so the tip lands at (75.5, 118).
    const qreal x = tailLeft ? r.left() + r.width() * 0.22 : r.right() - r.width() * 0.22;
    const qreal dir = tailLeft ? -1 : 1;
    // The base starts 8 pixels inside the body, so that no gap shows between the two.
    tail.moveTo(x - 14, r.bottom() - 8);
    tail.lineTo(x + dir * 20, r.bottom() + 26);
    tail.lineTo(x + 14, r.bottom() - 8);
    tail.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // United rather than added as a second subpath: under the default odd-even fill the overlap
    // would become a hole.
    p.drawPath(path.united(tail));
}

// Sets the brush alone, so the pen must already be off, as bubble() leaves it. Spacing follows the
// width: 116 gives centres 23.2 apart, a 7.2 gap between dots of radius 8.
void dots(QPainter &p, const QRectF &r, const QColor &c)
{
    p.setBrush(c);
    const qreal y = r.center().y();
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(r.center().x() + i * r.width() * 0.2, y), 8, 8);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform plugin on construction;
    // offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

    // Two people meeting under a speech bubble.
    save(folder, QStringLiteral("welcome.png"), [](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPale);
        p.drawEllipse(QRectF(16, 16, 224, 224));
        bubble(p, QRectF(70, 30, 116, 62), kBrand, true);
        dots(p, QRectF(70, 30, 116, 62), Qt::white);
        // The head spans y 104 to 152 and the body starts at 160, leaving a gap as the neck.
        // Bodies are 80 wide, so the two people at 92 and 164 overlap by 8 pixels and the later
        // one stands in front.
        auto person = [&](qreal cx, const QColor &c) {
            p.setBrush(c);
            p.drawEllipse(QPointF(cx, 128), 24, 24);
            QPainterPath body;
            body.addRoundedRect(QRectF(cx - 40, 160, 80, 70), 34, 34);
            p.drawPath(body);
        };
        person(92, kBrandLight);
        person(164, kBrand);
    });

    // A paper plane with its track.
    save(folder, QStringLiteral("track.png"), [](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPale);
        p.drawEllipse(QRectF(16, 16, 224, 224));
        QPen track(kBrandLight, 7, Qt::DashLine, Qt::RoundCap);
        p.setPen(track);
        // An open path is still filled as if closed, so a leftover brush would colour the area
        // under the curve.
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(40, 200);
        path.cubicTo(80, 150, 60, 120, 120, 130);
        p.drawPath(path);
        p.setPen(Qt::NoPen);
        QPainterPath plane;
        plane.moveTo(215, 50);
        plane.lineTo(100, 112);
        plane.lineTo(140, 130);
        plane.closeSubpath();
        p.setBrush(kBrand);
        p.drawPath(plane);
        // Shares the edge from (215, 50) to (140, 130) with the plane, so the darker triangle
        // reads as its folded side. Move both paths together.
        QPainterPath wing;
        wing.moveTo(215, 50);
        wing.lineTo(140, 130);
        wing.lineTo(160, 185);
        wing.closeSubpath();
        p.setBrush(QColor(0xB7, 0x1C, 0x3A));
        p.drawPath(wing);
    });

    // Two chat bubbles over a news sheet.
    save(folder, QStringLiteral("community.png"), [](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPale);
        p.drawEllipse(QRectF(16, 16, 224, 224));
        p.setBrush(Qt::white);
        p.setPen(QPen(kBrandLight, 4));
        p.drawRoundedRect(QRectF(58, 96, 140, 116), 14, 14);
        p.setPen(QPen(kBrandLight, 8, Qt::SolidLine, Qt::RoundCap));
        // Text lines at y 160, 178 and 196; the last ends at 136 instead of 176, like the end of a
        // paragraph.
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(80, 160 + i * 18), QPointF(176 - (i == 2 ? 40 : 0), 160 + i * 18));
        p.setPen(Qt::NoPen);
        p.setBrush(kBrand);
        p.drawRoundedRect(QRectF(80, 118, 40, 26), 4, 4);
        // Both bodies end above the sheet's top edge at 96, and their tails point outwards past
        // its sides.
        bubble(p, QRectF(34, 36, 96, 50), kBrand, true);
        bubble(p, QRectF(130, 46, 92, 46), kGold, false);
        dots(p, QRectF(34, 36, 96, 50), Qt::white);
    });

    // A check in a circle with confetti.
    save(folder, QStringLiteral("on.png"), [](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPale);
        p.drawEllipse(QRectF(16, 16, 224, 224));
        p.setBrush(kBrand);
        p.drawEllipse(QRectF(60, 60, 136, 136));
        QPen check(Qt::white, 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(check);
        // A polyline is neither closed nor filled, so the brush still set from the disc has no
        // effect.
        p.drawPolyline(QPolygonF({ QPointF(96, 130), QPointF(120, 154), QPointF(164, 106) }));
        p.setPen(Qt::NoPen);
        // The centres lie 94 to 105 pixels from the middle, in the ring between the red disc's
        // radius of 68 and the pale one's 112.
        const QList<std::pair<QPointF, QColor>> confetti {
            { { 48, 64 }, kGold },        { { 206, 58 }, kBrandLight }, { { 216, 176 }, kGold },
            { { 40, 184 }, kBrandLight }, { { 128, 34 }, kGold },
        };
        for (const auto &[at, c] : confetti) {
            p.setBrush(c);
            p.drawEllipse(at, 8, 8);
        }
    });

    // A padlock.
    save(folder, QStringLiteral("lock.png"), [](QPainter &p) {
        p.setPen(QPen(kBrand, 20, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock, so this
        // is the upper half. It ends at y 96, where the two straight legs take over.
        p.drawArc(QRectF(78, 36, 100, 120), 0, 180 * 16);
        p.drawLine(QPointF(78, 96), QPointF(78, 118));
        p.drawLine(QPointF(178, 96), QPointF(178, 118));
        p.setPen(Qt::NoPen);
        p.setBrush(kBrand);
        // Drawn after the shackle to hide the round ends of its legs, which reach below the body's
        // top at 112.
        p.drawRoundedRect(QRectF(52, 112, 152, 116), 22, 22);
        p.setBrush(Qt::white);
        // The circle reaches down to 175 and the slot starts at 164, so the two merge into one
        // keyhole.
        p.drawEllipse(QPointF(128, 160), 15, 15);
        p.drawRoundedRect(QRectF(121, 164, 14, 36), 7, 7);
    });
    return 0;
}

#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

class QPainter;

namespace quillmere::app::chat {

constexpr qreal bubbleRadius = 16;

// An icon from assets/ tinted to a colour, read once per name, size and colour: rows are made again
// every time they scroll into view.
QPixmap cachedIcon(const QString &name, const QSize &size, const QColor &tint);

// Large emoji drawn once per text, font and pixel ratio: colour emoji glyphs this size are not kept by the
// glyph cache, and decoding them again on every frame costs more than the rest of a row.
QPixmap textPixmap(const QString &text, const QFont &font, const QColor &color, qreal devicePixelRatio);

// The text cut to at most `lines` lines at `width`, the last one ending in an ellipsis when cut.
QString elideLines(const QString &text, const QFont &font, int width, int lines);

// A bubble's rounded shape filling `box`: with a border, also its faint shadow one pixel below. Its
// corners are drawn once per colour and pixel ratio and the box is made of them and straight edges, so a
// new bubble costs no rounded path; the pixels are those of drawing the shape directly.
void paintBubbleShape(QPainter &painter, const QRect &box, const QColor &fill, std::optional<QColor> border);

// The whole picture fitted into the box and centred, over a blurred, darkened copy that fills the box.
void paintFittedOverBlur(QPainter &painter, const QRect &box, const QImage &image);

} // namespace quillmere::app::chat

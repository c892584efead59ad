#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>

namespace quillmere::app {

// Pictures and icons under assets/ by name ("assets/lock.png", "assets/icons/eye.svg"), scaled to a size
// in logical pixels for the given device pixel ratio. A missing or unreadable file gives the logo, never an
// empty box. An icon drawn in black can be tinted to any colour.
QPixmap assetPixmap(const QString &name, const QSize &size, qreal devicePixelRatio = 1.0,
                    std::optional<QColor> tint = std::nullopt);
QIcon assetIcon(const QString &name, const QColor &tint, const QSize &size = QSize(24, 24));

} // namespace quillmere::app

#include "host/app_icon.h"

#include <QPixmap>

// Resources of a static library must be registered by hand; the linker drops their initialiser otherwise.
static void initHostResources()
{
    Q_INIT_RESOURCE(host);
}

namespace quillmere::host {

QIcon programIcon()
{
    initHostResources();
    const QPixmap logo(QStringLiteral(":/quillmere/logo.png"));
    QIcon icon;
    if (logo.isNull())
        return icon;
    for (int size : { 16, 32, 48, 64, 128, 256 })
        icon.addPixmap(logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return icon;
}

} // namespace quillmere::host

/*
 * Sorts a trimmed picture reference into a network URL, a contained asset path or, when neither
 * test passes, a default-constructed source, whose kind is Logo.
 */
#include "app/core/picture_source.h"

#include "app/core/assets.h"

#include <QUrl>

namespace quillmere::app {

PictureSource resolvePictureSource(const QString &reference)
{
    const QString trimmed = reference.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty())
        return { PictureSource::Kind::Network, url.toString() };
    if (const auto asset = containedAssetPath(trimmed))
        return { PictureSource::Kind::Asset, *asset };
    return {};
}

} // namespace quillmere::app

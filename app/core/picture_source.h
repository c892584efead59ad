#pragma once

#include <QString>

namespace quillmere::app {

// The picture a room picture reference stands for.
struct PictureSource {
    enum class Kind { Logo, Asset, Network };
    Kind kind = Kind::Logo;
    QString location; // the asset's file path or the URL
};

// http(s) URLs with a host load from the network; anything else only as one of the program's own assets,
// and everything that is neither shows the logo.
PictureSource resolvePictureSource(const QString &reference);

} // namespace quillmere::app

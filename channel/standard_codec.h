#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace quillmere::channel {

// The value kinds that may cross a method channel: null, bool, 64-bit int, double, string, byte array,
// list and string-keyed map. Everything is serialised on the way across, so each side gets its own copy
// and a value of any other kind is refused where it is sent rather than misread where it arrives.
class StandardCodec {
public:
    // Empty optional when the value (or something inside it) is not of a supported kind.
    static std::optional<QByteArray> encode(const QVariant &value);
    // Empty optional on truncated or malformed input.
    static std::optional<QVariant> decode(const QByteArray &bytes);

    static bool isSupported(const QVariant &value);
};

} // namespace quillmere::channel

#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace quillmere::app {

// The key-value preferences store shared by every process of the user: an INI file,
// ~/.config/Quillmere/preferences.ini, keys exactly as the program names them ("popup_position",
// "popupEnabled", "session_token", ...). Each read sees what other processes wrote; each write is on disk
// when the call returns.
class Preferences {
public:
    static QString filePath();

    static bool contains(const QString &key);
    static std::optional<QString> getString(const QString &key);
    // "true"/"false" as stored; any other stored text counts as absent.
    static std::optional<bool> getBool(const QString &key);
    static std::optional<qint64> getInt(const QString &key);

    static bool setString(const QString &key, const QString &value);
    static bool setBool(const QString &key, bool value);
    static bool setInt(const QString &key, qint64 value);
    static bool remove(const QString &key);
};

} // namespace quillmere::app

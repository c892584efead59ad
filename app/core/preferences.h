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
    // The user's own store.
    static QString defaultFilePath();

    explicit Preferences(QString filePath = defaultFilePath())
        : m_path(std::move(filePath))
    {
    }
    const QString &filePath() const { return m_path; }

    bool contains(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    // "true"/"false" as stored; any other stored text counts as absent.
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;

    bool setString(const QString &key, const QString &value) const;
    bool setBool(const QString &key, bool value) const;
    bool setInt(const QString &key, qint64 value) const;
    bool remove(const QString &key) const;

private:
    std::optional<QVariant> read(const QString &key) const;
    bool write(const QString &key, const std::optional<QVariant> &value) const;

    QString m_path;
};

} // namespace quillmere::app

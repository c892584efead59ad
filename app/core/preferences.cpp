/*
 * Reads and writes single keys of an INI file through short-lived QSettings objects. The typed
 * getters go through read(), and the setters and remove() through write(), so those two hold all
 * the file access. The object itself keeps just the path and no cached value, which is why even
 * the setters are const.
 */
#include "app/core/preferences.h"

#include <QSettings>
#include <QStandardPaths>

namespace quillmere::app {

// A fresh QSettings per call: sync() re-reads the file when another process changed it.
std::optional<QVariant> Preferences::read(const QString &key) const
{
    QSettings settings(m_path, QSettings::IniFormat);
    settings.sync();
    if (!settings.contains(key))
        return std::nullopt;
    return settings.value(key);
}

// An empty `value` removes the key; the result tells whether QSettings reported no error.
bool Preferences::write(const QString &key, const std::optional<QVariant> &value) const
{
    QSettings settings(m_path, QSettings::IniFormat);
    // A value the file already holds is not written again: every write replaces the file and waits for
    // the disk.
    const bool stored = settings.contains(key);
    // Nothing is left to do when the key already holds an equal value or, for a removal, when it
    // is absent.
    if (value ? stored && settings.value(key) == *value : !stored)
        return settings.status() == QSettings::NoError;
    if (value)
        settings.setValue(key, *value);
    else
        settings.remove(key);
    // setValue() and remove() change the settings in memory; sync() writes them out, so the status
    // is read after it to include a failed write.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString Preferences::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Quillmere/preferences.ini");
}

bool Preferences::contains(const QString &key) const
{
    return read(key).has_value();
}

std::optional<QString> Preferences::getString(const QString &key) const
{
    const auto value = read(key);
    if (!value)
        return std::nullopt;
    return value->toString();
}

std::optional<bool> Preferences::getBool(const QString &key) const
{
    const auto value = read(key);
    if (!value)
        return std::nullopt;
    if (value->typeId() == QMetaType::Bool)
        return value->toBool();
    // INI values come back as text, so " TRUE " reads as true, while "1" counts as absent.
    const QString text = value->toString().trimmed().toLower();
    if (text == QStringLiteral("true"))
        return true;
    if (text == QStringLiteral("false"))
        return false;
    return std::nullopt;
}

std::optional<qint64> Preferences::getInt(const QString &key) const
{
    const auto value = read(key);
    if (!value)
        return std::nullopt;
    bool ok = false;
    // Text that is not wholly a number, such as "12abc", leaves `ok` false and gives nothing
    // instead of 0.
    const qint64 n = value->toString().trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

bool Preferences::setString(const QString &key, const QString &value) const
{
    return write(key, QVariant(value));
}

bool Preferences::setBool(const QString &key, bool value) const
{
    return write(key, QVariant(value));
}

bool Preferences::setInt(const QString &key, qint64 value) const
{
    return write(key, QVariant(value));
}

bool Preferences::remove(const QString &key) const
{
    return write(key, std::nullopt);
}

} // namespace quillmere::app

#include "app/core/notification_settings_service.h"

#include "app/core/preferences.h"

#include <stdexcept>

namespace quillmere::app {

// The store answers at once; the operations stay asynchronous for their callers, who await them. A write
// the store could not put on disk fails, so the caller stops instead of reporting a saved setting.

namespace {

void written(bool ok, const QString &key)
{
    if (!ok)
        throw std::runtime_error("the preference " + key.toStdString() + " could not be stored");
}

} // namespace

QCoro::Task<QString> NotificationSettingsService::loadPopupPosition() const
{
    const std::optional<QString> stored = m_preferences.getString(kPositionKey);
    if (stored) {
        co_return *stored;
    }
    m_preferences.setString(kPositionKey, kDefaultPosition);
    co_return kDefaultPosition;
}

QCoro::Task<bool> NotificationSettingsService::loadPopupEnabled() const
{
    co_return m_preferences.getBool(kEnabledKey).value_or(true);
}

QCoro::Task<bool> NotificationSettingsService::loadPopupSoundEnabled() const
{
    co_return m_preferences.getBool(kSoundEnabledKey).value_or(true);
}

QCoro::Task<> NotificationSettingsService::savePopupPosition(QString position) const
{
    written(m_preferences.setString(kPositionKey, position), kPositionKey);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupEnabled(bool enabled) const
{
    written(m_preferences.setBool(kEnabledKey, enabled), kEnabledKey);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupSoundEnabled(bool enabled) const
{
    written(m_preferences.setBool(kSoundEnabledKey, enabled), kSoundEnabledKey);
    co_return;
}

} // namespace quillmere::app

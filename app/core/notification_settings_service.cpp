#include "app/core/notification_settings_service.h"

#include "app/core/preferences.h"

namespace quillmere::app {

// The store answers at once; the operations stay asynchronous for their callers, who await them.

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
    m_preferences.setString(kPositionKey, position);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupEnabled(bool enabled) const
{
    m_preferences.setBool(kEnabledKey, enabled);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupSoundEnabled(bool enabled) const
{
    m_preferences.setBool(kSoundEnabledKey, enabled);
    co_return;
}

} // namespace quillmere::app

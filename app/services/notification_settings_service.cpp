/*
 * Maps each pop-up setting to one key of the preferences store and keeps no copy, so every load
 * asks the store again and defaults are applied on reading.
 */
#include "app/services/notification_settings_service.h"

#include "app/services/preferences.h"

namespace quillmere::app {

// The store answers at once; the operations stay asynchronous for their callers, who await them.

QCoro::Task<QString> NotificationSettingsService::loadPopupPosition()
{
    const std::optional<QString> stored = Preferences::getString(kPositionKey);
    // An empty stored text still counts as stored; the default replaces only an absent key.
    if (stored) {
        co_return *stored;
    }
    Preferences::setString(kPositionKey, kDefaultPosition);
    co_return kDefaultPosition;
}

QCoro::Task<bool> NotificationSettingsService::loadPopupEnabled()
{
    // Unreadable text also comes back as none, so only a stored "false" turns the pop-up off.
    co_return Preferences::getBool(kEnabledKey).value_or(true);
}

QCoro::Task<bool> NotificationSettingsService::loadPopupSoundEnabled()
{
    co_return Preferences::getBool(kSoundEnabledKey).value_or(true);
}

QCoro::Task<> NotificationSettingsService::savePopupPosition(QString position)
{
    Preferences::setString(kPositionKey, position);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupEnabled(bool enabled)
{
    Preferences::setBool(kEnabledKey, enabled);
    co_return;
}

QCoro::Task<> NotificationSettingsService::savePopupSoundEnabled(bool enabled)
{
    Preferences::setBool(kSoundEnabledKey, enabled);
    co_return;
}

} // namespace quillmere::app

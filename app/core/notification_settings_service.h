#pragma once

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

class Preferences;

// The three notification pop-up settings in the preferences store.
class NotificationSettingsService {
public:
    static inline const QString kPositionKey = QStringLiteral("popup_position");
    static inline const QString kEnabledKey = QStringLiteral("popupEnabled");
    static inline const QString kSoundEnabledKey = QStringLiteral("popupSoundEnabled");
    static inline const QString kDefaultPosition = QStringLiteral("center");

    explicit NotificationSettingsService(const Preferences &preferences)
        : m_preferences(preferences)
    {
    }

    // "topLeft", "topRight", "center", "bottomLeft" or "bottomRight"; "center" when absent, which is then
    // written back so the first start leaves the setting in place.
    QCoro::Task<QString> loadPopupPosition() const;
    // true when absent (not written back).
    QCoro::Task<bool> loadPopupEnabled() const;
    QCoro::Task<bool> loadPopupSoundEnabled() const;

    // Each fails (std::runtime_error) when the store could not write the value.
    QCoro::Task<> savePopupPosition(QString position) const;
    QCoro::Task<> savePopupEnabled(bool enabled) const;
    QCoro::Task<> savePopupSoundEnabled(bool enabled) const;

private:
    const Preferences &m_preferences;
};

} // namespace quillmere::app

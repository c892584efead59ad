#pragma once

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

// The three notification pop-up settings in the preferences store.
class NotificationSettingsService {
public:
    static inline const QString kPositionKey = QStringLiteral("popup_position");
    static inline const QString kEnabledKey = QStringLiteral("popupEnabled");
    static inline const QString kSoundEnabledKey = QStringLiteral("popupSoundEnabled");
    static inline const QString kDefaultPosition = QStringLiteral("center");

    // "topLeft", "topRight", "center", "bottomLeft" or "bottomRight"; "center" when absent, which is then
    // written back so the first start leaves the setting in place.
    static QCoro::Task<QString> loadPopupPosition();
    // true when absent (not written back).
    static QCoro::Task<bool> loadPopupEnabled();
    static QCoro::Task<bool> loadPopupSoundEnabled();

    static QCoro::Task<> savePopupPosition(QString position);
    static QCoro::Task<> savePopupEnabled(bool enabled);
    static QCoro::Task<> savePopupSoundEnabled(bool enabled);
};

} // namespace quillmere::app

#pragma once

#include "app/core/notification_settings_service.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

namespace quillmere::app {

class FilledButton;
class MainSession;
class NavBar;

namespace components {
class ChoiceGroup;
class ToggleRow;
} // namespace components

// "알림 설정": the note pop-ups on or off, their sound, and the corner (or the centre) where pop-ups appear.
// The page works on its own copy: read from the preferences store when it opens and pushed to the host,
// stored and pushed again only by "저장하기", after which "저장 완료" shows and closes itself.
class NotificationSettingsPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSavedDialogMs = 900;

    explicit NotificationSettingsPage(MainSession &session, QWidget *parent = nullptr);

    // The first read has set the page.
    bool isLoaded() const { return m_loaded; }
    QString position() const { return m_position; }
    bool popupEnabled() const { return m_popupEnabled; }
    bool soundEnabled() const { return m_soundEnabled; }
    components::ToggleRow *popupToggle() const { return m_popupRow; }
    components::ToggleRow *soundToggle() const { return m_soundRow; }
    components::ChoiceGroup *positions() const { return m_positions; }
    FilledButton *saveButton() const { return m_save; }
    NavBar *navBar() const { return m_nav; }

    QCoro::Task<> save();

Q_SIGNALS:
    // The first read set the page.
    void loaded();
    // A save stored and pushed the values ("저장 완료" is showing).
    void saved();

private:
    QCoro::Task<> load();
    void showValues();
    void restyle();

    MainSession &m_session;
    NotificationSettingsService m_service;
    QString m_position = NotificationSettingsService::kDefaultPosition;
    bool m_popupEnabled = true;
    bool m_soundEnabled = true;
    bool m_loaded = false;

    NavBar *m_nav = nullptr;
    components::ToggleRow *m_popupRow = nullptr;
    components::ToggleRow *m_soundRow = nullptr;
    components::ChoiceGroup *m_positions = nullptr;
    FilledButton *m_save = nullptr;
    QList<QWidget *> m_texts;
};

} // namespace quillmere::app

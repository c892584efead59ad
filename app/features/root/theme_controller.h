#pragma once

#include "app/components/theme.h"

#include <QCoroTask>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

namespace quillmere::cloud {
class Auth;
}

namespace quillmere::app {

class UserRecords;

// The process's theme mode (follow the system, light or dark), initially light. It belongs to the user:
// stored in the record's themeMode and loaded at sign-in. Every change applies the matching look to the
// process at once; "system" follows the desktop's colour-scheme setting, light when there is none.
class ThemeController : public QObject {
    Q_OBJECT
public:
    enum class Mode { System, Light, Dark };

    ThemeController(cloud::Auth &auth, UserRecords &users, QObject *parent = nullptr);

    Mode themeMode() const { return m_mode; }
    // "light", "dark" or "system".
    static QString modeText(Mode mode);
    // "light" and "dark" exactly; anything else (a capital letter, a missing field) is the system mode.
    static Mode modeFromText(const QString &text);

    // Sets the mode at once; then, with a user signed in, updates the record's themeMode and awaits it (a
    // missing record fails the caller).
    QCoro::Task<> setThemeMode(Mode mode);
    // Shows the mode without storing it (for a mode the caller stored already).
    void setMode(Mode mode);
    // With a user signed in, reads the record once and takes its themeMode; a missing record or nobody
    // signed in changes nothing.
    QCoro::Task<> loadThemeFromFirebase();

    // The look the mode stands for now.
    Theme look() const;
    // The desktop's preference: true dark, false light, none when the desktop says nothing.
    std::optional<bool> desktopPrefersDark() const { return m_desktopDark; }

Q_SIGNALS:
    void themeModeChanged(quillmere::app::ThemeController::Mode mode);

private:
    void applyLook();
    void watchDesktop();
    Q_SLOT void desktopSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

    cloud::Auth &m_auth;
    UserRecords &m_users;
    Mode m_mode = Mode::Light;
    std::optional<bool> m_desktopDark;
};

} // namespace quillmere::app

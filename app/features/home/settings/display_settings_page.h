#pragma once

#include "app/features/root/theme_controller.h"

#include <QWidget>

namespace quillmere::app {

class MainSession;
class NavBar;

namespace components {
class ChoiceRow;
}

// "화면 설정": light, dark or the system's mode, the row of the mode in force marked. A tap applies the mode
// at once, and stores it in the user's record while someone is signed in (the theme controller's).
class AppDisplaySettingPage : public QWidget {
    Q_OBJECT
public:
    explicit AppDisplaySettingPage(MainSession &session, QWidget *parent = nullptr);

    // The rows top to bottom: light, dark, system.
    QList<components::ChoiceRow *> rows() const { return m_rows; }
    // The mode of the marked row.
    ThemeController::Mode markedMode() const;
    NavBar *navBar() const { return m_nav; }

private:
    void showMode(ThemeController::Mode mode);
    void restyle();

    MainSession &m_session;
    NavBar *m_nav = nullptr;
    QList<components::ChoiceRow *> m_rows;
    QList<QWidget *> m_texts;
};

} // namespace quillmere::app

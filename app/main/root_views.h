#pragma once

#include "app/main/window_roles.h"

#include <QWidget>

class QLabel;

namespace quillmere::app {

// Interim root view of a role whose screen is not written yet: it names the role and shows the arguments
// the process was started with, so a started window is visibly the right one. Each role's real screen
// replaces it in buildRootView.
class PendingRoleView : public QWidget {
    Q_OBJECT
public:
    PendingRoleView(const QString &title, const QList<std::pair<QString, QString>> &rows,
                    QWidget *parent = nullptr);
    QString summary() const; // the shown text, one "name: value" per line after the title

private:
    QLabel *m_label = nullptr;
};

// The root view of the role (main role: the root app; Part of the sign-in gate).
QWidget *buildRootView(const WindowLaunch &launch);

} // namespace quillmere::app

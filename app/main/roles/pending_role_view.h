#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <utility>

class QLabel;

namespace quillmere::app {

class AppContext;

// Interim root view of a role whose screen is not written yet: it names the role and shows the arguments
// the process was started with, so a started window is visibly the right one. Each role's real screen
// replaces it in the role's own file.
class PendingRoleView : public QWidget {
    Q_OBJECT
public:
    PendingRoleView(AppContext &context, const QString &title, const QList<std::pair<QString, QString>> &rows,
                    QWidget *parent = nullptr);
    QString summary() const; // the shown text, one "name: value" per line after the title
    AppContext &context() const { return m_context; }

private:
    AppContext &m_context;
    QLabel *m_label = nullptr;
};

// A list argument as the pending views show it.
QString pendingListText(const QStringList &list);

} // namespace quillmere::app

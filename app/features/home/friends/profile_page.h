#pragma once

#include <QWidget>

namespace quillmere::app {

class MainSession;

// A friend's profile as the friends tab opens it, pushed onto the tab's page stack: for now a marked empty
// page with its back control, until the profile page itself is built.
class ProfilePage : public QWidget {
    Q_OBJECT
public:
    ProfilePage(MainSession &session, const QString &uid, QWidget *parent = nullptr);
    QString uid() const { return m_uid; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_uid;
};

} // namespace quillmere::app

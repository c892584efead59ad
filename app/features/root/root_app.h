#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QStackedLayout;

namespace quillmere::app {

class HomePage;
class LoginPage;
class MainSession;
class PageStack;
class SessionGuard;

// The sign-in gate: follows the cloud account's sign-in state and shows the sign-in screen while nobody
// is signed in, the home page while someone is. For every newly seen account it marks the user online,
// starts the presence clean-up and the session guard; after every build with a user it loads the user's
// theme. It never closes the pages pushed above it (the sign-up page, the reset page).
class AuthGate : public QWidget {
    Q_OBJECT
public:
    AuthGate(MainSession &session, QWidget *parent = nullptr);
    ~AuthGate() override;

    // What the gate shows now: a LoginPage, a HomePage, or the progress view before the first state.
    QWidget *currentView() const;
    LoginPage *loginPage() const;
    HomePage *homePage() const;
    SessionGuard *sessionGuard() const { return m_guard; }
    std::optional<QString> lastUid() const { return m_lastUid; }

protected:
    void focusInEvent(QFocusEvent *event) override;

Q_SIGNALS:
    // The view changed (after the first state, a sign-in or a sign-out).
    void viewChanged(QWidget *view);
    void themeLoaded();

private:
    void onAuthState(const QString &uid);
    void show(QWidget *view);
    void startSessionGuard(const QString &uid);
    QCoro::Task<> afterSignedInBuild(QString uid);
    QCoro::Task<> signOutElsewhere();

    MainSession &m_context;
    QStackedLayout *m_views = nullptr;
    QWidget *m_waiting = nullptr;
    QPointer<QWidget> m_current;
    QString m_homeUid; // whose home page is shown
    std::optional<QString> m_lastUid;
    SessionGuard *m_guard = nullptr;
};

// The main window's root view: the root navigator whose first page is the sign-in gate, in the look of
// the controller's theme mode.
class VidudIvezoruriApp : public QWidget {
    Q_OBJECT
public:
    VidudIvezoruriApp(MainSession &session, QWidget *parent = nullptr);

    PageStack *navigator() const { return m_navigator; }
    AuthGate *gate() const { return m_gate; }
    MainSession &session() const { return m_session; }

protected:
    // The keyboard given to the root view goes on to the page on top.
    void focusInEvent(QFocusEvent *event) override;

private:
    MainSession &m_session;
    PageStack *m_navigator = nullptr;
    AuthGate *m_gate = nullptr;
};

} // namespace quillmere::app

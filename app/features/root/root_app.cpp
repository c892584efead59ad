/*
 * Switches the main window between a progress view, the sign-in page and the home page as the
 * account changes, and hosts that gate as the first page of a navigator. Each auth state goes
 * through one handler, which runs the once-per-account work, queues the theme and listener
 * start-up, and replaces the page only when needed. The queued work waits on the cloud, so it
 * checks after its waits that the gate still exists and, before starting listeners, that the
 * account is the same.
 */
#include "app/features/root/root_app.h"

#include "app/components/page_stack.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/features/home/home_page.h"
#include "app/features/login/login_page.h"
#include "app/features/root/main_session.h"
#include "app/features/root/theme_controller.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/account/session_guard.h"
#include "app/services/account/user_records.h"
#include "cloud/auth/auth.h"

#include <QDebug>
#include <QFocusEvent>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere::app {

// ---- Sign-in gate ----

AuthGate::AuthGate(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_views(new QStackedLayout(this))
    , m_waiting(new QWidget(this))
    , m_guard(new SessionGuard(context.users(), context.preferences(), this))
{
    setObjectName(QStringLiteral("AuthGate"));
    auto *spinner = new Spinner(32, m_waiting);
    auto *centre = new QVBoxLayout(m_waiting);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    m_views->addWidget(m_waiting);
    m_current = m_waiting;

    // Connected before the queued first state below. Until that runs on a later turn of the event
    // loop the progress view stays, which gives the creator time to connect to viewChanged.
    connect(&context.auth(), &cloud::Auth::authStateChanged, this, &AuthGate::onAuthState);
    connect(m_guard, &SessionGuard::signedInElsewhere, this, [this] { spawn(this, signOutElsewhere()); });
    // The first state: the account the shared session holds at start.
    QTimer::singleShot(0, this, [this] { onAuthState(m_context.uid()); });
}

AuthGate::~AuthGate() = default;

void AuthGate::focusInEvent(QFocusEvent *event)
{
    if (m_current && m_current != m_waiting)
        m_current->setFocus(event->reason());
}

QWidget *AuthGate::currentView() const
{
    return m_current;
}

LoginPage *AuthGate::loginPage() const
{
    return qobject_cast<LoginPage *>(m_current.data());
}

HomePage *AuthGate::homePage() const
{
    return qobject_cast<HomePage *>(m_current.data());
}

// The new view is added and made current before the old one is removed, so the stack is never left
// without a page. The waiting view stays in the stack and is never unmounted.
void AuthGate::show(QWidget *view)
{
    QWidget *old = m_current;
    m_views->addWidget(view);
    m_views->setCurrentWidget(view);
    m_current = view;
    if (old && old != m_waiting) {
        m_views->removeWidget(old);
        unmount(old);
    }
    // Sent last, so a receiver that calls currentView() already gets the new view.
    Q_EMIT viewChanged(view);
}

// May run repeatedly for one account. m_lastUid limits the once-per-account work and m_homeUid
// limits page building, while afterSignedInBuild is queued every time a user is signed in.
void AuthGate::onAuthState(const QString &uid)
{
    if (uid.isEmpty()) {
        // Forgetting the account makes its next sign-in count as new: the states A, A start the
        // guard once, but A, empty, A start it twice.
        m_lastUid.reset();
        m_guard->stop();
        m_homeUid.clear();
        if (!loginPage())
            show(new LoginPage(m_context, this));
        return;
    }
    // An empty optional differs from any uid, so the first account always enters here.
    if (m_lastUid != uid) {
        m_lastUid = uid;
        m_context.logout().rememberUid(uid);
        spawn(this, logFailure(m_context.users().markOnline(uid), QStringLiteral("online mark failed: ")));
        spawn(this, logFailure(m_context.beginPresence(uid), QStringLiteral("Presence recovery deferred: ")));
        startSessionGuard(uid);
    }
    // After the frame: the user's theme, then the note and one-to-one listeners.
    QTimer::singleShot(0, this, [this, uid] { spawn(this, afterSignedInBuild(uid)); });
    // The uid is compared as well because the account can change from A to B with no signed-out
    // state between, and A's home page must not stay for B.
    if (!homePage() || m_homeUid != uid) {
        m_homeUid = uid;
        show(new HomePage(m_context, this));
    }
}

void AuthGate::startSessionGuard(const QString &uid)
{
    m_guard->start(uid);
}

QCoro::Task<> AuthGate::afterSignedInBuild(QString uid)
{
    // The gate can be destroyed during any wait. The session is therefore held in a local
    // reference, as m_context cannot be read once the gate is gone.
    QPointer<AuthGate> self(this);
    MainSession &context = m_context; // outlives the gate
    std::exception_ptr failure;
    try {
        co_await context.theme().loadThemeFromFirebase();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed theme load is only logged, so the listeners still start and themeLoaded is still
    // sent.
    if (failure)
        qDebug().noquote() << QStringLiteral("theme load failed: ") + failureText(failure);
    if (!self)
        co_return;
    Q_EMIT self->themeLoaded();
    // Only for the account still signed in: a sign-out meanwhile must not start its listeners again.
    if (!self || context.uid() != uid)
        co_return;
    failure = nullptr;
    try {
        co_await context.startNoteListener(uid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        qDebug().noquote() << QStringLiteral("❌ note listener start failed: ") + failureText(failure);
    // Checked again because starting the note listener was another wait.
    if (!self || context.uid() != uid)
        co_return;
    context.startDmListener(uid);
}

// After the first wait only the local session reference is used, so the gate itself is no longer
// touched.
QCoro::Task<> AuthGate::signOutElsewhere()
{
    MainSession &context = m_context; // outlives the gate
    context.preferences().remove(QStringLiteral("session_token"));
    co_await context.logout().handleLogoutCleanupAndSignOut();
}

// ---- Root app ----

VidudIvezoruriApp::VidudIvezoruriApp(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_session(context)
    , m_navigator(new PageStack(this))
{
    setObjectName(QStringLiteral("VidudIvezoruriApp"));
    setWindowTitle(QStringLiteral("퀼미어!"));
    // Applied before the gate is created, so its widgets are built with the look already in place.
    AppTheme::apply(context.theme().look());
    m_gate = new AuthGate(context);
    m_navigator->push(m_gate);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
}

void VidudIvezoruriApp::focusInEvent(QFocusEvent *event)
{
    if (QWidget *page = m_navigator->top())
        page->setFocus(event->reason());
}

} // namespace quillmere::app

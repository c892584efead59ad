/*
 * Keeps the user's theme mode and turns it into the look of the process. Input comes from two
 * sides: setMode, which setThemeMode and loadThemeFromFirebase both go through, changes m_mode,
 * while the desktop portal on the session bus changes m_desktopDark. Both sides end in applyLook,
 * which asks look() to combine the two fields. A desktop change reaches applyLook only in system
 * mode, but is remembered in every mode.
 */
#include "app/features/root/theme_controller.h"

#include "app/services/account/user_records.h"
#include "cloud/auth/auth.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>
#include <QPointer>

namespace quillmere::app {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 (or anything else) no preference. The
// value may come wrapped in one or two variants.
std::optional<bool> schemeFrom(QVariant value)
{
    // A loop, since the reply to Read and the SettingChanged signal may differ in wrapping depth;
    // a bare value passes straight through.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (scheme == 1)
        return true;
    if (scheme == 2)
        return false;
    return std::nullopt;
}

} // namespace

ThemeController::ThemeController(cloud::Auth &auth, UserRecords &users, QObject *parent)
    : QObject(parent)
    , m_auth(auth)
    , m_users(users)
{
    watchDesktop();
}

QString ThemeController::modeText(Mode mode)
{
    switch (mode) {
    case Mode::Light:
        return QStringLiteral("light");
    case Mode::Dark:
        return QStringLiteral("dark");
    case Mode::System:
        break;
    }
    return QStringLiteral("system");
}

ThemeController::Mode ThemeController::modeFromText(const QString &text)
{
    if (text == u"light")
        return Mode::Light;
    if (text == u"dark")
        return Mode::Dark;
    return Mode::System;
}

Theme ThemeController::look() const
{
    // An unknown desktop preference counts as light, so System with an empty m_desktopDark gives
    // the light theme.
    const bool dark = m_mode == Mode::Dark || (m_mode == Mode::System && m_desktopDark.value_or(false));
    return dark ? AppTheme::darkTheme() : AppTheme::lightTheme();
}

void ThemeController::setMode(Mode mode)
{
    // Setting the same mode again emits nothing and applies nothing.
    if (mode == m_mode)
        return;
    // Stored before applyLook, because look() reads m_mode.
    m_mode = mode;
    qDebug().noquote() << QStringLiteral("🔥 [ThemeController] themeMode changed -> ") + modeText(mode);
    applyLook();
    Q_EMIT themeModeChanged(mode);
}

void ThemeController::applyLook()
{
    const Theme next = look();
    // Only the dark flag is compared, so going from Light to System on a light desktop changes the
    // mode without applying a theme again.
    if (next.dark != AppTheme::current().dark)
        AppTheme::apply(next);
}

QCoro::Task<> ThemeController::setThemeMode(Mode mode)
{
    qDebug().noquote() << QStringLiteral("🔥 [ThemeController] setThemeMode(") + modeText(mode)
            + QStringLiteral(")");
    // Comes before the save, so the new mode stays in force even when nobody is signed in or the
    // save fails.
    setMode(mode);
    const QString uid = m_auth.uid();
    if (uid.isEmpty()) {
        qDebug().noquote() << QStringLiteral("🔥 [ThemeController] setThemeMode user is null -> return");
        co_return;
    }
    qDebug().noquote() << QStringLiteral("🔥 [ThemeController] save firestore themeMode=") + modeText(mode);
    co_await m_users.saveThemeMode(uid, modeText(mode));
}

QCoro::Task<> ThemeController::loadThemeFromFirebase()
{
    const QString uid = m_auth.uid();
    if (uid.isEmpty())
        co_return;
    // The controller may be destroyed while the fetch is awaited; members are used afterwards only
    // through this guarded pointer.
    QPointer<ThemeController> self(this);
    const cloud::DocumentSnapshot snapshot = co_await m_users.fetch(uid);
    if (!self || !snapshot.exists())
        co_return;
    const std::optional<cloud::Value> mode = snapshot.get(QStringLiteral("themeMode"));
    // A missing or non-string themeMode becomes an empty text, which modeFromText maps to System.
    // An existing record without the field therefore moves the initial Light to System.
    const bool isText = mode && mode->kind() == cloud::Value::Kind::String;
    self->setMode(modeFromText(isText ? mode->stringValue() : QString()));
}

void ThemeController::watchDesktop()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Subscribed before the current value is read, so a change made between the two is not missed.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(desktopSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QStringLiteral("Read"));
    read << kAppearance << kColorScheme;
    // Asynchronous with a limit of 2000 ms, so the constructor does not wait for the portal. On an
    // error m_desktopDark keeps what it had.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        if (reply.isError())
            return;
        m_desktopDark = schemeFrom(reply.value());
        if (m_mode == Mode::System)
            applyLook();
    });
}

void ThemeController::desktopSettingChanged(const QString &group, const QString &key,
                                            const QDBusVariant &value)
{
    // The signal reports changes of other settings too; only the colour scheme matters here.
    if (group != kAppearance || key != kColorScheme)
        return;
    // Stored whatever the mode, so a later switch to System finds the latest preference.
    m_desktopDark = schemeFrom(value.variant());
    if (m_mode == Mode::System)
        applyLook();
}

} // namespace quillmere::app

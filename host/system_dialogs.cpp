/*
 * Routes file dialogs through the desktop portal when one can be reached, and loads Qt's Korean
 * texts for the dialogs Qt draws itself. The theme choice is an environment variable that Qt reads
 * while the application object is built, so preferDesktopDialogs() has to run before that and
 * setUpSystemDialogs() after it. The portal check is asynchronous and reports through callbacks on
 * the event loop.
 */
#include "host/system_dialogs.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLibraryInfo>
#include <QTranslator>

namespace quillmere::host {

namespace {

constexpr auto kPortalTheme = "xdgdesktopportal";
constexpr auto kPortal = "org.freedesktop.portal.Desktop";

QDBusMessage busCall(const char *method)
{
    return QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
}

// Calls `answered` with the reply of `call` once it comes, on `context`'s thread.
template<typename Reply, typename Answered>
void whenReplied(QObject *context, const QDBusPendingCall &call, Answered answered)
{
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, answered = std::move(answered)] {
                         // The watcher is still emitting its signal here, so it's deleted later
                         // rather than at once. It's also a child of `context`: if that goes
                         // first, the answer is never delivered.
                         watcher->deleteLater();
                         const QDBusPendingReply<Reply> reply = *watcher;
                         answered(reply);
                     });
}

} // namespace

void preferDesktopDialogs()
{
    // A value already set by the user wins; an empty one counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME"))
        qputenv("QT_QPA_PLATFORMTHEME", kPortalTheme);
}

void askForDesktopPortal(QObject *context, std::function<void(bool available)> answered)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Queued, so that `answered` runs after this function has returned here too, as it does
        // when a reply comes from the bus.
        QMetaObject::invokeMethod(
            context, [answered = std::move(answered)] { answered(false); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage running = busCall("NameHasOwner");
    running << QString::fromLatin1(kPortal);
    whenReplied<bool>(context, bus.asyncCall(running),
                      [context, bus, answered = std::move(answered)](const QDBusPendingReply<bool> &reply) {
                          if (reply.isValid() && reply.value()) {
                              answered(true);
                              return;
                          }
                          // A portal that isn't running yet still counts if the bus can start it
                          // on demand. An error in the first reply also leads here; an error in
                          // the second means false.
                          whenReplied<QStringList>(
                              context, bus.asyncCall(busCall("ListActivatableNames")),
                              [answered](const QDBusPendingReply<QStringList> &names) {
                                  answered(names.isValid()
                                           && names.value().contains(QString::fromLatin1(kPortal)));
                              });
                      });
}

bool setUpSystemDialogs(QCoreApplication *app, std::function<void()> portalKnown)
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == kPortalTheme) {
        // Qt's own dialog until the bus has said whether a portal is there, which it does long before anyone
        // can open a dialog; the start does not wait for it.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        askForDesktopPortal(app, [portalKnown = std::move(portalKnown)](bool available) {
            QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, !available);
            if (portalKnown)
                portalKnown();
        });
    } else if (portalKnown) {
        // Without the portal theme there is nothing to ask, but the caller still gets its callback
        // from the event loop.
        QMetaObject::invokeMethod(app, portalKnown, Qt::QueuedConnection);
    }
    auto *translator = new QTranslator(app);
    // The result speaks only for the translation; the dialog choice above stands even when this
    // returns false.
    if (!translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace quillmere::host

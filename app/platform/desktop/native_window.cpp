/*
 * Offers the host requests as static functions, with no object to keep. Each request goes through
 * call(), which asks channel() for the channel to use at that moment: the shared one of AppShell
 * if it exists, otherwise a fallback kept here. callQuietly sits on top for requests whose failure
 * the caller need not handle. crashHideThisWindow stays off the channel and works on the Qt window
 * directly.
 */
#include "app/platform/desktop/native_window.h"

#include "app/main/app_shell.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace quillmere::app {

using channel::MethodResult;

namespace {

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto &[key, value] : entries) {
        result.insert(key, value);
    }
    return result;
}

QString describe(const MethodResult &result)
{
    if (result.isNotImplemented()) {
        return u"not implemented"_s;
    }
    return result.errorCode() + u": "_s + result.errorMessage();
}

// The channel is looked up per call, so requests move to the shared channel as soon as AppShell
// has one, even if earlier ones went over the fallback.
QCoro::Task<MethodResult> call(QString method, QVariant arguments = {})
{
    co_return co_await NativeWindow::channel()->invokeMethod(method, arguments);
}

// A call whose failure the caller does not see; `log` writes it to the debug output first.
QCoro::Task<> callQuietly(QString method, QVariant arguments, bool log)
{
    const MethodResult result = co_await call(method, arguments);
    if (log && !result.isSuccess()) {
        qDebug().noquote() << method << u"failed:"_s << describe(result);
    }
}

} // namespace

channel::MethodChannel *NativeWindow::channel()
{
    if (channel::MethodChannel *shared = AppShell::nativeChannel()) {
        return shared;
    }
    // Only sends: a channel without a handler never takes the host's calls from the one that answers them.
    static QPointer<channel::MethodChannel> own;
    // qApp owns the channel and deletes it with itself; the QPointer then reads null, so it never
    // dangles and a later call makes a new one.
    if (!own) {
        own = new channel::MethodChannel(QString::fromLatin1(AppShell::kNativeChannelName),
                                         channel::Side::Application, qApp);
    }
    return own;
}

QCoro::Task<MethodResult> NativeWindow::openChatRoomWindow(QString roomId, QString title, QString token)
{
    return call(u"openChatRoomWindow"_s,
                map({ { u"roomId"_s, roomId }, { u"title"_s, title }, { u"token"_s, token } }));
}

QCoro::Task<MethodResult> NativeWindow::openNoteWindow(QString myUid, QString uid, QString nickname)
{
    return call(u"openNoteWindow"_s,
                map({ { u"myUid"_s, myUid }, { u"uid"_s, uid }, { u"nickname"_s, nickname } }));
}

QCoro::Task<MethodResult> NativeWindow::closeWindow()
{
    return call(u"closeWindow"_s);
}

QCoro::Task<MethodResult> NativeWindow::hideWindow()
{
    return call(u"hideWindow"_s);
}

QCoro::Task<> NativeWindow::resizeAndHideWindow()
{
    return callQuietly(u"resizeAndHideWindow"_s, {}, true);
}

QCoro::Task<> NativeWindow::focusWebView()
{
    return callQuietly(u"focusWebView"_s, {}, false);
}

void NativeWindow::crashHideThisWindow()
{
    QWidget *window = QApplication::activeWindow();
    if (!window) {
        return;
    }
    window->setGeometry(-9999, -9999, 1, 1);
    window->lower();
    // Comes after the window is one pixel large and off the screen, which limits what stays in
    // view if hiding fails.
    window->hide();
    if (window->isVisible()) {
        qDebug() << "crashHideThisWindow: the window is still visible";
    }
}

QCoro::Task<> NativePopup::setPopupPosition(QString position)
{
    return callQuietly(u"setPopupPosition"_s, map({ { u"position"_s, position } }), true);
}

QCoro::Task<> NativePopup::setPopupEnabled(bool enabled)
{
    return callQuietly(u"setPopupEnabled"_s, map({ { u"enabled"_s, enabled } }), true);
}

QCoro::Task<> NativePopup::setPopupSoundEnabled(bool enabled)
{
    // Unlike the two settings above, a failure here leaves no debug line.
    return callQuietly(u"setPopupSoundEnabled"_s, map({ { u"enabled"_s, enabled } }), false);
}

} // namespace quillmere::app

/*
 * Sends requests to the host as a method name and a map of arguments, over the one channel the
 * object owns. Some hand the host's MethodResult back to the caller, while the quiet ones pass
 * their task through logFailureAs, which turns a failed result into a debug line or nothing. Apart
 * from setPopupSettings and showToast, the requests are plain functions returning a task already
 * begun. answerHostCalls must have installed a handler before showToast sends anything.
 */
#include "app/platform/desktop/native_host.h"

#include "channel/native_methods.h"

#include <QApplication>
#include <QDebug>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace quillmere::app {

using channel::MethodResult;
namespace native = channel::native;

namespace {

QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto &[key, value] : entries) {
        result.insert(key, value);
    }
    return result;
}

// Expects a failed result. One the host did not implement is named as such; otherwise code "E"
// with message "m" reads "E: m".
QString describe(const MethodResult &result)
{
    if (result.isNotImplemented()) {
        return u"not implemented"_s;
    }
    return result.errorCode() + u": "_s + result.errorMessage();
}

// Waits for the call; a failure is a debug line beginning with `line` (none: swallowed). Awaits only what
// it was given: the host's answer may come when the NativeHost is gone.
QCoro::Task<> logFailureAs(QCoro::Task<MethodResult> call, QString line)
{
    const MethodResult result = co_await std::move(call);
    // The stream puts a space between the two texts and noquote leaves out quotation marks, as in
    // "❌ openImageWindow error: not implemented".
    if (!line.isEmpty() && !result.isSuccess())
        qDebug().noquote() << line << describe(result);
}

} // namespace

NativeHost::NativeHost()
    : m_channel(QString::fromLatin1(native::kChannelName), channel::Side::Application)
{
}

void NativeHost::answerHostCalls(channel::MethodCallHandler handler)
{
    m_channel.setMethodCallHandler(std::move(handler));
}

QCoro::Task<MethodResult> NativeHost::call(QString method, QVariant arguments)
{
    return m_channel.invokeMethod(method, arguments);
}

QCoro::Task<> NativeHost::callQuietly(QString method, QVariant arguments, bool log)
{
    // There is no co_await here: call() uses m_channel at once, and the returned task holds its
    // own values, so it can finish after this object is destroyed. An empty line is how a false
    // `log` reaches logFailureAs.
    return logFailureAs(call(method, arguments), log ? method + u" failed:"_s : QString());
}

QCoro::Task<MethodResult> NativeHost::openChatRoomWindow(QString roomId, QString title, QString token)
{
    return call(native::kOpenChatRoomWindow,
                map({ { u"roomId"_s, roomId }, { u"title"_s, title }, { u"token"_s, token } }));
}

QCoro::Task<MethodResult> NativeHost::openNoteWindow(QString myUid, QString uid, QString nickname)
{
    return call(native::kOpenNoteWindow,
                map({ { u"myUid"_s, myUid }, { u"uid"_s, uid }, { u"nickname"_s, nickname } }));
}

QCoro::Task<MethodResult> NativeHost::closeWindow()
{
    return call(native::kCloseWindow);
}

QCoro::Task<MethodResult> NativeHost::hideWindow()
{
    return call(native::kHideWindow);
}

QCoro::Task<MethodResult> NativeHost::exitProgram()
{
    return call(native::kNativeExit);
}

QCoro::Task<> NativeHost::resizeAndHideWindow()
{
    return callQuietly(native::kResizeAndHideWindow, {}, true);
}

QCoro::Task<> NativeHost::focusWebView()
{
    return callQuietly(native::kFocusWebView, {}, false);
}

QCoro::Task<> NativeHost::openImageWindow(QString imageUrl)
{
    return logFailureAs(call(native::kOpenImageWindow, map({ { u"imageUrl"_s, imageUrl } })),
                        u"❌ openImageWindow error:"_s);
}

QCoro::Task<> NativeHost::setPopupPosition(QString position)
{
    return callQuietly(native::kSetPopupPosition, map({ { u"position"_s, position } }), true);
}

QCoro::Task<> NativeHost::setPopupEnabled(bool enabled)
{
    return callQuietly(native::kSetPopupEnabled, map({ { u"enabled"_s, enabled } }), true);
}

QCoro::Task<> NativeHost::setPopupSoundEnabled(bool enabled)
{
    return callQuietly(native::kSetPopupSoundEnabled, map({ { u"enabled"_s, enabled } }), false);
}

QCoro::Task<> NativeHost::setPopupSettings(QString position, bool enabled, bool soundEnabled)
{
    // Each call is sent before its task first waits; after that nothing here reads this object.
    QCoro::Task<> positionSet = setPopupPosition(std::move(position));
    QCoro::Task<> enabledSet = setPopupEnabled(enabled);
    QCoro::Task<> soundSet = setPopupSoundEnabled(soundEnabled);
    // A failed result does not throw in logFailureAs, so a refused position still leaves the other
    // two to be awaited.
    co_await std::move(positionSet);
    co_await std::move(enabledSet);
    co_await std::move(soundSet);
}

QCoro::Task<bool> NativeHost::showToast(QString title, QString body, QString roomId)
{
    // Having a handler is what marks the main window's process; without one the host is not asked
    // at all.
    if (!answersHostCalls()) {
        co_return false;
    }
    QVariantMap args;
    args.insert(u"title"_s, title);
    args.insert(u"body"_s, body);
    args.insert(u"roomId"_s, roomId);
    // After this wait just the local result is read and no member, so the answer may come when the
    // object is gone.
    const MethodResult result = co_await call(native::kShowToast, args);
    if (!result.isSuccess()) {
        qDebug().noquote() << u"showToast failed:"_s << result.errorCode() << result.errorMessage();
    }
    co_return result.isSuccess();
}

void crashHideThisWindow()
{
    // Null when none of this process's windows is active; then nothing is hidden.
    QWidget *window = QApplication::activeWindow();
    if (!window) {
        return;
    }
    // Moved and shrunk before hiding, so that if hide() does not take effect the window is already
    // off the screen.
    window->setGeometry(-9999, -9999, 1, 1);
    window->lower();
    window->hide();
    if (window->isVisible()) {
        qDebug() << "crashHideThisWindow: the window is still visible";
    }
}

} // namespace quillmere::app

/*
 * Sends a toast's title, body and room id over the shell's native channel and reduces the answer
 * to a bool. A missing channel gives false silently, while an error answer gives false and leaves
 * a debug line.
 */
#include "app/services/native_toast.h"

#include "app/main/app_shell.h"

#include <QDebug>

using namespace Qt::StringLiterals;

namespace quillmere::app {

QCoro::Task<bool> NativeToast::show(QString title, QString body, QString roomId)
{
    channel::MethodChannel *native = AppShell::nativeChannel();
    if (!native) {
        co_return false;
    }
    QVariantMap args;
    args.insert(u"title"_s, title);
    args.insert(u"body"_s, body);
    args.insert(u"roomId"_s, roomId);
    const channel::MethodResult result = co_await native->invokeMethod(u"showToast"_s, args);
    if (!result.isSuccess()) {
        qDebug().noquote() << u"showToast failed:"_s << result.errorCode() << result.errorMessage();
    }
    co_return result.isSuccess();
}

} // namespace quillmere::app

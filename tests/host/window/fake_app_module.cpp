// A stand-in for the application module: it reports what the host hands it and every host-to-application
// call on standard output, one line each, so the window tests can watch the host from outside.

#include "channel/app_module.h"
#include "channel/method_channel.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QTimer>
#include <QVariant>

#include <cstdio>

namespace {

void report(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int quillmere_app_main(quillmere::HostContext *context)
{
    using namespace quillmere::channel;
    auto *channel
        = new MethodChannel(QStringLiteral("quillmere/native"), Side::Application, context->hostWindow);
    channel->setSyncMethodCallHandler([](const MethodCall &call) {
        report("call " + call.method.toUtf8() + ' '
               + QJsonDocument::fromVariant(QVariantList { call.arguments }).toJson(QJsonDocument::Compact));
        return MethodResult::success();
    });
    report("started " + QJsonDocument::fromVariant(context->arguments).toJson(QJsonDocument::Compact));
    // What the host decided before it made the application object.
    report("gl-shared " + QByteArray::number(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts)));
    if (qEnvironmentVariable("QUILLMERE_FAKE_ROOT_VIEW") != QLatin1String("0"))
        context->setRootView(new QLabel(QStringLiteral("root view")));
    // The host's event loop has run (and flushed its window requests) once this is printed.
    QTimer::singleShot(0, [] { report("idle"); });
    return qEnvironmentVariableIntValue("QUILLMERE_FAKE_EXIT_CODE");
}

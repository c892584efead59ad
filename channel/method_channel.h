#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <functional>

namespace quillmere::channel {

struct MethodCall {
    QString method;
    QVariant arguments;
};

class MethodResult {
public:
    enum class Kind { Success, Error, NotImplemented };

    MethodResult() = default;
    static MethodResult success(const QVariant &value = {});
    static MethodResult error(const QString &code, const QString &message = {}, const QVariant &details = {});
    static MethodResult notImplemented();

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::Success; }
    bool isError() const { return m_kind == Kind::Error; }
    bool isNotImplemented() const { return m_kind == Kind::NotImplemented; }

    const QVariant &value() const { return m_value; }
    const QString &errorCode() const { return m_code; }
    const QString &errorMessage() const { return m_message; }
    const QVariant &errorDetails() const { return m_details; }

private:
    Kind m_kind = Kind::NotImplemented;
    QVariant m_value;
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The two ends of a channel within one process: the host program and the application module.
enum class Side { Host, Application };

using MethodCallHandler = std::function<QCoro::Task<MethodResult>(MethodCall)>;
using SyncMethodCallHandler = std::function<MethodResult(const MethodCall &)>;

// A named, bidirectional method channel between the host and the application. Each side creates its own
// MethodChannel with the same name; calls go to the handler of the other side. Arguments and results are
// copied through the standard codec, and both the call and its result are delivered through the event
// loop, so a handler never runs inside the caller's stack frame.
//
// A call with no handler on the other side (or no other side at all) is answered as not implemented.
// Several channels of one name may live on one side (one to answer, others only to send): calls go to the
// one that installed a handler last, and a channel without a handler never takes calls from one with.
class MethodChannel : public QObject {
    Q_OBJECT
public:
    MethodChannel(const QString &name, Side side, QObject *parent = nullptr);
    ~MethodChannel() override;

    QString name() const { return m_name; }
    Side side() const { return m_side; }

    QCoro::Task<MethodResult> invokeMethod(const QString &method, const QVariant &arguments = {});

    void setMethodCallHandler(MethodCallHandler handler);
    void setSyncMethodCallHandler(SyncMethodCallHandler handler);
    bool hasHandler() const { return bool(m_handler); }

private:
    friend struct ChannelDelivery;
    QString m_name;
    Side m_side;
    MethodCallHandler m_handler;
};

} // namespace quillmere::channel

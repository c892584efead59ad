/*
 * Carries method calls between the two sides of a process through a static registry keyed by
 * channel name and side. invokeMethod encodes the arguments and posts the delivery;
 * ChannelDelivery then looks up the opposite side and starts its handler through runHandler, and a
 * second post completes the promise the caller awaits. Posting needs a running QCoreApplication
 * event loop. The registry has no lock, so channels belong on the application object's thread,
 * where deliveries read it.
 */
#include "channel/method_channel.h"

#include "channel/standard_codec.h"

#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

#include <memory>

namespace quillmere::channel {

MethodResult MethodResult::success(const QVariant &value)
{
    MethodResult r;
    r.m_kind = Kind::Success;
    r.m_value = value;
    return r;
}

MethodResult MethodResult::error(const QString &code, const QString &message, const QVariant &details)
{
    MethodResult r;
    r.m_kind = Kind::Error;
    r.m_code = code;
    r.m_message = message;
    r.m_details = details;
    return r;
}

MethodResult MethodResult::notImplemented()
{
    return MethodResult();
}

namespace {

struct EndpointKey {
    QString name;
    Side side;
    bool operator==(const EndpointKey &other) const { return name == other.name && side == other.side; }
};

// QHash finds this overload through the key's namespace. The side is 0 or 1, so the two ends of
// one name differ in the lowest bit of their hash.
size_t qHash(const EndpointKey &key, size_t seed = 0)
{
    return ::qHash(key.name, seed) ^ size_t(key.side);
}

// Holds QPointers, so an entry whose channel has been destroyed reads as null instead of dangling.
QHash<EndpointKey, QPointer<MethodChannel>> &endpoints()
{
    static QHash<EndpointKey, QPointer<MethodChannel>> map;
    return map;
}

Side other(Side side)
{
    return side == Side::Host ? Side::Application : Side::Host;
}

using Finish = std::function<void(MethodResult)>;

void post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Copies a result's value through the codec; values the codec cannot carry become an error.
MethodResult sanitize(const MethodResult &result)
{
    if (result.isSuccess()) {
        // What encode accepts, decode can read back, so the decoded value is used without a check.
        // The same holds for the arguments in deliver.
        auto bytes = StandardCodec::encode(result.value());
        if (!bytes)
            return MethodResult::error(QStringLiteral("bad_result"),
                                       QStringLiteral("Result is not a codec value"));
        return MethodResult::success(*StandardCodec::decode(*bytes));
    }
    if (result.isError()) {
        auto bytes = StandardCodec::encode(result.errorDetails());
        // Details that cannot be encoded are dropped, while the code and message still reach the
        // caller.
        return MethodResult::error(result.errorCode(), result.errorMessage(),
                                   bytes ? *StandardCodec::decode(*bytes) : QVariant());
    }
    return result;
}

// Parameters are taken by value because they must outlive suspension: the coroutine's own copy of
// the handler keeps its captures alive even if the channel is deleted or given another handler
// meanwhile. Nobody awaits the returned task, so a handler's exception is turned into an error
// result here; otherwise the caller would get no answer.
QCoro::Task<> runHandler(MethodCallHandler handler, MethodCall call, Finish finish)
{
    MethodResult result;
    try {
        result = co_await handler(std::move(call));
    } catch (const std::exception &e) {
        result = MethodResult::error(QStringLiteral("handler_failed"), QString::fromUtf8(e.what()));
    } catch (...) {
        result = MethodResult::error(QStringLiteral("handler_failed"), QStringLiteral("Unknown failure"));
    }
    finish(sanitize(result));
}

} // namespace

struct ChannelDelivery {
    static void deliver(const QString &name, Side target, const QString &method, const QByteArray &args,
                        const Finish &finish)
    {
        // The lookup happens at delivery, not at the call, so a handler installed in between still
        // answers.
        QPointer<MethodChannel> peer = endpoints().value(EndpointKey { name, target });
        if (!peer || !peer->m_handler) {
            finish(MethodResult::notImplemented());
            return;
        }
        runHandler(peer->m_handler, MethodCall { method, *StandardCodec::decode(args) }, finish);
    }
};

MethodChannel::MethodChannel(const QString &name, Side side, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_side(side)
{
    // A channel that only sends must not take the calls away from one that answers them.
    const QPointer<MethodChannel> current = endpoints().value(EndpointKey { name, side });
    if (!current || !current->m_handler)
        endpoints().insert(EndpointKey { name, side }, this);
}

MethodChannel::~MethodChannel()
{
    auto &map = endpoints();
    const EndpointKey key { m_name, m_side };
    // A later channel may have taken over this entry, and it must stay registered. The QPointer
    // still compares equal to this here, because it is cleared only in the QObject destructor.
    if (map.value(key) == this)
        map.remove(key);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    // Clearing the handler leaves the entry in place; calls are then answered as not implemented.
    m_handler = std::move(handler);
    // The channel that installed a handler last receives the calls of its name and side.
    if (m_handler)
        endpoints().insert(EndpointKey { m_name, m_side }, this);
}

void MethodChannel::setSyncMethodCallHandler(SyncMethodCallHandler handler)
{
    // Wrapping an empty function would make hasHandler() true and let calls reach a target that
    // cannot be run.
    if (!handler) {
        m_handler = nullptr;
        return;
    }
    setMethodCallHandler([handler = std::move(handler)](MethodCall call) -> QCoro::Task<MethodResult> {
        co_return handler(call);
    });
}

QCoro::Task<MethodResult> MethodChannel::invokeMethod(const QString &method, const QVariant &arguments)
{
    // Shared because std::function needs a copyable callable and QPromise can only be moved.
    auto promise = std::make_shared<QPromise<MethodResult>>();
    QFuture<MethodResult> future = promise->future();
    promise->start();
    Finish finish = [promise](MethodResult result) {
        post([promise, result] {
            promise->addResult(result);
            promise->finish();
        });
    };

    auto encoded = StandardCodec::encode(arguments);
    if (!encoded) {
        finish(MethodResult::error(QStringLiteral("bad_args"),
                                   QStringLiteral("Arguments are not codec values")));
    } else {
        // Captures copies and not this, so the channel may be deleted before the call is
        // delivered.
        post([name = m_name, target = other(m_side), method, bytes = *encoded, finish] {
            ChannelDelivery::deliver(name, target, method, bytes, finish);
        });
    }
    co_return co_await future;
}

} // namespace quillmere::channel

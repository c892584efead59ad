#include "app/services/history/receive_watches.h"

#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"

namespace quillmere::app::history {

ReceiveWatches::ReceiveWatches(ReceiveWatchHost &host, WindowsChatWatch::Reader reader,
                               std::function<QString()> signedInUid, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_reader(std::move(reader))
    , m_signedInUid(std::move(signedInUid))
{
}

ReceiveWatches::~ReceiveWatches()
{
    for (const QPointer<WindowsChatWatch> &watch : std::as_const(m_watches))
        if (watch)
            watch->close();
}

void ReceiveWatches::recordEvent(const QString &event, const DiagnosticFields &fields) const
{
    if (m_record)
        m_record(event, fields);
    else
        ChatDiagnostics::record(event, fields);
}

void ReceiveWatches::start(const QString &roomId, const QString &uid)
{
    if (watch(roomId))
        return;
    const std::optional<cloud::Timestamp> watermark = m_host.receiveWatermark(roomId);
    if (!watermark)
        return;
    const auto active = [this, roomId, uid] {
        return !uid.isEmpty() && m_signedInUid() == uid && m_host.hasWindowOf(roomId, uid);
    };
    if (!active())
        return;
    auto *created = new WindowsChatWatch(
        roomId, m_reader, active,
        [this, roomId](QVariantMap message) { deliver(roomId, std::move(message)); }, *watermark, m_record,
        this);
    m_watches.insert(roomId, created);
    recordEvent(QStringLiteral("receive_watch_started"), { { QStringLiteral("room"), roomId } });
    created->start(m_pollIntervalMs);
}

void ReceiveWatches::stop(const QString &roomId)
{
    const QPointer<WindowsChatWatch> watch = m_watches.take(roomId);
    if (!watch)
        return;
    watch->close();
    // A poll still running holds the watch until its query returns; it then finds it closed.
    watch->deleteLater();
}

WindowsChatWatch *ReceiveWatches::watch(const QString &roomId) const
{
    const QPointer<WindowsChatWatch> watch = m_watches.value(roomId);
    return watch && !watch->isClosed() ? watch.data() : nullptr;
}

bool ReceiveWatches::isActive(const QString &roomId) const
{
    const WindowsChatWatch *running = watch(roomId);
    return running && running->isActive();
}

void ReceiveWatches::deliver(const QString &roomId, QVariantMap message)
{
    const QString id = hub::textOf(message, hub::keys::id);
    if (id.isEmpty() || !m_host.markSeen(roomId, id))
        return;
    m_host.broadcast(roomId, message);
    const DiagnosticFields fields { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), id } };
    recordEvent(QStringLiteral("message_recovered_rest"), fields);
    if (hub::isDirectRoom(roomId))
        return;
    recordEvent(QStringLiteral("message_listener_gap_detected"), fields);
    m_host.restartAfterGap(roomId);
}

} // namespace quillmere::app::history

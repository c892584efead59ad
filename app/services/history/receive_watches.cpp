/*
 * Keeps at most one running message watch per room, so that messages its polls read reach the
 * host. start() needs a known watermark and a user who is active in the room before it creates a
 * watch; stop() takes the entry out and closes the watch. Lookups go through watch(), which counts
 * a closed or destroyed watch as none, so a stale hash entry does not block a restart.
 */
#include "app/services/history/receive_watches.h"

namespace quillmere::app::history {

RoomReceiveWatches::RoomReceiveWatches(ReceiveWatchHost &host, WindowsChatWatch::Reader reader,
                                       std::function<QString()> signedInUid, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_reader(std::move(reader))
    , m_signedInUid(std::move(signedInUid))
{
}

RoomReceiveWatches::~RoomReceiveWatches()
{
    // The QObject base deletes the watches only after this class's members are gone, and their
    // callbacks use those members, so they are closed while everything still exists.
    for (const Running &running : std::as_const(m_watches))
        if (running.watch)
            running.watch->close();
}

void RoomReceiveWatches::start(const QString &roomId, const QString &uid)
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
        [this, roomId](data::ChatMessage message) { m_host.deliverRecovered(roomId, std::move(message)); },
        *watermark, m_record, this);
    // Replaces a closed watch's entry. The serial tells restarts apart: watchOf() gives 1 for the
    // first watch, 2 for the next, 0 for none.
    m_watches.insert(roomId, { created, ++m_lastSerial });
    const DiagnosticFields fields { { QStringLiteral("room"), roomId } };
    if (m_record)
        m_record(QStringLiteral("receive_watch_started"), fields);
    else
        ChatDiagnostics::record(QStringLiteral("receive_watch_started"), fields);
    created->start(m_pollIntervalMs);
}

void RoomReceiveWatches::stop(const QString &roomId)
{
    const Running running = m_watches.take(roomId);
    if (!running.watch)
        return;
    running.watch->close();
    // A poll still running keeps its frame until its query returns; it then finds the watch gone.
    running.watch->deleteLater();
}

WindowsChatWatch *RoomReceiveWatches::watch(const QString &roomId) const
{
    const auto it = m_watches.constFind(roomId);
    if (it == m_watches.constEnd() || !it->watch || it->watch->isClosed())
        return nullptr;
    return it->watch.data();
}

quint64 RoomReceiveWatches::watchOf(const QString &roomId) const
{
    return watch(roomId) ? m_watches.value(roomId).serial : 0;
}

bool RoomReceiveWatches::isActive(const QString &roomId) const
{
    const WindowsChatWatch *running = watch(roomId);
    return running && running->isActive();
}

} // namespace quillmere::app::history

#pragma once

#include "app/services/hub/hub_context.h"

#include <QList>
#include <QStringList>

#include <QCoroTask>

#include <memory>

class QTimer;

// The leave and first-join pumps: slow cloud jobs queued by joins and closes, run one at a time on timers.
namespace quillmere::app::hub {

class HubPumps {
public:
    explicit HubPumps(HubContext &context);
    ~HubPumps();

    void startLeavePump();
    void startFirstJoinPump();
    // A device leave of a group room, for a window that went away without leaving.
    void enqueueLeave(const QString &roomId, const QString &uid);
    // The room's meta for its windows, once its first window joined.
    void enqueueFirstJoin(const QString &roomId);
    void dropFirstJoin(const QString &roomId);

    int pendingLeaves() const { return static_cast<int>(m_leaveQueue.size()); }
    QStringList firstJoinQueue() const { return m_firstJoinQueue; }

private:
    struct LeaveTask {
        QString roomId;
        QString uid;
    };

    QCoro::Task<void> leaveTick();
    QCoro::Task<void> firstJoinTick();
    QCoro::Task<std::optional<data::RoomMeta>> directRoomMeta(QString room);
    QCoro::Task<std::optional<data::RoomMeta>> groupRoomMeta(QString room);

    HubContext &m_ctx;
    std::unique_ptr<QTimer> m_leaveTimer;
    std::unique_ptr<QTimer> m_firstJoinTimer;
    bool m_leaveBusy = false;
    bool m_firstJoinBusy = false;
    QList<LeaveTask> m_leaveQueue;
    QStringList m_firstJoinQueue;
};

} // namespace quillmere::app::hub

#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/data/listeners.h"
#include "app/services/hub/hub_clock.h"
#include "app/services/hub/hub_services.h"

#include "cloud/firestore/snapshot.h"

#include <QHash>
#include <QSet>

#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace quillmere::app {

class ChatConnectionRecovery;

namespace hub {

// The limits of the listeners, shortened by nothing but read by tests that drive a fake clock.
struct ListenerTimings {
    int serverSnapshotMs = 15000; // a listener's first server snapshot
    int keepWaitingMs = 45000; // the further wait of a restart over a valid baseline
    qint64 retryThrottleUs = 30'000'000; // one throttled restart start per room
    // A room's first listener starts at the newest this many messages, not at the room's beginning
    // ([hub] roomMessages).
    int roomMessages = 1000;
    int startReadMs = 5000; // the read of where a room's first listener starts
};

// The hub's live cloud listeners: one messages listener per open room, turned into frames for the room's
// windows, with the receive watermark, restarts that deliver only what the old listener missed, and the
// hooks of the connection recovery; a document listener per open group room (members and meta); one
// profile listener per participant of the rooms that have windows.
class RoomListenerService final : public RoomListeners {
public:
    using Recorder = std::function<void(const QString &event, const DiagnosticFields &fields)>;

    // `recovery` may be null (nothing is recovered); `record` defaults to the diagnostics log.
    RoomListenerService(data::RoomFeeds &feeds, HubClock &clock, ChatConnectionRecovery *recovery,
                        std::function<QString()> signedInUid, Recorder record = {});
    ~RoomListenerService() override;
    RoomListenerService(const RoomListenerService &) = delete;
    RoomListenerService &operator=(const RoomListenerService &) = delete;

    // The REST receive watches; absent (null) until someone provides them.
    void setReceiveWatches(ReceiveWatches *watches) { m_watches = watches; }
    void setTimings(const ListenerTimings &timings) { m_timings = timings; }

    // RoomListeners
    void bind(ListenerHost *host) override;
    QCoro::Task<void> attachMessages(QString roomId) override;
    std::optional<QList<data::ChatMessage>> newestHeard(const QString &roomId, int count) const override;
    void attachRoomDocument(const QString &roomId) override;
    void detachRoom(const QString &roomId) override;
    quint64 generation(const QString &roomId) const override;
    int messageListenerCount() const override;
    int roomDocumentListenerCount() const override;
    void syncProfiles(const QStringList &uids) override;
    void startReceiveWatch(const QString &roomId, const QString &uid) override;
    void stopReceiveWatch(const QString &roomId) override;
    std::optional<QDateTime> receiveWatermark(const QString &roomId) const override;
    void deliverRecovered(const QString &roomId, data::ChatMessage message) override;

    // Completes when the room's listener took its server baseline; fails with a TimeoutError or the
    // listener's error. keepWaitingForServer allows the longer wait of a restart over a valid baseline.
    QCoro::Task<void> attach(QString roomId, bool keepWaitingForServer);
    // A throttled restart (one start per room per 30 s, none while one runs). A failed restart after the
    // receive watch proved a gap recovers the connection.
    QCoro::Task<void> retryRoom(QString roomId, bool restConfirmedGap = false);
    // Replaces the room's listener; single flight per room. False when the new one could not be attached.
    QCoro::Task<bool> restartRoom(QString roomId);
    // After a reconnect: a new listener for every room that has windows or keeps a listener. Fails when
    // one of the rooms with windows could not be re-attached.
    QCoro::Task<void> restoreOpenListeners();
    // After a failed reconnect: the receive watch of every open room.
    void startReceiveFallback(const QString &uid);

    // Adds the id to the room's seen ids (made when missing); false when it was there already. A confirmed
    // gap restarts a group room's listener (throttled).
    bool markSeen(const QString &roomId, const QString &messageId);
    void restartAfterGap(const QString &roomId);
    bool hasListener(const QString &roomId) const;
    QSet<QString> seenIds(const QString &roomId) const;

private:
    struct Run;
    struct Restart;
    struct MessageRoom;

    void onMessages(const QString &roomId, const std::shared_ptr<Run> &run, const cloud::QuerySnapshot &s);
    void onMessagesError(const QString &roomId, const std::shared_ptr<Run> &run,
                         const cloud::FirestoreError &error);
    void applyChange(const QString &roomId, MessageRoom &room, const cloud::DocumentChange &change,
                     bool fromCache);
    // A message the room's windows already have, as the listener finds it again (after a restart): what
    // changed while no listener ran (readers, the server's time, a deletion) reaches the windows.
    void catchUp(const QString &roomId, const QString &id, const cloud::DocumentSnapshot &doc);
    // A group room whose listener could not be restarted tries again once its throttle has passed.
    void reviveLater(const QString &roomId);
    void spawnRestart(const QString &roomId, std::shared_ptr<Restart> restart);
    QCoro::Task<void> runRestart(QString roomId, std::shared_ptr<Restart> restart);
    std::shared_ptr<Restart> restartRun(const QString &roomId);
    bool keepsListener(const QString &roomId) const;
    // How many of the newest messages a room's listener keeps: twice what the hub keeps for its windows.
    int keptByListener() const;
    void remember(MessageRoom &room, const QString &id);

    void listenRoomDocument(const QString &roomId);
    QCoro::Task<void> onRoomDocument(QString roomId, quint64 subscription, cloud::DocumentSnapshot snapshot);
    void onRoomDocumentError(const QString &roomId, quint64 subscription, const cloud::FirestoreError &error);
    void listenProfile(const QString &uid);
    void onProfile(const QString &uid, quint64 subscription, const cloud::DocumentSnapshot &snapshot);
    void onProfileError(const QString &uid, quint64 subscription, const cloud::FirestoreError &error);
    // A failed room document or profile listener: listened to again after the throttle, unless the error is
    // permanent; a reconnect rebuilds it at once.
    QCoro::Task<void> relistenLater(bool roomDocument, QString key);
    void rebuildDeadDocumentListeners();

    void record(const QString &event, const DiagnosticFields &fields);
    bool hasConnections(const QString &roomId) const;

    data::RoomFeeds &m_feeds;
    HubClock &m_clock;
    ChatConnectionRecovery *m_recovery;
    std::function<QString()> m_signedInUid;
    Recorder m_record;
    ListenerHost *m_host = nullptr;
    ReceiveWatches *m_watches = nullptr;
    ListenerTimings m_timings;
    std::map<QString, MessageRoom> m_rooms;
    // A room document or profile listener.
    struct DocumentFeed {
        quint64 subscription = 0;
        cloud::ListenerRegistration registration;
        std::optional<qint64> lastStartUs;
        std::unique_ptr<HubTimer> retry;
    };
    std::map<QString, DocumentFeed> m_roomDocs;
    std::map<QString, DocumentFeed> m_profiles;
    quint64 m_nextNumber = 0;
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
};

} // namespace hub
} // namespace quillmere::app

#pragma once

#include "app/services/hub/hub_services.h"

// For hubs of tests and benchmarks, which wire only the areas they use (libquillmere_hub_unwired.so; the
// program wires them all, HubWiring, and links none of this): what stands in for the others (the directory
// excepted: without one, the hub answers its requests as a main window that knows nobody and no room). Work
// it cannot do fails with a HubError of kind "HubUnavailable", so the frame that asked for it gets its
// failure reply; lookups find nothing, and notifications the main window would react to go nowhere.
namespace quillmere::app::hub {

class UnwiredServices final : public RoomStore,
                              public MessageStore,
                              public RoomListeners,
                              public RoomPresence,
                              public HistoryJournal,
                              public NoteStore,
                              public MainWindowActions {
public:
    // The given areas, with this stand-in in place of every one left null.
    HubServices fill(HubServices given);

    // RoomStore
    QCoro::Task<std::optional<QVariantMap>> groupRoom(QString roomId) override;
    QCoro::Task<std::optional<QVariantMap>> directRoom(QString roomId) override;
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override;
    QCoro::Task<void> writeRoomSetting(QString uid, QString roomId, QString field, bool value) override;
    QCoro::Task<std::optional<QVariantMap>> roomHost(QString roomId) override;
    QCoro::Task<void> kick(QString roomId, QString targetUid) override;
    QCoro::Task<void> transferHost(QString roomId, QString targetUid) override;
    QCoro::Task<void> assignSubAdmin(QString roomId, QString targetUid) override;
    QCoro::Task<void> removeSubAdmin(QString roomId, QString targetUid) override;
    QCoro::Task<void> unban(QString roomId, QString targetUid) override;
    QCoro::Task<void> updateSettings(QString roomId, QVariantMap settings) override;
    QCoro::Task<bool> setPassword(QString roomId, QString password) override;

    // MessageStore
    QCoro::Task<void> sendMessage(QString roomId, QVariantMap message) override;
    QCoro::Task<void> clearRoom(QString roomId, QString byUid) override;
    QCoro::Task<void> softDelete(QString roomId, QString messageId, QString uid) override;
    QCoro::Task<void> markRead(QString roomId, QString uid, QStringList messageIds,
                               KnownMessages known) override;
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                              QString beforeId, int limit) override;

    // RoomListeners
    QCoro::Task<void> attachMessages(QString roomId) override;
    void attachRoomDocument(const QString &roomId) override;
    void detachRoom(const QString &roomId) override;
    quint64 generation(const QString &roomId) const override;
    int messageListenerCount() const override;
    int roomDocumentListenerCount() const override;
    void syncProfiles(const QStringList &uids) override;
    void startReceiveWatch(const QString &roomId, const QString &uid) override;
    void stopReceiveWatch(const QString &roomId) override;

    // RoomPresence
    QCoro::Task<void> join(QString roomId, QString uid) override;
    QCoro::Task<void> leave(QString roomId, QString uid) override;

    // HistoryJournal
    QCoro::Task<void> open(QString uid, QString roomId) override;
    QCoro::Task<void> flush(QString uid, QString roomId) override;
    void record(const QString &uid, const QString &roomId, const data::ChatMessage &message) override;
    void forgetRoom(const QString &roomId) override;
    QCoro::Task<QList<data::ChatMessage>> page(QString uid, QString roomId, QString beforeKey) override;

    // NoteStore
    QCoro::Task<std::optional<QVariantMap>> sentNote(QString noteId) override;
    QCoro::Task<void> sendNote(QVariantMap note) override;
    QCoro::Task<void> recall(QString noteId, QString toUid) override;

    // MainWindowActions
    QString signedInUid() const override;
    QString themeMode() const override;
    void themeChanged(const QString &mode) override;
    void roomEvent(const QVariantMap &event) override;
    QCoro::Task<void> prepareRoom(QString roomId) override;
    void roomReleased(const QString &roomId) override;
    void openFriendSelector(const QString &uid) override;
    QCoro::Task<void> openNoteDetail(QString noteJson) override;
};

} // namespace quillmere::app::hub

#pragma once

// Hub areas for tests and benchmarks that need a hub but none of the main window's work: someone is signed
// in, listeners are current at once, and everything else succeeds doing nothing.

#include "app/services/hub/hub_services.h"

namespace quillmere::testing {

class SignedInMainWindow final : public app::hub::MainWindowActions {
public:
    QString uid = QStringLiteral("me");
    QString signedInUid() const override { return uid; }
    QString themeMode() const override { return QStringLiteral("system"); }
    void themeChanged(const QString &) override { }
    void roomEvent(const QVariantMap &) override { }
    QCoro::Task<void> prepareRoom(QString) override { co_return; }
    void roomReleased(const QString &) override { }
    void openFriendSelector(const QString &) override { }
    QCoro::Task<void> openNoteDetail(QString) override { co_return; }
};

// A one-to-one room's listener that starts at once (no presence is involved in such a room).
class InstantListeners final : public app::hub::RoomListeners {
public:
    QCoro::Task<void> attachMessages(QString) override { co_return; }
    void attachRoomDocument(const QString &) override { }
    void detachRoom(const QString &) override { }
    quint64 generation(const QString &) const override { return 0; }
    int messageListenerCount() const override { return 0; }
    int roomDocumentListenerCount() const override { return 0; }
    void syncProfiles(const QStringList &) override { }
    void startReceiveWatch(const QString &, const QString &) override { }
    void stopReceiveWatch(const QString &) override { }
};

} // namespace quillmere::testing

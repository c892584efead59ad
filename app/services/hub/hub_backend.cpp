/*
 * Supplies the fallback behaviour that a derived backend inherits for whatever it does not
 * override. Operations that return a task fail through one shared helper, while the plain ones do
 * nothing or return a neutral value such as 0. No state is kept, so the calls need no particular
 * order.
 */
#include "app/services/hub/hub_backend.h"

#include "app/services/hub/hub_protocol.h"

namespace quillmere::app::hub {

namespace {
// Called inside coroutines, so the error is stored in the returned task and appears when that task
// is awaited, not at the call. The co_return after each call is never reached, but it is what
// makes the function a coroutine; without it the throw would leave the call directly.
[[noreturn]] void unavailable(const char *what)
{
    throw HubError(QStringLiteral("HubUnavailable"),
                   QStringLiteral("%1 is not available").arg(QLatin1String(what)));
}
} // namespace

HubBackend::~HubBackend() = default;

QString HubBackend::signedInUid() const
{
    return {};
}
QString HubBackend::currentThemeMode() const
{
    return QStringLiteral("system");
}

// Throws instead of returning an empty optional, because that would tell the caller that the
// document does not exist.
QCoro::Task<std::optional<QVariantMap>> HubBackend::readDocument(QString)
{
    unavailable("Document read");
    co_return {};
}
QCoro::Task<void> HubBackend::joinPresence(QString, QString)
{
    unavailable("Room presence");
    co_return;
}
QCoro::Task<void> HubBackend::openHistory(QString, QString)
{
    unavailable("History journal");
    co_return;
}
QCoro::Task<void> HubBackend::flushHistory(QString, QString)
{
    unavailable("History journal");
    co_return;
}
// Messages passed here are dropped silently, whereas opening or flushing the journal fails.
void HubBackend::recordHistory(const QString &, const QString &, const QVariantMap &) { }
void HubBackend::releaseHistory(const QString &) { }
QCoro::Task<QVariantList> HubBackend::groupPage(QString, QString, QString)
{
    unavailable("Group history");
    co_return {};
}
QCoro::Task<void> HubBackend::attachMessageListener(QString)
{
    unavailable("Message listener");
    co_return;
}
void HubBackend::attachRoomMembersListener(const QString &) { }
void HubBackend::releaseRoomListeners(const QString &) { }
// The constant means that a comparison of two generations finds no change, so work is never judged
// stale on this default.
quint64 HubBackend::listenerGeneration(const QString &) const
{
    return 0;
}
int HubBackend::messageListenerCount() const
{
    return 0;
}
int HubBackend::roomDocumentListenerCount() const
{
    return 0;
}
void HubBackend::syncProfileSubscriptions(const QStringList &) { }
void HubBackend::startReceiveWatch(const QString &, const QString &) { }
void HubBackend::stopReceiveWatch(const QString &) { }
// An empty list would read as the end of the history, so this fails instead.
QCoro::Task<QVariantList> HubBackend::directOlderMessages(QString, qint64, int)
{
    unavailable("Message query");
    co_return {};
}
QCoro::Task<void> HubBackend::bumpUnreadCounter(QString, QString)
{
    unavailable("Unread counter");
    co_return;
}
QCoro::Task<void> HubBackend::softDeleteMessage(QString, QString, QString)
{
    unavailable("Message delete");
    co_return;
}
QCoro::Task<void> HubBackend::markRoomRead(QString, QString, QStringList)
{
    unavailable("Read marks");
    co_return;
}
// This and the next five operations share one label, so their error text does not tell which of
// them was called.
QCoro::Task<void> HubBackend::kickFromRoom(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::transferHost(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::assignSubAdmin(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::removeSubAdmin(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::unbanUser(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::updateRoomSettings(QString, QVariantMap)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> HubBackend::writeRoomSetting(QString, QString, QString, bool)
{
    unavailable("Room settings");
    co_return;
}
QCoro::Task<void> HubBackend::recallNote(QString, QString)
{
    unavailable("Note recall");
    co_return;
}
QCoro::Task<void> HubBackend::startNoteDetailWindow(QString)
{
    unavailable("Window start");
    co_return;
}

} // namespace quillmere::app::hub

/*
 * Stands in for hub services by implementing seven interfaces in one object that holds no state. A
 * caller passes its partial set through fill, and calls to the areas it left null then land here.
 * Methods that would have to do real work throw through one helper, and the hub's handlers receive
 * that error when they await the task. The rest finish quietly with a neutral value or no effect.
 */
#include "app/services/hub/hub_unwired.h"

#include "app/services/hub/hub_protocol.h"

namespace quillmere::app::hub {

namespace {
// Builds the message from a Latin-1 literal, so "Room read" becomes "Room read is not available".
// Inside a coroutine the exception is kept in the task and rethrown at co_await, not thrown at the
// call.
[[noreturn]] void unavailable(const char *what)
{
    throw HubError(QStringLiteral("HubUnavailable"),
                   QStringLiteral("%1 is not available").arg(QLatin1String(what)));
}
} // namespace

// Non-null pointers pass through unchanged. The filled slots point at this object without owning
// it, so it must outlive the returned set and everything that uses it.
HubServices UnwiredServices::fill(HubServices given)
{
    if (!given.rooms)
        given.rooms = this;
    if (!given.messages)
        given.messages = this;
    if (!given.listeners)
        given.listeners = this;
    if (!given.presence)
        given.presence = this;
    if (!given.history)
        given.history = this;
    if (!given.notes)
        given.notes = this;
    if (!given.mainWindow)
        given.mainWindow = this;
    return given;
}

// ---- RoomStore ----

QCoro::Task<std::optional<QVariantMap>> UnwiredServices::groupRoom(QString)
{
    unavailable("Room read");
    // Never reached, but a co_return is what makes this function a coroutine. Without one the
    // error would leave the call itself instead of travelling in the task. The same holds for the
    // other methods that fail this way.
    co_return std::nullopt;
}
QCoro::Task<std::optional<QVariantMap>> UnwiredServices::directRoom(QString)
{
    unavailable("Room read");
    co_return std::nullopt;
}
QCoro::Task<std::optional<QVariantMap>> UnwiredServices::roomSettings(QString, QString)
{
    unavailable("Room settings");
    co_return std::nullopt;
}
QCoro::Task<void> UnwiredServices::writeRoomSetting(QString, QString, QString, bool)
{
    unavailable("Room settings");
    co_return;
}
QCoro::Task<std::optional<QVariantMap>> UnwiredServices::roomHost(QString)
{
    // Answers "no host record" instead of failing, so the caller carries on with an empty
    // optional.
    co_return std::nullopt;
}
QCoro::Task<void> UnwiredServices::kick(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> UnwiredServices::transferHost(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> UnwiredServices::assignSubAdmin(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> UnwiredServices::removeSubAdmin(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> UnwiredServices::unban(QString, QString)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<void> UnwiredServices::updateSettings(QString, QVariantMap)
{
    unavailable("Room administration");
    co_return;
}
QCoro::Task<bool> UnwiredServices::setPassword(QString, QString)
{
    unavailable("Room administration");
    co_return false;
}

// ---- MessageStore: a message that was not stored is never acknowledged ----

QCoro::Task<void> UnwiredServices::sendMessage(QString, QVariantMap)
{
    // In onSend this error goes through settle, which releases repeats waiting on the same request
    // id, and is rethrown before acknowledge runs.
    unavailable("Message send");
    co_return;
}
QCoro::Task<void> UnwiredServices::clearRoom(QString, QString)
{
    unavailable("Room clearing");
    co_return;
}
QCoro::Task<void> UnwiredServices::softDelete(QString, QString, QString)
{
    unavailable("Message delete");
    co_return;
}
QCoro::Task<void> UnwiredServices::markRead(QString, QString, QStringList, KnownMessages)
{
    // runReadMarks stores this error in its run and markRoomRead rethrows it to each waiter. An
    // empty id list fails too, since the loop makes at least one pass.
    unavailable("Read marks");
    co_return;
}
QCoro::Task<QList<data::ChatMessage>> UnwiredServices::olderDirectMessages(QString, qint64, QString, int)
{
    // Fails instead of returning an empty list, which would look like a room with no older
    // messages.
    unavailable("Message query");
    co_return {};
}

// ---- RoomListeners ----

QCoro::Task<void> UnwiredServices::attachMessages(QString)
{
    unavailable("Message listener");
    co_return;
}
void UnwiredServices::attachRoomDocument(const QString &) { }
void UnwiredServices::detachRoom(const QString &) { }
quint64 UnwiredServices::generation(const QString &) const
{
    // The same number for every room at any time, so two readings never differ.
    return 0;
}
int UnwiredServices::messageListenerCount() const
{
    // Agrees with attachMessages, which fails before any listener could exist.
    return 0;
}
int UnwiredServices::roomDocumentListenerCount() const
{
    return 0;
}
void UnwiredServices::syncProfiles(const QStringList &) { }
void UnwiredServices::startReceiveWatch(const QString &, const QString &) { }
void UnwiredServices::stopReceiveWatch(const QString &) { }

// ---- RoomPresence ----

QCoro::Task<void> UnwiredServices::join(QString, QString)
{
    unavailable("Room presence");
    co_return;
}
QCoro::Task<void> UnwiredServices::leave(QString, QString)
{
    // Succeeds although join fails: no presence was ever recorded, so there is nothing to undo.
    co_return;
}

// ---- HistoryJournal ----

QCoro::Task<void> UnwiredServices::open(QString, QString)
{
    unavailable("History journal");
    co_return;
}
QCoro::Task<void> UnwiredServices::flush(QString, QString)
{
    unavailable("History journal");
    co_return;
}
// Drops the message without an error; a later flush or page is where the caller meets the failure.
void UnwiredServices::record(const QString &, const QString &, const data::ChatMessage &) { }
void UnwiredServices::forgetRoom(const QString &) { }
QCoro::Task<QList<data::ChatMessage>> UnwiredServices::page(QString, QString, QString)
{
    unavailable("Group history");
    co_return {};
}

// ---- NoteStore ----

QCoro::Task<std::optional<QVariantMap>> UnwiredServices::sentNote(QString)
{
    unavailable("Note read");
    co_return std::nullopt;
}
QCoro::Task<void> UnwiredServices::sendNote(QVariantMap)
{
    unavailable("Note send");
    co_return;
}
QCoro::Task<void> UnwiredServices::recall(QString, QString)
{
    unavailable("Note recall");
    co_return;
}

// ---- MainWindowActions: nobody signed in ----

QString UnwiredServices::signedInUid() const
{
    // A null QString, for which isEmpty() is true.
    return {};
}
QString UnwiredServices::themeMode() const
{
    // Fixed, because themeChanged stores nothing: after a change to another mode this still
    // returns "system".
    return QStringLiteral("system");
}
void UnwiredServices::themeChanged(const QString &) { }
void UnwiredServices::roomEvent(const QVariantMap &) { }
QCoro::Task<void> UnwiredServices::prepareRoom(QString)
{
    // Completes at once, so a caller awaiting it goes straight on.
    co_return;
}
void UnwiredServices::roomReleased(const QString &) { }
void UnwiredServices::openFriendSelector(const QString &) { }
QCoro::Task<void> UnwiredServices::openNoteDetail(QString)
{
    unavailable("Window start");
    co_return;
}

} // namespace quillmere::app::hub

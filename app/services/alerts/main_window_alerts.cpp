/*
 * Wires the alert objects of the main window together in one constructor. The members refer to one
 * another, so the declaration order in the class is also the order of dependency: clock, sound,
 * reads and hub exist before the message alerts that borrow them, and destruction runs the other
 * way.
 */
#include "app/services/alerts/main_window_alerts.h"

namespace quillmere::app::alerts {

namespace {

// The references become plain pointers in the result, so their targets must outlive whoever
// receives it; the callbacks are moved in and owned.
AlertServices alertServices(cloud::Firestore &db, AlertReads &reads, AlertHub &hub, ChatSoundService &sound,
                            AlertClock &clock, std::function<QString()> signedInUid,
                            std::function<channel::MethodChannel *()> nativeChannel,
                            std::function<bool(const QString &)> roomOpen,
                            std::function<bool(const QString &)> roomFocused)
{
    AlertServices services;
    services.signedInUid = std::move(signedInUid);
    services.roomOpen = std::move(roomOpen);
    services.roomFocused = std::move(roomFocused);
    services.reads = &reads;
    services.hub = &hub;
    services.sound = &sound;
    services.clock = &clock;
    services.nativeChannel = std::move(nativeChannel);
    services.firestore = &db;
    return services;
}

} // namespace

// signedInUid and nativeChannel are copied into messages because later members need them too.
// nativeChannel is moved away only by noteSwitches, so that member has to stay declared after
// messages.
MainWindowAlerts::MainWindowAlerts(cloud::Firestore &db, const data::RoomRepository &rooms,
                                   const data::UserRepository &users, hub::HubServer &hubServer,
                                   std::function<QString()> signedInUid,
                                   std::function<channel::MethodChannel *()> nativeChannel,
                                   std::function<bool(const QString &roomId)> roomOpen,
                                   std::function<bool(const QString &roomId)> roomFocused,
                                   const Preferences &preferences)
    : sound(player)
    , reads(rooms, users)
    , hub(hubServer)
    , messages(alertServices(db, reads, hub, sound, clock, signedInUid, nativeChannel, std::move(roomOpen),
                             std::move(roomFocused)))
    , noteSwitches(preferences, std::move(nativeChannel))
    , notes(db, launcher, clock, signedInUid)
{
    // notes keeps using this address, which is why noteSwitches is declared before it and
    // destroyed after it.
    notes.setSwitches(&noteSwitches);
}

MainWindowAlerts::~MainWindowAlerts() = default;

} // namespace quillmere::app::alerts

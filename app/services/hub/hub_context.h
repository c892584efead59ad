#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_registry.h"
#include "app/services/hub/hub_services.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What the parts of one hub share: its services, settings, registry and the few pieces of state that belong
// to no single connection or room. Owned by HubServer; the parts hold it by reference.
namespace quillmere::app::hub {

class FanOut;
class HubPumps;

// Tells a suspended coroutine whether the hub it works for still exists. Copy it into the coroutine's frame
// before the first suspension (HubContext::alive()) and test it after every one: the hub may have been
// destroyed meanwhile, and with it everything the coroutine would touch.
class HubAlive {
public:
    explicit HubAlive(std::weak_ptr<const int> token)
        : m_token(std::move(token))
    {
    }
    explicit operator bool() const { return !m_token.expired(); }

private:
    std::weak_ptr<const int> m_token;
};

// Receivers a note window is opened with, kept per user until the window asks for them.
struct PresetReceivers {
    QStringList uids;
    QStringList names;
    quint64 generation = 0; // which store this is, so that only its own expiry drops it
};

struct HubContext {
    explicit HubContext(HubServices given)
        : services(given)
    {
    }

    HubServices services; // every area set (the stand-in where nothing is wired)
    HubTimings timings;
    HubLimits limits;
    HubRegistry registry;
    FanOut *fanout = nullptr;
    HubPumps *pumps = nullptr;
    QObject *owner = nullptr; // the hub object: context of its detached coroutines
    std::function<void(const QString &event, const DiagnosticFields &fields)> record;
    // What a closed connection's teardown does for one room it was in: a room left without windows is
    // released, and a group room's device presence is queued for release unless already released.
    std::function<void(const QString &roomId, const QString &uid, bool presenceReleased)> leaveRoom;

    QString themeMode = QStringLiteral("system"); // the last mode a window chose
    QHash<QString, PresetReceivers> presets; // by uid
    quint64 presetGeneration = 0;

    HubAlive alive() const { return HubAlive(m_life); }
    // Ends every HubAlive; the hub calls it first thing when it is destroyed.
    void end() { m_life.reset(); }

    // The hub acts only for the account signed in to the main window.
    bool signedInAs(const QString &uid) const;
    // The user a frame acts for: the peer's user when the key names it (or, with keyOptional, is absent);
    // "" when the key names anyone else or the peer has no user.
    QString actingUser(const Peer *peer, const QVariantMap &frame, const QString &key,
                       bool keyOptional) const;
    // Whether the peer's user is the host named by a room document.
    static bool isRoomHost(const QVariantMap &roomDoc, const Peer *peer);

private:
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
};

} // namespace quillmere::app::hub

#include "app/services/account/ipc_manager.h"

#include "app/core/first_paint_gate.h"
#include "app/core/spawn.h"
#include "app/services/hub/hub_client.h"

namespace quillmere::app {

namespace {

QCoro::Task<> disposeAndDelete(QPointer<hub::HubClient> client)
{
    if (client)
        co_await client->dispose();
    if (client)
        client->deleteLater();
}

} // namespace

IpcManager::IpcManager(QObject *parent)
    : QObject(parent)
{
}

IpcManager::~IpcManager()
{
    release();
}

void IpcManager::release()
{
    if (!m_client)
        return;
    // No longer ours: it deletes itself once closed.
    hub::HubClient *old = m_client;
    m_client.clear();
    old->setParent(nullptr);
    spawn(old, disposeAndDelete(old));
}

void IpcManager::init(const QString &uid)
{
    release();
    m_client = new hub::HubClient(uid, QStringLiteral("main"), this);
    // Its socket may be the process's first: after the main window's first paint.
    hub::HubClient *client = m_client.data();
    FirstPaintGate::whenOpen(client, [client] { spawn(client, client->connect()); });
}

} // namespace quillmere::app

#pragma once

#include "app/services/hub/hub_client.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace quillmere::app {

// Holds the main window's own client of the local hub, joined to the pseudo room "main".
class IpcManager : public QObject {
    Q_OBJECT
public:
    explicit IpcManager(QObject *parent = nullptr);
    ~IpcManager() override;

    // Makes the client for uid and starts its connection without waiting for it. A client made earlier
    // (the previous sign-in's) is closed first, so it neither stays joined nor reconnects behind the new one.
    void init(const QString &uid);
    hub::HubClient *client() const { return m_client; }

private:
    void release();

    QPointer<hub::HubClient> m_client;
};

} // namespace quillmere::app

#pragma once

// A hub on a free port for the windows this test process opens: the areas given, the others unwired. The
// windows find it through the port variable.

#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/hub_unwired.h"

#include <QByteArray>

#include <QCoroTask>

namespace quillmere::testing {

class WindowHub {
public:
    explicit WindowHub(app::hub::HubServices services)
        : m_server(m_unwired.fill(std::move(services)))
    {
        QCoro::waitFor(m_server.start(quint16(0)));
        if (m_server.isListening())
            qputenv(app::hub::kPortEnv, QByteArray::number(m_server.port()));
    }

    app::hub::HubServer &server() { return m_server; }
    bool isListening() const { return m_server.isListening(); }

private:
    app::hub::UnwiredServices m_unwired; // before the server, which holds its areas
    app::hub::HubServer m_server;
};

} // namespace quillmere::testing

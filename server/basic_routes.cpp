// Routes that belong to no subsystem: the health check and the update information text.
#include "server/route_module.h"
#include "server/server_context.h"

#include <QFile>

namespace quillmere::server {

namespace {

class BasicRoutes : public RouteModule {
public:
    explicit BasicRoutes(ServerContext &context)
        : m_context(context)
    {
    }

    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        if (request.encodedPath == QLatin1String("/healthz")) {
            if (m_context.store().isOpen())
                responder.send(200, "text/plain; charset=utf-8", "ok");
            else
                responder.sendError(cloud::StatusCode::Unavailable, QStringLiteral("The store is not open."));
            return true;
        }
        // Read before sign-in by the update check, so it needs no token.
        if (request.encodedPath == QLatin1String("/orvane/update/UpdateInfo.txt")) {
            QFile file(m_context.dataDir().filePath(QStringLiteral("update/UpdateInfo.txt")));
            if (!file.open(QIODevice::ReadOnly)) {
                responder.sendError(cloud::StatusCode::NotFound, QStringLiteral("No update information."));
                return true;
            }
            responder.send(200, "text/plain; charset=utf-8", file.readAll());
            return true;
        }
        return false;
    }

private:
    ServerContext &m_context;
};

} // namespace

std::unique_ptr<RouteModule> makeBasicRoutes(ServerContext &context)
{
    return std::make_unique<BasicRoutes>(context);
}

} // namespace quillmere::server

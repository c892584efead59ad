#include "server/cloud_server.h"

#include "server/http_server.h"
#include "server/route_module.h"
#include "server/server_context.h"
#include "server/store/document_store.h"
#include "server/tokens.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>

#include <sys/stat.h>

namespace quillmere::server {

namespace {

// Every route module of the server, in the order requests are offered to them.
std::vector<std::unique_ptr<RouteModule>> routeModules(ServerContext &context)
{
    std::vector<std::unique_ptr<RouteModule>> modules;
    modules.push_back(makeBasicRoutes(context));
    modules.push_back(makeAccountsRoutes(context));
    modules.push_back(makeStorageRoutes(context));
    modules.push_back(makeListenRoutes(context));
    modules.push_back(makeDocumentsRoutes(context));
    modules.push_back(makeFunctionsRoutes(context));
    return modules;
}

} // namespace

CloudServer::CloudServer(ServerSettings settings, QObject *parent)
    : QObject(parent)
    , settings_(std::move(settings))
{
}

CloudServer::~CloudServer()
{
    // Stop taking requests first, then let the writer finish what it acknowledged.
    http_.reset();
    context_.reset();
    store_.reset();
}

bool CloudServer::start(QString *error)
{
    QDir dir(settings_.dataDir);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create the data folder ") + settings_.dataDir;
        return false;
    }
    ::chmod(QFile::encodeName(dir.absolutePath()).constData(), 0700);
    settings_.loadFile();

    tokens_ = std::make_unique<TokenService>(settings_.projectId, dir.filePath(QStringLiteral("token.key")));
    if (!tokens_->open(error))
        return false;
    store_ = std::make_unique<DocumentStore>(
        settings_.projectId, dir.filePath(QStringLiteral("documents.sqlite3")), settings_.fullSync);
    if (!store_->open(error))
        return false;
    context_ = std::make_unique<ServerContext>(settings_, *store_, *tokens_);
    http_ = std::make_unique<HttpServer>(*context_, routeModules(*context_));

    QHostAddress address;
    if (settings_.host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(settings_.host)) {
        *error = QStringLiteral("not an address: ") + settings_.host;
        return false;
    }
    port_ = http_->listen(address, settings_.port);
    if (port_ == 0) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(settings_.host).arg(settings_.port);
        return false;
    }
    return true;
}

} // namespace quillmere::server

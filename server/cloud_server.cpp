#include "server/cloud_server.h"

#include "server/connection_guard.h"
#include "server/functions/note_expiry.h"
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
    , m_settings(std::move(settings))
{
}

CloudServer::~CloudServer()
{
    // Stop taking requests first, then let the writer finish what it acknowledged.
    m_http.reset();
    m_noteExpiry.reset();
    m_context.reset();
    m_store.reset();
}

bool CloudServer::start(QString *error)
{
    QDir dir(m_settings.dataDir);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create the data folder ") + m_settings.dataDir;
        return false;
    }
    ::chmod(QFile::encodeName(dir.absolutePath()).constData(), 0700);
    m_settings.loadFile();

    m_tokens
        = std::make_unique<TokenService>(m_settings.projectId, dir.filePath(QStringLiteral("token.key")));
    if (!m_tokens->open(error))
        return false;
    m_store = std::make_unique<DocumentStore>(
        m_settings.projectId, dir.filePath(QStringLiteral("documents.sqlite3")), m_settings.fullSync);
    if (!m_store->open(error))
        return false;
    m_context = std::make_unique<ServerContext>(m_settings, *m_store, *m_tokens);
    // Secret notes whose time passed while the server was down go now; the rest when their time comes.
    m_noteExpiry = std::make_unique<SecretNoteExpiry>(*m_store);
    if (QString expiryError; !m_noteExpiry->start(&expiryError))
        qCritical("notes: %s", qPrintable(expiryError));
    m_http = std::make_unique<HttpServer>(*m_context, routeModules(*m_context));

    QHostAddress address;
    if (m_settings.host == QLatin1String("localhost"))
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(m_settings.host)) {
        *error = QStringLiteral("not an address: ") + m_settings.host;
        return false;
    }
    ConnectionLimits limits;
    limits.maxRequestBytes = m_settings.maxRequestBytes;
    limits.maxUploadBytes = m_settings.maxUploadBytes();
    limits.maxConnections = connectionCapForProcess(m_settings.maxConnections);
    limits.idleTimeoutMs = m_settings.idleTimeoutMs;
    limits.requestTimeoutMs = m_settings.requestTimeoutMs;
    limits.maxBodyBytesInFlight = m_settings.bodyBytesInFlight;
    limits.maxAnonymousBodyBytes = m_settings.anonymousBodyBytes;
    limits.maxHeadBytes = m_settings.maxHeadBytes;
    limits.tokenPasses = [tokens = m_tokens.get()](const QByteArray &authorization) {
        // "Bearer <token>", or "Firebase <token>" as the storage clients send it.
        const qsizetype space = authorization.indexOf(' ');
        if (space <= 0)
            return false;
        const QByteArray scheme = authorization.left(space).toLower();
        if (scheme != "bearer" && scheme != "firebase")
            return false;
        return tokens->verify(QString::fromLatin1(authorization.mid(space + 1).trimmed())).has_value();
    };
    auto *tcp = new GuardedTcpServer(limits, m_http.get());
    // A burst of connections waits in the kernel's queue rather than being dropped to retry a second later.
    tcp->setListenBacklogSize(1024);
    if (!tcp->listen(address, m_settings.port)) {
        *error = QStringLiteral("cannot listen on %1:%2").arg(m_settings.host).arg(m_settings.port);
        return false;
    }
    m_http->bind(tcp);
    m_port = tcp->serverPort();
    return true;
}

} // namespace quillmere::server

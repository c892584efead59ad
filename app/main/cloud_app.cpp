/*
 * Builds one set of cloud clients for the whole process and hands out references to them through
 * static functions. initialize checks the settings, makes the clients in order of dependency and
 * stores the finished set behind one static pointer. The accessors read that pointer through
 * require, so they throw std::logic_error until initialize has succeeded.
 */
#include "app/main/cloud_app.h"

#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"
#include "cloud/storage/storage.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QUrl>

#include <memory>
#include <stdexcept>

namespace quillmere::app {

namespace {

struct Clients {
    QNetworkAccessManager *network = nullptr;
    cloud::Auth *auth = nullptr;
    cloud::Firestore *firestore = nullptr;
    std::unique_ptr<cloud::Storage> storage;
    std::unique_ptr<cloud::Functions> functions;
};

// Returns the pointer itself by reference, so that initialize can set it through this call; null
// means not initialised.
Clients *&clients()
{
    static Clients *c = nullptr;
    return c;
}

// A valid QUrl is not enough: "api/v1" parses as a relative URL but has neither scheme nor host,
// so it is refused, with the setting's name in the error.
void requireUrl(const QString &text, const char *what)
{
    const QUrl url(text);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw std::invalid_argument(std::string("Cloud setting is not a URL: ") + what);
}

Clients &require()
{
    if (!clients())
        throw std::logic_error("Cloud app is not initialised");
    return *clients();
}

} // namespace

bool CloudApp::exists()
{
    return clients() != nullptr;
}

void CloudApp::initialize(const AppSettings &settings)
{
    // Comes before the checks, so the settings of a later call are neither validated nor used.
    if (exists())
        return;
    if (settings.projectId.isEmpty())
        throw std::invalid_argument("Cloud setting is empty: projectId");
    if (settings.storageBucket.isEmpty())
        throw std::invalid_argument("Cloud setting is empty: storageBucket");
    requireUrl(settings.documentsBase, "documentsBase");
    requireUrl(settings.authBase, "authBase");
    requireUrl(settings.tokenBase, "tokenBase");
    requireUrl(settings.storageBase, "storageBase");
    requireUrl(settings.functionsEndpoint, "functionsEndpoint");

    auto c = std::make_unique<Clients>();
    // As parent, the application object deletes the network manager, account and document clients
    // when it goes.
    QObject *owner = QCoreApplication::instance();
    c->network = new QNetworkAccessManager(owner);

    cloud::AuthOptions auth;
    auth.apiKey = settings.apiKey;
    auth.authBase = settings.authBase;
    auth.tokenBase = settings.tokenBase;
    auth.network = c->network;
    c->auth = new cloud::Auth(auth, owner);
    const cloud::TokenProvider tokens = c->auth->tokenProvider();

    cloud::FirestoreSettings firestore;
    firestore.endpoint = QUrl(settings.documentsBase);
    firestore.projectId = settings.projectId;
    firestore.apiKey = settings.apiKey;
    c->firestore = new cloud::Firestore(firestore, tokens, owner);

    cloud::StorageOptions storage;
    storage.storageBase = settings.storageBase;
    storage.bucket = settings.storageBucket;
    storage.tokens = tokens;
    storage.network = c->network;
    c->storage = std::make_unique<cloud::Storage>(storage);

    cloud::FunctionsOptions functions;
    functions.endpoint = settings.functionsEndpoint;
    functions.tokens = tokens;
    functions.network = c->network;
    c->functions = std::make_unique<cloud::Functions>(functions);

    // Published last: a throw in any step above leaves the pointer null, so exists stays false and
    // initialize can be called again.
    clients() = c.release();
}

cloud::Auth &CloudApp::auth()
{
    return *require().auth;
}

cloud::Firestore &CloudApp::firestore()
{
    return *require().firestore;
}

cloud::Storage &CloudApp::storage()
{
    return *require().storage;
}

cloud::Functions &CloudApp::functions()
{
    return *require().functions;
}

QNetworkAccessManager &CloudApp::network()
{
    return *require().network;
}

QString CloudApp::currentUid()
{
    // Tests exists instead of going through require, so an early call gets an empty string, not an
    // exception.
    return exists() ? clients()->auth->uid() : QString();
}

} // namespace quillmere::app

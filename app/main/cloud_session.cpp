/*
 * Owns one set of cloud clients for as long as the session object lives. The constructor validates
 * the settings, then makes the network manager, the account client and the three clients that take
 * their tokens from the account. A constructed session therefore has every client, and its
 * accessors need no null check.
 */
#include "app/main/cloud_session.h"

#include "app/core/app_settings.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"
#include "cloud/storage/storage.h"

#include <QNetworkAccessManager>
#include <QUrl>

#include <stdexcept>

namespace quillmere::app {

namespace {

void requireUrl(const QString &text, const char *what)
{
    const QUrl url(text);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw std::invalid_argument(std::string("Cloud setting is not a URL: ") + what);
}

// Hands its argument back once every check has passed, so the constructor can validate and bind
// the settings in one statement. The first setting that fails decides the error.
const AppSettings &checked(const AppSettings &settings)
{
    if (settings.projectId.isEmpty())
        throw std::invalid_argument("Cloud setting is empty: projectId");
    if (settings.storageBucket.isEmpty())
        throw std::invalid_argument("Cloud setting is empty: storageBucket");
    requireUrl(settings.documentsBase, "documentsBase");
    requireUrl(settings.authBase, "authBase");
    requireUrl(settings.tokenBase, "tokenBase");
    requireUrl(settings.storageBase, "storageBase");
    requireUrl(settings.functionsEndpoint, "functionsEndpoint");
    return settings;
}

} // namespace

CloudSession::CloudSession(const AppSettings &given)
{
    // Has to stay ahead of the first client: bad settings then throw before anything is made.
    const AppSettings &settings = checked(given);
    m_network = std::make_unique<QNetworkAccessManager>();

    cloud::AuthOptions auth;
    auth.apiKey = settings.apiKey;
    auth.authBase = settings.authBase;
    auth.tokenBase = settings.tokenBase;
    auth.network = m_network.get();
    m_auth = std::make_unique<cloud::Auth>(auth);
    // The account client must exist by now, since the document, storage and functions clients are
    // all given this provider. Of those three, only storage and functions also get the session's
    // network manager.
    const cloud::TokenProvider tokens = m_auth->tokenProvider();

    cloud::FirestoreSettings firestore;
    firestore.endpoint = QUrl(settings.documentsBase);
    firestore.projectId = settings.projectId;
    firestore.apiKey = settings.apiKey;
    m_firestore = std::make_unique<cloud::Firestore>(firestore, tokens);

    cloud::StorageOptions storage;
    storage.storageBase = settings.storageBase;
    storage.bucket = settings.storageBucket;
    storage.tokens = tokens;
    storage.network = m_network.get();
    m_storage = std::make_unique<cloud::Storage>(storage);

    cloud::FunctionsOptions functions;
    functions.endpoint = settings.functionsEndpoint;
    functions.tokens = tokens;
    functions.network = m_network.get();
    m_functions = std::make_unique<cloud::Functions>(functions);
}

// Members go in reverse order of declaration: each client before what it was built on.
CloudSession::~CloudSession() = default;

QString CloudSession::currentUid() const
{
    return m_auth->uid();
}

} // namespace quillmere::app

#pragma once

#include "app/services/app_settings.h"

#include <QString>

class QNetworkAccessManager;

namespace quillmere::cloud {
class Auth;
class Firestore;
class Storage;
class Functions;
} // namespace quillmere::cloud

namespace quillmere::app {

// The process's cloud clients, made once from the settings at start-up and shared by every screen and
// service of the process: the account, the document database, file storage and the HTTP functions, all
// over one network access manager.
class CloudApp {
public:
    // True once initialize succeeded in this process.
    static bool exists();
    // Makes the clients; a second call does nothing. Throws std::invalid_argument when the settings lack
    // what the clients need (project, endpoints).
    static void initialize(const AppSettings &settings);

    // Each requires exists().
    static cloud::Auth &auth();
    static cloud::Firestore &firestore();
    static cloud::Storage &storage();
    static cloud::Functions &functions();
    static QNetworkAccessManager &network();

    // The signed-in user's uid, "" when nobody is signed in or before initialize.
    static QString currentUid();
};

} // namespace quillmere::app

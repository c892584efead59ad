#pragma once

#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace quillmere::cloud {
class Auth;
class Firestore;
class Storage;
class Functions;
} // namespace quillmere::cloud

namespace quillmere::app {

class AppSettings;

// The process's cloud clients, made from the settings and shared by every screen and service of the
// process: the account, the document database, file storage and the HTTP functions, all over one network
// access manager. Made in that order, destroyed in reverse.
class CloudSession {
public:
    // Throws std::invalid_argument when the settings lack what the clients need (project, endpoints).
    explicit CloudSession(const AppSettings &settings);
    ~CloudSession();
    CloudSession(const CloudSession &) = delete;
    CloudSession &operator=(const CloudSession &) = delete;

    QNetworkAccessManager &network() { return *m_network; }
    cloud::Auth &auth() { return *m_auth; }
    cloud::Firestore &firestore() { return *m_firestore; }
    cloud::Storage &storage() { return *m_storage; }
    cloud::Functions &functions() { return *m_functions; }

    // The signed-in user's uid, "" when nobody is signed in.
    QString currentUid() const;

private:
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<cloud::Auth> m_auth;
    std::unique_ptr<cloud::Firestore> m_firestore;
    std::unique_ptr<cloud::Storage> m_storage;
    std::unique_ptr<cloud::Functions> m_functions;
};

} // namespace quillmere::app

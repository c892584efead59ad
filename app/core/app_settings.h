#pragma once

#include <QString>
#include <QUrl>

namespace quillmere::app {

// The program's settings: cloud endpoints and project options, the update server and the social-login key.
// Read from ~/.config/Quillmere/quillmere.conf (INI), or from the file named by QUILLMERE_CONFIG; every key
// that is missing takes the default, which points at the local cloud server.
class AppSettings {
public:
    static constexpr const char kConfigEnv[] = "QUILLMERE_CONFIG";
    static const QString kLocalServer; // "http://127.0.0.1:9400"

    // Reads a settings file (a missing file gives the defaults).
    static AppSettings load(const QString &filePath);
    static QString filePath();
    static AppSettings defaults();

    // Cloud project options.
    QString projectId; // [cloud] projectId
    QString apiKey; // [cloud] apiKey, the web API key sent as ?key=
    QString appId; // [cloud] appId
    QString messagingSenderId; // [cloud] messagingSenderId
    QString authDomain; // [cloud] authDomain
    QString storageBucket; // [cloud] storageBucket

    // Cloud endpoints.
    QString documentsBase; // [cloud] documentsBase, REST root before "/projects/..."
    QString listenUrl; // [cloud] listenUrl, the listen stream (WebSocket)
    QString authBase; // [cloud] authBase, the accounts REST root
    QString tokenBase; // [cloud] tokenBase, the ID-token refresh root
    QString storageBase; // [cloud] storageBase, the file storage root before "/b/<bucket>"
    QString functionsEndpoint; // [cloud] functionsEndpoint, HTTP functions are "<endpoint>/<name>"

    QString updateHost; // [update] host, "host[:port]" of the update server
    QString socialLoginKey; // [social] loginKey, the social-login kit's native app key
    QString makerSite; // [maker] site, the web link of the settings tab
    quint16 hubPort = 34567; // [hub] port, where the main window's hub listens on 127.0.0.1
    // [hub] roomMessages (10 to 100,000), the newest messages of a room the hub keeps for its windows; the
    // room's listener follows up to twice as many.
    int hubRoomMessages = 1000;

    // "projects/<id>/databases/(default)"
    QString databaseName() const;
    // "<documentsBase>/v1/projects/<id>/databases/(default)/documents"
    QString documentsRoot() const;
    // "http://<update host>/orvane/update/UpdateInfo.txt"
    QUrl updateInfoUrl() const;
    // "<functionsEndpoint>/<name>"
    QUrl functionUrl(const QString &name) const;
};

} // namespace quillmere::app

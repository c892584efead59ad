#pragma once

#include <QString>
#include <QVariant>

namespace quillmere::server {

// What the command line and DIR/server.ini decide. The command line names the data folder, address,
// project and bucket; the INI file in the data folder holds the rest (all optional):
//   durability=full          fsync every commit (survives power loss), default normal (survives crashes)
//   maxRequestBytes=N        request bodies above this are refused, default 11 MiB
//   changeLogSize=N          commits the listen stream can replay on resume, default 10000
//   rules=off                every signed-in user reaches everything (only for tests of the storage
//                            engine itself); the access rules are on otherwise
struct ServerSettings {
    QString dataDir;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9400;
    QString projectId = QStringLiteral("quillmere-local");
    QString bucket; // default <project>.local
    bool fullSync = false;
    qint64 maxRequestBytes = 11 * 1024 * 1024;
    int changeLogSize = 10000;
    bool accessRules = true;

    // Any key of server.ini, for modules with settings of their own.
    QVariant extra(const QString &key, const QVariant &fallback = {}) const;

    static QString defaultDataDir();
    // Reads DIR/server.ini into the optional fields above.
    void loadFile();
};

} // namespace quillmere::server

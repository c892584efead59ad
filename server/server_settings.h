#pragma once

#include <QString>
#include <QVariant>

#include <algorithm>

namespace quillmere::server {

// What the command line and DIR/server.ini decide. The command line names the data folder, address,
// project and bucket; the INI file in the data folder holds the rest (all optional):
//   durability=full          fsync every commit (survives power loss), default normal (survives crashes)
//   maxRequestBytes=N        request bodies above this are refused, default 11 MiB
//   changeLogSize=N          commits the listen stream can replay on resume, default 10000
//   storage/maxObjectBytes=N storage objects above this are refused, default 25 MiB
//   maxConnections=N         open connections (listen streams included), default 10000, and never more
//                            than the process's descriptor limit allows
//   idleTimeoutMs=N          a connection with no request in flight is closed after this, default 60000
//   requestTimeoutMs=N       a request must arrive whole within this, default 30000
//   refreshTokenIdleDays=N   a refresh token unused this long no longer signs in, default 90
//   rules=off                every signed-in user reaches everything (only for tests of the storage
//                            engine itself); the access rules are on otherwise
//   bodyBytesInFlight=N      request bodies being read at once, all connections together, default 256 MiB
//   anonymousBodyBytes=N     a larger body is read only once the request's token has passed, default 64 KiB
//   maxHeadBytes=N           request line and headers, default 64 KiB
//   limits/writesPerMinute=N       document writes of one user, default 100000
//   limits/storageBytesPerMinute=N bytes one user uploads, default 2 GiB
//   limits/signUpsPerMinute=N      sign-ups from one client address, default 60
//   storage/userQuotaBytes=N       bytes of objects one user may keep, default 5 GiB
// Each per-minute limit is an allowance that refills evenly over the minute; past it the request is
// answered RESOURCE_EXHAUSTED (429). Service tokens are not limited.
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
    qint64 maxObjectBytes = 25 * 1024 * 1024;
    int maxConnections = 10000;
    int idleTimeoutMs = 60000;
    int requestTimeoutMs = 30000;
    int refreshTokenIdleDays = 90;
    qint64 bodyBytesInFlight = 256 * 1024 * 1024;
    qint64 anonymousBodyBytes = 64 * 1024;
    qint64 maxHeadBytes = 64 * 1024;
    qint64 writesPerMinute = 100000;
    qint64 storageBytesPerMinute = qint64(2) * 1024 * 1024 * 1024;
    qint64 signUpsPerMinute = 60;
    qint64 storageQuotaBytes = qint64(5) * 1024 * 1024 * 1024;

    // The body limit of a storage upload: the object and the multipart framing around it.
    qint64 maxUploadBytes() const { return std::max(maxRequestBytes, maxObjectBytes + 1024 * 1024); }

    // Any key of server.ini, for modules with settings of their own.
    QVariant extra(const QString &key, const QVariant &fallback = {}) const;

    static QString defaultDataDir();
    // Reads DIR/server.ini into the optional fields above.
    void loadFile();
};

} // namespace quillmere::server

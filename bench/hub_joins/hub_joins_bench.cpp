// A window's join as the main window's process serves it: the hub with the program's own areas (room
// listeners, presence, group history, the main window's room preparation) over a local quillmere-cloud,
// for a one-to-one room and a group room of 300 stored messages each. Measures the time from the window's
// join frame to its first history frame, 50 joins per room (each window closes before the next opens, so a
// group room is prepared from scratch every time), against the same room's plain listener attach (the
// documents client's listener on the room's newest 300 messages, to its first snapshot from the server),
// measured in turns with the joins in the same run. Every wait is on the event loop, woken by the frames or
// snapshots themselves; only the loopback interface is used.
#include "app/core/app_settings.h"
#include "app/core/preferences.h"
#include "app/data/message_pages.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/main/cloud_session.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "bench/support/bench_support.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace quillmere;
using namespace quillmere::app;

namespace {

constexpr int kJoins = 50;
constexpr int kMessages = 300;
constexpr int kGuardMs = 30000; // every wait ends by itself
const QString kProject = QStringLiteral("bench-joins");

using quillmere::bench::nowNs;
using quillmere::bench::Waiter;

// Made once the application object exists.
std::unique_ptr<Waiter> theWaiter;
Waiter &waiter()
{
    return *theWaiter;
}

template<typename T> std::optional<T> finish(QCoro::Task<T> task)
{
    std::optional<T> result;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T> *out, bool *flag) -> QCoro::Task<void> {
        try {
            *out = co_await std::move(t);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        *flag = true;
        waiter().poke();
    };
    const QCoro::Task<void> running = runner(std::move(task), &result, &done);
    waiter().until([&] { return done; });
    return result;
}

// The cloud as another writer, past the access rules.
class Admin {
public:
    Admin(QString base, const QString &dataDir)
        : m_base(std::move(base))
    {
        quillmere::server::TokenService tokens(kProject, dataDir + QStringLiteral("/token.key"));
        tokens.open();
        m_token = tokens.mint(QStringLiteral("service"),
                              { { QLatin1String(quillmere::server::rules::kServiceClaim), true } });
    }

    bool commit(const QJsonArray &writes)
    {
        QNetworkRequest request(QUrl(m_base + QStringLiteral("/v1/projects/") + kProject
                                     + QStringLiteral("/databases/(default)/documents:commit")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
        QNetworkReply *reply = m_network.post(
            request, QJsonDocument(QJsonObject { { QStringLiteral("writes"), writes } }).toJson());
        QObject::connect(reply, &QNetworkReply::finished, [] { waiter().poke(); });
        waiter().until([reply] { return reply->isFinished(); });
        const bool ok = reply->error() == QNetworkReply::NoError;
        if (!ok)
            std::fprintf(stderr, "seed failed: %s\n", reply->readAll().constData());
        reply->deleteLater();
        return ok;
    }
    QJsonObject document(const QString &path, const QJsonObject &fields) const
    {
        QJsonObject doc;
        doc.insert(QStringLiteral("name"),
                   QStringLiteral("projects/%1/databases/(default)/documents/%2").arg(kProject, path));
        doc.insert(QStringLiteral("fields"), fields);
        QJsonObject write;
        write.insert(QStringLiteral("update"), doc);
        return write;
    }

private:
    QString m_base;
    QString m_token;
    QNetworkAccessManager m_network;
};

QJsonObject text(const QString &value)
{
    return { { QStringLiteral("stringValue"), value } };
}
QJsonObject texts(const QStringList &values)
{
    QJsonArray array;
    for (const QString &v : values)
        array.append(text(v));
    return { { QStringLiteral("arrayValue"), QJsonObject { { QStringLiteral("values"), array } } } };
}

// A room document and its stored messages, in one commit.
bool seedRoom(Admin &admin, const QString &roomPath, const QJsonObject &roomFields, const QString &sender)
{
    QJsonArray writes { admin.document(roomPath, roomFields) };
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(kMessages) * 1000;
    for (int i = 0; i < kMessages; ++i) {
        const QJsonObject fields {
            { QStringLiteral("text"), text(QStringLiteral("message %1").arg(i)) },
            { QStringLiteral("kind"), text(QStringLiteral("text")) },
            { QStringLiteral("senderUid"), text(sender) },
            { QStringLiteral("createdAt"),
              QJsonObject { { QStringLiteral("timestampValue"),
                              QDateTime::fromMSecsSinceEpoch(start + i * 1000, Qt::UTC)
                                  .toString(Qt::ISODateWithMs) } } },
        };
        writes.append(admin.document(
            roomPath + QStringLiteral("/messages/m%1").arg(i, 3, 10, QLatin1Char('0')), fields));
    }
    return admin.commit(writes);
}

// One window: connects, sends its join, and notes when its first history frame came.
struct Window {
    QWebSocket socket;
    qint64 joinedAt = 0;
    qint64 historyAt = 0;
    bool closed = false;
};

// The join → first history time of one fresh window, in ms; none when it did not come.
std::optional<double> timeJoin(quint16 port, const QByteArray &key, const QString &roomId, const QString &uid)
{
    Window w;
    QObject::connect(&w.socket, &QWebSocket::connected, [] { waiter().poke(); });
    QObject::connect(&w.socket, &QWebSocket::disconnected, [&w] {
        w.closed = true;
        waiter().poke();
    });
    QObject::connect(&w.socket, &QWebSocket::textMessageReceived, [&w](const QString &frame) {
        if (!w.historyAt && frame.contains(QLatin1String("\"type\":\"history\""))) {
            w.historyAt = nowNs();
            waiter().poke();
        }
    });
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    request.setRawHeader(hub::kHubKeyHeader, key);
    w.socket.open(request);
    if (!waiter().until([&] { return w.socket.state() == QAbstractSocket::ConnectedState || w.closed; })
        || w.closed)
        return std::nullopt;
    w.joinedAt = nowNs();
    w.socket.sendTextMessage(hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                                { QStringLiteral("roomId"), roomId },
                                                { QStringLiteral("uid"), uid } }));
    const bool got = waiter().until([&] { return w.historyAt != 0 || w.closed; }) && w.historyAt;
    w.socket.close();
    waiter().until([&] { return w.closed; });
    if (!got)
        return std::nullopt;
    return (w.historyAt - w.joinedAt) / 1e6;
}

// The plain listener attach of the room's newest messages: to its first snapshot from the server, in ms.
std::optional<double> timeAttach(cloud::Firestore &db, const QString &roomId)
{
    bool fromServer = false;
    const qint64 start = nowNs();
    qint64 end = 0;
    cloud::ListenerRegistration registration
        = db.collection(data::paths::messages(roomId))
              .orderBy(QStringLiteral("createdAt"), true)
              .limit(kMessages)
              .addSnapshotListener(
                  [&](const cloud::QuerySnapshot &snapshot, const cloud::FirestoreError *error) {
                      if (error || (!snapshot.metadata().fromCache && !fromServer)) {
                          fromServer = !error;
                          end = nowNs();
                          waiter().poke();
                      }
                  });
    const bool got = waiter().until([&] { return end != 0; }) && fromServer;
    registration.remove();
    if (!got)
        return std::nullopt;
    return (end - start) / 1e6;
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
    int count = 0;
};

Figures figuresOf(std::vector<double> ms)
{
    Figures f;
    f.count = int(ms.size());
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    return f;
}

void report(const char *room, const Figures &join, const Figures &attach)
{
    std::printf("%-22s join -> first history: p50 %8.2f ms  p99 %8.2f ms  (%d joins)\n", room, join.p50,
                join.p99, join.count);
    std::printf("%-22s plain listener attach: p50 %8.2f ms  p99 %8.2f ms  (%d attaches)\n", room, attach.p50,
                attach.p99, attach.count);
    std::printf("%-22s ratio join/attach:     p50 %8.2f     p99 %8.2f\n", room,
                attach.p50 > 0 ? join.p50 / attach.p50 : 0.0, attach.p99 > 0 ? join.p99 / attach.p99 : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    theWaiter = std::make_unique<Waiter>(kGuardMs);
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    QDir().mkpath(home.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toLocal8Bit());

    QTemporaryDir data;
    QProcess server;
    const QString base = bench::startCloud(server, data.path(), kProject);
    if (base.isEmpty())
        return 1;
    const quint16 cloudPort = QUrl(base).port();

    AppSettings settings = AppSettings::defaults();
    settings.projectId = kProject;
    settings.documentsBase = base;
    settings.listenUrl
        = QStringLiteral("ws://127.0.0.1:%1/v1/projects/%2/databases/(default)/documents:listen")
              .arg(cloudPort)
              .arg(kProject);
    settings.authBase = base + QStringLiteral("/identitytoolkit.googleapis.com/v1");
    settings.tokenBase = base + QStringLiteral("/securetoken.googleapis.com/v1");
    settings.storageBase = base + QStringLiteral("/v0");
    settings.functionsEndpoint = base + QStringLiteral("/") + kProject + QStringLiteral("/us-central1");
    CloudSession cloud(settings);
    const auto user = finish(cloud.auth().createUserWithEmailAndPassword(QStringLiteral("bench@example.com"),
                                                                         QStringLiteral("secret123")));
    if (!user) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    const QString me = user->uid;
    const QString other = QStringLiteral("zz-other");
    const QString dm = data::paths::directRoomId(me, other);
    const QString group = QStringLiteral("bench-group");

    Admin admin(base, data.path());
    if (!seedRoom(admin, data::paths::privateChat(dm), { { QStringLiteral("users"), texts({ me, other }) } },
                  other)
        || !seedRoom(admin, data::paths::chatRoom(group),
                     { { QStringLiteral("name"), text(QStringLiteral("bench")) },
                       { QStringLiteral("hostUid"), text(me) },
                       { QStringLiteral("members"), texts({ me }) },
                       { QStringLiteral("subAdmins"), texts({}) },
                       { QStringLiteral("bannedUsers"), texts({}) } },
                     me))
        return 1;

    // The hub as the main window's process builds it.
    data::RoomRepository rooms(cloud.firestore());
    data::UserRepository users(cloud.firestore());
    data::NoteRepository notes(cloud.firestore());
    Preferences preferences(home.filePath(QStringLiteral("preferences.ini")));
    HubWiring wiring(rooms, users, notes, data::MessagePages(cloud.firestore()), cloud.auth(),
                     cloud.firestore().rest(), preferences, cloud.firestore(), cloud.storage(),
                     cloud.functions());
    hub::HubServices services = wiring.services();
    MainWindowHub mainWindow(cloud.auth(), cloud.firestore(), *services.presence);
    services.mainWindow = &mainWindow;
    services.presence = &mainWindow;
    hub::HubServer hub(services);
    mainWindow.attach(hub);
    wiring.attachHub(hub);
    if (!finish([](hub::HubServer *h) -> QCoro::Task<bool> {
            co_await h->start(quint16(0));
            co_return true;
        }(&hub))) {
        std::fprintf(stderr, "the hub did not start\n");
        return 1;
    }
    // No leave pump: a released device presence would take the user out of the group room's members, and
    // the plain attach of its messages would then be refused.

    // The plain attach on a documents client of its own (the same account, from the shared session), so it
    // never shares a listen target with the hub's listeners.
    CloudSession plain(settings);

    std::printf("join bench: %d joins per room of %d stored messages, against the plain listener attach, "
                "local quillmere-cloud\n",
                kJoins, kMessages);
    for (const auto &[label, roomId] :
         { std::pair { "one-to-one room", dm }, std::pair { "group room", group } }) {
        std::vector<double> joins;
        std::vector<double> attaches;
        for (int i = 0; i < kJoins; ++i) {
            if (const auto ms = timeJoin(hub.port(), hub.hubKey(), roomId, me))
                joins.push_back(*ms);
            if (const auto ms = timeAttach(plain.firestore(), roomId))
                attaches.push_back(*ms);
        }
        if (joins.size() != size_t(kJoins) || attaches.size() != size_t(kJoins))
            std::printf("%s: incomplete run (%zu joins, %zu attaches)\n", label, joins.size(),
                        attaches.size());
        report(label, figuresOf(joins), figuresOf(attaches));
    }

    server.terminate();
    server.waitForFinished(15000);
    return 0;
}

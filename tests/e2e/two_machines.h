#pragma once

// Two users on one machine, as the program runs for each: the real quillmere-cloud, and per user a home of
// its own (session file, preferences, hub key, journal), the program's main process (build/bin/quillmere)
// signed in from its stored session with its hub on a port of its own, and the user's chat window of
// their one-to-one room, here in this process over a hub client of that user's hub. Free of any test
// framework: the end-to-end test and the benchmark share it. Every wait runs the event loop until what it
// waits for has announced itself (changed()).

#include "app/data/private_chats.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "tests/cloud/support/test_support.h"
#include "tests/server/support/cloud_test_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <optional>

#include <csignal>

namespace quillmere::testing {

// Runs a task to its end on the event loop; none (and the reason in `why`) when it failed or took too long.
template<typename T> std::optional<T> finish(QCoro::Task<T> task, QString *why = nullptr, int ms = 30000)
{
    struct State {
        std::optional<T> result;
        QString error;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<T> t, std::shared_ptr<State> st) -> QCoro::Task<void> {
        try {
            st->result = co_await std::move(t);
        } catch (const std::exception &e) {
            st->error = QString::fromUtf8(e.what());
        } catch (...) {
            st->error = QStringLiteral("unknown failure");
        }
        st->done = true;
        changed();
    }(std::move(task), state);
    if (!waitFor([&] { return state->done; }, ms))
        state->error = QStringLiteral("did not finish in time");
    if (why && !state->error.isEmpty())
        *why = state->error;
    return state->result;
}

inline bool finish(QCoro::Task<void> task, QString *why = nullptr, int ms = 30000)
{
    return finish(
               [](QCoro::Task<void> t) -> QCoro::Task<bool> {
                   co_await std::move(t);
                   co_return true;
               }(std::move(task)),
               why, ms)
        .has_value();
}

// Runs the event loop until the condition holds, looking again every few milliseconds: for state that
// announces no change of its own (a file another process writes).
template<typename Pred> bool pollFor(Pred pred, int ms)
{
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [] { changed(); });
    poke.start(20);
    return waitFor(pred, ms);
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One user's machine.
class UserMachine {
public:
    explicit UserMachine(QString name)
        : name(std::move(name))
    {
        QObject::connect(&program, &QProcess::finished, [] { changed(); });
        for (const char *folder : { "config/Quillmere", "data", "cache", "runtime" })
            QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
        // The private runtime folder, where the hub writes its key.
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~UserMachine() { stop(); }

    QString sessionFile() const { return home.filePath(QStringLiteral("config/Quillmere/session")); }
    QString configFile() const { return home.filePath(QStringLiteral("quillmere.conf")); }
    QString hubKeyFile() const { return home.filePath(QStringLiteral("runtime/quillmere/hub.key")); }
    bool running() const { return program.state() != QProcess::NotRunning; }
    // Whether the window's hub is gone: its main process ended (a window whose hub runs in another
    // process that this one did not start has nothing here to watch).
    bool hubEnded() const { return m_started && !running(); }

    // The program's main role, as a user starts it, under this home; its hub's port is the [hub] port
    // setting. Waits until the hub has published its key (it does so once it listens).
    bool startProgram(const QByteArray &settings, QString *why)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Another process may take a probed port before the program binds it: then it ends, and the
            // next attempt takes another.
            hubPort = freePort();
            QFile conf(configFile());
            if (!conf.open(QIODevice::WriteOnly)) {
                *why = QStringLiteral("cannot write ") + configFile();
                return false;
            }
            conf.write(settings + "[hub]\nport=" + QByteArray::number(hubPort) + "\n");
            conf.close();
            QFile::remove(hubKeyFile());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HOME"), home.path());
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
            env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
            env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
            env.insert(QStringLiteral("QUILLMERE_CONFIG"), configFile());
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            // Nothing of this process's own hub settings: the program takes its port from its settings.
            env.remove(QString::fromLatin1(app::hub::kPortEnv));
            env.remove(QString::fromLatin1(app::hub::kHubKeyEnv));
            program.setProcessEnvironment(env);
            program.setProcessChannelMode(QProcess::MergedChannels);
            program.setStandardOutputFile(home.filePath(QStringLiteral("program.log")), QIODevice::Append);
            endWithParent(program, descriptorLimit);
            program.start(qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/quillmere"), {});
            m_started = true;
            if (!program.waitForStarted(15000)) {
                *why = QStringLiteral("the program did not start: ") + program.errorString();
                return false;
            }
            pollFor([this] { return !running() || QFile::exists(hubKeyFile()); }, 60000);
            if (QFile::exists(hubKeyFile()) && running()) {
                QFile key(hubKeyFile());
                if (key.open(QIODevice::ReadOnly))
                    hubKey = key.readAll().trimmed();
                if (!hubKey.isEmpty())
                    return true;
            }
            if (running()) {
                *why = QStringLiteral("the hub of %1 published no key").arg(name);
                return false;
            }
            program.waitForFinished(5000);
        }
        *why = QStringLiteral("the program of %1 ended at start-up (log: %2)")
                   .arg(name, home.filePath(QStringLiteral("program.log")));
        return false;
    }

    // The user's chat window of the room over a hub client of this machine's hub, shown at `where`; waits
    // until the window has joined (the hub listed the user as a member; for a one-to-one room not made yet,
    // which has no members, until the hub sent the room's meta).
    bool openWindow(const QString &roomId, const QString &title, const QPoint &where, QString *why,
                    bool roomMade = true)
    {
        client = std::make_unique<app::hub::HubClient>(uid, roomId);
        client->setHubPort(hubPort);
        app::ChatRoomContext context;
        context.client = client.get();
        context.network = &network;
        // As the program's chat window does: the first send of a one-to-one room makes sure of its room,
        // through this user's own documents client.
        if (documents)
            context.ensureDirectRoom = [db = documents.get()](QString me, QString other) {
                return makeDirectRoom(db, std::move(me), std::move(other));
            };
        context.endProcess = [this](int code) {
            ended = code;
            changed();
        };
        window = std::make_unique<app::ChatRoomWindow>(std::move(context), roomId, title, uid);
        list = new app::chat::MessageList;
        window->attachMessageList(list);
        window->move(where);
        window->resize(420, 760);
        window->show();
        // A window the main process starts inherits its hub's key; this process has two hubs, so the key
        // is this machine's while the client opens its connection (it reads the key once, as it connects).
        qputenv(app::hub::kHubKeyEnv, hubKey);
        window->start();
        // After the window's own subscriptions: a wait wakes once the window has applied what came.
        // The window's timeline tells its list each change; the list shows it by then.
        QObject::connect(&window->timeline(), &app::ChatTimeline::conversationChanged, [] { changed(); });
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsInserted, [] { changed(); });
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsChanged, [] { changed(); });
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsRemoved, [] { changed(); });
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsReset, [] { changed(); });
        QObject::connect(client.get(), &app::hub::HubClient::membersChanged, [] { changed(); });
        QObject::connect(client.get(), &app::hub::HubClient::connectFailed, [this](const QString &reason) {
            failure = reason;
            changed();
        });
        QObject::connect(window.get(), &app::ChatRoomWindow::hubEvent, [] { changed(); });
        auto metaSeen = std::make_shared<bool>(false);
        QObject::connect(client.get(), &app::hub::HubClient::roomMetaReceived, [metaSeen] {
            *metaSeen = true;
            changed();
        });
        const auto in = [this, roomMade, metaSeen] {
            return roomMade ? window->state().hasMember(uid) : *metaSeen && client->isConnected();
        };
        const bool joined = waitFor([&] { return in() || !failure.isEmpty() || hubEnded(); }, 60000);
        qunsetenv(app::hub::kHubKeyEnv);
        if (!joined || !in()) {
            *why = QStringLiteral("the window of %1 did not join (%2)")
                       .arg(name, failure.isEmpty() ? QStringLiteral("no members") : failure);
            return false;
        }
        return true;
    }

    // The events of this user's diagnostics logs (every process of the user writes one) named `event`.
    QList<QVariantMap> diagnostics(const QString &event) const
    {
        QList<QVariantMap> found;
        const QDir logs(home.filePath(QStringLiteral("data/Orvane/logs")));
        for (const QString &file : logs.entryList(QDir::Files, QDir::Name)) {
            QFile log(logs.filePath(file));
            if (!log.open(QIODevice::ReadOnly))
                continue;
            while (!log.atEnd()) {
                const QVariantMap line = QJsonDocument::fromJson(log.readLine()).toVariant().toMap();
                if (line.value(QStringLiteral("event")).toString() == event)
                    found << line;
            }
        }
        return found;
    }

    // The processes the main process started (its own chat windows), by id.
    QList<qint64> childProcesses() const
    {
        QList<qint64> pids;
        if (!running())
            return pids;
        const QString task = QStringLiteral("/proc/%1/task").arg(program.processId());
        for (const QString &thread : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(task + u'/' + thread + QStringLiteral("/children"));
            if (children.open(QIODevice::ReadOnly))
                for (const QByteArray &pid : children.readAll().split(' '))
                    if (pid.trimmed().toLongLong() > 0)
                        pids << pid.trimmed().toLongLong();
        }
        return pids;
    }

    // The window's process "ends" when it leaves; the hub connection goes first, then the windows the main
    // process started, then the main process.
    void stop()
    {
        if (client && !client->isDisposed())
            finish(client->dispose(), nullptr, 5000);
        window.reset();
        client.reset();
        for (const qint64 pid : childProcesses())
            ::kill(pid_t(pid), SIGKILL);
        if (running()) {
            program.terminate();
            if (!program.waitForFinished(10000))
                program.kill();
            program.waitForFinished(5000);
        }
    }

    const QString name;
    rlim_t descriptorLimit = 0; // the main process's RLIMIT_NOFILE when set (see endWithParent)
    QTemporaryDir home;
    QString uid;
    quint16 hubPort = 0;
    QByteArray hubKey;
    QProcess program;
    QNetworkAccessManager network;
    // This user's accounts and documents clients, signed in from the stored session.
    std::unique_ptr<cloud::Auth> auth;
    std::unique_ptr<cloud::Firestore> documents;
    std::unique_ptr<app::hub::HubClient> client;
    std::unique_ptr<app::ChatRoomWindow> window;
    app::chat::MessageList *list = nullptr; // the window owns it
    QString failure;
    std::optional<int> ended;

private:
    static QCoro::Task<> makeDirectRoom(cloud::Firestore *db, QString me, QString other)
    {
        co_await app::data::PrivateChatRepository(*db).getOrCreatePrivateChat(std::move(me),
                                                                              std::move(other));
    }

    bool m_started = false;
};

// The cloud server, two users signed up through the accounts client (each session file in that user's
// home), their one-to-one room, both main processes and both windows.
class TwoMachines {
public:
    static constexpr const char kApiKey[] = "quillmere-local-api-key";
    static constexpr QPoint kWindowOfA { 0, 0 };
    static constexpr QPoint kWindowOfB { 430, 0 };

    TwoMachines()
        : a(QStringLiteral("a"))
        , b(QStringLiteral("b"))
    {
        QFile ini(server.dataDir() + QStringLiteral("/server.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[auth]\npasswordHashing=fast\n");
    }
    ~TwoMachines()
    {
        // Both windows leave before either hub goes.
        for (UserMachine *m : { &a, &b })
            if (m->client && !m->client->isDisposed())
                finish(m->client->dispose(), nullptr, 5000);
        a.stop();
        b.stop();
    }

    QString authBase() const { return server.base() + QStringLiteral("/identitytoolkit.googleapis.com/v1"); }
    QString tokenBase() const { return server.base() + QStringLiteral("/securetoken.googleapis.com/v1"); }

    // The settings file of the program, pointed at this server.
    QByteArray settings() const
    {
        const QString base = server.base();
        return QStringLiteral(
                   "[cloud]\nprojectId=%1\napiKey=%2\nstorageBucket=%1.local\ndocumentsBase=%3\n"
                   "listenUrl=ws://127.0.0.1:%4/v1/projects/%1/databases/(default)/documents:listen\n"
                   "authBase=%5\ntokenBase=%6\nstorageBase=%3/v0\nfunctionsEndpoint=%3/%1/"
                   "asia-northeast3\n[update]\nhost=127.0.0.1:%4\n")
            .arg(server.project(), QString::fromLatin1(kApiKey), base)
            .arg(server.port())
            .arg(authBase(), tokenBase())
            .toUtf8();
    }

    // A documents client with the server's own service token, for what other writers or the server
    // side do (the room and the profiles, and reading back what the program wrote).
    cloud::Firestore &admin()
    {
        if (!m_admin) {
            server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
            tokens.open();
            const QString token = tokens.mint(QStringLiteral("e2e-admin"), serviceClaims());
            cloud::FirestoreSettings settings;
            settings.endpoint = QUrl(server.base());
            settings.projectId = server.project();
            m_admin = std::make_unique<cloud::Firestore>(
                settings, [token]() -> QCoro::Task<QString> { co_return token; });
        }
        return *m_admin;
    }

    // Which users' windows the set-up opens here.
    enum class Windows { Both, OnlyA, Neither };

    // The whole set-up; false with the reason in `why`.
    bool start(QString *why, Windows windows = Windows::Both)
    {
        if (!server.start()) {
            *why = QStringLiteral("the cloud server did not start");
            return false;
        }
        for (UserMachine *m : { &a, &b }) {
            // The account as the program's sign-up leaves it: the session file in the user's config folder.
            cloud::AuthOptions options;
            options.apiKey = QString::fromLatin1(kApiKey);
            options.authBase = authBase();
            options.tokenBase = tokenBase();
            options.sessionFile = m->sessionFile();
            options.network = &m_network;
            cloud::Auth auth(options);
            const auto user
                = finish(auth.createUserWithEmailAndPassword(m->name + QStringLiteral("@example.com"),
                                                             QStringLiteral("secret123")),
                         why);
            if (!user)
                return false;
            m->uid = user->uid;
            // The user's own clients, as a window process of the program has them.
            cloud::AuthOptions own = options;
            own.network = &m->network;
            m->auth = std::make_unique<cloud::Auth>(own);
            cloud::FirestoreSettings documents;
            documents.endpoint = QUrl(server.base());
            documents.projectId = server.project();
            m->documents = std::make_unique<cloud::Firestore>(documents, m->auth->tokenProvider());
            cloud::MapFieldValue profile;
            profile.insert(QStringLiteral("nickname"), QString(QStringLiteral("사용자") + m->name.toUpper()));
            profile.insert(QStringLiteral("email"), QString(m->name + QStringLiteral("@example.com")));
            if (!finish(admin().doc(QStringLiteral("users/") + m->uid).set(profile), why))
                return false;
        }
        roomId = QStringLiteral("dm_%1_%2").arg(std::min(a.uid, b.uid), std::max(a.uid, b.uid));
        cloud::MapFieldValue room;
        room.insert(QStringLiteral("users"),
                    cloud::Value::array({ cloud::Value::string(a.uid), cloud::Value::string(b.uid) }));
        if (makeRoom && !finish(admin().doc(QStringLiteral("privateChats/") + roomId).set(room), why))
            return false;
        for (UserMachine *m : { &a, &b })
            if (!m->startProgram(settings(), why))
                return false;
        if (windows == Windows::Neither)
            return true;
        // Side by side, away from the middle of the screen where the pointer rests: no window is under it.
        if (!a.openWindow(roomId, b.name, kWindowOfA, why, makeRoom))
            return false;
        return windows == Windows::OnlyA || b.openWindow(roomId, a.name, kWindowOfB, why, makeRoom);
    }

    CloudTestServer server;
    // Whether the set-up makes the pair's room document (a pair that never chatted has none).
    bool makeRoom = true;
    UserMachine a;
    UserMachine b;
    QString roomId;

private:
    QNetworkAccessManager m_network;
    std::unique_ptr<cloud::Firestore> m_admin;
};

} // namespace quillmere::testing

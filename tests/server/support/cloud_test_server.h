#pragma once

// A real quillmere-cloud process on a free port with a temporary data folder, plus a blocking HTTP
// client for tests. Header-only so every tests/server/* folder can include it.

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace quillmere::testing {

// The server dies with the test process, so a crashed test leaves no server behind holding ctest's
// output pipe open.
// descriptorLimit, when set, is the server's whole RLIMIT_NOFILE (soft and hard), as a small system has it.
inline void endWithParent(QProcess &process, rlim_t descriptorLimit = 0)
{
    process.setChildProcessModifier([descriptorLimit] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (descriptorLimit > 0) {
            const rlimit limit { descriptorLimit, descriptorLimit };
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
}

inline QCoreApplication &testApp()
{
    static int argc = 1;
    static char arg0[] = "server_test";
    static char *argv[] = { arg0, nullptr };
    static QCoreApplication *app
        = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// The claims of a service token (server/rules/access_rules.h, kServiceClaim): minted with the server's own
// key, it passes the access rules, so tests seed and inspect data of any user with it.
inline QJsonObject serviceClaims()
{
    return { { QStringLiteral("qm_service"), true } };
}

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
    QJsonArray array() const { return json().array(); }
    QString errorStatus() const
    {
        const QJsonDocument doc = json();
        const QJsonObject o = doc.isArray() ? doc.array().first().toObject() : doc.object();
        return o.value(QLatin1String("error")).toObject().value(QLatin1String("status")).toString();
    }
};

class CloudTestServer {
public:
    explicit CloudTestServer(QString dataDir = {}, QString project = QStringLiteral("test-project"))
        : m_project(std::move(project))
    {
        testApp();
        if (dataDir.isEmpty()) {
            m_dir = std::make_unique<QTemporaryDir>();
            m_dataDir = m_dir->path();
        } else {
            m_dataDir = std::move(dataDir);
        }
    }
    ~CloudTestServer() { stop(); }

    rlim_t descriptorLimit = 0; // see endWithParent

    static QString binary()
    {
        return qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/quillmere-cloud");
    }

    // Starts the server and waits for its ready line; false when it did not come up. With `samePort` it
    // listens where it listened before (after a stop), over the same data.
    bool start(bool samePort = false)
    {
        m_process = std::make_unique<QProcess>();
        endWithParent(*m_process, descriptorLimit);
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        const QString listen = QStringLiteral("127.0.0.1:%1").arg(samePort ? m_port : 0);
        m_process->start(binary(),
                         { QStringLiteral("--data"), m_dataDir, QStringLiteral("--listen"), listen,
                           QStringLiteral("--project"), m_project });
        if (!m_process->waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains('\n')) {
            if (!m_process->waitForReadyRead(15000))
                return false;
            out += m_process->readAllStandardOutput();
        }
        const QByteArray line = out.left(out.indexOf('\n'));
        if (!line.startsWith("listening on http://127.0.0.1:"))
            return false;
        m_port = line.mid(line.lastIndexOf(':') + 1).toUShort();
        return m_port != 0;
    }

    // SIGTERM and wait; returns the exit code (-1 when it crashed or hung).
    int stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return m_process ? m_process->exitCode() : 0;
        m_process->terminate();
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
            return -1;
        }
        return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    }

    void kill()
    {
        if (m_process) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    quint16 port() const { return m_port; }
    const QString &dataDir() const { return m_dataDir; }
    const QString &project() const { return m_project; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString root() const
    {
        return QStringLiteral("projects/%1/databases/(default)/documents").arg(m_project);
    }
    QString docUrl(const QString &relative) const
    {
        return base() + QStringLiteral("/v1/") + root() + u'/' + relative;
    }
    QString name(const QString &relative) const { return root() + u'/' + relative; }
    QProcess *process() { return m_process.get(); }

private:
    QString m_project;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_dataDir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// Blocking requests with a guard time-out; one manager per client keeps connections alive.
class TestHttpClient {
public:
    TestHttpClient() { testApp(); }

    QString token;

    HttpAnswer request(const QByteArray &method, const QString &url, const QByteArray &body = {},
                       const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QNetworkRequest req { QUrl(url, QUrl::StrictMode) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (!token.isEmpty())
            req.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        for (const auto &[k, v] : headers)
            req.setRawHeader(k, v);
        QNetworkReply *reply = m_manager.sendCustomRequest(req, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        HttpAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.headers = reply->rawHeaderPairs();
        reply->deleteLater();
        return answer;
    }

    HttpAnswer get(const QString &url) { return request("GET", url); }
    HttpAnswer post(const QString &url, const QJsonObject &body)
    {
        return request("POST", url, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    HttpAnswer post(const QString &url, const char *json) { return request("POST", url, QByteArray(json)); }

private:
    QNetworkAccessManager m_manager;
};

} // namespace quillmere::testing

// A chat attachment of 200 MB downloaded from the local cloud server into the downloads folder, against a
// plain GET of the same object whose body is thrown away as it comes: throughput and the growth of the
// process's resident memory. The download must stream to disk, so both should be close to the baseline.
// The two take turns, three rounds each, so a busy moment of the machine weighs on both alike.

#include "app/features/chat/files/chat_file_download.h"
#include "cloud/net/http_call.h"
#include "cloud/storage/storage.h"

#include "../support/bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

using namespace quillmere;

namespace {

// 209715200 bytes. It must stay under the maxObjectBytes given to the server in main (268435456)
// and be a whole number of 1 MiB chunks, or the source file comes out shorter than this.
constexpr qint64 kBytes = 200LL * 1024 * 1024;

struct Sample {
    double seconds = 0;
    double peakMiB = 0; // resident growth over the start of the run
};

// Watches resident memory while a run goes on.
class PeakWatch {
public:
    // The baseline is read at construction, so build the watch just before the work to be
    // measured. m_peak starts from m_base and only rises, so growth is never negative.
    PeakWatch()
        : m_base(bench::residentKiB())
        , m_peak(m_base)
    {
        // The timer ticks only while an event loop runs, and a peak that comes and goes between
        // two ticks is missed.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start(5);
    }
    void look() { m_peak = std::max(m_peak, bench::residentKiB()); }
    double growthMiB()
    {
        // One last reading covers a run that ended between ticks.
        look();
        return double(m_peak - m_base) / 1024.0;
    }

private:
    qint64 m_base;
    qint64 m_peak;
    QTimer m_timer;
};

Sample plainGet(QNetworkAccessManager &network, const QUrl &url)
{
    // Gives freed heap pages back to the system first. Otherwise memory left from the previous run
    // would raise the baseline and hide growth when this run reuses it.
    malloc_trim(0);
    PeakWatch watch;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    // Limits what the reply holds to 1 MiB, so a fast server cannot pile the body up in memory and
    // inflate the baseline figure.
    reply->setReadBufferSize(1024 * 1024);
    qint64 received = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { received += reply->readAll().size(); });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply had already finished, its signal would not come again and the loop would never
    // end.
    if (!reply->isFinished())
        loop.exec();
    // Takes whatever was still buffered after the last readyRead.
    received += reply->readAll().size();
    // Braced initializers run left to right, so the clock is read before the memory reading and
    // does not time it.
    Sample s { clock.nsecsElapsed() / 1e9, watch.growthMiB() };
    if (received != kBytes)
        std::fprintf(stderr, "plain GET got %lld bytes\n", static_cast<long long>(received));
    reply->deleteLater();
    return s;
}

Sample download(QNetworkAccessManager &network, const QUrl &url, const QString &folder)
{
    malloc_trim(0);
    PeakWatch watch;
    QElapsedTimer clock;
    clock.start();
    app::ChatFileDownloader downloader(&network, folder);
    const auto result = bench::finish(downloader.download(QStringLiteral("big.bin"), url));
    Sample s { clock.nsecsElapsed() / 1e9, watch.growthMiB() };
    if (!result || !result->ok() || QFileInfo(result->path).size() != kBytes)
        std::fprintf(stderr, "download failed: %s\n", result ? qPrintable(result->error) : "no result");
    // Removed after the clock was read, so the deletion is not timed and the rounds do not fill
    // the disk with 200 MiB copies.
    if (result)
        QFile::remove(result->path);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Both folders are declared before the server process, so on any return the process object is
    // destroyed first and the folders are removed after it.
    QTemporaryDir data;
    QTemporaryDir folder;
    QProcess server;
    const QString base
        = bench::startCloud(server, data.path(), QStringLiteral("bench"),
                            "[auth]\npasswordHashing=fast\n[storage]\nmaxObjectBytes=268435456\n");
    if (base.isEmpty())
        return 1;

    QNetworkAccessManager network;
    QNetworkRequest signUp(QUrl(
        base
        + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=quillmere-local-api-key")));
    signUp.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const auto account = bench::finish(cloud::httpCall(
        &network, signUp, "POST",
        QJsonDocument(QJsonObject { { QStringLiteral("email"), QStringLiteral("bench@example.com") },
                                    { QStringLiteral("password"), QStringLiteral("secret123") },
                                    { QStringLiteral("returnSecureToken"), true } })
            .toJson()));
    if (!account || account->status != 200) {
        std::fprintf(stderr, "sign-up failed\n");
        server.terminate();
        server.waitForFinished(10000);
        return 1;
    }
    const QString uid = account->json().value(QStringLiteral("localId")).toString();
    const QString token = account->json().value(QStringLiteral("idToken")).toString();

    // The object, written from a file so this process never holds it whole.
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    {
        // The inner scope closes the file, which flushes it, before the upload reads it.
        QFile out(source);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1024 * 1024, Qt::Uninitialized);
        for (qint64 i = 0; i < kBytes / chunk.size(); ++i) {
            // Only every eighth byte is set: later checks compare the size, not the content.
            // Adding i makes neighbouring chunks differ.
            for (qsizetype j = 0; j < chunk.size(); j += 8)
                chunk[j] = char(i + j);
            out.write(chunk);
        }
    }
    // The token from the sign-up is handed out unchanged for each request; nothing here renews it.
    cloud::Storage storage(cloud::StorageOptions { base + QStringLiteral("/v0"),
                                                   QStringLiteral("bench.local"),
                                                   [token]() -> QCoro::Task<QString> { co_return token; } });
    const cloud::StorageReference ref = storage.ref(QStringLiteral("note_files/%1/big.bin").arg(uid));
    if (!bench::finish(ref.putFile(source))) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    QFile::remove(source);
    const auto url = bench::finish(ref.getDownloadURL());
    if (!url)
        return 1;
    const QString downloads = folder.filePath(QStringLiteral("Orvane"));

    std::vector<Sample> plain;
    std::vector<Sample> ours;
    for (int round = 0; round < 3; ++round) {
        plain.push_back(plainGet(network, QUrl(*url)));
        ours.push_back(download(network, QUrl(*url), downloads));
    }
    // Time and growth are picked separately and may come from different rounds: 2.0, 1.6 and 1.8 s
    // with 3, 5 and 4 MiB give 1.6 s and 5 MiB. The 1e9 start is replaced by any real time.
    const auto best = [](const std::vector<Sample> &all) {
        Sample b { 1e9, 0 };
        for (const Sample &s : all) {
            b.seconds = std::min(b.seconds, s.seconds);
            b.peakMiB = std::max(b.peakMiB, s.peakMiB);
        }
        return b;
    };
    const Sample p = best(plain);
    const Sample o = best(ours);
    // 200 MiB, so a best time of 1.6 s prints as 125 MiB/s.
    const double mib = double(kBytes) / (1024 * 1024);
    std::printf("plain GET, body discarded: %.0f MiB/s, resident growth %.1f MiB (best of 3 / worst of 3)\n",
                mib / p.seconds, p.peakMiB);
    std::printf("chat file download to disk: %.0f MiB/s, resident growth %.1f MiB (best of 3 / worst of 3)\n",
                mib / o.seconds, o.peakMiB);
    // The throughput ratio comes down to p.seconds / o.seconds, so above 1 the download was the
    // faster. A growth ratio of 0.00 can mean that the baseline did not grow at all; the
    // difference in MiB is then the figure to read.
    std::printf("ratio download/plain: throughput %.2f, resident growth %.2f (%.1f MiB over the baseline)\n",
                (mib / o.seconds) / (mib / p.seconds), p.peakMiB > 0 ? o.peakMiB / p.peakMiB : 0.0,
                o.peakMiB - p.peakMiB);
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}

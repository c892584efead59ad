// Memory of the chat composer against a bare embedded browser holding a small editable page: the PSS of a
// process with its browser children, one and four at once, measured in the same run and printed as ratios.
//
//   bench_composer_memory            runs the four holders below one after another and prints the figures
//   bench_composer_memory --hold KIND N   (internal) holds N composers or bare views, says "ready", waits
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/input_bar.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace quillmere::app;

namespace {

const QString kBarePage = QStringLiteral(
    "<!DOCTYPE html><html><body style='margin:0'>"
    "<textarea id='editor' style='width:100%;height:80px;border:none'></textarea></body></html>");

// Holds `count` windows of one kind; prints "ready" once every page has loaded and answered a script.
int hold(const QString &kind, int count)
{
    std::vector<std::unique_ptr<QWidget>> windows;
    int pending = count;
    auto oneDone = [&pending] {
        if (--pending == 0) {
            std::cout << "ready" << std::endl;
        }
    };
    for (int i = 0; i < count; ++i) {
        auto window = std::make_unique<QWidget>();
        window->resize(490, 300);
        auto *layout = new QVBoxLayout(window.get());
        if (kind == QLatin1String("composer")) {
            auto *bar = new InputBar(window.get());
            layout->addStretch();
            layout->addWidget(bar);
            QObject::connect(&bar->composer(), &ChatComposer::stateChanged, window.get(), [bar, oneDone] {
                if (bar->composer().isFailed()) {
                    std::cerr << "composer failed" << std::endl;
                    QCoreApplication::exit(1);
                    return;
                }
                bar->composer().view()->page()->runJavaScript(QStringLiteral("1"),
                                                              [oneDone](const QVariant &) { oneDone(); });
            });
        } else {
            auto *view = new QWebEngineView(window.get());
            layout->addWidget(view);
            QObject::connect(view, &QWebEngineView::loadFinished, window.get(), [view, oneDone](bool ok) {
                if (!ok) {
                    QCoreApplication::exit(1);
                    return;
                }
                view->page()->runJavaScript(QStringLiteral("1"), [oneDone](const QVariant &) { oneDone(); });
            });
            view->setHtml(kBarePage);
        }
        window->show();
        windows.push_back(std::move(window));
    }
    // Ends when the driver closes our input.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, qApp, [] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    return QApplication::exec();
}

std::map<qint64, qint64> parents()
{
    std::map<qint64, qint64> out;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces: the fields after its closing one are fixed.
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1)
            out[pid] = fields[1].toLongLong();
    }
    return out;
}

qint64 pssKb(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// PSS of a process and all its descendants, in kB.
qint64 treePssKb(qint64 root)
{
    const auto tree = parents();
    std::vector<qint64> todo { root };
    qint64 total = 0;
    while (!todo.empty()) {
        const qint64 pid = todo.back();
        todo.pop_back();
        total += pssKb(pid);
        for (const auto &[child, parent] : tree) {
            if (parent == pid)
                todo.push_back(child);
        }
    }
    return total;
}

// Starts a holder, waits for its "ready", measures its tree and ends it. -1 when it failed.
qint64 measure(const QString &kind, int count)
{
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(),
                 { QStringLiteral("--hold"), kind, QString::number(count) });
    if (!holder.waitForStarted(10000))
        return -1;
    QByteArray out;
    while (!out.contains("ready")) {
        if (!holder.waitForReadyRead(60000))
            return -1;
        out += holder.readAllStandardOutput();
    }
    const qint64 kb = treePssKb(holder.processId());
    holder.closeWriteChannel();
    if (!holder.waitForFinished(20000)) {
        holder.kill();
        holder.waitForFinished(5000);
    }
    return kb;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (argc == 4 && QByteArray(argv[1]) == "--hold") {
        QApplication app(argc, argv);
        return hold(QString::fromLatin1(argv[2]), std::atoi(argv[3]));
    }
    QCoreApplication app(argc, argv);
    const qint64 bare1 = measure(QStringLiteral("bare"), 1);
    const qint64 composer1 = measure(QStringLiteral("composer"), 1);
    const qint64 bare4 = measure(QStringLiteral("bare"), 4);
    const qint64 composer4 = measure(QStringLiteral("composer"), 4);
    if (bare1 <= 0 || composer1 <= 0 || bare4 <= 0 || composer4 <= 0) {
        std::cerr << "a holder failed" << std::endl;
        return 1;
    }
    auto mb = [](qint64 kb) { return QString::number(kb / 1024.0, 'f', 1).toStdString(); };
    const double bareMarginal = (bare4 - bare1) / 3.0;
    const double composerMarginal = (composer4 - composer1) / 3.0;
    std::cout << "PSS with browser children (MB): bare view x1 " << mb(bare1) << ", composer x1 "
              << mb(composer1) << ", bare view x4 " << mb(bare4) << ", composer x4 " << mb(composer4) << "\n";
    std::cout << "one composer / one bare view: "
              << QString::number(double(composer1) / bare1, 'f', 2).toStdString() << " (target < 1.30)\n";
    std::cout << "further composer / further bare view (marginal " << mb(qint64(composerMarginal)) << " vs "
              << mb(qint64(bareMarginal))
              << " MB): " << QString::number(composerMarginal / bareMarginal, 'f', 2).toStdString()
              << " (target < 1.30)" << std::endl;
    return 0;
}

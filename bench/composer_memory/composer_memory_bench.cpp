// Memory of the chat composer as the program lays it out (one process per window, each with its own
// browser children) against a bare embedded browser view holding a small editable page, in a process of
// its own. Memory is physical pages: every page mapped by any process of the measured set (read from
// /proc/PID/pagemap) counts once, however many processes share it, so a further window costs exactly the
// pages it adds. Printed: one composer window against one bare view, and the marginal window (a second
// composer window's process beside the first) against a bare view in a process of its own beside that
// same first window, all measured in the same run.
//
//   bench_composer_memory               runs the holders below and prints the figures
//   bench_composer_memory --hold KIND   (internal) one window of KIND, says "ready", waits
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
#include <unordered_set>
#include <vector>

using namespace quillmere::app;

namespace {

const QString kBarePage = QStringLiteral(
    "<!DOCTYPE html><html><body style='margin:0'>"
    "<textarea id='editor' style='width:100%;height:80px;border:none'></textarea></body></html>");

// Holds one window of the kind (the program runs one window per process); prints "ready" once its page
// has loaded and answered a script.
int hold(const QString &kind)
{
    auto ready = [said = std::make_shared<bool>(false)] {
        if (!std::exchange(*said, true))
            std::cout << "ready" << std::endl;
    };
    QWidget window;
    window.resize(490, 300);
    auto *layout = new QVBoxLayout(&window);
    if (kind == QLatin1String("composer")) {
        auto *bar = new InputBar(&window);
        layout->addStretch();
        layout->addWidget(bar);
        QObject::connect(&bar->composer(), &ChatComposer::stateChanged, &window, [bar, ready] {
            if (bar->composer().isFailed()) {
                std::cerr << "composer failed" << std::endl;
                QCoreApplication::exit(1);
                return;
            }
            bar->composer().view()->page()->runJavaScript(QStringLiteral("1"),
                                                          [ready](const QVariant &) { ready(); });
        });
    } else {
        auto *view = new QWebEngineView(&window);
        layout->addWidget(view);
        QObject::connect(view, &QWebEngineView::loadFinished, &window, [view, ready](bool ok) {
            if (!ok) {
                QCoreApplication::exit(1);
                return;
            }
            view->page()->runJavaScript(QStringLiteral("1"), [ready](const QVariant &) { ready(); });
        });
        view->setHtml(kBarePage);
    }
    window.show();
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

// The processes of a tree: the root and all its descendants.
std::vector<qint64> treeOf(qint64 root)
{
    const auto tree = parents();
    std::vector<qint64> out, todo { root };
    while (!todo.empty()) {
        const qint64 pid = todo.back();
        todo.pop_back();
        out.push_back(pid);
        for (const auto &[child, parent] : tree) {
            if (parent == pid)
                todo.push_back(child);
        }
    }
    return out;
}

// Adds the physical frame of every present page of the process to frames. False when the frames cannot be
// read (the kernel hides them without the right to see them).
bool addFrames(qint64 pid, std::unordered_set<quint64> &frames)
{
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    QFile pagemap(QStringLiteral("/proc/%1/pagemap").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly) || !pagemap.open(QIODevice::ReadOnly))
        return true; // the process ended meanwhile: nothing of it to count
    const quint64 pageSize = quint64(::sysconf(_SC_PAGESIZE));
    bool sawPresent = false, sawFrame = false;
    // Only mappings with resident pages are read: the browser reserves large ranges it never touches.
    quint64 start = 0, end = 0;
    auto readRange = [&] {
        const quint64 pages = (end - start) / pageSize;
        if (pages == 0 || !pagemap.seek(qint64(start / pageSize * 8)))
            return;
        const QByteArray entries = pagemap.read(qint64(pages * 8));
        const auto *e = reinterpret_cast<const quint64 *>(entries.constData());
        for (qsizetype i = 0; i < entries.size() / 8; ++i) {
            if (!(e[i] >> 63 & 1))
                continue; // not present (absent or swapped): no physical page now
            sawPresent = true;
            const quint64 frame = e[i] & ((quint64(1) << 55) - 1);
            if (frame) {
                sawFrame = true;
                frames.insert(frame);
            }
        }
    };
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (QChar::fromLatin1(line[0]).isDigit() || (line[0] >= 'a' && line[0] <= 'f')) {
            const qsizetype dash = line.indexOf('-'), space = line.indexOf(' ');
            if (dash > 0 && space > dash && line.indexOf(':') > space) {
                start = line.left(dash).toULongLong(nullptr, 16);
                end = line.mid(dash + 1, space - dash - 1).toULongLong(nullptr, 16);
                continue;
            }
        }
        if (line.startsWith("Rss:") && line.mid(4).trimmed().split(' ').first().toLongLong() > 0)
            readRange();
    }
    return !sawPresent || sawFrame;
}

// The physical memory of the processes (and their descendants) together, every page once, in kB; -1 when
// the frames cannot be read.
qint64 uniqueKb(const std::vector<qint64> &roots)
{
    std::unordered_set<quint64> frames;
    for (qint64 root : roots) {
        for (qint64 pid : treeOf(root)) {
            if (!addFrames(pid, frames))
                return -1;
        }
    }
    return qint64(frames.size() * quint64(::sysconf(_SC_PAGESIZE)) / 1024);
}

// One window's process, started and held until it goes out of scope.
class Holder {
public:
    bool start(const QString &kind)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--hold"), kind });
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains("ready")) {
            if (!m_process.waitForReadyRead(60000))
                return false;
            out += m_process.readAllStandardOutput();
        }
        return true;
    }
    ~Holder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

struct Figures {
    qint64 bareKb = -1; // one bare view's process alone
    qint64 composerKb = -1; // one composer window's process alone
    qint64 composerAndBareKb = -1; // a bare view's process beside the composer window's
    qint64 twoComposersKb = -1; // a second composer window's process beside the first
};

// Every set is measured while its processes run; pages they share count once.
Figures measure()
{
    Figures f;
    {
        Holder bare;
        if (!bare.start(QStringLiteral("bare")))
            return f;
        f.bareKb = uniqueKb({ bare.pid() });
    }
    Holder first;
    if (!first.start(QStringLiteral("composer")))
        return f;
    f.composerKb = uniqueKb({ first.pid() });
    {
        Holder bare;
        if (!bare.start(QStringLiteral("bare")))
            return f;
        f.composerAndBareKb = uniqueKb({ first.pid(), bare.pid() });
    }
    Holder second;
    if (!second.start(QStringLiteral("composer")))
        return f;
    f.twoComposersKb = uniqueKb({ first.pid(), second.pid() });
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (argc == 3 && QByteArray(argv[1]) == "--hold") {
        QApplication app(argc, argv);
        return hold(QString::fromLatin1(argv[2]));
    }
    QCoreApplication app(argc, argv);
    const Figures f = measure();
    if (f.bareKb <= 0 || f.composerKb <= 0 || f.composerAndBareKb <= 0 || f.twoComposersKb <= 0) {
        std::cerr << "a holder failed, or the page frames could not be read" << std::endl;
        return 1;
    }
    auto mb = [](qint64 kb) { return QString::number(kb / 1024.0, 'f', 1).toStdString(); };
    auto ratio = [](double a, double b) { return QString::number(a / b, 'f', 2).toStdString(); };
    const qint64 bareMarginal = f.composerAndBareKb - f.composerKb;
    const qint64 composerMarginal = f.twoComposersKb - f.composerKb;
    std::cout << "physical pages, each counted once (MB): bare view process " << mb(f.bareKb)
              << ", composer window process " << mb(f.composerKb) << ", composer window + bare view process "
              << mb(f.composerAndBareKb) << ", two composer window processes " << mb(f.twoComposersKb)
              << "\n";
    std::cout << "one composer window / one bare view: " << ratio(f.composerKb, f.bareKb)
              << " (target < 1.30)\n";
    std::cout << "marginal composer window / marginal bare view process, beside one composer window ("
              << mb(composerMarginal) << " vs " << mb(bareMarginal)
              << " MB): " << ratio(composerMarginal, bareMarginal) << " (target < 1.30)" << std::endl;
    return 0;
}

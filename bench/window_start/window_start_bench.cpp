// Window start: each role of the program itself (build/bin/quillmere) from its process start to its first
// paint, to its content painted (a chat window's first message row on screen) and to its composer ready, 5
// runs each, median and max, each start against a bare Qt Widgets window with Korean text started the same
// way just before it (the machine's load changes over a run; the ratio given is the median of the starts');
// the chat window of a 50-message room and of a 10,000-message one. The program writes its marks
// with QUILLMERE_START_TRACE set (app/main/start_trace.h); the bare window is a program of its own that
// links only Qt Widgets (bare_window.cpp) and writes the same marks; beside it a bare browser view's page
// ready (bare_window.cpp --browser), the floor of what a composer's browser costs. Where a chat window's
// time goes is printed from the marks between (the module's start, the root view, the hub's join, the
// history's arrival, the composer's start, its browser's libraries mapped, its page loading). Then the memory
// each counts alone (every physical page of its process set counted once, from /proc/PID/pagemap, so whatever
// else runs does not shrink it): the main role against the bare window, the main role with five chat windows,
// and one chat window against a bare browser view in a process of its own (bare_window.cpp again), with the
// libraries each role maps; and the CPU of a focused, idle chat window over 10 s.
//
// Goals: chat messages painted within 3x the bare window, composer ready within 6x, main role painted within
// 2x; the main role within 2.5x the bare window's memory, main with five chat windows under 560 MB; an idle
// chat window under 0.5% of a core.
//
// Run it on an X display of its own: scripts/xvfb-display build/bin/bench_window_start [runs]
#include "tests/e2e/two_machines.h"

#include "app/data/paths.h"
#include "bench/support/bench_support.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

constexpr int kMessages = 50;
constexpr int kLargeRoom = 10000;
constexpr int kChatWindows = 5;
constexpr int kGuardMs = 60000;

// ---- processes and their marks ----

QList<qint64> descendants(qint64 pid)
{
    QList<qint64> all { pid };
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString task = QStringLiteral("/proc/%1/task").arg(all[i]);
        for (const QString &thread : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(task + u'/' + thread + QStringLiteral("/children"));
            if (children.open(QIODevice::ReadOnly))
                for (const QByteArray &child : children.readAll().split(' '))
                    if (child.trimmed().toLongLong() > 0 && !all.contains(child.trimmed().toLongLong()))
                        all << child.trimmed().toLongLong();
        }
    }
    return all;
}

// Every physical page the processes map, each once.
QSet<quint64> physicalPages(const QList<qint64> &pids)
{
    QSet<quint64> pages;
    const long pageSize = sysconf(_SC_PAGESIZE);
    for (const qint64 pid : pids) {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        const int pagemap
            = ::open(QStringLiteral("/proc/%1/pagemap").arg(pid).toLocal8Bit().constData(), O_RDONLY);
        if (!maps.open(QIODevice::ReadOnly) || pagemap < 0) {
            if (pagemap >= 0)
                ::close(pagemap);
            continue;
        }
        std::vector<quint64> entries;
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Reserved address space that nothing can touch holds no pages.
            if (fields.size() < 2 || fields[1].startsWith("---"))
                continue;
            const QList<QByteArray> range = fields[0].split('-');
            const quint64 from = range.value(0).toULongLong(nullptr, 16);
            const quint64 to = range.value(1).toULongLong(nullptr, 16);
            const quint64 count = (to - from) / quint64(pageSize);
            entries.resize(count);
            const ssize_t read = ::pread(pagemap, entries.data(), count * sizeof(quint64),
                                         off_t(from / quint64(pageSize) * sizeof(quint64)));
            for (ssize_t i = 0; i < read / ssize_t(sizeof(quint64)); ++i)
                if (entries[size_t(i)] >> 63 & 1)
                    pages.insert(entries[size_t(i)] & ((quint64(1) << 55) - 1));
        }
        ::close(pagemap);
    }
    return pages;
}

// The shared libraries a process maps, by file name.
QSet<QString> mappedLibraries(qint64 pid)
{
    QSet<QString> names;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0 && line.contains(".so"))
            names.insert(QFileInfo(QString::fromLocal8Bit(line.mid(slash))).fileName());
    }
    return names;
}

// "N libraries, the browser engine's among them" or without it.
QString librariesOf(qint64 pid)
{
    const QSet<QString> names = mappedLibraries(pid);
    const bool browser = std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.startsWith(QStringLiteral("libQt6WebEngineCore"));
    });
    const bool gl = std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.startsWith(QStringLiteral("libGLX_mesa")) || name.startsWith(QStringLiteral("swrast_dri"))
            || name.startsWith(QStringLiteral("libLLVM"));
    });
    return QStringLiteral("%1 libraries, %2 browser engine, %3 GL driver")
        .arg(names.size())
        .arg(browser ? QStringLiteral("with the") : QStringLiteral("no"))
        .arg(gl ? QStringLiteral("a") : QStringLiteral("no"));
}

double megabytes(const QSet<quint64> &pages)
{
    return double(pages.size()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// User and system time of the processes, in clock ticks.
qint64 cpuTicks(const QList<qint64> &pids)
{
    qint64 ticks = 0;
    for (const qint64 pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        ticks += fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    return ticks;
}

// One started process whose standard error (or log file) carries its marks.
class Traced {
public:
    Traced(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            take(m_process.readAllStandardError());
            changed();
        });
        QObject::connect(&m_process, &QProcess::finished, [] { changed(); });
        m_started = bench::nowNs();
        m_process.start();
    }
    ~Traced() { stop(); }

    void take(const QByteArray &text)
    {
        for (const QByteArray &line : text.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields.size() == 3 && fields[0] == "quillmere-start" && fields[2].toLongLong() >= m_started)
                m_marks.insert(QString::fromLatin1(fields[1]), fields[2].toLongLong());
        }
    }
    bool waitMark(const QString &name)
    {
        waitFor([&] { return m_marks.contains(name) || m_process.state() == QProcess::NotRunning; },
                kGuardMs);
        return m_marks.contains(name);
    }
    std::optional<double> msTo(const QString &name) const
    {
        if (!m_marks.contains(name))
            return std::nullopt;
        return double(m_marks.value(name) - m_started) / 1e6;
    }
    qint64 pid() const { return m_process.processId(); }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        const QList<qint64> all = descendants(pid());
        for (qsizetype i = all.size() - 1; i > 0; --i)
            ::kill(pid_t(all[i]), SIGKILL);
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    qint64 m_started = 0;
    QHash<QString, qint64> m_marks;
};

// The baselines beside this benchmark (bare_window.cpp).
QString bareWindow()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window");
}

QString bareBrowser()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_browser");
}

QString program()
{
    return qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/quillmere");
}

// The program's environment on a user's machine, with the hub of that machine's main process.
QProcessEnvironment environmentOf(UserMachine &m)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m.home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m.home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m.home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m.home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m.home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("QUILLMERE_CONFIG"), m.configFile());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QString::fromLatin1(app::hub::kPortEnv), QString::number(m.hubPort));
    env.insert(QString::fromLatin1(app::hub::kHubKeyEnv), QString::fromLatin1(m.hubKey));
    env.insert(QStringLiteral("QUILLMERE_START_TRACE"), QStringLiteral("1"));
    if (::geteuid() == 0)
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return env;
}

struct Row {
    QString name;
    std::vector<double> firstPaint, content, composer;
    // Each start against the bare window's first paint started just before it.
    std::vector<double> firstPaintRatio, contentRatio, composerRatio;
    QHash<QString, std::vector<double>> marks;
};

// The marks of a chat window's start, in the order they come.
const QStringList kChatMarks { QStringLiteral("module_started"),   QStringLiteral("cloud_opened"),
                               QStringLiteral("root_view"),        QStringLiteral("first_paint"),
                               QStringLiteral("hub_joined"),       QStringLiteral("history_received"),
                               QStringLiteral("content_painted"),  QStringLiteral("composer_started"),
                               QStringLiteral("web_roles_loaded"), QStringLiteral("composer_page_loading"),
                               QStringLiteral("composer_ready") };

// The marks of the main role's start, in the order they come.
const QStringList kMainMarks { QStringLiteral("module_started"), QStringLiteral("cloud_opened"),
                               QStringLiteral("update_checked"), QStringLiteral("hub_started"),
                               QStringLiteral("root_view"),      QStringLiteral("first_paint") };

double medianOf(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "median / max ms (median of the starts' ratios to their bare windows)".
QString cell(std::vector<double> samples, const std::vector<double> &ratios)
{
    if (samples.empty())
        return QStringLiteral("-");
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    return QStringLiteral("%1 / %2 ms (%3x)")
        .arg(median, 0, 'f', 0)
        .arg(samples.back(), 0, 'f', 0)
        .arg(medianOf(ratios), 0, 'f', 2);
}

// Takes a start's marks into its row; `base` is the first paint of the bare window started just before it.
void sample(Traced &p, Row &row, double base)
{
    for (const auto &[name, into, ratios] :
         { std::tuple { QStringLiteral("first_paint"), &row.firstPaint, &row.firstPaintRatio },
           std::tuple { QStringLiteral("content_painted"), &row.content, &row.contentRatio },
           std::tuple { QStringLiteral("composer_ready"), &row.composer, &row.composerRatio } })
        if (const auto ms = p.msTo(name)) {
            into->push_back(*ms);
            if (base > 0)
                ratios->push_back(*ms / base);
        }
    for (const QString &mark : kChatMarks)
        if (const auto ms = p.msTo(mark))
            row.marks[mark].push_back(*ms);
}

// The room's messages m<from>..m<to - 1>, one a minute, the two users taking turns, 500 to a commit.
bool storeMessages(TwoMachines &machines, int from, int to, QString *why)
{
    const QString messages = app::data::paths::messages(machines.roomId);
    for (int first = from; first < to; first += 500) {
        cloud::WriteBatch batch = machines.admin().batch();
        for (int i = first; i < std::min(first + 500, to); ++i) {
            cloud::MapFieldValue m;
            m.insert(QStringLiteral("senderUid"), i % 2 ? machines.a.uid : machines.b.uid);
            m.insert(QStringLiteral("text"),
                     QStringLiteral("메시지 %1: 오늘 회의는 세 시에 시작합니다.").arg(i));
            m.insert(QStringLiteral("kind"), QStringLiteral("text"));
            m.insert(QStringLiteral("createdAt"),
                     cloud::Timestamp::fromMillis(1'700'000'000'000LL + i * 60'000LL));
            batch.set(machines.admin().doc(messages + QStringLiteral("/m%1").arg(i, 5, 10, QLatin1Char('0'))),
                      m);
        }
        if (!finish(batch.commit(), why))
            return false;
    }
    return true;
}

// One run of the bare window, ended before what it is the baseline of starts; its first paint in ms (0 when
// it did not paint). Every start measured has one of its own just before it, so the load of the machine,
// which changes over a run, weighs on both alike.
double runBare(Row &bare)
{
    Traced p(bareWindow(), {}, QProcessEnvironment::systemEnvironment());
    p.waitMark(QStringLiteral("first_paint"));
    sample(p, bare, p.msTo(QStringLiteral("first_paint")).value_or(0.0));
    return p.msTo(QStringLiteral("first_paint")).value_or(0.0);
}

// One run of the bare browser view, then one of a chat window of the room, each after a bare window.
void runChat(const TwoMachines &machines, const QProcessEnvironment &env, Row &bare, Row &browser, Row &chat)
{
    {
        const double base = runBare(bare);
        Traced p(bareBrowser(), {}, env);
        p.waitMark(QStringLiteral("composer_ready"));
        sample(p, browser, base);
    }
    const double base = runBare(bare);
    Traced p(program(),
             { QStringLiteral("chat_window"), machines.roomId, QStringLiteral("사용자B"), machines.a.uid },
             env);
    p.waitMark(QStringLiteral("composer_ready"));
    p.waitMark(QStringLiteral("content_painted"));
    sample(p, chat, base);
}

// The memory each process set counts alone, and a focused, idle chat window's CPU.
void measureMemoryAndIdle(TwoMachines &machines, const QProcessEnvironment &envA,
                          const QString &noteLibraries)
{
    // Memory, each process set counted alone.
    Traced bareProcess(bareWindow(), {}, QProcessEnvironment::systemEnvironment());
    bareProcess.waitMark(QStringLiteral("first_paint"));
    Traced browser(bareBrowser(), {}, envA);
    browser.waitMark(QStringLiteral("composer_ready"));
    const QList<qint64> mainSet = descendants(machines.a.program.processId());
    std::vector<std::unique_ptr<Traced>> windows;
    for (int i = 0; i < kChatWindows; ++i) {
        windows.push_back(
            std::make_unique<Traced>(program(),
                                     QStringList { QStringLiteral("chat_window"), machines.roomId,
                                                   QStringLiteral("사용자B"), machines.a.uid },
                                     envA));
        windows.back()->waitMark(QStringLiteral("composer_ready"));
    }
    const double bareMb = megabytes(physicalPages(descendants(bareProcess.pid())));
    const double mainMb = megabytes(physicalPages(mainSet));
    QList<qint64> all = mainSet;
    for (const auto &w : windows)
        all += descendants(w->pid());
    const double withChats = megabytes(physicalPages(all));
    const double oneChat = megabytes(physicalPages(descendants(windows.front()->pid())));
    const double browserMb = megabytes(physicalPages(descendants(browser.pid())));
    std::printf("\nmemory counted alone (every physical page of the process set once)\n");
    std::printf("  bare Qt window                 %7.1f MB\n", bareMb);
    std::printf("  main role                      %7.1f MB  (%.2fx the bare window; goal 2.5x)\n", mainMb,
                bareMb > 0 ? mainMb / bareMb : 0.0);
    std::printf("  main + %d chat windows          %7.1f MB  (goal under 560 MB)\n", kChatWindows, withChats);
    std::printf("  one chat window with its browser %5.1f MB  (%.2fx a bare browser view process, %.1f MB)\n",
                oneChat, browserMb > 0 ? oneChat / browserMb : 0.0, browserMb);
    std::printf("\nlibraries each process maps\n");
    std::printf("  bare Qt window                 %s\n", qPrintable(librariesOf(bareProcess.pid())));
    std::printf("  main role                      %s\n",
                qPrintable(librariesOf(machines.a.program.processId())));
    std::printf("  chat window                    %s\n", qPrintable(librariesOf(windows.front()->pid())));
    std::printf("  note-detail window             %s\n", qPrintable(noteLibraries));

    // A focused, idle chat window: its process set's CPU over 10 s.
    Traced &focused = *windows.front();
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(focused.pid()) });
    search.waitForFinished(10000);
    bool focusedWindow = false;
    for (const QByteArray &window : search.readAllStandardOutput().split('\n'))
        if (!window.trimmed().isEmpty())
            focusedWindow
                |= QProcess::execute(QStringLiteral("xdotool"),
                                     { QStringLiteral("windowfocus"), QString::fromLatin1(window.trimmed()) })
                == 0;
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();
    const QList<qint64> chatSet = descendants(focused.pid());
    const qint64 before = cpuTicks(chatSet);
    const qint64 t0 = bench::nowNs();
    QEventLoop idle;
    QTimer::singleShot(10000, &idle, &QEventLoop::quit);
    idle.exec();
    const double seconds = double(bench::nowNs() - t0) / 1e9;
    const double percent
        = double(cpuTicks(chatSet) - before) / double(sysconf(_SC_CLK_TCK)) / seconds * 100.0;
    std::printf("\nfocused idle chat window over %.0f s: %.2f%% of a core (goal under 0.5%%)\n", seconds,
                percent);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    bench::useOwnBuildFolder();
    qputenv("QUILLMERE_START_TRACE", "1");

    // The cloud, two signed-in users and their room with its messages; both main processes run.
    TwoMachines machines;
    QString why;
    if (!machines.start(&why, TwoMachines::Windows::Neither)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    if (!storeMessages(machines, 0, kMessages, &why)) {
        std::fprintf(stderr, "messages not written: %s\n", qPrintable(why));
        return 1;
    }

    Row bare { QStringLiteral("bare Qt window (Korean text)"), {}, {}, {} };
    Row bareBrowserView { QStringLiteral("bare browser view"), {}, {}, {} };
    Row signedIn { QStringLiteral("main, signed-in home"), {}, {}, {} };
    Row signIn { QStringLiteral("main, sign-in"), {}, {}, {} };
    Row chat { QStringLiteral("chat window, 50 messages"), {}, {}, {} };
    Row largeChat { QStringLiteral("chat window, 10,000 messages"), {}, {}, {} };
    Row note { QStringLiteral("note-detail window"), {}, {}, {} };
    const QProcessEnvironment envA = environmentOf(machines.a);
    const QString noteJson
        = QStringLiteral(R"({"docId":"n1","content":"점심 같이 드실래요?","fromUid":"%1"})")
              .arg(machines.b.uid);
    UserMachine newcomer(QStringLiteral("c"));
    QString noteLibraries;
    for (int run = 0; run < runs; ++run) {
        runChat(machines, envA, bare, bareBrowserView, chat);
        {
            const double base = runBare(bare);
            Traced p(program(),
                     { QStringLiteral("note_detail_window"), QStringLiteral("received"), noteJson }, envA);
            p.waitMark(QStringLiteral("first_paint"));
            sample(p, note, base);
            noteLibraries = librariesOf(p.pid());
        }
        // The main role of a user with a stored session, and of one without: their processes write to their
        // logs.
        for (auto [m, row] : { std::pair { &machines.b, &signedIn }, std::pair { &newcomer, &signIn } }) {
            m->stop();
            QFile::remove(m->home.filePath(QStringLiteral("program.log")));
            const double base = runBare(bare);
            const qint64 started = bench::nowNs();
            if (!m->startProgram(machines.settings(), &why)) {
                std::fprintf(stderr, "main role did not start: %s\n", qPrintable(why));
                continue;
            }
            QFile log(m->home.filePath(QStringLiteral("program.log")));
            QHash<QString, qint64> marks;
            pollFor(
                [&] {
                    if (!log.isOpen())
                        log.open(QIODevice::ReadOnly);
                    log.seek(0);
                    for (const QByteArray &line : log.readAll().split('\n')) {
                        const QList<QByteArray> fields = line.trimmed().split(' ');
                        if (fields.size() == 3 && fields[0] == "quillmere-start")
                            marks.insert(QString::fromLatin1(fields[1]), fields[2].toLongLong());
                    }
                    return marks.contains(QStringLiteral("first_paint"));
                },
                kGuardMs);
            for (auto mark = marks.cbegin(); mark != marks.cend(); ++mark)
                row->marks[mark.key()].push_back(double(mark.value() - started) / 1e6);
            if (marks.contains(QStringLiteral("first_paint"))) {
                const double ms = double(marks.value(QStringLiteral("first_paint")) - started) / 1e6;
                row->firstPaint.push_back(ms);
                if (base > 0)
                    row->firstPaintRatio.push_back(ms / base);
            }
        }
    }
    newcomer.stop();

    measureMemoryAndIdle(machines, envA, noteLibraries);

    // The same room grown to 10,000 messages: the window gets the newest ones the main window's hub holds.
    if (!storeMessages(machines, kMessages, kLargeRoom, &why)) {
        std::fprintf(stderr, "messages not written: %s\n", qPrintable(why));
        return 1;
    }
    for (int run = 0; run < runs; ++run)
        runChat(machines, envA, bare, bareBrowserView, largeChat);

    std::printf("\nwindow start, %d runs each: median / max from the process start (x: the median of each "
                "start's ratio to the first paint of the bare window started just before it)\n",
                runs);
    std::printf("%-30s %-28s %-28s %-28s\n", "", "first paint", "content painted", "composer ready");
    for (const Row *row : { &bare, &bareBrowserView, &signIn, &signedIn, &chat, &largeChat, &note })
        std::printf("%-30s %-28s %-28s %-28s\n", qPrintable(row->name),
                    qPrintable(cell(row->firstPaint, row->firstPaintRatio)),
                    qPrintable(cell(row->content, row->contentRatio)),
                    qPrintable(cell(row->composer, row->composerRatio)));
    std::printf("\nwhere a window's time goes: median ms from the process start (from the mark before)\n");
    for (const Row *row : { &signIn, &signedIn, &chat, &largeChat }) {
        std::printf("  %s\n", qPrintable(row->name));
        double before = 0.0;
        for (const QString &mark : row == &chat || row == &largeChat ? kChatMarks : kMainMarks) {
            if (!row->marks.contains(mark))
                continue;
            const double at = medianOf(row->marks.value(mark));
            std::printf("    %-20s %7.0f ms  (+%.0f)\n", qPrintable(mark), at, at - before);
            before = at;
        }
    }
    return 0;
}

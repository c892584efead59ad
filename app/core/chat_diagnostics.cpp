/*
 * Keeps the process's log of JSON lines and feeds it from explicit records, from Qt messages about
 * views and from the terminate handler. One Process object holds the log, the handlers found at
 * start and the optional view error handler, and the static methods of ChatDiagnostics all work
 * through it. A recorded event is formatted at once, queued under the lock and written by a timer
 * on the log's thread; writeNow skips the timer for a process that is ending. start installs the
 * hooks after the log is open, and stop removes them before the log is destroyed. Errors inside
 * logging are swallowed so that they do not disturb the caller.
 */
#include "app/core/chat_diagnostics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <typeinfo>

namespace quillmere::app {

namespace {

// Field names whose values never reach the file: the log is plain text in the user's data folder.
bool isSecretKey(const QString &key)
{
    // The whole name is compared after lowercasing, so entries here must be lowercase: "idToken"
    // matches "idtoken", while "tokenCount" matches nothing.
    static const QStringList names = {
        QStringLiteral("password"),     QStringLiteral("token"),         QStringLiteral("idtoken"),
        QStringLiteral("refreshtoken"), QStringLiteral("sessiontoken"),  QStringLiteral("accesstoken"),
        QStringLiteral("apikey"),       QStringLiteral("authorization"), QStringLiteral("secret"),
        QStringLiteral("hubkey"),
    };
    return names.contains(key.toLower());
}

// QJsonDocument holds only an array or an object at its top, so the value is wrapped in a
// one-element array and the brackets are cut off again: 5 becomes "[5]", then "5". An invalid
// variant becomes null.
QByteArray jsonText(const QVariant &value)
{
    const QJsonValue json = value.isValid() ? QJsonValue::fromVariant(value) : QJsonValue(QJsonValue::Null);
    QByteArray text = QJsonDocument(QJsonArray { json }).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

QByteArray jsonString(const QString &value)
{
    return jsonText(QVariant(value));
}

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

QString backtraceText()
{
    // Frames beyond the 64th are dropped.
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    char **symbols = ::backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << QString::fromLocal8Bit(symbols[i]);
    // backtrace_symbols allocates the array and its strings as one block, so only the array is
    // freed.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

struct Process {
    std::unique_ptr<DiagnosticsLog> log;
    QtMessageHandler previousMessageHandler = nullptr;
    std::terminate_handler previousTerminate = nullptr;
    ChatDiagnostics::ViewErrorHandler viewErrorHandler;
    bool started = false;
};

Process &process()
{
    static Process *p = new Process; // never destroyed: hooks may run during static destruction
    return *p;
}

// Set while this thread handles a view error. A message raised during that work then goes straight
// to the console instead of entering the handler again; other threads have their own flag.
thread_local bool inMessageHandler = false;

void defaultPresentation(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QtMessageHandler previous = process().previousMessageHandler) {
        previous(type, context, text);
        return;
    }
    // Without a previous handler the line goes to stderr directly, since logging it through Qt
    // would come back to messageHandler.
    const QString line = qFormatLogMessage(type, context, text);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (inMessageHandler || !ChatDiagnostics::isViewErrorMessage(type, text)) {
        defaultPresentation(type, context, text);
        return;
    }
    inMessageHandler = true;
    // Takes the reporting class from the start of the text: "QPainter::begin: ..." gives
    // "QPainter". A text without such a prefix gets the fixed kind below, for fatal messages too.
    static const QRegularExpression prefix(QStringLiteral("^(Q[A-Za-z]+)"));
    const auto match = prefix.match(text);
    // The error points at Qt's context, which lives only as long as this call, so a handler must
    // not keep that pointer.
    ViewError error { match.hasMatch() ? match.captured(1) : QStringLiteral("QtCriticalMsg"), text,
                      QVariant(backtraceText()), type, &context };
    // An exception must not travel back through the Qt code that reported the message, and the
    // flag below has to be cleared in every case.
    try {
        if (process().viewErrorHandler)
            process().viewErrorHandler(error);
        else {
            ChatDiagnostics::recordViewError(error);
            ChatDiagnostics::presentByDefault(error);
        }
    } catch (...) {
    }
    // Qt ends the process once the handler of a fatal message returns, so queued lines cannot wait
    // for the timer.
    if (type == QtFatalMsg)
        ChatDiagnostics::flush();
    inMessageHandler = false;
}

[[noreturn]] void terminateHandler()
{
    // Null when terminate was called with no exception in flight; nothing is logged then.
    std::exception_ptr error = std::current_exception();
    if (DiagnosticsLog *log = process().log.get(); log && error) {
        // Written here and now: the process ends before the event loop would get to it.
        log->writeNow(QStringLiteral("async_error"),
                      { { QStringLiteral("type"), ChatDiagnostics::typeNameOf(error) },
                        { QStringLiteral("stack"), backtraceText() } });
    }
    // Not handled here: the previous handler decides, as before.
    if (std::terminate_handler previous = process().previousTerminate)
        previous();
    // A terminate handler must not return, so this covers both a missing previous handler and one
    // that comes back.
    std::abort();
}

} // namespace

// Only stores the path; the file is created when the first line is written.
DiagnosticsLog::DiagnosticsLog(const QString &filePath, qint64 pid, QObject *parent)
    : QObject(parent)
    , m_path(filePath)
    , m_pid(pid)
{
}

DiagnosticsLog::~DiagnosticsLog()
{
    // The pending timer is dropped along with this object, so lines still queued must be written
    // here.
    flush();
}

// The process id keeps two processes started in the same millisecond from sharing a file.
QString DiagnosticsLog::fileNameFor(qint64 startMs, qint64 pid)
{
    return QStringLiteral("chat_%1_%2.log").arg(startMs).arg(pid);
}

void DiagnosticsLog::pruneOlderLogs(const QString &folder, int keep)
{
    QDir dir(folder);
    // Newest first by modification time.
    const QFileInfoList logs
        = dir.entryInfoList({ QStringLiteral("*.log") }, QDir::Files | QDir::Hidden, QDir::Time);
    // With keep at 19 and 25 logs, entries 19 to 24 go. start calls this before its own file
    // exists, so the new log comes on top of those kept. A ".previous" file does not match "*.log"
    // and therefore leaves with its owner.
    for (qsizetype i = keep; i < logs.size(); ++i) {
        const QString path = logs.at(i).absoluteFilePath();
        QFile::remove(path);
        if (QFileInfo::exists(previousPath(path)))
            QFile::remove(previousPath(path));
    }
}

QString DiagnosticsLog::isoTime(qint64 epochMicros)
{
    // Division rounds toward zero, so times before 1970 need a borrow here and again for the day.
    // For -1: micros becomes 999 and ms -1, then msOfDay 86399999 and days -1, which prints
    // 1969-12-31T23:59:59.999999Z.
    qint64 ms = epochMicros / 1000;
    qint64 micros = epochMicros % 1000;
    if (micros < 0) {
        micros += 1000;
        ms -= 1;
    }
    // The civil date from the day count (proleptic Gregorian, UTC), written by hand: every line of the log
    // carries one, and a formatted QDateTime costs more than the rest of the line.
    qint64 days = ms / 86400000;
    qint64 msOfDay = ms % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        days -= 1;
    }
    // Counts days from 1 March of year 0 in eras of 400 years (146097 days), so a leap day falls
    // at the end of a year. Day 0 gives z 719468, era 4, dayOfEra 135080, yearOfEra 369 and
    // dayOfYear 306.
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 306 gives mp 10, so day 1 and month 1; January and
    // February belong to the next calendar year, hence 369 + 1600 + 1 = 1970.
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // The fixed four-digit layout below fits only years 0 to 9999; others take the slower
    // QDateTime route.
    if (year < 0 || year > 9999) {
        QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        if (micros != 0)
            text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
        return text + QLatin1Char('Z');
    }
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<int>(year),
                          month, day, static_cast<int>(msOfDay / 3600000),
                          static_cast<int>(msOfDay / 60000 % 60), static_cast<int>(msOfDay / 1000 % 60),
                          static_cast<int>(msOfDay % 1000));
    // The last three digits appear only when they are not zero: 1000 microseconds end in ".001Z",
    // 1500 in ".001500Z".
    if (micros != 0)
        n += std::snprintf(text + n, sizeof text - n, "%03d", static_cast<int>(micros));
    // The Z overwrites the terminating null, which is fine because the length is passed on. The
    // longest text is 27 characters, well within the buffer.
    text[n++] = 'Z';
    return QString::fromLatin1(text, n);
}

QByteArray DiagnosticsLog::formatLine(qint64 epochMicros, qint64 pid, const QString &event,
                                      const DiagnosticFields &fields)
{
    QList<std::pair<QString, QByteArray>> entries = {
        { QStringLiteral("time"), jsonString(isoTime(epochMicros)) },
        { QStringLiteral("pid"), QByteArray::number(pid) },
        { QStringLiteral("event"), jsonString(event) },
    };
    for (const auto &[key, value] : fields) {
        // Masking comes before the search for an existing entry, so a secret is hidden whether it
        // is added or replaces a value. A repeated field keeps its first position and takes the
        // last value.
        const QByteArray text = isSecretKey(key) ? jsonString(QStringLiteral("***")) : jsonText(value);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == key; });
        if (it != entries.end())
            it->second = text;
        else
            entries.append({ key, text });
    }
    QByteArray line = "{";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i)
            line += ',';
        line += jsonString(entries.at(i).first) + ':' + entries.at(i).second;
    }
    line += "}\n";
    return line;
}

void DiagnosticsLog::append(const QString &event, const DiagnosticFields &fields)
{
    QByteArray line;
    try {
        // Formatted on the calling thread, so the time is that of the event even when the line is
        // queued later from another thread.
        line = formatLine(nowMicros(), m_pid, event, fields);
    } catch (...) {
        return;
    }
    if (QThread::currentThread() != thread()) {
        // Qt reports some messages from its own threads; the queue belongs to the log's thread.
        QMetaObject::invokeMethod(
            this,
            [this, line] {
                {
                    const std::lock_guard lock(m_lock);
                    m_pending.append(line);
                }
                // Runs on the log's thread, where m_flushScheduled is kept and the timer has to be
                // started.
                scheduleFlush();
            },
            Qt::QueuedConnection);
        return;
    }
    {
        const std::lock_guard lock(m_lock);
        m_pending.append(line);
    }
    scheduleFlush();
}

void DiagnosticsLog::writeNow(const QString &event, const DiagnosticFields &fields)
{
    try {
        // The same lock as every other write: this may run on any thread while the log's own thread is
        // in the middle of a flush.
        const std::lock_guard lock(m_lock);
        // Earlier lines are taken out and written first, which keeps the file in order. A flush
        // timer still running later finds the queue empty and does nothing.
        QByteArrayList lines = std::exchange(m_pending, {});
        lines.append(formatLine(nowMicros(), m_pid, event, fields));
        writeLines(lines);
    } catch (...) {
    }
}

void DiagnosticsLog::scheduleFlush()
{
    if (m_flushScheduled)
        return;
    // Without an application object no event loop would run the timer, so the line is written at
    // once.
    if (!QCoreApplication::instance()) {
        flush();
        return;
    }
    m_flushScheduled = true;
    // Lines of a busy moment go to the disk together: a write of its own for each would hold the event
    // loop (and whatever waits in it, such as a message on its way) once per line.
    QTimer::singleShot(kFlushDelayMs, this, [this] { flush(); });
}

void DiagnosticsLog::flush()
{
    // Cleared before writing, so a line queued after this flush starts a timer of its own.
    m_flushScheduled = false;
    try {
        const std::lock_guard lock(m_lock);
        if (m_pending.isEmpty())
            return;
        writeLines(std::exchange(m_pending, {}));
    } catch (...) {
    }
}

void DiagnosticsLog::writeLines(const QByteArrayList &lines)
{
    QFile file(m_path);
    // Read from disk whenever the file is not open, then counted up per line, so a batch asks for
    // the size once unless a write fails.
    qint64 size = -1;
    for (const QByteArray &line : lines) {
        if (!file.isOpen()) {
            const QFileInfo info(m_path);
            size = info.exists() ? info.size() : 0;
        }
        // A line that crosses the limit stays in this file; the next one starts a fresh file.
        if (size > kRotateBytes) {
            file.close();
            // QFile::rename does not replace an existing file, so the older ".previous" must go
            // first. One older part is kept per log. At exactly 4194304 bytes the next line still
            // goes into the current file; the one after it rotates.
            QFile::remove(previousPath(m_path));
            QFile::rename(m_path, previousPath(m_path));
            size = 0;
        }
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Append))
            continue; // this line is lost; the next one tries again
        // After a short write the size is no longer known; closing makes the next line read it
        // again and reopen the file.
        if (file.write(line) != line.size()) {
            file.close();
            continue;
        }
        size += line.size();
    }
    file.close();
}

QString ChatDiagnostics::logFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/Orvane/logs");
}

QString ChatDiagnostics::currentLogFile()
{
    return process().log ? process().log->filePath() : QString();
}

void ChatDiagnostics::start(const QString &role)
{
    Process &p = process();
    if (p.started)
        return;
    try {
        const QString folder = logFolder();
        // On failure started stays false, so a later start may try again.
        if (folder.isEmpty() || !QDir().mkpath(folder) || !QFileInfo(folder).isDir())
            return;
        DiagnosticsLog::pruneOlderLogs(folder);
        const qint64 pid = QCoreApplication::applicationPid();
        const QString path = folder + QLatin1Char('/')
            + DiagnosticsLog::fileNameFor(QDateTime::currentMSecsSinceEpoch(), pid);
        p.log = std::make_unique<DiagnosticsLog>(path, pid);
        p.started = true;
        // The flush at quit is connected only if the application object already exists, so it
        // should be created before start.
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { ChatDiagnostics::flush(); });
        // Queued before the hooks go in, so it comes ahead of anything they report.
        record(QStringLiteral("process_start"), { { QStringLiteral("role"), role } });
        p.previousTerminate = std::set_terminate(terminateHandler);
        p.previousMessageHandler = qInstallMessageHandler(messageHandler);
    } catch (...) {
    }
}

void ChatDiagnostics::stop()
{
    Process &p = process();
    if (!p.started)
        return;
    flush();
    // The handlers go back before the log is reset, so that later messages and terminations no
    // longer come here. A null message handler makes Qt use its own default.
    qInstallMessageHandler(std::exchange(p.previousMessageHandler, nullptr));
    std::set_terminate(std::exchange(p.previousTerminate, nullptr));
    p.viewErrorHandler = {};
    p.log.reset();
    p.started = false;
}

void ChatDiagnostics::record(const QString &event, const DiagnosticFields &fields)
{
    if (DiagnosticsLog *log = process().log.get())
        log->append(event, fields);
}

void ChatDiagnostics::flush()
{
    if (DiagnosticsLog *log = process().log.get())
        log->flush();
}

QString ChatDiagnostics::stackTrace()
{
    return backtraceText();
}

QString ChatDiagnostics::typeNameOf(std::exception_ptr error)
{
    if (!error)
        return {};
    const std::type_info *type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        // typeid on the reference gives the thrown class, not std::exception: a std::runtime_error
        // is reported under its own name. Type information is static, so the pointer stays valid
        // after the catch.
        type = &typeid(e);
    } catch (...) {
        // Asks the C++ runtime for the type of an exception outside the std::exception family; a
        // thrown int gives "int" after demangling.
        type = abi::__cxa_current_exception_type();
    }
    if (!type)
        return QStringLiteral("unknown");
    int status = 0;
    char *name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    const QString result = QString::fromLatin1(status == 0 && name ? name : type->name());
    // The demangled name was allocated with malloc; freeing null after a failure does nothing.
    std::free(name);
    return result;
}

void ChatDiagnostics::recordAsyncError(std::exception_ptr error)
{
    // The throwing stack is gone by the time the error arrives here, so the "stack" field carries
    // the exception's message instead, or null for other thrown types.
    QVariant stack;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        stack = QString::fromUtf8(e.what());
    } catch (...) {
    }
    record(QStringLiteral("async_error"),
           { { QStringLiteral("type"), typeNameOf(error) }, { QStringLiteral("stack"), stack } });
}

void ChatDiagnostics::setViewErrorHandler(ViewErrorHandler handler)
{
    process().viewErrorHandler = std::move(handler);
}

void ChatDiagnostics::recordViewError(const ViewError &error)
{
    record(QStringLiteral("vantle_error"),
           { { QStringLiteral("type"), error.type }, { QStringLiteral("stack"), error.stack } });
}

void ChatDiagnostics::presentByDefault(const ViewError &error)
{
    // Stands in when the error was built without a context, since the presentation needs a
    // reference.
    static const QMessageLogContext empty;
    defaultPresentation(error.msgType, error.context ? *error.context : empty, error.text);
}

bool ChatDiagnostics::isViewErrorMessage(QtMsgType type, const QString &text)
{
    // Critical and fatal messages count whatever their text; debug and info messages never do;
    // warnings are decided by their prefix.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        return true;
    if (type != QtWarningMsg)
        return false;
    // Qt's widget, layout and painting code prefixes its warnings with the reporting class.
    static const QRegularExpression viewClasses(QStringLiteral(
        "^(QPainter|QPaintDevice|QLayout|QBoxLayout|QGridLayout|QFormLayout|QStackedLayout|QWidget|QPixmap|"
        "QImage|QFont|QTextLayout|QAbstractScrollArea|QScrollBar|QGraphics[A-Za-z]*|QWidgetWindow)\\b"));
    // The word boundary makes the class name match whole: "QFont::setPointSize: ..." counts,
    // "QFontDatabase: ..." does not.
    return viewClasses.match(text).hasMatch();
}

} // namespace quillmere::app

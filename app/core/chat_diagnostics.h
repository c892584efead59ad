#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace quillmere::app {

// Fields of one diagnostics event, in the order they are written.
using DiagnosticFields = QList<std::pair<QString, QVariant>>;

// One process's append-only log file of JSON lines. Lines are formatted at the call and written later on the
// event loop in call order, a batch at most every kFlushDelayMs, so callers on hot paths never touch the
// disk. Every failure is swallowed.
class DiagnosticsLog : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kRotateBytes = 4 * 1024 * 1024;
    static constexpr int kKeptOlderLogs = 19;
    // How long a line may wait for the lines after it before they are written together.
    static constexpr int kFlushDelayMs = 200;

    explicit DiagnosticsLog(const QString &filePath, qint64 pid, QObject *parent = nullptr);
    ~DiagnosticsLog() override;

    QString filePath() const { return m_path; }
    static QString previousPath(const QString &path) { return path + QStringLiteral(".previous"); }

    // "chat_<ms>_<pid>.log" in `folder`.
    static QString fileNameFor(qint64 startMs, qint64 pid);
    // Deletes every "*.log" file of the folder but the `keep` newest, each with its ".previous" file.
    static void pruneOlderLogs(const QString &folder, int keep = kKeptOlderLogs);
    // One line: "time", "pid", "event", then the fields; a field named like one of the first three
    // replaces its value in place. Ends with "\n".
    static QByteArray formatLine(qint64 epochMicros, qint64 pid, const QString &event,
                                 const DiagnosticFields &fields);
    static QString isoTime(qint64 epochMicros);

    void append(const QString &event, const DiagnosticFields &fields);
    // Writes every queued line now.
    void flush();
    // Writes what is queued and then this line, at once and from any thread: for a process about to end.
    void writeNow(const QString &event, const DiagnosticFields &fields);

private:
    void scheduleFlush();
    void writeLines(const QByteArrayList &lines);

    QString m_path;
    qint64 m_pid;
    // Guards the queue and the file. Recursive: a process that ends inside a write still gets its last line.
    std::recursive_mutex m_lock;
    QByteArrayList m_pending;
    bool m_flushScheduled = false;
};

// A Qt message that reports a failure of building, laying out or painting views.
struct ViewError {
    QString type; // the reporting class ("QPainter", "QLayout", ...) or the message kind
    QString text;
    QVariant stack; // stack trace text, or null
    QtMsgType msgType;
    const QMessageLogContext *context;
};

// The process's diagnostics log. It is the one process-wide service: the Qt message handler, the handler of
// uncaught errors and detached coroutines (spawn) write to it from wherever they run. The composition root
// owns its lifetime through a DiagnosticsSession.
class ChatDiagnostics {
public:
    // Opens this process's log once (later calls do nothing), prunes older logs and hooks the handlers of
    // uncaught errors and of view errors. Without a usable folder the process keeps no log.
    static void start(const QString &role);
    // Writes what is queued, puts the handlers found at start back and closes the log; record does nothing
    // afterwards until the next start.
    static void stop();
    // Queues one event; returns at once. Does nothing before a successful start.
    static void record(const QString &event, const DiagnosticFields &fields = {});
    // Writes what is queued (at exit, before a crash, and for tests).
    static void flush();

    static QString logFolder(); // <local application data>/Orvane/logs, or empty
    static QString currentLogFile(); // empty before a successful start

    // Records "async_error" for an error that escaped a detached task.
    static void recordAsyncError(std::exception_ptr error);

    // Replaces what happens to a view error after start (by default: record "vantle_error", then hand the
    // message to the previously installed Qt handler). An empty function restores the default.
    using ViewErrorHandler = std::function<void(const ViewError &)>;
    static void setViewErrorHandler(ViewErrorHandler handler);
    // The message handler that was installed before start: the console presentation.
    static void presentByDefault(const ViewError &error);
    static void recordViewError(const ViewError &error);

    static QString typeNameOf(std::exception_ptr error);
    // The calling thread's stack as text, one frame a line.
    static QString stackTrace();
    static bool isViewErrorMessage(QtMsgType type, const QString &text);
};

// Starts the process's log for a role and stops it when it goes.
class DiagnosticsSession {
public:
    explicit DiagnosticsSession(const QString &role) { ChatDiagnostics::start(role); }
    ~DiagnosticsSession() { ChatDiagnostics::stop(); }
    DiagnosticsSession(const DiagnosticsSession &) = delete;
    DiagnosticsSession &operator=(const DiagnosticsSession &) = delete;

    void record(const QString &event, const DiagnosticFields &fields = {})
    {
        ChatDiagnostics::record(event, fields);
    }
    void flush() { ChatDiagnostics::flush(); }
    QString currentLogFile() const { return ChatDiagnostics::currentLogFile(); }
};

} // namespace quillmere::app

#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>

namespace quillmere::host {

// Starts the window processes of this program (chat, note, image windows) and keeps the ones it must be
// able to end later. Every child is a QProcess that this object owns: a tracked child is signalled only
// while its QProcess still says it runs, and its process id cannot be reused before QProcess has reaped
// it, so ending the children never hits an unrelated process.
class ChildWindows : public QObject {
    Q_OBJECT
public:
    static ChildWindows &instance();

    explicit ChildWindows(QObject *parent = nullptr);
    ~ChildWindows() override;

    // Starts `program` with `arguments` (an argument list, no shell) and the current environment, which
    // carries the hub key to the child. Resolves to true once the child runs, false when it could not be
    // started. The caller's thread is never blocked. `track` keeps the child for terminateAll().
    // `tag` names a tracked child for isRunning() (the chat window of one room).
    QCoro::Task<bool> start(QString program, QStringList arguments, bool track, QString tag = {});

    // A tracked child with this tag: none, started less than windowTimeout() ago (its window may still be
    // on the way), or running for longer.
    enum class Tagged { None, Starting, Running };
    Tagged tagged(const QString &tag) const;
    // Ends the tracked children with this tag (one whose window never came) and forgets them.
    int endTagged(const QString &tag);

    // How long a started child may take to show its window (20 s); tests shorten it.
    static void setWindowTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds windowTimeout();

    // Ends every tracked child that still runs and forgets them all.
    void terminateAll();

    // Tracked children that have not been seen to end yet.
    int trackedCount() const;
    QList<qint64> trackedProcessIds() const;

Q_SIGNALS:
    void childFinished(qint64 pid);

private:
    void prune();

    QList<QPointer<QProcess>> m_tracked;
};

} // namespace quillmere::host

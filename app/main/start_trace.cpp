/*
 * Writes timing marks of a process's start to standard error, each name once, and only when the
 * trace variable is set. The first paint is caught by an event filter on one widget, which writes
 * its mark and then removes itself.
 */
#include "app/main/start_trace.h"

#include <QByteArray>
#include <QEvent>
#include <QSet>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace quillmere::app {

namespace {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget *view)
        : QObject(view)
        , m_view(view)
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_view && event->type() == QEvent::Paint && m_view->isVisible()) {
            m_view->removeEventFilter(this);
            markStart("first_paint");
            deleteLater();
        }
        // False lets the widget still handle the event, so the mark is taken just before the
        // painting.
        return false;
    }

private:
    QWidget *m_view;
};

} // namespace

bool startTraced()
{
    static const bool traced = qEnvironmentVariableIsSet("QUILLMERE_START_TRACE");
    return traced;
}

void markStart(const char *mark)
{
    if (!startTraced())
        return;
    static QSet<QByteArray> written;
    if (written.contains(mark))
        return;
    written.insert(mark);
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds become one number: 12 s and 5 ns give 12000000005.
    std::fprintf(stderr, "quillmere-start %s %lld\n", mark,
                 static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stderr);
}

void markFirstPaint(QWidget *view)
{
    if (startTraced() && view)
        new FirstPaint(view);
}

} // namespace quillmere::app

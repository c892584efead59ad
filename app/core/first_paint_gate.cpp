#include "app/core/first_paint_gate.h"

#include <QEvent>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <utility>

namespace quillmere::app {

namespace {

struct Waiting {
    QPointer<QObject> context;
    std::function<void()> fn;
};

struct Gate {
    bool closed = false;
    QList<Waiting> waiting;
    QPointer<QObject> watcher; // the view's paint watcher, or the fall-back timer's owner
};

Gate &gate()
{
    static Gate g;
    return g;
}

// Waits for the view's first paint, then opens the gate on the next turn of the event loop: the paint
// pass that painted the view also puts its pixels on the screen.
class PaintWatcher : public QObject {
public:
    explicit PaintWatcher(QObject *view)
        : QObject(view)
        , m_view(view)
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A paint while hidden (a picture of the view made for something else) is not the one on screen.
        if (watched == m_view && event->type() == QEvent::Paint && isShown()) {
            m_view->removeEventFilter(this);
            QTimer::singleShot(0, this, [] { FirstPaintGate::open(); });
        }
        return false;
    }

private:
    bool isShown() const
    {
        const QVariant visible = m_view->property("visible");
        return !visible.isValid() || visible.toBool();
    }

    QObject *m_view;
};

} // namespace

void FirstPaintGate::close()
{
    Gate &g = gate();
    if (g.closed)
        return;
    g.closed = true;
    // Whatever happens to the view, the work is not held for long.
    QTimer::singleShot(kFallbackMs, [] { FirstPaintGate::open(); });
}

void FirstPaintGate::openAfterFirstPaint(QObject *view)
{
    Gate &g = gate();
    if (!g.closed || !view)
        return;
    delete g.watcher;
    g.watcher = new PaintWatcher(view);
}

void FirstPaintGate::open()
{
    Gate &g = gate();
    if (!g.closed)
        return;
    g.closed = false;
    if (g.watcher)
        g.watcher->deleteLater();
    // In the order asked; what runs may ask again (the gate is open by then: it runs at once).
    const QList<Waiting> waiting = std::exchange(g.waiting, {});
    for (const Waiting &w : waiting) {
        if (w.context)
            w.fn();
    }
}

bool FirstPaintGate::isOpen()
{
    return !gate().closed;
}

void FirstPaintGate::whenOpen(QObject *context, std::function<void()> fn)
{
    if (!fn)
        return;
    Gate &g = gate();
    if (!g.closed) {
        fn();
        return;
    }
    g.waiting.append({ context, std::move(fn) });
}

} // namespace quillmere::app

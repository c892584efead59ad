/*
 * Rounds the corners of top-level windows with or without a compositor. A watch holds its own X
 * connection, looks up who owns the compositor selection and then follows the changes of owner
 * through a socket notifier. Each rounded window gets a shaper, which sets or clears the window's
 * mask when the watch reports a change and when the window is resized. Painting takes its cue from
 * that mask, so the mask has to be settled before the card is drawn.
 */
#include "app/components/window_shape.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QSocketNotifier>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace quillmere::app::components {

namespace {

QPainterPath roundedOutline(const QRect &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    return path;
}

// Keeps one window's shape in step with the compositor and the window's size.
class WindowShaper : public QObject {
public:
    // The window owns the shaper, so the filter and the connection end with it. The shape is
    // applied once here because the watch signals only later changes.
    WindowShaper(QWidget *window, qreal radius)
        : QObject(window)
        , m_window(window)
        , m_radius(radius)
    {
        window->installEventFilter(this);
        connect(CompositorWatch::instance(), &CompositorWatch::activeChanged, this, [this](bool active) {
            applyWindowShape(m_window, m_radius, active);
            m_window->update();
        });
        applyWindowShape(window, radius, CompositorWatch::instance()->isActive());
    }

protected:
    // A mask keeps its old size when the window grows or shrinks, so it is cut anew on each
    // resize. The event is passed on, not consumed.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Resize)
            applyWindowShape(m_window, m_radius, CompositorWatch::instance()->isActive());
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget *m_window;
    qreal m_radius;
};

} // namespace

// The QPointer turns null when the application deletes the watch, so a later call makes a new one
// instead of returning a dangling pointer.
CompositorWatch *CompositorWatch::instance()
{
    // Lives as long as the application object, so its connection goes before the X connection of Qt's.
    static QPointer<CompositorWatch> watch;
    if (!watch) {
        watch = new CompositorWatch;
        if (QCoreApplication *app = QCoreApplication::instance())
            watch->setParent(app);
    }
    return watch;
}

CompositorWatch::CompositorWatch()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return; // the platform composes: translucent windows keep their alpha
    // Without an answer from the X server the shape is the safe side: it costs only the antialiased corners.
    m_active = false;
    int screenNumber = 0;
    m_connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect() returns a connection object even on failure, and that object still has to be
    // released with xcb_disconnect().
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    // This reply belongs to xcb's cache and must not be freed, unlike the replies below.
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
    // For screen 0 the name is _NET_WM_CM_S0. The 0 passed to xcb_intern_atom() has the atom
    // created if it does not exist, so the selection can be watched before any compositor has run.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData()), nullptr);
    if (atom)
        m_selection = atom->atom;
    std::free(atom);
    if (m_selection == 0)
        return;

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (xfixes && xfixes->present && screens.rem > 0) {
        // Selection events only reach a client that told the extension which version it speaks.
        std::free(xcb_xfixes_query_version_reply(
            m_connection, xcb_xfixes_query_version(m_connection, XCB_XFIXES_MAJOR_VERSION, 0), nullptr));
        // The server assigns each extension its event numbers, so the code to compare with is
        // worked out from first_event.
        m_ownerChangedEvent = uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        xcb_xfixes_select_selection_input(m_connection, screens.data->root, m_selection,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                                              | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                                              | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &CompositorWatch::readEvents);
    }
    // Asked after the selection is watched, so a compositor that starts in between is not missed.
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_selection), nullptr);
    m_active = owner && owner->owner != XCB_NONE;
    std::free(owner);
    // Events that xcb has already read into its queue no longer make the socket readable, so the
    // notifier alone would leave them waiting for the next traffic.
    readEvents(); // what the replies above brought along
}

CompositorWatch::~CompositorWatch()
{
    // Goes before the connection, because disconnecting closes the descriptor it listens on.
    delete m_notifier;
    if (m_connection)
        xcb_disconnect(m_connection);
}

void CompositorWatch::readEvents()
{
    if (!m_connection)
        return;
    // Empties the whole queue, as one activation of the notifier may stand for several events. The
    // 0x7f mask strips the bit that marks events sent by another client.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        if (m_ownerChangedEvent != 0 && (event->response_type & 0x7f) == m_ownerChangedEvent) {
            const auto *notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t *>(event);
            if (notify->selection == m_selection)
                setActive(notify->owner != XCB_NONE);
        }
        std::free(event);
    }
    // A broken connection's socket stays readable, so an enabled notifier would fire without end.
    if (m_notifier && xcb_connection_has_error(m_connection))
        m_notifier->setEnabled(false); // the display went: nothing more to follow
}

void CompositorWatch::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    Q_EMIT activeChanged(active);
}

void shapeRoundedWindow(QWidget *window, qreal radius)
{
    new WindowShaper(window, radius);
}

void applyWindowShape(QWidget *window, qreal radius, bool compositing)
{
    if (compositing) {
        window->clearMask();
        return;
    }
    // The curve is flattened and rounded to whole pixels, so the cut edge is stepped, not
    // antialiased.
    window->setMask(QRegion(roundedOutline(window->rect(), radius).toFillPolygon().toPolygon()));
}

void paintWindowCard(QWidget *window, qreal radius, const QColor &fill, const QColor &border)
{
    QPainter p(window);
    p.setRenderHint(QPainter::Antialiasing);
    // A mask here means no compositor. Filling the whole rectangle first gives the antialiased
    // edge an opaque colour to blend with.
    if (!window->mask().isEmpty())
        p.fillRect(window->rect(), fill); // outside the shape nothing shows
    QPainterPath inner;
    // Half a pixel in, the 1-pixel border lies on whole pixels: at a width of 100 the path runs
    // from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100.
    inner.addRoundedRect(QRectF(window->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.fillPath(inner, fill);
    p.setPen(QPen(border, 1));
    p.drawPath(inner);
}

} // namespace quillmere::app::components

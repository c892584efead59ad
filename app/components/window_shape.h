#pragma once

#include <QColor>
#include <QObject>

#include <cstdint>

class QSocketNotifier;
class QWidget;
struct xcb_connection_t;

namespace quillmere::app::components {

// Whether a compositing manager runs on this X screen: one does while the selection _NET_WM_CM_S<n> (n the
// screen's number) has an owner. Followed as a compositor starts or stops, through the selection's owner
// changes on a connection of the watch's own. Off X (Wayland, the offscreen platform) the platform composes
// the windows itself, and the watch says so for the life of the process.
class CompositorWatch : public QObject {
    Q_OBJECT
public:
    // The process's one watch, made on first use.
    static CompositorWatch *instance();

    bool isActive() const { return m_active; }

Q_SIGNALS:
    void activeChanged(bool active);

private:
    CompositorWatch();
    ~CompositorWatch() override;
    void readEvents();
    void setActive(bool active);

    xcb_connection_t *m_connection = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    uint32_t m_selection = 0;
    uint8_t m_ownerChangedEvent = 0;
    bool m_active = true;
};

// Gives a frameless top-level window with rounded corners its outline on any desktop: where a compositor
// runs, the corners stay translucent; where none runs, a frameless translucent window has no alpha and would
// show them black, so the window gets a shape cut from the rounded rectangle (QWidget::setMask, the X shape
// extension) and its corners show the desktop behind. It follows the compositor and the window's size for
// the window's life. The window sets Qt::WA_TranslucentBackground and paints itself with paintWindowCard.
void shapeRoundedWindow(QWidget *window, qreal radius);

// What shapeRoundedWindow does for one state of the compositor: no mask while compositing, else the
// rounded rectangle's region.
void applyWindowShape(QWidget *window, qreal radius, bool compositing);

// Paints a rounded window's card, its fill and a hairline border. Inside a shape the pixels along the
// rounded edge are painted over the card's fill rather than over transparency, which without a compositor
// would show as a dark seam.
void paintWindowCard(QWidget *window, qreal radius, const QColor &fill, const QColor &border);

} // namespace quillmere::app::components

/*
 * Lets the user cut a region out of the screen and delivers it as PNG bytes, with the clipboard as
 * the only channel between the two halves. The snipper freezes the desktop into a still and covers
 * it with an overlay, which puts the dragged region on the clipboard or reports a cancel. The
 * watcher remembers what the clipboard held, starts the snipper and then waits for a different
 * PNG, by change signal and by polling. A run ends with the picture, a cancel, or a failure when
 * the snipper cannot start or the time is up.
 */
#include "app/features/chat/composer/screen_capture.h"

#include "app/components/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace quillmere::app {

namespace {

// The overlay writes under this type and the clipboard source reads under it, so the two must stay
// the same.
const QString kPng = QStringLiteral("image/png");

// Lets the watcher recognise a picture by its content while keeping 32 bytes instead of the whole
// picture.
QByteArray contentHash(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The whole screen as it was when the capture started, dimmed, with the dragged region shown clear.
// Releasing the mouse puts that region on the clipboard; Escape or a click without a drag gives up.
class SnipOverlay : public QWidget {
public:
    SnipOverlay(const QPixmap &still, const QRect &geometry, ScreenSnipper *owner)
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
        , m_still(still)
        , m_owner(owner)
    {
        setObjectName(QStringLiteral("snipOverlay"));
        // Closing is also the end of the object, so nothing may touch the overlay after the event
        // loop has run.
        setAttribute(Qt::WA_DeleteOnClose);
        setCursor(Qt::CrossCursor);
        // The rectangle spans the virtual desktop, so it can cover several screens.
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.drawPixmap(rect(), m_still);
        // Dims everything; the selected region is then drawn again from the still on top, which
        // makes it look clear.
        p.fillRect(rect(), QColor(0, 0, 0, 110));
        const QRect region = selection();
        if (!region.isEmpty()) {
            p.drawPixmap(region, m_still, sourceRect(region));
            p.setPen(QPen(AppTheme::lightChatTheme().chatAccent, 2));
            // drawRect() puts its right and bottom lines one pixel past the size, so the rectangle
            // is shrunk by one.
            p.drawRect(region.adjusted(0, 0, -1, -1));
        }
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Both ends start at the same point, so a click without a move leaves an empty selection.
        m_from = m_to = event->position().toPoint();
        m_dragging = true;
        update();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_dragging)
            return;
        m_to = event->position().toPoint();
        update();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!m_dragging)
            return;
        m_dragging = false;
        m_to = event->position().toPoint();
        const QRect region = selection();
        // Either side under 2 counts as no drag: a plain click gives 0x0, and a strip 1 wide and
        // 300 high is dropped too.
        if (region.width() < 2 || region.height() < 2) {
            giveUp();
            return;
        }
        // Cut from the still and not from the live screen, so neither the dimming nor the frame
        // gets into the picture.
        const QImage picture = m_still.copy(sourceRect(region)).toImage();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        // The clipboard takes ownership of this object. It carries the PNG bytes that pngBytes()
        // looks for, and the image itself for programs that paste in another format.
        auto *data = new QMimeData;
        data->setData(kPng, png);
        data->setImageData(picture);
        QApplication::clipboard()->setMimeData(data);
        // Must be set before close(), or closeEvent() would report the finished capture as
        // cancelled.
        m_done = true;
        close();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape)
            giveUp();
    }
    void closeEvent(QCloseEvent *event) override
    {
        // Any close without a finished drag is a cancel, whether by Escape, a click or the window
        // system. The flag is set before the signal, so it is sent once.
        if (!m_done && m_owner) {
            m_done = true;
            Q_EMIT m_owner->cancelled();
        }
        QWidget::closeEvent(event);
    }

private:
    void giveUp() { close(); }
    // The region between the press and the current point, its far edge not included.
    QRect selection() const
    {
        // Works for a drag in any direction: from (30, 25) to (10, 10) gives x 10, y 10 and 20x15.
        // The intersection cuts off what was dragged past the overlay's edge.
        const QRect region(QPoint(qMin(m_from.x(), m_to.x()), qMin(m_from.y(), m_to.y())),
                           QSize(qAbs(m_to.x() - m_from.x()), qAbs(m_to.y() - m_from.y())));
        return region.intersected(rect());
    }
    // Converts overlay coordinates to the still's real pixels. With a still 3840 wide on an
    // overlay 1920 wide the factor is 2, so x 100 and width 20 become 200 and 40.
    QRect sourceRect(const QRect &region) const
    {
        const qreal sx = m_still.width() / qreal(qMax(1, width()));
        const qreal sy = m_still.height() / qreal(qMax(1, height()));
        return QRectF(region.x() * sx, region.y() * sy, region.width() * sx, region.height() * sy).toRect();
    }

    QPixmap m_still;
    // The snipper can be destroyed while the overlay waits for its deferred deletion, so the
    // pointer has to notice that.
    QPointer<ScreenSnipper> m_owner;
    QPoint m_from;
    QPoint m_to;
    bool m_dragging = false;
    bool m_done = false;
};

} // namespace

SystemClipboard::SystemClipboard(QObject *parent)
    : ClipboardSource(parent)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::dataChanged, this, &ClipboardSource::changed);
}

// Returns nothing when the clipboard offers no PNG. An offered PNG whose data is empty comes back
// as empty bytes, which check() ignores.
std::optional<QByteArray> SystemClipboard::pngBytes() const
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data || !data->hasFormat(kPng))
        return std::nullopt;
    return data->data(kPng);
}

OverlaySnipper::OverlaySnipper(QObject *parent)
    : ScreenSnipper(parent)
{
}

OverlaySnipper::~OverlaySnipper()
{
    // Deferred, because the snipper may be destroyed by a receiver of `cancelled`, while the
    // overlay is still inside its own closeEvent().
    if (m_overlay)
        m_overlay->deleteLater();
}

// True means only that the overlay is up; the outcome follows through the clipboard or
// `cancelled`. `error` may be null and is written only on failure.
bool OverlaySnipper::start(QString *error)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        if (error)
            *error = QStringLiteral("no screen");
        return false;
    }
    const QRect desktop = screen->virtualGeometry();
    // Taken before the new overlay is shown, which would otherwise be in the picture.
    const QPixmap still = screen->grabWindow(0, desktop.x(), desktop.y(), desktop.width(), desktop.height());
    if (still.isNull()) {
        if (error)
            *error = QStringLiteral("the screen could not be read");
        return false;
    }
    if (m_overlay)
        m_overlay->close();
    auto *overlay = new SnipOverlay(still, desktop, this);
    m_overlay = overlay;
    overlay->show();
    overlay->raise();
    // Key presses go to the active window, so Escape would not arrive without this.
    overlay->activateWindow();
    return true;
}

// The clipboard and the snipper are used by reference and must outlive the watcher.
CaptureWatcher::CaptureWatcher(ClipboardSource &clipboard, ScreenSnipper &snipper, QObject *parent,
                               std::chrono::milliseconds interval, std::chrono::milliseconds window)
    : QObject(parent)
    , m_clipboard(clipboard)
    , m_snipper(snipper)
    , m_interval(interval)
    , m_window(window)
{
    m_poll.setInterval(m_interval);
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(m_window);
    connect(&m_poll, &QTimer::timeout, this, &CaptureWatcher::check);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!m_running)
            return;
        // One last look, so that a picture that came after the latest poll wins over the timeout;
        // if it did, the run is already over.
        check();
        if (!m_running)
            return;
        finish();
        Q_EMIT failed(QStringLiteral("캡쳐 감지 실패"));
    });
}

void CaptureWatcher::start()
{
    if (m_running)
        return;
    // Read before the snipper starts, so that a picture copied earlier is not taken for the new
    // capture.
    const auto earlier = m_clipboard.pngBytes();
    m_earlierHash = earlier ? std::optional<QByteArray>(contentHash(*earlier)) : std::nullopt;
    m_running = true;
    // Connected before the snipper starts, so that nothing it triggers during start() is missed.
    // The poll runs as well, since not every platform reports a change by another program at once.
    connect(&m_clipboard, &ClipboardSource::changed, this, &CaptureWatcher::check, Qt::UniqueConnection);
    connect(&m_snipper, &ScreenSnipper::cancelled, this, [this] {
        if (!m_running)
            return;
        // A new picture already on the clipboard counts even though the snipper reports a cancel.
        check();
        if (!m_running)
            return;
        finish();
        Q_EMIT ended();
    });
    QString error;
    if (!m_snipper.start(&error)) {
        finish();
        Q_EMIT failed(QStringLiteral("캡쳐 실패\n") + error);
        return;
    }
    m_poll.start();
    m_deadline.start();
}

// Called by the change signal, the poll, the deadline and a cancel, so it must do nothing once the
// run is over. If there was no PNG at the start, the first one that is not empty is taken.
void CaptureWatcher::check()
{
    if (!m_running)
        return;
    const auto bytes = m_clipboard.pngBytes();
    if (!bytes || bytes->isEmpty())
        return;
    if (m_earlierHash && contentHash(*bytes) == *m_earlierHash)
        return;
    // Ends the run before the signal goes out, so a receiver may call start() again from its slot.
    finish();
    Q_EMIT captured(*bytes);
}

void CaptureWatcher::finish()
{
    m_running = false;
    m_poll.stop();
    m_deadline.stop();
    // start() connects anew each time, and a connection to a lambda cannot be made unique, so one
    // left over would handle a later cancel twice.
    disconnect(&m_clipboard, nullptr, this, nullptr);
    disconnect(&m_snipper, nullptr, this, nullptr);
}

} // namespace quillmere::app

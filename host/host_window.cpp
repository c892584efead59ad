#include "host/host_window.h"

#include "channel/method_channel.h"
#include "channel/native_methods.h"
#include "host/debug_log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace quillmere::host {

namespace native = channel::native;

namespace {

std::chrono::milliseconds &popupLifetime()
{
    static std::chrono::milliseconds lifetime { 10000 };
    return lifetime;
}

// The image viewer opens at this size in device pixels, centred in the work area.
constexpr int kImageWindowWidth = 900;
constexpr int kImageWindowHeight = 700;
// Gap between stacked note-detail pop-ups.
constexpr int kPopupGap = 10;

} // namespace

HostWindow::HostWindow(QWidget *parent)
    : BaseWindow(parent)
{
    connect(x11::WindowSystem::instance(), &x11::WindowSystem::flashMessageReceived, this,
            &HostWindow::onFlashMessage);
}

HostWindow::~HostWindow()
{
    if (hostState().window == this)
        hostState().window = nullptr;
}

bool HostWindow::createForRole()
{
    const HostState &state = hostState();
    m_spec = windowSpecFor(state.fields);
    appendDebugLog(QStringLiteral("host window: creating role=%1 is_main=%2 is_note_popup=%3")
                       .arg(m_spec.roleName)
                       .arg(int(state.isMain()))
                       .arg(int(state.isNoteDetail())));
    if (!create(m_spec.title, QPoint(kWindowOrigin, kWindowOrigin), m_spec.size))
        return false;
    applyIdentity();
    m_channel
        = new channel::MethodChannel(QString::fromLatin1(native::kChannelName), channel::Side::Host, this);
    if (m_spec.showAtCreation) {
        show();
        raise();
        activateWindow();
        setFocus(Qt::OtherFocusReason);
    }
    appendDebugLog(QStringLiteral("host window: created"));
    return true;
}

x11::WindowId HostWindow::nativeWindow() const
{
    return x11::WindowSystem::instance()->windowOf(const_cast<HostWindow *>(this));
}

void HostWindow::applyIdentity()
{
    auto *ws = x11::WindowSystem::instance();
    ws->setIdentity(ws->windowOf(this), m_spec.identityClass, m_spec.roleName);
}

void HostWindow::setRootView(QWidget *view)
{
    if (!view)
        return;
    attachContent(view);
    view->installEventFilter(this);
    if (m_firstFrameDone || isVisible())
        return;
    // A hidden window never paints: once the events queued with the view have made its content, the view
    // is laid out and the window shows, its first paint on screen being the view's first frame (rendering
    // it off screen first would paint every widget twice before anything shows).
    QTimer::singleShot(0, this, [this, guard = QPointer<QWidget>(view)] {
        if (!guard || m_firstFrameDone || m_firstFrameQueued || guard != rootView())
            return;
        if (layout())
            layout()->activate();
        onFirstFrame();
    });
}

void HostWindow::showWithoutRootView()
{
    appendDebugLog(QStringLiteral("host window: no root view, showing the window as is"));
    onFirstFrame();
}

bool HostWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched == rootView() && !m_firstFrameDone && !m_firstFrameQueued) {
        // Never show or move the window from inside a paint.
        m_firstFrameQueued = true;
        QMetaObject::invokeMethod(this, &HostWindow::onFirstFrame, Qt::QueuedConnection);
    }
    return BaseWindow::eventFilter(watched, event);
}

void HostWindow::onFirstFrame()
{
    if (m_firstFrameDone)
        return;
    m_firstFrameDone = true;
    appendDebugLog(QStringLiteral("host window: first frame"));
    const HostState &state = hostState();
    auto *ws = x11::WindowSystem::instance();

    if (state.isImageWindow()) {
        const QRect area = ws->workArea(screen());
        const qreal dpr = devicePixelRatioF();
        const QSize size(qRound(kImageWindowWidth / dpr), qRound(kImageWindowHeight / dpr));
        setGeometry(area.x() + (area.width() - size.width()) / 2,
                    area.y() + (area.height() - size.height()) / 2, size.width(), size.height());
    }
    if (state.isNoteDetail() && state.fields.noteKind == QLatin1String("popup"))
        placeNotePopup();
    show();
    Q_EMIT firstFrameShown();
}

void HostWindow::placeNotePopup()
{
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId own = nativeWindow();
    int others = 0;
    for (x11::WindowId w : ws->findByRole(kRoleNoteDetail)) {
        if (w != own && ws->isViewable(w))
            ++others;
    }
    const QRect area = ws->workArea(screen());
    move(notePopupPosition(area, size(), hostState().popupPosition, others));
    QTimer::singleShot(popupLifetime(), this, [this] {
        appendDebugLog(QStringLiteral("host window: note pop-up timed out"));
        close();
    });
}

QPoint HostWindow::notePopupPosition(const QRect &workArea, QSize size, PopupPosition position,
                                     int othersOpen)
{
    const int left = workArea.x();
    const int top = workArea.y();
    const int right = workArea.x() + workArea.width();
    const int bottom = workArea.y() + workArea.height();
    const int w = size.width();
    const int h = size.height();
    // Top corners stack downwards, the others upwards.
    const int offset = othersOpen * (h + kPopupGap);
    switch (position) {
    case TopLeft:
        return QPoint(left, top + offset);
    case TopRight:
        return QPoint(right - w, top + offset);
    case Center:
        return QPoint((left + right - w) / 2, (top + bottom - h) / 2 - offset);
    case BottomLeft:
        return QPoint(left, bottom - h - offset);
    case BottomRight:
        break;
    }
    return QPoint(right - w, bottom - h - offset);
}

void HostWindow::setNotePopupLifetime(std::chrono::milliseconds lifetime)
{
    popupLifetime() = lifetime;
}

std::chrono::milliseconds HostWindow::notePopupLifetime()
{
    return popupLifetime();
}

int HostWindow::closeNoteWindows()
{
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId own = nativeWindow();
    int asked = 0;
    for (x11::WindowId w : ws->topLevelWindows()) {
        if (w == own)
            continue;
        const QString role = ws->role(w);
        if ((role == kRoleNote && ws->identityClass(w) == kNoteClass) || role == kRoleNoteDetail) {
            ws->requestClose(w);
            ++asked;
        }
    }
    return asked;
}

void HostWindow::announce(const QString &method, const QVariant &arguments)
{
    // Not awaited: the application's answer (or its absence) changes nothing here.
    if (m_channel)
        m_channel->invokeMethod(method, arguments);
}

void HostWindow::handleCloseRequest(QCloseEvent *event)
{
    HostState &state = hostState();
    if (state.isChatWindow()) {
        // The application asks the user whether to leave the room and ends the process itself.
        event->ignore();
        announce(native::kChatWindowClosing);
        return;
    }
    state.stopFocusSearch = true;
    if (!state.isMain()) {
        event->accept();
        return;
    }
    // Every close of the main window closes the note windows; the application hears of it only once and
    // runs its own shut-down, which ends the process.
    event->ignore();
    const int notes = closeNoteWindows();
    if (m_closeAnnounced)
        return;
    m_closeAnnounced = true;
    qInfo("quillmere: main window closing (%d note windows asked to close)", notes);
    appendDebugLog(QStringLiteral("host window: mainWindowClosing"));
    announce(native::kMainWindowClosing);
}

void HostWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange) {
        const bool focused = isActiveWindow();
        if (focused) {
            // Every flash of this window, whoever asked for it, lasts until the window comes to the front.
            // Qt may deliver an activation late, after the window has lost the front again and been marked
            // anew: only the display's own active window says the mark has been seen.
            auto *ws = x11::WindowSystem::instance();
            const x11::WindowId own = nativeWindow();
            if (ws->activeWindow() == own && ws->demandsAttention(own))
                ws->setDemandsAttention(own, false);
        }
        if (hostState().isChatWindow()) {
            announce(native::kChatWindowFocusChanged, QVariantMap { { QStringLiteral("focused"), focused } });
            Q_EMIT chatFocusChanged(focused);
        }
    }
    BaseWindow::changeEvent(event);
}

bool HostWindow::event(QEvent *event)
{
    // Qt recreates the native window on some flag changes; the identity must follow it.
    if (event->type() == QEvent::WinIdChange && !m_spec.identityClass.isEmpty()) {
        applyIdentity();
        applySystemTheme();
    }
    return BaseWindow::event(event);
}

void HostWindow::onFlashMessage(x11::WindowId window)
{
    if (!hostState().isChatWindow() || !isVisible())
        return;
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId own = nativeWindow();
    if (window != own || !ws->isViewable(own))
        return;
    const x11::WindowId active = ws->activeWindow();
    if (active == own || (active && ws->processId(active) == QCoreApplication::applicationPid()))
        return;
    ws->setDemandsAttention(own, true);
    appendDebugLog(QStringLiteral("FlashChatTaskbar: requested by main process"));
}

} // namespace quillmere::host

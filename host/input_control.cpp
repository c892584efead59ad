#include "host/input_control.h"

#include "host/debug_log.h"
#include "host/host_state.h"
#include "host/x11/window_system.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>
// xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <csignal>
#include <sys/types.h>

namespace quillmere::host {

namespace {

const QString kIBusService = QStringLiteral("org.freedesktop.IBus");
const QString kIBusPath = QStringLiteral("/org/freedesktop/IBus");
const QString kIBusInterface = QStringLiteral("org.freedesktop.IBus");
const QString kConnectionName = QStringLiteral("quillmere-ibus");
// The daemon starts the engine's process before it answers; on a busy machine that takes a while.
constexpr int kEngineSwitchTimeoutMs = 60000;

QString addressFileDirectory()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/ibus/bus");
}

// The daemon names its address file after the machine id, the display's host ("unix" for a local one)
// and the display number.
QString addressFileName()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        return {};
    }
    QString host = display.left(colon);
    if (host.isEmpty()) {
        host = QStringLiteral("unix");
    }
    QString number = display.mid(colon + 1);
    number = number.left(number.indexOf(QLatin1Char('.')) < 0 ? number.size()
                                                              : number.indexOf(QLatin1Char('.')));
    const QString machine = QString::fromLatin1(QSysInfo::machineUniqueId());
    if (machine.isEmpty() || number.isEmpty()) {
        return {};
    }
    return machine + QLatin1Char('-') + host + QLatin1Char('-') + number;
}

// The address in one address file, when the daemon that wrote it still lives.
QString readAddressFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString address;
    qint64 pid = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1String("IBUS_ADDRESS="))) {
            address = line.mid(int(sizeof("IBUS_ADDRESS=")) - 1);
        } else if (line.startsWith(QLatin1String("IBUS_DAEMON_PID="))) {
            pid = line.mid(int(sizeof("IBUS_DAEMON_PID=")) - 1).toLongLong();
        }
    }
    if (address.isEmpty() || pid <= 0 || ::kill(pid_t(pid), 0) != 0) {
        return {};
    }
    return address;
}

// One connection to the daemon, made again when the daemon (and so its address) changed.
QDBusConnection ibusConnection(const QString &address)
{
    static QString connectedAddress;
    QDBusConnection existing(kConnectionName);
    if (existing.isConnected() && connectedAddress == address) {
        return existing;
    }
    QDBusConnection::disconnectFromBus(kConnectionName);
    connectedAddress = address;
    return QDBusConnection::connectToBus(address, kConnectionName);
}

xcb_connection_t *xcbConnection()
{
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        return x11->connection();
    }
    return nullptr;
}

QString describe(const QWidget *widget)
{
    if (!widget) {
        return QStringLiteral("0x0");
    }
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(widget->metaObject()->className()),
                                        QString::number(quintptr(widget), 16));
}

} // namespace

InputControl &InputControl::instance()
{
    static auto *control = new InputControl;
    return *control;
}

InputControl::InputControl()
{
    m_koreanTimer = new QTimer(this);
    m_koreanTimer->setSingleShot(true);
    m_koreanTimer->setInterval(kKoreanSwitchDelayMs);
    connect(m_koreanTimer, &QTimer::timeout, this, &InputControl::runKoreanRound);
}

QString InputControl::ibusAddress()
{
    const QString fromEnv = qEnvironmentVariable("IBUS_ADDRESS");
    if (!fromEnv.isEmpty()) {
        return fromEnv;
    }
    const QString dir = addressFileDirectory();
    const QString name = addressFileName();
    if (!name.isEmpty()) {
        if (QString address = readAddressFile(dir + QLatin1Char('/') + name); !address.isEmpty()) {
            return address;
        }
    }
    // A daemon started for another display name of the same X server: the newest live one.
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files, QDir::Time);
    for (const QFileInfo &info : files) {
        if (QString address = readAddressFile(info.absoluteFilePath()); !address.isEmpty()) {
            return address;
        }
    }
    return {};
}

bool InputControl::setGlobalEngine(const QString &engine)
{
    const QString address = ibusAddress();
    if (address.isEmpty()) {
        appendDebugLog(QStringLiteral("[input] no IBus running: engine %1 not set").arg(engine));
        return false;
    }
    QDBusConnection bus = ibusConnection(address);
    if (!bus.isConnected()) {
        appendDebugLog(QStringLiteral("[input] IBus bus unreachable: %1").arg(bus.lastError().message()));
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kIBusService, kIBusPath, kIBusInterface,
                                                       QStringLiteral("SetGlobalEngine"));
    call << engine;
    // Asynchronous: starting an engine can take the daemon a moment, and the UI must not wait for it.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kEngineSwitchTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, engine](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<> reply = *w;
        const bool ok = !reply.isError();
        if (!ok) {
            appendDebugLog(
                QStringLiteral("[input] SetGlobalEngine %1 failed: %2").arg(engine, reply.error().message()));
        }
        w->deleteLater();
        Q_EMIT switched(engine, ok);
    });
    return true;
}

void InputControl::scheduleKoreanSwitch()
{
    m_koreanRound = 0;
    m_koreanTimer->start();
}

void InputControl::cancelKoreanSwitch()
{
    m_koreanTimer->stop();
}

bool InputControl::koreanSwitchPending() const
{
    return m_koreanTimer->isActive();
}

void InputControl::runKoreanRound()
{
    ++m_koreanRound;
    switchToKorean();
    if (m_koreanRound == 1) {
        m_koreanTimer->start();
    }
    Q_EMIT koreanSwitchRan(m_koreanRound);
}

bool InputControl::capsLockOn()
{
    xcb_connection_t *conn = xcbConnection();
    if (!conn) {
        return false;
    }
    xcb_xkb_use_extension_reply_t *use = xcb_xkb_use_extension_reply(
        conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool supported = use && use->supported;
    free(use);
    if (!supported) {
        return false;
    }
    xcb_xkb_get_state_reply_t *state
        = xcb_xkb_get_state_reply(conn, xcb_xkb_get_state(conn, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!state) {
        return false;
    }
    const bool on = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    free(state);
    return on;
}

namespace webview {

QWidget *find(QWidget *window)
{
    if (!window) {
        return nullptr;
    }
    for (QObject *child : window->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (!widget) {
            continue;
        }
        // By class name: the host does not link the web engine, the application module does.
        if (widget->inherits("QWebEngineView")) {
            return widget;
        }
        if (QWidget *inner = find(widget)) {
            return inner;
        }
    }
    return nullptr;
}

bool focus(QWidget *window)
{
    if (!window) {
        return false;
    }
    QWidget *view = find(window);
    appendDebugLog(QStringLiteral("focus web view: window=%1 webview=%2 focus=%3")
                       .arg(describe(window), describe(view), describe(QApplication::focusWidget())));
    if (!view) {
        appendDebugLog(QStringLiteral("webview is NULL - 자식 탐색 실패"));
        int index = 0;
        for (QObject *child : window->children()) {
            if (auto *widget = qobject_cast<QWidget *>(child)) {
                appendDebugLog(QStringLiteral("  child[%1] %2").arg(index++).arg(describe(widget)));
            }
        }
        return false;
    }
    QWidget *top = window->window();
    top->raise();
    top->activateWindow();
    auto *ws = x11::WindowSystem::instance();
    if (ws->isAvailable()) {
        ws->activate(ws->windowOf(top));
    }
    view->setFocus(Qt::OtherFocusReason);
    QWidget *now = QApplication::focusWidget();
    const bool match = now && (now == view || view->isAncestorOf(now) || now == view->focusProxy());
    appendDebugLog(QStringLiteral("After SetFocus: focus=%1 webview=%2 match=%3")
                       .arg(describe(now), describe(view))
                       .arg(match ? 1 : 0));
    return true;
}

FocusSearch::FocusSearch(QWidget *window, int focusCount, bool honourStop, const QString &logPrefix)
    : QObject(window)
    , m_window(window)
    , m_timer(new QTimer(this))
    , m_focusLeft(focusCount)
    , m_honourStop(honourStop)
    , m_prefix(logPrefix)
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &FocusSearch::tryOnce);
    appendDebugLog(m_prefix + QStringLiteral(" 시작"));
    // The first look happens from the event loop, so a caller can connect to the signals first.
    m_timer->start(0);
}

void FocusSearch::tryOnce()
{
    if (!m_window || (m_honourStop && hostState().stopFocusSearch)) {
        appendDebugLog(m_prefix + QStringLiteral(" 종료"));
        Q_EMIT ended(false);
        deleteLater();
        return;
    }
    QWidget *view = find(m_window);
    appendDebugLog(QStringLiteral("%1 탐색[%2] webview=%3").arg(m_prefix).arg(m_try).arg(describe(view)));
    if (view) {
        disconnect(m_timer, nullptr, this, nullptr);
        connect(m_timer, &QTimer::timeout, this, &FocusSearch::focusOnce);
        focusOnce();
        return;
    }
    if (++m_try >= kTries) {
        appendDebugLog(m_prefix + QStringLiteral(" 종료"));
        Q_EMIT ended(false);
        deleteLater();
        return;
    }
    m_timer->start(kTryIntervalMs);
}

void FocusSearch::focusOnce()
{
    if (m_window) {
        // Queued like a posted message: the focus change happens between other events of the window.
        QMetaObject::invokeMethod(
            m_window, [w = m_window] { focus(w); }, Qt::QueuedConnection);
    }
    Q_EMIT focused(++m_focusRound);
    if (--m_focusLeft > 0 && m_window) {
        m_timer->start(kFocusIntervalMs);
        return;
    }
    appendDebugLog(m_prefix + QStringLiteral(" 종료"));
    Q_EMIT ended(true);
    deleteLater();
}

} // namespace webview

} // namespace quillmere::host

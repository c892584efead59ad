#include "host/input_control.h"

#include "host/debug_log.h"
#include "host/host_state.h"
#include "host/x11/window_system.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <QCoroDBusPendingCall>

#include <xcb/xcb.h>
// xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <csignal>
#include <optional>

#include <sys/types.h>

namespace quillmere::host {

namespace {

const QString kIBusService = QStringLiteral("org.freedesktop.IBus");
const QString kIBusPath = QStringLiteral("/org/freedesktop/IBus");
const QString kIBusInterface = QStringLiteral("org.freedesktop.IBus");
const QString kIBusConfigService = QStringLiteral("org.freedesktop.IBus.Config");
const QString kIBusConfigPath = QStringLiteral("/org/freedesktop/IBus/Config");
const QString kIBusConfigInterface = QStringLiteral("org.freedesktop.IBus.Config");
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

// The daemon, when one runs; the reason is logged when none does.
std::optional<QDBusConnection> reachIBus(const QString &purpose)
{
    const QString address = InputControl::ibusAddress();
    if (address.isEmpty()) {
        appendDebugLog(QStringLiteral("[input] no IBus running: %1 not done").arg(purpose));
        return std::nullopt;
    }
    QDBusConnection bus = ibusConnection(address);
    if (!bus.isConnected()) {
        appendDebugLog(QStringLiteral("[input] IBus bus unreachable: %1").arg(bus.lastError().message()));
        return std::nullopt;
    }
    return bus;
}

QDBusMessage ibusCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kIBusService, kIBusPath, kIBusInterface, method);
}

QDBusMessage propertyGet(const QString &property)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kIBusService, kIBusPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kIBusInterface << property;
    return call;
}

// An engine description as IBus sends it: a structure of its type name, its attachments, then name,
// long name, description and language among further texts.
std::optional<InputControl::EngineInfo> engineInfoOf(QVariant value)
{
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.userType() != qMetaTypeId<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::StructureType) {
        return std::nullopt;
    }
    QString typeName;
    QVariantMap attachments;
    QString longName;
    QString description;
    InputControl::EngineInfo info;
    argument.beginStructure();
    argument >> typeName >> attachments >> info.name >> longName >> description >> info.language;
    argument.endStructure();
    if (typeName != QLatin1String("IBusEngineDesc") || info.name.isEmpty()) {
        return std::nullopt;
    }
    return info;
}

QCoro::Task<bool> setGlobalEngine(QDBusConnection bus, QString engine)
{
    QDBusMessage call = ibusCall(QStringLiteral("SetGlobalEngine"));
    call << engine;
    // The daemon answers once the engine runs; starting it can take a moment, the UI does not wait for it.
    const QDBusMessage reply = co_await bus.asyncCall(call, kEngineSwitchTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        appendDebugLog(
            QStringLiteral("[input] SetGlobalEngine %1 failed: %2").arg(engine, reply.errorMessage()));
        co_return false;
    }
    co_return true;
}

// The desktop's engine now; empty when IBus has none or cannot tell.
QCoro::Task<QString> globalEngine(QDBusConnection bus)
{
    const QDBusMessage reply = co_await bus.asyncCall(propertyGet(QStringLiteral("GlobalEngine")));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return QString();
    }
    const std::optional<InputControl::EngineInfo> info = engineInfoOf(reply.arguments().constFirst());
    co_return info ? info->name : QString();
}

// The user's engines in their order: the engine list of the desktop's IBus settings ("preload-engines"),
// read through IBus's own settings service, with each engine's description from the daemon.
QCoro::Task<QList<InputControl::EngineInfo>> userEngines(QDBusConnection bus)
{
    QList<InputControl::EngineInfo> engines;
    QDBusMessage get = QDBusMessage::createMethodCall(kIBusConfigService, kIBusConfigPath,
                                                      kIBusConfigInterface, QStringLiteral("GetValue"));
    get << QStringLiteral("general") << QStringLiteral("preload-engines");
    const QDBusMessage listed = co_await bus.asyncCall(get);
    if (listed.type() != QDBusMessage::ReplyMessage || listed.arguments().isEmpty()) {
        co_return engines;
    }
    QVariant value = listed.arguments().constFirst();
    if (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    const QStringList names = value.toStringList();
    if (names.isEmpty()) {
        co_return engines;
    }
    QDBusMessage describe = ibusCall(QStringLiteral("GetEnginesByNames"));
    describe << names;
    const QDBusMessage described = co_await bus.asyncCall(describe);
    if (described.type() != QDBusMessage::ReplyMessage || described.arguments().isEmpty()) {
        co_return engines;
    }
    const QVariant list = described.arguments().constFirst();
    if (list.userType() != qMetaTypeId<QDBusArgument>()) {
        co_return engines;
    }
    const QDBusArgument array = list.value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QDBusVariant item;
        array >> item;
        if (const std::optional<InputControl::EngineInfo> info = engineInfoOf(item.variant())) {
            engines.append(*info);
        }
    }
    array.endArray();
    // In the user's order, which the daemon's answer need not keep.
    std::stable_sort(engines.begin(), engines.end(), [&names](const auto &a, const auto &b) {
        return names.indexOf(a.name) < names.indexOf(b.name);
    });
    co_return engines;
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
    // One of our windows has the keyboard focus exactly while the application has a focus window.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &InputControl::onFocusWindowChanged);
    m_focused = QGuiApplication::focusWindow() != nullptr;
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

QString InputControl::englishEngineFrom(const QList<EngineInfo> &engines)
{
    for (const EngineInfo &engine : engines) {
        if (engine.language == QLatin1String("en") || engine.language.startsWith(QLatin1String("en_"))) {
            return engine.name;
        }
    }
    for (const EngineInfo &engine : engines) {
        if (engine.name.startsWith(QLatin1String("xkb:"))) {
            return engine.name;
        }
    }
    return {};
}

bool InputControl::switchToKorean()
{
    return request(kKoreanEngine);
}

bool InputControl::switchToEnglish()
{
    if (!reachIBus(QStringLiteral("English input"))) {
        return false;
    }
    requestEnglish();
    return true;
}

QCoro::Task<> InputControl::requestEnglish()
{
    QPointer<InputControl> guard(this);
    const std::optional<QDBusConnection> bus = reachIBus(QStringLiteral("English input"));
    if (!bus) {
        co_return;
    }
    const QList<EngineInfo> engines = co_await userEngines(*bus);
    if (!guard) {
        co_return;
    }
    QString engine = englishEngineFrom(engines);
    // Without a list of the user's engines, the one they had before ours is theirs for sure.
    if (engine.isEmpty() && m_userEngine != kKoreanEngine) {
        engine = m_userEngine;
    }
    if (engine.isEmpty()) {
        appendDebugLog(QStringLiteral("[input] no English engine among the user's engines"));
        co_return;
    }
    request(engine);
}

bool InputControl::request(const QString &engine)
{
    if (!reachIBus(QStringLiteral("engine ") + engine)) {
        return false;
    }
    m_wanted = engine;
    m_reapply = true;
    reconcile();
    return true;
}

void InputControl::onFocusWindowChanged()
{
    const bool focused = QGuiApplication::focusWindow() != nullptr;
    if (focused == m_focused) {
        return;
    }
    m_focused = focused;
    reconcile();
}

// Brings IBus in line with the focus and our wish, one call at a time (each waits for the daemon's answer,
// so what is read next is what the last call left). Changes while a call is out run another pass.
QCoro::Task<> InputControl::reconcile()
{
    if (m_reconciling) {
        m_again = true;
        co_return;
    }
    m_reconciling = true;
    QPointer<InputControl> guard(this);
    do {
        m_again = false;
        const bool apply = m_focused && !m_wanted.isEmpty() && (m_reapply || m_applied != m_wanted);
        const bool giveBack = !m_focused && !m_applied.isEmpty();
        if (!apply && !giveBack) {
            break;
        }
        const std::optional<QDBusConnection> bus = reachIBus(QStringLiteral("engine switch"));
        if (!bus) {
            // The daemon is gone, and with it whatever engine we had set.
            m_applied.clear();
            break;
        }
        if (apply) {
            if (m_applied.isEmpty()) {
                // The user's engine is in place: note it before ours goes in.
                const QString current = co_await globalEngine(*bus);
                if (!guard) {
                    co_return;
                }
                m_userEngine = current;
                if (!m_focused) {
                    m_again = true;
                    continue;
                }
            }
            const QString engine = m_wanted;
            m_reapply = false;
            m_applied = engine;
            const bool ok = co_await setGlobalEngine(*bus, engine);
            if (!guard) {
                co_return;
            }
            Q_EMIT switched(engine, ok);
            m_again = true;
            continue;
        }
        if (giveBack) {
            const QString ours = m_applied;
            m_applied.clear();
            // Given back only when ours is still in place: an engine the user picked meanwhile stays.
            const QString current = co_await globalEngine(*bus);
            if (!guard) {
                co_return;
            }
            if (!m_userEngine.isEmpty() && current == ours && m_userEngine != ours) {
                const QString engine = m_userEngine;
                const bool ok = co_await setGlobalEngine(*bus, engine);
                if (!guard) {
                    co_return;
                }
                Q_EMIT switched(engine, ok);
            }
            m_again = true;
        }
    } while (m_again);
    m_reconciling = false;
    Q_EMIT settled();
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

/*
 * Answers the method calls an application sends to its host process, and sends calls back through
 * notifyApplication. Incoming calls are matched by name in handleNativeCall, or in
 * handleLoginInputCall, whose channel exists only in the main role. Calls that open a window turn
 * their arguments into a command line and end in startWindow, which launches a child process
 * through ChildWindows. Popup settings are written to the shared hostState().
 * registerNativeWindowChannel creates the process's one NativeChannel, and the role must be
 * settled by then, since the constructor reads it.
 */
#include "host/native_channel.h"

#include "channel/native_methods.h"
#include "host/child_windows.h"
#include "host/debug_log.h"
#include "host/host_state.h"
#include "host/host_window.h"
#include "host/input_control.h"
#include "host/notification_popup.h"
#include "host/role.h"
#include "host/x11/window_system.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QStyleHints>
#include <QTimer>
#include <QWidget>

#include <optional>

using namespace Qt::StringLiterals;

namespace quillmere::host {

namespace native = channel::native;

using channel::MethodCall;
using channel::MethodResult;

namespace {

// A QPointer, so it turns null by itself once the channel is deleted, and instance() then returns
// null instead of a dangling pointer.
QPointer<NativeChannel> &processChannel()
{
    static QPointer<NativeChannel> channel;
    return channel;
}

bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// A key whose value is missing or of another kind counts as absent.
QString text(const QVariantMap &args, const QString &key, const QString &fallback = {})
{
    // The type is tested rather than converted: a number 42 gives the fallback, not "42". An empty
    // string does count as present and is returned as it is.
    const QVariant value = args.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

// Keeps "absent" apart from false, so a call without a real bool leaves a setting as it was. The
// string "true" or the number 1 also gives nullopt.
std::optional<bool> flag(const QVariantMap &args, const QString &key)
{
    const QVariant value = args.value(key);
    if (value.typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

MethodResult badArgs(const QString &message = QStringLiteral("Arguments must be Map"))
{
    return MethodResult::error(QStringLiteral("bad_args"), message);
}

MethodResult startFailed(const QString &what)
{
    return MethodResult::error(QStringLiteral("CREATE_PROCESS_FAILED"),
                               QStringLiteral("%1 window process create failed").arg(what));
}

// A child window's "flashTaskbar" flashes this many times, then ends.
constexpr int kChildFlashCount = 5;

// Zero means no override. The value is static, so it holds for the whole process and not for one
// channel.
std::chrono::milliseconds &childFlashOverride()
{
    static std::chrono::milliseconds duration { 0 };
    return duration;
}

QString hex(x11::WindowId window)
{
    return QStringLiteral("0x") + QString::number(window, 16);
}

} // namespace

// The default quit is queued, so it runs from the event loop after the handler that asked for it
// has returned its result.
NativeChannel::NativeChannel(QWidget *window, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_quit([] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); })
{
    m_native = new channel::MethodChannel(kNativeChannelName, channel::Side::Host, this);
    m_native->setMethodCallHandler([this](MethodCall call) { return handleNativeCall(std::move(call)); });
    if (hostState().isMain()) {
        m_loginInput = new channel::MethodChannel(kLoginInputChannelName, channel::Side::Host, this);
        m_loginInput->setSyncMethodCallHandler(
            [this](const MethodCall &call) { return handleLoginInputCall(call); });
    }
    // Single shot, and start() on a running timer begins the wait anew, so a repeated flash
    // request extends the flash. The window id is looked up at timeout because the widget may be
    // gone by then; 0 means there is nothing to clear.
    m_flashEnd = new QTimer(this);
    m_flashEnd->setSingleShot(true);
    connect(m_flashEnd, &QTimer::timeout, this, [this] {
        auto *ws = x11::WindowSystem::instance();
        if (const x11::WindowId own = m_window ? ws->windowOf(m_window->window()) : 0) {
            ws->setDemandsAttention(own, false);
        }
    });
    // The popups object is shared by the process and keeps this callback, so the callback holds a
    // guarded pointer and does nothing once the channel is gone.
    NotificationPopups::instance().setNotify(
        [guard = QPointer<NativeChannel>(this)](const QString &method, const QVariantMap &arguments) {
            if (guard) {
                guard->notifyApplication(method, arguments);
            }
        });
}

NativeChannel::~NativeChannel()
{
    // Clears the callback whichever channel set it, which relies on there being one channel per
    // process.
    NotificationPopups::instance().setNotify({});
}

NativeChannel *NativeChannel::instance()
{
    return processChannel();
}

void NativeChannel::notifyApplication(const QString &method, const QVariant &arguments)
{
    if (!m_native) {
        return;
    }
    // Nobody waits for the answer; the task finishes on its own once the application has replied.
    [](QPointer<channel::MethodChannel> channel, QString method, QVariant arguments) -> QCoro::Task<> {
        // The lambda takes parameters instead of captures: they are copied into the coroutine
        // frame and outlive this function, while captures would die with the temporary lambda at
        // the first suspension.
        co_await channel->invokeMethod(method, arguments);
    }(m_native, method, arguments);
}

QString NativeChannel::programPath() const
{
    // A path set in the host state wins; otherwise children run the same executable as this
    // process.
    const QString path = hostState().programPath;
    return path.isEmpty() ? QCoreApplication::applicationFilePath() : path;
}

// `call` is taken by value so that the coroutine frame owns it; `m` and `arguments` refer into it
// and must stay valid across each co_await. Some branches also test the role, and in the wrong
// role such a call falls through to notImplemented like an unknown name.
QCoro::Task<MethodResult> NativeChannel::handleNativeCall(MethodCall call)
{
    const QString &m = call.method;
    const HostState &state = hostState();
    const bool main = state.isMain();
    const QVariant &arguments = call.arguments;

    if (m == native::kOpenChatRoomWindow) {
        if (!isMap(arguments)) {
            co_return badArgs();
        }
        co_return co_await openChatRoomWindow(arguments.toMap());
    }
    if (m == native::kOpenNoteWindow) {
        if (!isMap(arguments)) {
            co_return badArgs();
        }
        co_return co_await openNoteWindow(arguments.toMap());
    }
    if (m == native::kOpenImageWindow) {
        if (!isMap(arguments)) {
            co_return badArgs();
        }
        co_return co_await openImageWindow(arguments.toMap());
    }
    // Arguments that are not a map change nothing and still report success, but a map without a
    // "position" string sets the position to "center".
    if (m == native::kSetPopupPosition) {
        if (isMap(arguments)) {
            hostState().popupPosition
                = popupPositionFromName(text(arguments.toMap(), u"position"_s, u"center"_s));
        }
        co_return MethodResult::success();
    }
    if (m == native::kSetPopupEnabled || m == native::kSetPopupSoundEnabled) {
        if (isMap(arguments)) {
            if (const auto enabled = flag(arguments.toMap(), u"enabled"_s)) {
                (m == native::kSetPopupEnabled ? hostState().popupEnabled : hostState().popupSoundEnabled)
                    = *enabled;
            }
        }
        co_return MethodResult::success();
    }
    if (m == native::kPlayPopupSound) {
        NotificationPopups::instance().playSound();
        co_return MethodResult::success();
    }
    if (m == native::kShowToast) {
        if (!isMap(arguments)) {
            co_return badArgs();
        }
        co_return showToast(arguments.toMap());
    }
    if (m == native::kCloseAllChatWindows) {
        ChildWindows::instance().terminateAll();
        co_return MethodResult::success();
    }
    if (m == native::kCloseWindow || m == native::kNativeExit) {
        if (m_quit) {
            m_quit();
        }
        co_return MethodResult::success();
    }
    if (m == native::kHideWindow) {
        if (m_window) {
            m_window->hide();
        }
        co_return MethodResult::success();
    }
    if (m == native::kResizeAndHideWindow && !main) {
        resizeAndHide();
        co_return MethodResult::success();
    }
    if (m == native::kFocusWebView && !main) {
        appendDebugLog(u"focusWebView 채널 수신"_s);
        if (m_window) {
            // Queued with the window as context: focusing runs after this call has returned, and
            // is dropped if the window is destroyed first.
            QMetaObject::invokeMethod(
                m_window, [w = m_window] { webview::focus(w); }, Qt::QueuedConnection);
        }
        co_return MethodResult::success();
    }
    if (m == native::kFlashTaskbar) {
        flashTaskbar();
        co_return MethodResult::success();
    }
    if (m == native::kFlashTaskbarIfInactive && main) {
        flashTaskbarIfInactive();
        co_return MethodResult::success();
    }
    co_return MethodResult::notImplemented();
}

// Success means that the process was started, not that its window is showing. The tag is what
// openChatRoomWindow later looks up to recognise a child that has no window yet.
QCoro::Task<MethodResult> NativeChannel::startWindow(QStringList arguments, bool track, QString tag)
{
    // arguments.first() is the role word: "chat_window", "note_window" or "image_window".
    const QString role = arguments.value(0);
    const bool started = co_await ChildWindows::instance().start(programPath(), arguments, track, tag);
    if (!started) {
        appendDebugLog(u"[native] "_s + role + u" start failed"_s);
        // The part before the first underscore names the window in the error: "chat_window" gives
        // "chat window process create failed".
        co_return startFailed(role.section(QLatin1Char('_'), 0, 0));
    }
    appendDebugLog(u"[native] "_s + role + u" launched"_s);
    co_return MethodResult::success();
}

// Looks for the room's window first, then for a child process tagged with the room, and only then
// starts one. Calls without a roomId all share the room "unknown". The token reaches only a newly
// started process; a window that already exists gets just the title.
QCoro::Task<MethodResult> NativeChannel::openChatRoomWindow(QVariantMap args)
{
    const QString roomId = text(args, u"roomId"_s, u"unknown"_s);
    const QString title = text(args, u"title"_s, u"대화방"_s);
    const QString token = text(args, u"token"_s);

    auto *ws = x11::WindowSystem::instance();
    if (const x11::WindowId existing = ws->findFirst(kChatClassPrefix + roomId)) {
        ws->restore(existing);
        // The bare title: a window started for the room shows the prefixed one.
        ws->setTitle(existing, title);
        ws->activate(existing);
        appendDebugLog(u"[native] chat_window focused %1"_s.arg(hex(existing)));
        co_return MethodResult::success();
    }
    auto &children = ChildWindows::instance();
    const QString tag = kRoleChat + QLatin1Char(':') + roomId;
    // Must come after the window lookup: only then does Running mean a process without a window.
    // Asked earlier, it would also match a healthy room and end it.
    switch (children.tagged(tag)) {
    case ChildWindows::Tagged::Starting:
        // Its window is on the way; a second process would give the room two windows.
        appendDebugLog(u"[native] chat_window already starting for the room"_s);
        co_return MethodResult::success();
    case ChildWindows::Tagged::Running:
        // Running long past its time without a window: hung, and it would block the room for good.
        appendDebugLog(
            u"[native] chat_window never showed a window, ending it (%1)"_s.arg(children.endTagged(tag)));
        break;
    case ChildWindows::Tagged::None:
        break;
    }
    // Built apart: GCC 12 cannot keep a brace list alive across a co_await.
    const QStringList arguments = channel::chatWindowArguments(roomId, title, token);
    co_return co_await startWindow(arguments, true, tag);
}

// Unlike chat rooms, no existing window or process is looked up here, and the tag is the same for
// every note, whatever its uid.
QCoro::Task<MethodResult> NativeChannel::openNoteWindow(QVariantMap args)
{
    const QString uid = text(args, u"uid"_s);
    const QString nickname = text(args, u"nickname"_s);
    // The note window shows and raises itself as soon as it exists; nothing here waits for it.
    const QStringList arguments = channel::noteWindowArguments(uid, nickname);
    co_return co_await startWindow(arguments, true, kRoleNote);
}

QCoro::Task<MethodResult> NativeChannel::openImageWindow(QVariantMap args)
{
    const QString url = text(args, u"imageUrl"_s);
    // Covers a missing or non-string imageUrl too, since text() turns both into an empty string.
    if (url.isEmpty()) {
        co_return badArgs(u"imageUrl is empty"_s);
    }
    const QStringList arguments = channel::imageWindowArguments(url);
    co_return co_await startWindow(arguments, false, QString());
}

// The caller gets success whatever the outcome; a toast held back because its room is in front
// shows only in the log.
MethodResult NativeChannel::showToast(const QVariantMap &args)
{
    const QString title = text(args, QStringLiteral("title"), QStringLiteral("알림"));
    const QString body = text(args, QStringLiteral("body"));
    const QString roomId = text(args, QStringLiteral("roomId"));
    const ToastOutcome outcome = NotificationPopups::instance().showToast(title, body, roomId);
    if (outcome.roomInFront) {
        appendDebugLog(QStringLiteral("[popup] room in front, nothing shown"));
    }
    return MethodResult::success();
}

// The old geometry is not kept here, so whoever shows the window again has to place and size it.
void NativeChannel::resizeAndHide()
{
    if (!m_window) {
        return;
    }
    // Out of sight first, so nothing flickers where the window stood while it is being hidden.
    m_window->setGeometry(-9999, -9999, 1, 1);
    m_window->lower();
    m_window->hide();
}

// The main window's mark has no time limit, while a child's is taken back by m_flashEnd. A child
// is also marked when it is already the active window.
void NativeChannel::flashTaskbar()
{
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId own = m_window ? ws->windowOf(m_window->window()) : 0;
    const x11::WindowId active = ws->activeWindow();
    if (hostState().isMain()) {
        if (own) {
            // Start over, so a flash that already ended shows again. A window in front needs none, and
            // its mark would stay: only activation clears it.
            ws->setDemandsAttention(own, false);
            if (active != own) {
                ws->setDemandsAttention(own, true);
            }
        }
        return;
    }
    appendDebugLog(QStringLiteral("🔥 flashTaskbar ENTER window=%1 active=%2 visible=%3")
                       .arg(hex(own), hex(active))
                       .arg(int(own && ws->isViewable(own))));
    if (own) {
        const bool ok = ws->setDemandsAttention(own, true);
        appendDebugLog(QStringLiteral("🔥 flash RESULT ok=%1").arg(int(ok)));
        // Its count of flashes, or less when the window is activated first (the host window clears it then).
        m_flashEnd->start(childFlashDuration());
    }
}

// Only a positive duration takes effect; zero or less brings back the one derived from the cursor.
void NativeChannel::setChildFlashDuration(std::chrono::milliseconds duration)
{
    childFlashOverride() = duration;
}

std::chrono::milliseconds NativeChannel::childFlashDuration()
{
    if (childFlashOverride().count() > 0) {
        return childFlashOverride();
    }
    // One on-and-off cycle of the text cursor is one flash; a desktop that does not blink gets a second.
    const int cycle = QGuiApplication::styleHints()->cursorFlashTime();
    // A cursor cycle of 1200 ms gives 5 * 1200 = 6000 ms; a cycle of 0 gives 5 * 1000 = 5000 ms.
    return std::chrono::milliseconds(kChildFlashCount * (cycle > 0 ? cycle : 1000));
}

// Differs from flashTaskbar in the main role by not clearing the mark first, so one that is
// already set is not started over.
void NativeChannel::flashTaskbarIfInactive()
{
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId own = m_window ? ws->windowOf(m_window->window()) : 0;
    if (!own) {
        return;
    }
    const x11::WindowId active = ws->activeWindow();
    // `own` is not 0 here, so an active id of 0 also counts as inactive and the window is marked.
    const bool inactive = active != own;
    appendDebugLog(QStringLiteral("flashTaskbarIfInactive window=%1 active=%2 inactive=%3")
                       .arg(hex(own), hex(active))
                       .arg(int(inactive)));
    if (inactive) {
        const bool ok = ws->setDemandsAttention(own, true);
        appendDebugLog(QStringLiteral("flash result=%1").arg(int(ok)));
    }
}

MethodResult NativeChannel::handleLoginInputCall(const MethodCall &call)
{
    if (call.method == QLatin1String("isCapsLockOn")) {
        return MethodResult::success(InputControl::capsLockOn());
    }
    if (call.method == QLatin1String("setEnglishInput")) {
        InputControl &input = InputControl::instance();
        // Cancelled before the switch, because a Korean round still pending would otherwise run
        // later and undo the English input. The result of switchToEnglish is not passed on: the
        // caller gets success even when IBus could not be reached.
        input.cancelKoreanSwitch();
        input.switchToEnglish();
        return MethodResult::success();
    }
    return MethodResult::notImplemented();
}

// Does nothing without a window or when the process already has a channel, so a second call adds
// no second set of focus searches. The channel is a child of qApp, not of the window.
void registerNativeWindowChannel(HostWindow *window)
{
    if (!window || processChannel()) {
        return;
    }
    processChannel() = new NativeChannel(window, qApp);

    const HostState &state = hostState();
    // Chat, note and image windows put the keyboard into their editor as soon as it exists.
    const bool searchesFocus = !state.isMain() && !state.isNoteDetail();
    if (searchesFocus) {
        // Not stored, because the search deletes itself when done. This one focuses up to three
        // times and stops if the window is closing; the one after the first frame focuses up to
        // twice and ignores that stop.
        new webview::FocusSearch(window, 3, true, QStringLiteral("FocusWebViewThread"));
    }
    auto onFirstFrame = [window, searchesFocus] {
        InputControl::instance().scheduleKoreanSwitch();
        if (searchesFocus) {
            new webview::FocusSearch(window, 2, false, QStringLiteral("FirstFrameFocus"));
        }
    };
    // A first frame already shown will not be signalled to a later connection, so the work is done
    // at once. Otherwise it runs once on the signal, and not at all if the window is destroyed
    // before.
    if (window->firstFrameDone()) {
        onFirstFrame();
    } else {
        QObject::connect(window, &HostWindow::firstFrameShown, window, onFirstFrame,
                         Qt::SingleShotConnection);
    }
}

} // namespace quillmere::host

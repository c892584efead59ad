#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

class QWidget;
class QScreen;

namespace quillmere::host::x11 {

// An X11 window id (xcb_window_t); 0 means "no window".
using WindowId = quint32;

// WM_CLASS class of every top-level window of the program.
inline constexpr const char kWmClass[] = "QuillMere";
// Our own identity properties, set on every top-level window of the program (UTF8_STRING).
inline constexpr const char kIdentityClassProperty[] = "_QUILLMERE_CLASS";
inline constexpr const char kRoleProperty[] = "_QUILLMERE_ROLE";
// The registered message the main process posts to a chat window to flash its taskbar button.
inline constexpr const char kFlashChatTaskbarMessage[] = "QuillMere.FlashChatTaskbar.v1";

// What the host needs of the window system, over xcb through Qt's native X11 interface. Every process has
// one instance (created on first use, after the QApplication). On a platform without X11 (offscreen) every
// call is a harmless no-op: queries answer empty/0/false, actions do nothing and return false.
//
// Lookups by identity match our own `_QUILLMERE_CLASS` / `_QUILLMERE_ROLE` properties, never a title, so a
// foreign window (or a chat room whose title looks like a note window's) is never mistaken for one of ours.
// Geometry is in logical pixels (X11 pixels divided by the primary screen's device pixel ratio).
class WindowSystem : public QObject {
    Q_OBJECT
public:
    static WindowSystem *instance();

    // True when the process talks to an X server.
    bool isAvailable() const;

    // The X11 window of a top-level widget (creates its native window if needed); 0 without X11.
    WindowId windowOf(QWidget *topLevel) const;

    // Sets WM_CLASS ("quillmere", "QuillMere"), `_QUILLMERE_CLASS` = identityClass and `_QUILLMERE_ROLE` =
    // role on a window of this process. Call again after anything that recreates the native window.
    bool setIdentity(WindowId window, const QString &identityClass, const QString &role);

    // Asks the window manager for a dark or light title bar (`_GTK_THEME_VARIANT`).
    bool setThemeVariant(WindowId window, bool dark);

    // Top-level client windows: `_NET_CLIENT_LIST` when a window manager runs, else the root's children.
    QList<WindowId> topLevelWindows() const;
    // Whether an EWMH window manager announces itself (`_NET_SUPPORTING_WM_CHECK`).
    bool windowManagerRunning() const;

    QString identityClass(WindowId window) const; // `_QUILLMERE_CLASS`, empty for foreign windows
    QString role(WindowId window) const; // `_QUILLMERE_ROLE`, empty for foreign windows
    QString wmClass(WindowId window) const; // the class half of WM_CLASS
    QString title(WindowId window) const; // `_NET_WM_NAME`, else WM_NAME
    bool setTitle(WindowId window, const QString &title); // `_NET_WM_NAME` and WM_NAME (any window)
    qint64 processId(WindowId window) const; // `_NET_WM_PID`, 0 when unknown
    bool isViewable(WindowId window) const; // mapped and all ancestors mapped
    QRect geometry(WindowId window) const; // position relative to the root, logical pixels

    // Our windows with this `_QUILLMERE_CLASS` (exact match), in stacking/enumeration order.
    WindowId findFirst(const QString &identityClass) const;
    QList<WindowId> findAll(const QString &identityClass) const;
    // Our windows with this `_QUILLMERE_ROLE` (exact match).
    QList<WindowId> findByRole(const QString &role) const;

    // Asks another window to close (WM_DELETE_WINDOW, which Qt turns into a closeEvent).
    bool requestClose(WindowId window);

    // Posts the registered flash message (a ClientMessage of the interned atom) to another window.
    // The receiving process emits flashMessageReceived.
    bool postFlashMessage(WindowId window);

    // Sets or clears `_NET_WM_STATE_DEMANDS_ATTENTION` and the WM_HINTS urgency bit.
    bool setDemandsAttention(WindowId window, bool on);
    // True when either the urgency bit or `_NET_WM_STATE_DEMANDS_ATTENTION` is set.
    bool demandsAttention(WindowId window) const;

    // Brings a window to the front with the keyboard focus: `_NET_ACTIVE_WINDOW` with a window manager,
    // else raise + input focus, with the window's dialogs raised above it and the topmost of them focused.
    // restore() first maps a minimised or hidden window.
    bool activate(WindowId window);
    bool restore(WindowId window);
    // The active top-level window: `_NET_ACTIVE_WINDOW` with a window manager, else the top-level window
    // that holds the input focus; 0 when none.
    WindowId activeWindow() const;

    // The usable desktop area: `_NET_WORKAREA` of the current desktop when set, else the screen's
    // available geometry (primary screen when none is given).
    QRect workArea(QScreen *screen = nullptr) const;

Q_SIGNALS:
    // The registered flash message arrived for one of this process's windows.
    void flashMessageReceived(quillmere::host::x11::WindowId window);

private:
    WindowSystem();
    ~WindowSystem() override;
    class Private;
    Private *m_d;
};

} // namespace quillmere::host::x11

/*
 * Labels, finds, inspects and raises top-level windows of this and other processes by talking to
 * the X server over the connection Qt already holds. The public methods are thin: they test for a
 * connection and a window, then use the private class, which owns the atom cache and turns
 * property reads and client messages into X requests. What setIdentity() writes on a window is
 * what the find methods later read back, window by window. Actions on focus and state have two
 * paths, a request to the window manager through the root window, or direct X calls when none
 * runs. Flash messages come in through the native event filter and leave as a signal.
 */
#include "host/x11/window_system.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quillmere::host::x11 {

namespace {

// xcb hands out replies allocated with malloc, so they must go back through free() and not delete;
// the deleter is part of the type to ensure that.
template<typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply (the request failed or the connection broke) is fine here: unique_ptr skips its
// deleter for null, and callers test the result like a plain pointer.
template<typename T> Reply<T> wrap(T *reply)
{
    return Reply<T>(reply, &std::free);
}

// _NET_WM_STATE actions.
constexpr quint32 kStateRemove = 0;
constexpr quint32 kStateAdd = 1;
// Source indication of EWMH requests: a pager, i.e. on the user's behalf.
constexpr quint32 kSourcePager = 2;

} // namespace

// Also the native event filter of the application. The connection is borrowed from Qt, so it is
// never closed here, and a null m_conn is the one sign of "no X11" that the public methods test
// before they send requests.
class WindowSystem::Private : public QAbstractNativeEventFilter {
public:
    // The connection is looked up only here. An instance built before the application object, or
    // on another platform plugin, keeps a null m_conn for its whole life and installs no filter.
    explicit Private(WindowSystem *owner)
        : m_q(owner)
    {
        if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
            m_conn = x11->connection();
        if (m_conn) {
            // The setup data lists the screens; the iterator starts at the first one, whose root
            // window then serves all root queries and requests.
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
            QCoreApplication::instance()->installNativeEventFilter(this);
            // What every window's start names, asked for together: one round trip to the display server
            // instead of one each.
            internTogether({ "UTF8_STRING", "_GTK_THEME_VARIANT", kIdentityClassProperty, kRoleProperty,
                             kFlashChatTaskbarMessage });
        }
    }

    // Works in two passes: first all requests go out without waiting, then the replies are
    // collected. Merging the loops would wait for the server once per name. Names already cached
    // cost nothing.
    void internTogether(std::initializer_list<const char *> names)
    {
        std::vector<std::pair<QByteArray, xcb_intern_atom_cookie_t>> asked;
        for (const char *name : names) {
            const QByteArray key(name);
            if (!m_atoms.contains(key))
                asked.emplace_back(key,
                                   xcb_intern_atom(m_conn, false, uint16_t(key.size()), key.constData()));
        }
        for (const auto &[key, cookie] : asked) {
            auto reply = wrap(xcb_intern_atom_reply(m_conn, cookie, nullptr));
            // A failed request is cached as XCB_ATOM_NONE and not repeated. property() therefore
            // tests for that value before it asks the server.
            m_atoms.insert(key, reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE));
        }
    }

    ~Private() override
    {
        // At process exit the application object may already be gone, and the filter list with it.
        if (m_conn && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        // Returning false leaves the event to Qt; only our own flash message is swallowed with
        // true.
        if (eventType != "xcb_generic_event_t" || !message)
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit of response_type marks events made by xcb_send_event, as the flash message
        // is. Masking it turns 161 into 33, the client message code; without the mask no sent
        // message would match.
        if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE)
            return false;
        const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
        // Type 0 is excluded on its own because atom() gives 0 when interning failed, and the two
        // would then compare equal.
        if (client->type == 0 || client->type != atom(kFlashChatTaskbarMessage))
            return false;
        Q_EMIT m_q->flashMessageReceived(client->window);
        return true;
    }

    // The first use of a name costs a round trip to the server, later ones only a hash lookup.
    xcb_atom_t atom(const char *name)
    {
        internTogether({ name });
        return m_atoms.value(QByteArray(name));
    }

    // The raw value of a property (any type), up to 64 KiB.
    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t *typeOut = nullptr,
                        uint8_t *formatOut = nullptr) const
    {
        if (!window || name == XCB_ATOM_NONE)
            return {};
        // The length is counted in units of four bytes: 16384 * 4 = 65536 bytes. A longer value is
        // cut there without notice.
        auto reply = wrap(xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, false, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384),
            nullptr));
        // A property that is not set still brings a reply, with type none. The out parameters stay
        // untouched then, which is why cardinals() starts its format at 0.
        if (!reply || reply->type == XCB_ATOM_NONE)
            return {};
        if (typeOut)
            *typeOut = reply->type;
        if (formatOut)
            *formatOut = reply->format;
        const int length = xcb_get_property_value_length(reply.get());
        // The bytes are copied, since the reply that holds them is freed on return.
        return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
    }

    // Reads lists of 32-bit items of whatever type, so it also serves for window ids and atoms. A
    // missing property or another format gives an empty list; 12 bytes of format 32 give three
    // values.
    QList<quint32> cardinals(xcb_window_t window, xcb_atom_t name) const
    {
        uint8_t format = 0;
        const QByteArray raw = property(window, name, nullptr, &format);
        QList<quint32> values;
        if (format != 32)
            return values;
        const qsizetype count = raw.size() / qsizetype(sizeof(quint32));
        values.resize(count);
        if (count)
            std::memcpy(values.data(), raw.constData(), size_t(count) * sizeof(quint32));
        return values;
    }

    // Decodes as UTF-8 whatever type the property declares. One closing NUL, which some clients
    // store, is dropped so that comparisons match.
    QString text(xcb_window_t window, const char *name)
    {
        QByteArray raw = property(window, atom(name));
        if (raw.endsWith('\0'))
            raw.chop(1);
        return QString::fromUtf8(raw);
    }

    // Only queues the change: callers write several properties and then flush once themselves.
    void setText(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, const QByteArray &value)
    {
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, name, type, 8, uint32_t(value.size()),
                            value.constData());
    }

    // `destination` receives the event, while `window` is the one it speaks about; for window
    // manager requests the two differ. `data` may hold at most five values, the size of data32,
    // and the rest stay zero.
    void sendClientMessage(xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                           std::initializer_list<quint32> data, uint32_t eventMask)
    {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof(event));
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        int i = 0;
        for (quint32 value : data)
            event.data.data32[i++] = value;
        xcb_send_event(m_conn, false, destination, eventMask, reinterpret_cast<const char *>(&event));
        xcb_flush(m_conn);
    }

    // Asked anew on each call and not cached, so a window manager that starts or goes away while
    // the program runs is noticed.
    bool windowManagerRunning()
    {
        const auto check = cardinals(m_root, atom("_NET_SUPPORTING_WM_CHECK"));
        if (check.isEmpty() || !check.first())
            return false;
        // A stale property from a window manager that has gone away points at a window without it.
        const auto self = cardinals(check.first(), atom("_NET_SUPPORTING_WM_CHECK"));
        return !self.isEmpty() && self.first() == check.first();
    }

    // Sends a request whose failure (a window that vanished meanwhile) must not reach Qt's error log.
    static bool succeeded(xcb_connection_t *c, xcb_void_cookie_t cookie)
    {
        // Waits until the server has handled the request and takes the error out of the queue. The
        // cookie must come from a "_checked" call, otherwise the error would travel as an event.
        xcb_generic_error_t *error = xcb_request_check(c, cookie);
        std::free(error);
        return !error;
    }

    // Top-level windows whose text property equals value exactly (none for an empty value).
    QList<WindowId> windowsWhere(const char *property, const QString &value)
    {
        QList<WindowId> found;
        // Foreign windows have no such property and read as empty text, so an empty value would
        // match all of them.
        if (value.isEmpty())
            return found;
        for (WindowId w : m_q->topLevelWindows()) {
            if (text(w, property) == value)
                found.append(w);
        }
        return found;
    }

    qreal devicePixelRatio() const
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->devicePixelRatio() : 1.0;
    }

    WindowSystem *m_q;
    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
    // Entries never need refreshing: an atom keeps its number as long as the X server runs.
    QHash<QByteArray, xcb_atom_t> m_atoms;
};

// Created on first use and never deleted, so pointers to it and signal connections stay valid
// until the process ends.
WindowSystem *WindowSystem::instance()
{
    static WindowSystem *self = new WindowSystem;
    return self;
}

WindowSystem::WindowSystem()
    : m_d(new Private(this))
{
}

WindowSystem::~WindowSystem()
{
    delete m_d;
}

bool WindowSystem::isAvailable() const
{
    return m_d->m_conn != nullptr;
}

WindowId WindowSystem::windowOf(QWidget *topLevel) const
{
    if (!m_d->m_conn || !topLevel)
        return 0;
    // A child widget is accepted too, as window() climbs to its top-level widget. winId() creates
    // the native window when there is none yet.
    return WindowId(topLevel->window()->winId());
}

bool WindowSystem::setIdentity(WindowId window, const QString &identityClass, const QString &role)
{
    if (!m_d->m_conn || !window)
        return false;
    // Both halves need their closing NUL, giving "quillmere\0QuillMere\0", 20 bytes; wmClass()
    // splits at these.
    const QByteArray wmClass = QByteArrayLiteral("quillmere") + '\0' + QByteArray(kWmClass) + '\0';
    m_d->setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
    const xcb_atom_t utf8 = m_d->atom("UTF8_STRING");
    m_d->setText(window, m_d->atom(kIdentityClassProperty), utf8, identityClass.toUtf8());
    m_d->setText(window, m_d->atom(kRoleProperty), utf8, role.toUtf8());
    // Without the flush the requests could sit in the client's buffer while other processes
    // already search for the window. The true result means they were sent, not that the server
    // accepted them.
    xcb_flush(m_d->m_conn);
    return true;
}

bool WindowSystem::setThemeVariant(WindowId window, bool dark)
{
    if (!m_d->m_conn || !window)
        return false;
    m_d->setText(window, m_d->atom("_GTK_THEME_VARIANT"), m_d->atom("UTF8_STRING"),
                 dark ? QByteArrayLiteral("dark") : QByteArrayLiteral("light"));
    xcb_flush(m_d->m_conn);
    return true;
}

bool WindowSystem::windowManagerRunning() const
{
    return m_d->m_conn && m_d->windowManagerRunning();
}

QList<WindowId> WindowSystem::topLevelWindows() const
{
    QList<WindowId> windows;
    if (!m_d->m_conn)
        return windows;
    if (m_d->windowManagerRunning()) {
        for (quint32 w : m_d->cardinals(m_d->m_root, m_d->atom("_NET_CLIENT_LIST")))
            windows.append(w);
        return windows;
    }
    // With no window manager nothing reparents windows, so the clients are direct children of the
    // root. The server lists them from bottom to top, an order activate() relies on.
    auto tree = wrap(xcb_query_tree_reply(m_d->m_conn, xcb_query_tree(m_d->m_conn, m_d->m_root), nullptr));
    if (!tree)
        return windows;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i)
        windows.append(children[i]);
    return windows;
}

QString WindowSystem::identityClass(WindowId window) const
{
    return m_d->m_conn ? m_d->text(window, kIdentityClassProperty) : QString();
}

QString WindowSystem::role(WindowId window) const
{
    return m_d->m_conn ? m_d->text(window, kRoleProperty) : QString();
}

QString WindowSystem::wmClass(WindowId window) const
{
    if (!m_d->m_conn)
        return {};
    // WM_CLASS holds "instance\0class\0".
    const QList<QByteArray> parts = m_d->property(window, XCB_ATOM_WM_CLASS).split('\0');
    // "quillmere\0QuillMere\0" splits into three parts, the last one empty, and the class is at
    // index 1. A missing property gives fewer than two.
    return parts.size() >= 2 ? QString::fromLocal8Bit(parts.at(1)) : QString();
}

QString WindowSystem::title(WindowId window) const
{
    if (!m_d->m_conn)
        return {};
    QString name = m_d->text(window, "_NET_WM_NAME");
    if (name.isEmpty())
        name = m_d->text(window, "WM_NAME");
    return name;
}

bool WindowSystem::setTitle(WindowId window, const QString &title)
{
    if (!m_d->m_conn || !window)
        return false;
    const QByteArray utf8 = title.toUtf8();
    m_d->setText(window, m_d->atom("_NET_WM_NAME"), m_d->atom("UTF8_STRING"), utf8);
    m_d->setText(window, XCB_ATOM_WM_NAME, m_d->atom("UTF8_STRING"), utf8);
    xcb_flush(m_d->m_conn);
    return true;
}

qint64 WindowSystem::processId(WindowId window) const
{
    if (!m_d->m_conn)
        return 0;
    const auto pid = m_d->cardinals(window, m_d->atom("_NET_WM_PID"));
    return pid.isEmpty() ? 0 : qint64(pid.first());
}

bool WindowSystem::isViewable(WindowId window) const
{
    if (!m_d->m_conn || !window)
        return false;
    auto attributes = wrap(xcb_get_window_attributes_reply(
        m_d->m_conn, xcb_get_window_attributes(m_d->m_conn, window), nullptr));
    // A window that has vanished yields no reply and counts as not viewable.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

QRect WindowSystem::geometry(WindowId window) const
{
    if (!m_d->m_conn || !window)
        return {};
    auto geometry = wrap(xcb_get_geometry_reply(m_d->m_conn, xcb_get_geometry(m_d->m_conn, window), nullptr));
    if (!geometry)
        return {};
    // The position in the geometry reply is relative to the parent, often a window manager's
    // frame. Translating the window's own corner (0, 0) to the root gives the place on the
    // desktop.
    auto translated = wrap(xcb_translate_coordinates_reply(
        m_d->m_conn, xcb_translate_coordinates(m_d->m_conn, window, m_d->m_root, 0, 0), nullptr));
    if (!translated)
        return {};
    const qreal dpr = m_d->devicePixelRatio();
    // With a ratio of 2, a position of 300 becomes 150 and a width of 801 becomes 401, as halves
    // round up.
    return QRect(qRound(translated->dst_x / dpr), qRound(translated->dst_y / dpr),
                 qRound(geometry->width / dpr), qRound(geometry->height / dpr));
}

WindowId WindowSystem::findFirst(const QString &identityClass) const
{
    const QList<WindowId> all = findAll(identityClass);
    return all.isEmpty() ? 0 : all.first();
}

QList<WindowId> WindowSystem::findAll(const QString &identityClass) const
{
    return m_d->windowsWhere(kIdentityClassProperty, identityClass);
}

QList<WindowId> WindowSystem::findByRole(const QString &role) const
{
    return m_d->windowsWhere(kRoleProperty, role);
}

bool WindowSystem::requestClose(WindowId window)
{
    if (!m_d->m_conn || !window)
        return false;
    // An empty event mask delivers the message to the client that created the window.
    m_d->sendClientMessage(window, window, m_d->atom("WM_PROTOCOLS"),
                           { m_d->atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME }, XCB_EVENT_MASK_NO_EVENT);
    return true;
}

bool WindowSystem::postFlashMessage(WindowId window)
{
    if (!m_d->m_conn || !window)
        return false;
    m_d->sendClientMessage(window, window, m_d->atom(kFlashChatTaskbarMessage), {}, XCB_EVENT_MASK_NO_EVENT);
    return true;
}

bool WindowSystem::setDemandsAttention(WindowId window, bool on)
{
    if (!m_d->m_conn || !window)
        return false;
    xcb_icccm_wm_hints_t hints;
    std::memset(&hints, 0, sizeof(hints));
    // The present hints are read first because setting them replaces the whole property; input,
    // icon and group hints would be lost otherwise. A window without hints starts from the zeroed
    // struct.
    xcb_icccm_get_wm_hints_reply(m_d->m_conn, xcb_icccm_get_wm_hints(m_d->m_conn, window), &hints, nullptr);
    if (on)
        hints.flags |= XCB_ICCCM_WM_HINT_X_URGENCY;
    else
        hints.flags &= ~uint32_t(XCB_ICCCM_WM_HINT_X_URGENCY);
    xcb_icccm_set_wm_hints(m_d->m_conn, window, &hints);

    const xcb_atom_t netState = m_d->atom("_NET_WM_STATE");
    const xcb_atom_t attention = m_d->atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    if (m_d->windowManagerRunning()) {
        // The window manager listens on the root with these masks and changes the state itself.
        // The values are the action, one state, no second state, and 1 for a normal application as
        // source.
        m_d->sendClientMessage(m_d->m_root, window, netState,
                               { on ? kStateAdd : kStateRemove, attention, 0, 1, 0 },
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    } else {
        // Without a window manager the client owns _NET_WM_STATE itself.
        QList<quint32> states = m_d->cardinals(window, netState);
        // Removing first keeps the atom from being listed twice when it is switched on again; the
        // other states stay as they were.
        states.removeAll(attention);
        if (on)
            states.append(attention);
        xcb_change_property(m_d->m_conn, XCB_PROP_MODE_REPLACE, window, netState, XCB_ATOM_ATOM, 32,
                            uint32_t(states.size()), states.constData());
    }
    xcb_flush(m_d->m_conn);
    return true;
}

bool WindowSystem::demandsAttention(WindowId window) const
{
    if (!m_d->m_conn || !window)
        return false;
    xcb_icccm_wm_hints_t hints;
    std::memset(&hints, 0, sizeof(hints));
    if (xcb_icccm_get_wm_hints_reply(m_d->m_conn, xcb_icccm_get_wm_hints(m_d->m_conn, window), &hints,
                                     nullptr)
        && (hints.flags & XCB_ICCCM_WM_HINT_X_URGENCY))
        return true;
    return m_d->cardinals(window, m_d->atom("_NET_WM_STATE"))
        .contains(m_d->atom("_NET_WM_STATE_DEMANDS_ATTENTION"));
}

bool WindowSystem::activate(WindowId window)
{
    if (!m_d->m_conn || !window)
        return false;
    if (m_d->windowManagerRunning()) {
        // True only says that the request went out; the window manager decides whether the window
        // gets the focus.
        m_d->sendClientMessage(m_d->m_root, window, m_d->atom("_NET_ACTIVE_WINDOW"),
                               { kSourcePager, XCB_CURRENT_TIME, 0 },
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        return true;
    }
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    const bool raised = Private::succeeded(
        m_d->m_conn, xcb_configure_window_checked(m_d->m_conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
    // What a window manager does for us otherwise: the window's dialogs (the viewable windows transient for
    // it) stay above it, in their order, and the topmost of them takes the keyboard; a modal dialog left
    // under its window could be neither seen nor answered, and the window takes no input while it is open.
    WindowId focus = window;
    // Raising the dialogs from bottom to top keeps their order. With D1 and D2 below the just
    // raised W, D1 goes on top, then D2, leaving W, D1, D2 and the focus on D2.
    for (WindowId w : topLevelWindows()) {
        // An unmapped window cannot take the focus; the server would answer with an error.
        if (w == window || !isViewable(w))
            continue;
        const QList<quint32> owner = m_d->cardinals(w, XCB_ATOM_WM_TRANSIENT_FOR);
        if (owner.isEmpty() || owner.first() != window)
            continue;
        if (Private::succeeded(
                m_d->m_conn,
                xcb_configure_window_checked(m_d->m_conn, w, XCB_CONFIG_WINDOW_STACK_MODE, &above)))
            focus = w;
    }
    const bool focused = Private::succeeded(
        m_d->m_conn,
        xcb_set_input_focus_checked(m_d->m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, focus, XCB_CURRENT_TIME));
    return raised && focused;
}

bool WindowSystem::restore(WindowId window)
{
    if (!m_d->m_conn || !window)
        return false;
    // Mapping has to come before activate(), since the server refuses the focus to a window that
    // is not viewable.
    if (!isViewable(window)) {
        if (m_d->windowManagerRunning()) {
            // Ask the window manager to undo a minimise (it maps the window on activation as well).
            m_d->sendClientMessage(m_d->m_root, window, m_d->atom("_NET_WM_STATE"),
                                   { kStateRemove, m_d->atom("_NET_WM_STATE_HIDDEN"), 0, 1, 0 },
                                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        }
        if (!Private::succeeded(m_d->m_conn, xcb_map_window_checked(m_d->m_conn, window)))
            return false;
    }
    return activate(window);
}

WindowId WindowSystem::activeWindow() const
{
    if (!m_d->m_conn)
        return 0;
    if (m_d->windowManagerRunning()) {
        const auto active = m_d->cardinals(m_d->m_root, m_d->atom("_NET_ACTIVE_WINDOW"));
        return active.isEmpty() ? 0 : active.first();
    }
    auto focus = wrap(xcb_get_input_focus_reply(m_d->m_conn, xcb_get_input_focus(m_d->m_conn), nullptr));
    // None, pointer-root and the root itself all mean that no particular window holds the focus.
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT
        || focus->focus == m_d->m_root)
        return 0;
    // The focus may sit on a child window; the answer is the top-level window that contains it.
    xcb_window_t current = focus->focus;
    // Climbs parent by parent until the next one up is the root. The bound ends the walk in case
    // the tree keeps changing meanwhile, and a window that vanishes on the way gives 0.
    for (int depth = 0; depth < 64; ++depth) {
        auto tree = wrap(xcb_query_tree_reply(m_d->m_conn, xcb_query_tree(m_d->m_conn, current), nullptr));
        if (!tree)
            return 0;
        if (tree->parent == m_d->m_root || tree->parent == XCB_NONE)
            return current;
        current = tree->parent;
    }
    return 0;
}

QRect WindowSystem::workArea(QScreen *screen) const
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (m_d->m_conn) {
        const auto area = m_d->cardinals(m_d->m_root, m_d->atom("_NET_WORKAREA"));
        const auto desktop = m_d->cardinals(m_d->m_root, m_d->atom("_NET_CURRENT_DESKTOP"));
        // The property holds x, y, width and height for each desktop in turn, so desktop 2 starts
        // at index 8. When the list is too short for the current desktop, the first entry is used.
        qsizetype index = desktop.isEmpty() ? 0 : qsizetype(desktop.first()) * 4;
        if (index + 4 > area.size())
            index = 0;
        if (area.size() >= index + 4 && area.at(index + 2) > 0 && area.at(index + 3) > 0) {
            const qreal dpr = m_d->devicePixelRatio();
            // The position is cast back to signed because cardinals() delivers unsigned values.
            // `screen` plays no part here, only in the fallback below.
            return QRect(qRound(qint32(area.at(index)) / dpr), qRound(qint32(area.at(index + 1)) / dpr),
                         qRound(area.at(index + 2) / dpr), qRound(area.at(index + 3) / dpr));
        }
    }
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace quillmere::host::x11

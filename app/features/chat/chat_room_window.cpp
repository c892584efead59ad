/*
 * Runs one chat room's window: it builds the page column, ties the hub client, timeline, feed and
 * message list together, and turns hub frames and window events into state, notices and outgoing
 * frames. The constructor builds and wires; start() then subscribes to the client and connects it.
 * What the user composes goes from sendComposed() through stageSend(), which adds the local rows,
 * to dispatchSend(), which gives the frames to the timeline. Coroutines here can outlive the
 * window, so they test a guarded pointer after a wait before they touch its members. A confirmed
 * leave and a kick both finish in endProcess().
 */
#include "app/features/chat/chat_room_window.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/rounded_field.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/core/chat_diagnostics.h"
#include "app/core/spawn.h"
#include "app/features/chat/chat_app_bar.h"
#include "app/features/chat/chat_forwards.h"
#include "app/features/chat/chat_message_feed.h"
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/download_registry.h"
#include "app/features/chat/files/chat_attachments.h"
#include "app/features/chat/forward_room_sheet.h"
#include "app/features/chat/leave_room_dialog.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/features/chat/room_actions.h"
#include "app/services/hub/hub_client.h"
#include "channel/native_methods.h"

#include "app/data/paths.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_wait.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroTimer>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <sys/time.h>
#include <unistd.h>

namespace quillmere::app {

namespace native = channel::native;

namespace {

// The exit code the fall-back ends the process with; read by a signal handler.
volatile std::sig_atomic_t endCode = 0;

const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kUid = QStringLiteral("uid");

using hub::textOf;

// Stricter than toBool(): only a real boolean counts. The number 1 and the text "true" both give
// false, and so does a missing key, whose value is invalid.
bool isTrue(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}

// The empty strip that holds a place in the column until its real view is put in.
class Placeholder : public QWidget {
public:
    // A height of 0 leaves the strip free to stretch, as the list's place needs; 64 fixes the
    // input bar's place.
    Placeholder(const QString &name, int height, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(name);
        if (height > 0)
            setFixedHeight(height);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The strip without a fixed height paints nothing, so the window's background shows where
        // the messages will be.
        if (minimumHeight() == 0)
            return;
        // The input bar's place: white under a thin line, as the bar itself will be.
        const Theme t = AppTheme::lightChatTheme();
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QPen(t.divider, 1));
        p.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    }
};

} // namespace

// m_client is read from the stored context, because the parameter has been moved from by then. The
// constructor opens no connection; that waits for start().
ChatRoomWindow::ChatRoomWindow(ChatRoomContext context, QString roomId, QString title, QString myUid,
                               QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_client(m_context.client)
    , m_state(std::move(roomId), std::move(title), std::move(myUid))
{
    Q_ASSERT(m_client);
    setObjectName(QStringLiteral("ChatRoomWindow"));
    setWindowTitle(m_state.title);
    // The page keeps its own light look whatever the process's theme mode is.
    const Theme look = AppTheme::lightChatTheme();
    setAutoFillBackground(true);
    setPalette(AppTheme::palette(look));
    setStyleSheet(AppTheme::styleSheet(look));
    m_markReadRetryTimer = new QTimer(this);
    m_markReadRetryTimer->setSingleShot(true);
    connect(m_markReadRetryTimer, &QTimer::timeout, this, [this] {
        // A retry keeps the count; only a fresh read mark starts it again.
        if (!m_released && m_state.isWindowActive())
            m_client->markRead(m_timeline->unreadIds(m_client->effectiveUid()));
    });
    // The feed gets the taskbar and sound effects as callbacks. Its read marks go through
    // sendMarkRead(), so they follow the same active-window check as those of the window itself.
    ChatMessageFeed::Effects effects;
    effects.flashTaskbar = m_context.flashTaskbar;
    effects.flashTaskbarIfInactive = m_context.flashTaskbarIfInactive;
    effects.playMessageSound = m_context.playMessageSound;
    effects.markRead = [this] { sendMarkRead(); };
    // The timeline is made before the feed, which is given a reference to it.
    m_timeline = new ChatTimeline(*m_client, m_state.myUid, this);
    m_feed = new ChatMessageFeed(*m_client, *m_timeline, m_state, std::move(effects), this);
    connect(m_timeline, &ChatTimeline::rowsRetired, this, [this](const QList<QVariantMap> &retired) {
        // The hub has its copy of the message now: our own picture files are no longer read by anyone.
        for (const QVariantMap &row : retired)
            removeRowFiles(row);
    });
    // Retired and dropped rows end in the same clean-up, so the files noted for a row are deleted
    // whichever way it goes.
    connect(m_timeline, &ChatTimeline::rowDropped, this, &ChatRoomWindow::removeRowFiles);
    connect(m_timeline, &ChatTimeline::fileSendFailed, this,
            [](const QString &reason) { logToFile(QStringLiteral("❌ file send failed: ") + reason); });
    connect(m_timeline, &ChatTimeline::sendNotConfirmed, this, &ChatRoomWindow::onSendNotConfirmed);
    m_forwards = new ChatForwards(*m_client, m_state.roomId, m_state.myUid, this);
    // "전달" in a message's actions opens the forward sheet for it (a deleted message with its text blanked).
    connect(this, &ChatRoomWindow::forwardRequested, this,
            [this](const data::ChatMessage &message) { showForwardRoomSelector(message.toMap()); });
    connect(m_forwards, &ChatForwards::forwarded, this, [this] {
        // Counted rather than shown at once, so forwards that finish close together get their
        // notices one after another.
        ++m_forwardNoticesQueued;
        showNextForwardNotice();
    });
    connect(m_forwards, &ChatForwards::forwardNotConfirmed, this,
            [this](const QString &requestId, const QString &reason, bool uncertain) {
                // A forward the hub refused stored nothing and is not told as delivered; one not known to
                // be stored gets the notices of any unconfirmed send.
                onSendNotConfirmed(QVariantMap { { kType, QStringLiteral("forward_not_confirmed") },
                                                 { QStringLiteral("requestId"), requestId },
                                                 { QStringLiteral("reason"), reason },
                                                 { QStringLiteral("uncertain"), uncertain } });
            });
    // What the user typed comes back into view as its failed row.
    connect(m_timeline, &ChatTimeline::failedRowAdded, m_feed, &ChatMessageFeed::scrollToEndRequested);
    buildLayout();
    // attachMessageList() uses m_actions, so no list can be attached before this point.
    m_actions = new ChatRoomActions(*this);
    m_actions->setNoteWindowOpener(m_context.openNoteWindow);
}

void ChatRoomWindow::focusEditor()
{
    Q_EMIT editorFocusRequested();
    if (m_context.focusWebView)
        m_context.focusWebView();
}

// The order matters. m_released is set first, so handlers that still run during the teardown
// return early. The room_close frame goes out before the client is disposed of, and the client's
// signals are cut before the disposal can raise more of them. The disposal is spawned on the
// client and not on this window, which is about to be gone.
ChatRoomWindow::~ChatRoomWindow()
{
    m_released = true;
    m_feed->stop();
    m_markReadRetryTimer->stop();
    // A window destroyed late in the shut-down may find no application object any more.
    if (qApp)
        disconnect(qApp, nullptr, this, nullptr);
    // Best effort: a closed connection or a disposed client drops the frame.
    m_client->send(QVariantMap {
        { kType, QStringLiteral("room_close") }, { kRoomId, m_state.roomId }, { kUid, m_state.myUid } });
    disconnect(m_client, nullptr, this, nullptr);
    spawn(m_client, m_client->dispose());
}

void ChatRoomWindow::buildLayout()
{
    m_appBar = new ChatAppBar(m_state, m_context.network, this);
    connect(m_appBar, &ChatAppBar::searchRequested, this, &ChatRoomWindow::toggleSearch);
    connect(m_appBar, &ChatAppBar::participantsRequested, this, &ChatRoomWindow::participantsRequested);
    connect(m_appBar, &ChatAppBar::menuRequested, this, &ChatRoomWindow::menuRequested);

    m_searchBar = new QWidget(this);
    m_searchBar->setObjectName(QStringLiteral("ChatSearchBar"));
    m_searchField = new QLineEdit(m_searchBar);
    m_searchField->setObjectName(QStringLiteral("ChatSearchField"));
    m_searchField->setPlaceholderText(QStringLiteral("메시지를 검색해보세요."));
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: white; border-radius: 18px; "
                                                "padding: 7px 10px; }"));
    const Theme t = AppTheme::lightChatTheme();
    m_searchField->addAction(assetIcon(QStringLiteral("assets/icons/search.svg"), t.hint, QSize(18, 18)),
                             QLineEdit::LeadingPosition);
    QAction *clear = addClearAction(m_searchField, t.hint, QSize(18, 18));
    clear->setObjectName(QStringLiteral("ChatSearchClear"));
    clear->setToolTip(QStringLiteral("지우기"));
    connect(m_searchField, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_state.setSearchQuery(text); });
    auto *searchLayout = new QVBoxLayout(m_searchBar);
    searchLayout->setContentsMargins(12, 8, 12, 8);
    searchLayout->addWidget(m_searchField);
    m_searchBar->setVisible(false);
    // setSearching(false) empties only the stored query. Without the clear here, the old text
    // would still stand in the field when the search is next opened.
    connect(&m_state, &ChatRoomState::searchChanged, this, [this] {
        m_searchBar->setVisible(m_state.isSearching());
        if (!m_state.isSearching() && !m_searchField->text().isEmpty())
            m_searchField->clear();
    });

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addWidget(m_appBar);
    m_column->addWidget(m_searchBar);
    m_listView = new Placeholder(QStringLiteral("MessageListSlot"), 0, this);
    // The stretch of 1 gives the list all the height that the bars leave over.
    m_column->addWidget(m_listView, 1);
    m_inputBar = new Placeholder(QStringLiteral("InputBarSlot"), 64, this);
    m_column->addWidget(m_inputBar);
}

// Swaps a strip of the column for its real view without moving its neighbours. The index is read
// while the old widget is still in the layout: the list's place is index 2, so the new list goes
// in at 2 and the input bar stays behind it at 3. With an empty slot the widget goes to the end of
// the column. deleteLater() keeps the old widget valid for the removal that follows.
void ChatRoomWindow::replaceSlot(QPointer<QWidget> &slot, QWidget *widget, int stretch)
{
    const int index = slot ? m_column->indexOf(slot.data()) : m_column->count();
    if (slot)
        slot->deleteLater();
    if (slot)
        m_column->removeWidget(slot.data());
    widget->setParent(this);
    m_column->insertWidget(index, widget, stretch);
    widget->show();
    slot = widget;
}

void ChatRoomWindow::setMessageListView(QWidget *view)
{
    replaceSlot(m_listView, view, 1);
}

// Ties a list to the timeline, the state and the feed. The connections carry only later changes,
// so the current members, host, rows and query are pushed once at the end. The lambdas use the
// list as their context object and therefore end with it.
void ChatRoomWindow::attachMessageList(chat::MessageList *list)
{
    setMessageListView(list);
    m_actions->attachList(list);
    list->setMyUid(m_state.myUid);
    // Nothing but the background until the room's first history says whether there is anything to show
    // (the timeline has taken the history in by the time this runs). A list attached after the start may
    // come after that history, and shows what it is given.
    if (!m_started) {
        list->setHistoryPending(true);
        connect(m_client, &hub::HubClient::historyReceived, list, [list] { list->setHistoryPending(false); });
    }
    list->setNetwork(m_context.network);
    // File cards and link previews, for as long as the list lives.
    ChatAttachments::attach(list, m_context.network);
    // The list is told separately which rows are local. On an insert or change the ids are renewed
    // before the rows are handed over, on a removal after the rows are out, so a local row in the
    // list does not stand there with its id unknown.
    const auto showLocalRows = [this, list] { list->setLocalPlaceholderIds(m_timeline->localRowIds()); };
    const auto showMessages = [this, list, showLocalRows] {
        showLocalRows();
        list->setMessages(m_timeline->allRows());
    };
    // Only the rows a change names are handed over.
    connect(m_timeline, &ChatTimeline::rowsInserted, list, [this, list, showLocalRows](int first, int last) {
        showLocalRows();
        list->insertMessages(first, m_timeline->rowsIn(first, last));
    });
    connect(m_timeline, &ChatTimeline::rowsChanged, list, [this, list, showLocalRows](int first, int last) {
        showLocalRows();
        list->changeMessages(first, m_timeline->rowsIn(first, last));
    });
    connect(m_timeline, &ChatTimeline::rowsRemoved, list, [list, showLocalRows](int first, int last) {
        // Both ends are inclusive: removing rows 3 to 5 gives 5 - 3 + 1 = 3 rows from index 3.
        list->removeMessages(first, last - first + 1);
        showLocalRows();
    });
    connect(m_timeline, &ChatTimeline::rowsReset, list, showMessages);
    const auto showMembers = [this, list] {
        QStringList uids;
        for (const data::ChatMemberLite &m : m_state.members())
            uids.append(m.uid);
        list->setMembers(uids);
    };
    // Without a meta, or without the key in it, the value is invalid and the list gets an empty
    // host uid.
    const auto showHost
        = [this, list] { list->setHostUid(m_state.metaValue(QStringLiteral("hostUid")).toString()); };
    connect(&m_state, &ChatRoomState::membersChanged, list, showMembers);
    connect(&m_state, &ChatRoomState::roomMetaChanged, list, showHost);
    connect(&m_state, &ChatRoomState::searchChanged, list,
            [this, list] { list->setSearchQuery(m_state.searchQuery()); });
    connect(list, &chat::MessageList::visibleRowsChanged, m_feed,
            [this, list](const QList<chat::RowPosition> &rows) {
                // Reduces the visible rows to their lowest and highest index, in whatever order
                // they come: 7, 4, 5 gives first 4 and last 7. With no visible rows both stay at
                // -1, which the feed receives as it is.
                int first = -1;
                int last = -1;
                for (const chat::RowPosition &row : rows) {
                    first = first < 0 ? row.index : qMin(first, row.index);
                    last = qMax(last, row.index);
                }
                m_feed->visibleRowsChanged(first, last, static_cast<int>(list->shownMessages().size()));
            });
    connect(this, &ChatRoomWindow::pictureQueued, list, [list] { list->setScrollAfterImageLoad(true); });
    connect(list, &chat::MessageList::retrySendRequested, m_timeline, &ChatTimeline::retry);
    connect(list, &chat::MessageList::removeFailedRequested, m_timeline, &ChatTimeline::remove);
    // After the rows of the latest list are in.
    connect(m_feed, &ChatMessageFeed::scrollToEndRequested, list,
            [list] { QTimer::singleShot(0, list, [list] { list->scrollToEnd(); }); });
    showMembers();
    showHost();
    showMessages();
    list->setSearchQuery(m_state.searchQuery());
}

void ChatRoomWindow::setInputBar(QWidget *bar)
{
    replaceSlot(m_inputBar, bar, 0);
}

// Takes effect once; later calls return at the top. The client's signals are connected before
// connect() is spawned, so no early frame goes unheard. A list attached before this call waits for
// the first history, see attachMessageList().
void ChatRoomWindow::start()
{
    if (m_started)
        return;
    m_started = true;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState appState) {
        const bool active = appState == Qt::ApplicationActive;
        // The flag has to be set before sendMarkRead(), which sends nothing while the state says
        // the window is inactive.
        setWindowActive(active);
        sendRoomFocus(active);
        if (active)
            sendMarkRead();
    });
    // The files downloaded earlier, as far as they still exist.
    QString registryError;
    // There are three outcomes: a loaded registry goes into the state, an error text is logged,
    // and with neither the state keeps the registry it has.
    if (const auto registry = loadDownloadRegistry(downloadRegistryFile(), &registryError))
        m_state.setDownloadRegistry(*registry);
    else if (!registryError.isEmpty())
        qDebug().noquote() << QStringLiteral("❌ 다운로드 기록 로드 실패: ") + registryError;
    // The first read mark and the editor's focus wait for this delay. The timer is bound to the
    // window, so it does not fire once the window is destroyed.
    QTimer::singleShot(m_timings.firstFocusMs, this, [this] {
        if (m_released)
            return;
        sendMarkRead();
        Q_EMIT editorFocusRequested();
        if (m_context.focusWebView)
            m_context.focusWebView();
    });
    connect(m_client, &hub::HubClient::frameReceived, this, &ChatRoomWindow::onHubEvent);
    connect(m_client, &hub::HubClient::membersChanged, this, &ChatRoomWindow::onMembersChanged);
    // Members or messages reach only a connection that is in the room.
    connect(m_client, &hub::HubClient::historyReceived, this, [this] { m_joinSeen = true; });
    connect(m_client, &hub::HubClient::messageReceived, this, [this] { m_joinSeen = true; });
    m_feed->start();
    connect(m_client, &hub::HubClient::roomMuteReceived, this, &ChatRoomWindow::onRoomMute);
    connect(m_client, &hub::HubClient::roomMetaReceived, this, [this](const QVariantMap &meta) {
        if (!m_released)
            m_state.applyRoomMeta(meta);
    });
    // The process's dialogs and notices follow the user's mode; the page itself stays light.
    connect(m_client, &hub::HubClient::themeReceived, this, &AppTheme::applyPushedMode);
    connect(m_client, &hub::HubClient::roomHostInfoReceived, this, [this] { update(); });
    // Every joined signal runs the whole opening sequence again, with its requests and its
    // room_open frame.
    connect(m_client, &hub::HubClient::joined, this, [this] { spawn(this, afterConnect()); });
    connect(m_client, &hub::HubClient::kicked, this, &ChatRoomWindow::onKicked);
    spawn(this, m_client->connect());
}

// The steps after a join: repeat the join, wait, ask for members, host, meta and mute state and
// announce the open room, wait again, then mark as read. The client and the room id are copied
// into the coroutine's own frame at the start.
QCoro::Task<> ChatRoomWindow::afterConnect()
{
    const QPointer<ChatRoomWindow> self(this);
    hub::HubClient *client = m_client;
    const QString roomId = m_state.roomId;
    // The hub answers this repeat idempotently; a refusal of it cannot undo the first join (onJoinDenied).
    client->joinRoom(roomId, client->effectiveUid());
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timings.afterJoinMs));
    // self is tested first, because m_released is itself a member and must not be read from a
    // destroyed window. The same order holds after the second wait.
    if (!self || m_released)
        co_return;
    client->requestMembers();
    client->requestRoomHostInfo(roomId);
    client->requestRoomMeta(roomId);
    client->requestRoomMute(roomId);
    client->send(
        QVariantMap { { kType, QStringLiteral("room_open") }, { kRoomId, roomId }, { kUid, m_state.myUid } });
    // Keeps the read mark behind the room_open frame sent just before.
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timings.markReadAfterOpenMs));
    if (!self || m_released)
        co_return;
    sendMarkRead();
}

// Answers the host's calls about this window. The call is taken by value, so it stays alive in the
// coroutine across the wait. A closing call is answered only after the user has decided, and the
// answer is success whether the user stays or leaves; an unknown method gets success as well.
QCoro::Task<channel::MethodResult> ChatRoomWindow::handleHostCall(channel::MethodCall call)
{
    if (call.method == native::kChatWindowClosing) {
        if (!m_released)
            co_await confirmLeaveRoom();
    } else if (call.method == native::kChatWindowFocusChanged) {
        // A missing or non-boolean "focused" counts as losing the focus.
        const bool focused = isTrue(call.arguments.toMap().value(QStringLiteral("focused")));
        setWindowActive(focused);
        sendRoomFocus(focused);
        if (focused)
            sendMarkRead();
    }
    co_return channel::MethodResult::success();
}

void ChatRoomWindow::setWindowActive(bool active)
{
    m_state.setWindowActive(active);
}

void ChatRoomWindow::sendRoomFocus(bool focused)
{
    // Before the connection exists the client drops it; the active state above is kept all the same.
    m_client->send(QVariantMap { { kType, QStringLiteral("room_focus") },
                                 { kRoomId, m_state.roomId },
                                 { kUid, m_state.myUid },
                                 { QStringLiteral("focused"), focused } });
}

void ChatRoomWindow::toggleSearch()
{
    m_state.setSearching(!m_state.isSearching());
    // By now the searchChanged handler has run inside setSearching() and shown the bar, so the
    // field is given the focus when it is already in view.
    if (m_state.isSearching())
        m_searchField->setFocus();
}

// A fresh read mark: it cancels a waiting retry and sets the count to zero, so it has its full
// number of retries. An inactive window marks nothing, since its messages may not have been seen;
// the mark is sent when the window becomes active again.
void ChatRoomWindow::sendMarkRead()
{
    if (m_released || !m_state.isWindowActive())
        return;
    m_markReadRetryTimer->stop();
    m_markReadRetryCount = 0;
    m_client->markRead(m_timeline->unreadIds(m_client->effectiveUid()));
}

bool ChatRoomWindow::isMarkReadRetryPending() const
{
    return m_markReadRetryTimer->isActive();
}

// Allows two retries after a fresh mark: the first failure raises the count to 1, the second to 2,
// and the third is dropped. The timer's handler calls the client directly, because sendMarkRead()
// would reset the count and a mark that keeps failing would be repeated without end.
void ChatRoomWindow::onMarkReadFailed()
{
    if (!m_state.isWindowActive() || m_markReadRetryCount >= 2)
        return;
    ++m_markReadRetryCount;
    m_markReadRetryTimer->start(m_timings.markReadRetryMs);
}

// Handles the frames the window itself reacts to and then passes every frame on through hubEvent,
// including those of a type it does not know. Only the two read-mark answers are compared with the
// room id here.
void ChatRoomWindow::onHubEvent(const QVariantMap &event)
{
    if (m_released)
        return;
    const QString type = textOf(event, kType);
    const bool thisRoom = textOf(event, kRoomId) == m_state.roomId;
    if (type == QLatin1String("join_denied")) {
        const QString reason = textOf(event, QStringLiteral("reason"));
        // A refusal for another reason gets no handling here and is only passed on below.
        if (reason == QLatin1String("presence_failed") || reason == QLatin1String("messages_unavailable"))
            onJoinDenied(reason);
    } else if (type == QLatin1String("group_history_error")) {
        // A failed load also ends the loading of older pages; without this the flag would stay
        // set.
        m_state.setLoadingOlder(false);
        const QString text = QStringLiteral("이전 대화를 불러오지 못했습니다. 새 메시지는 계속 수신합니다.");
        // A failure of the first history offers a button that asks the hub again, while a later
        // one is only told.
        if (isTrue(event.value(QStringLiteral("initial")))) {
            // The button can be pressed after the window is gone, so its handler holds a guarded
            // pointer.
            const QPointer<ChatRoomWindow> self(this);
            FloatingNotice::showNotice(this, text, 0, QStringLiteral("다시 불러오기"), [self] {
                if (self && !self->m_released)
                    self->m_client->send(QVariantMap { { kType, QStringLiteral("retry_group_history") },
                                                       { kRoomId, self->m_state.roomId } });
            });
        } else {
            showNotice(text, FloatingNotice::kUsualMs);
        }
    } else if (type == QLatin1String("flash_taskbar")) {
        if (m_context.flashTaskbar)
            m_context.flashTaskbar();
    } else if (type == QLatin1String("mark_read_ack")) {
        if (thisRoom) {
            m_markReadRetryTimer->stop();
            m_markReadRetryCount = 0;
        }
    } else if (type == QLatin1String("mark_read_failed")) {
        if (thisRoom)
            onMarkReadFailed();
    }
    Q_EMIT hubEvent(event);
}

// Sorts an unconfirmed send into three cases. An uncertain one asks the user to check the
// conversation later, one with the reason "not_connected" is told as a lost connection, and
// another certain refusal shows no notice. The event is passed on through hubEvent in all three.
void ChatRoomWindow::onSendNotConfirmed(const QVariantMap &event)
{
    if (m_released)
        return;
    const bool uncertain = isTrue(event.value(QStringLiteral("uncertain")));
    // A send the cloud refused is told by its failed row, which keeps the text: no notice blames the
    // connection for it.
    if (!uncertain && event.value(QStringLiteral("reason")).toString() != QLatin1String("not_connected")) {
        Q_EMIT hubEvent(event);
        return;
    }
    showNotice(uncertain
                   ? QStringLiteral(
                       "메시지 전송 완료를 확인하지 못했습니다. 연결 복구 후 대화 내역을 확인해 주세요.")
                   : QStringLiteral("연결이 끊겨 메시지를 보내지 못했습니다. 잠시 후 다시 시도해 주세요."),
               FloatingNotice::kUsualMs);
    Q_EMIT hubEvent(event);
}

void ChatRoomWindow::showForwardRoomSelector(const QVariantMap &message)
{
    if (m_released)
        return;
    auto *content = new ForwardRoomSheet(m_client, m_state.roomId, m_context.network);
    // Makes the content nearly fill the sheet's largest extent of 0.72: a window 1000 pixels high
    // gives 720 - 24 = 696.
    content->setMinimumHeight(int(height() * 0.72) - 24);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    sheet->setMaxExtent(0.72);
    m_forwardSheet = content;
    const QPointer<ChatRoomWindow> self(this);
    // The message is copied into the handler, so what gets forwarded is the message as it was when
    // the sheet opened, even if its row changes or goes meanwhile.
    content->onSelected = [self, message](const data::RoomListEntry &target) {
        if (self && !self->m_released)
            self->m_forwards->forward(target, message);
    };
    connect(content, &ForwardRoomSheet::finished, sheet, [sheet] { sheet->finish(1); });
    components::SheetHost::of(this)->show(sheet);
    content->start();
}

// Shows the queued notices one at a time. Of three forwards that finish together, the first is
// shown at once and leaves two queued; each timer then clears the flag and calls this method again
// until the count is 0.
void ChatRoomWindow::showNextForwardNotice()
{
    if (m_forwardNoticeShown || m_forwardNoticesQueued == 0 || m_released)
        return;
    --m_forwardNoticesQueued;
    m_forwardNoticeShown = true;
    // A hidden window still uses up the notice and its time, so old notices do not pile up until
    // it is shown.
    if (isVisible())
        showNotice(QStringLiteral("메시지를 전달했어요"), ChatForwards::kNoticeMs);
    QTimer::singleShot(ChatForwards::kNoticeMs, this, [this] {
        m_forwardNoticeShown = false;
        showNextForwardNotice();
    });
}

void ChatRoomWindow::onJoinDenied(const QString &reason)
{
    if (m_joinSeen) {
        // The room already sent this connection its members or messages, so the first join went through:
        // the refusal answers the repeated join and must not close a working window.
        qDebug() << "chat window: repeated join refused, the window stays room=" << m_state.roomId << reason;
        return;
    }
    // Put off to the next turn of the event loop, so the alert does not open inside the client's
    // signal.
    QTimer::singleShot(0, this, [this, reason] { spawn(this, showJoinFailure(reason)); });
}

// The reason is taken by value, as the coroutine still needs it after its caller has returned.
// Once the alert is dismissed, the window closes the same way as after a kick.
QCoro::Task<> ChatRoomWindow::showJoinFailure(QString reason)
{
    if (m_released)
        co_return;
    const QPointer<ChatRoomWindow> self(this);
    const QString text = reason == QLatin1String("messages_unavailable")
        ? QStringLiteral(
            "대화 수신 연결을 시작하지 못했습니다. 인터넷 연결과 Firestore 접근 권한을 확인한 뒤 "
            "다시 입장해 주세요.")
        : QStringLiteral(
            "접속 상태를 등록하지 못했습니다. 인터넷 연결과 Firestore 접근 권한을 확인한 뒤 다시 "
            "입장해 주세요.");
    co_await AlertDialog::showAlert(this, QStringLiteral("대화방 접속 실패"), text);
    if (!self || m_released)
        co_return;
    co_await closeChatWindowByKick();
}

QCoro::Task<> ChatRoomWindow::showBanned()
{
    const QPointer<ChatRoomWindow> self(this);
    co_await AlertDialog::showAlert(this, QStringLiteral("입장 불가"),
                                    QStringLiteral("강퇴된 대화방에는 재입장할 수 없습니다."));
    if (!self)
        co_return;
    co_await closeChatWindowByKick();
}

// Follows the members and notices from them that this user was removed. The watcher is armed only
// once the user has been seen in a list, because an early list may not name them yet. For example,
// [B] is stored, [me, B] arms the watcher, and a following [B] closes the window, while an empty
// list would just be stored.
void ChatRoomWindow::onMembersChanged(const QList<data::ChatMemberLite> &members)
{
    if (m_released)
        return;
    // Members reach only a connection that is in the room.
    m_joinSeen = true;
    const bool present = std::any_of(members.cbegin(), members.cend(), [this](const data::ChatMemberLite &m) {
        return m.uid == m_state.myUid;
    });
    // An empty list says nothing about this user (a frame without members, a list not loaded yet), so only
    // a list that names others but not this user is a kick.
    if (m_kickWatcherArmed && !present && !members.isEmpty()) {
        // The close starts outside the client's signal. The state keeps the last list that named
        // the user, since setMembers() is not reached.
        QTimer::singleShot(0, this, [this] { spawn(this, closeChatWindowByKick()); });
        return;
    }
    if (present)
        m_kickWatcherArmed = true;
    m_state.setMembers(members);
}

void ChatRoomWindow::onKicked(const QVariantMap &frame)
{
    if (m_released)
        return;
    // A ban is told whoever the frame names, and this test comes first so that the user reads the
    // reason before the window closes. Any other kick counts only when it names this user.
    if (textOf(frame, QStringLiteral("reason")) == QLatin1String("banned"))
        spawn(this, showBanned());
    else if (textOf(frame, QStringLiteral("targetUid")) == m_state.myUid)
        spawn(this, closeChatWindowByKick());
}

void ChatRoomWindow::onRoomMute(const QVariantMap &muteState)
{
    if (m_released || textOf(muteState, kRoomId) != m_state.roomId)
        return;
    // Applied before the error is looked at, because this call also clears the toggle in flight;
    // after a failed save the switch can be used again.
    m_state.applyMuteState(muteState);
    if (isTrue(muteState.value(QStringLiteral("error"))))
        showNotice(QStringLiteral("팝업 설정을 저장하지 못했습니다. 다시 시도해 주세요."),
                   m_timings.noticeMs);
}

// The entry for everything composed. Blank text without a picture or file is dropped silently, and
// a picture that cannot be read is handed back to the composer. The rest goes out at once or, in a
// one-to-one room not yet known to exist, waits in a queue.
void ChatRoomWindow::sendComposed(const ComposerSend &send)
{
    if (m_released || (send.text.trimmed().isEmpty() && send.imagePath.isEmpty() && !send.file))
        return;
    QString imagePath = send.imagePath;
    if (!imagePath.isEmpty() && !QFileInfo(imagePath).isReadable()) {
        // Nothing the user entered is lost: the composer takes the send back.
        showNotice(QStringLiteral("사진을 읽지 못해 보내지 못했습니다. 다시 시도해 주세요."),
                   FloatingNotice::kUsualMs);
        Q_EMIT sendRefused(send);
        return;
    }
    // The first send of a one-to-one room makes sure its room exists: the message of a room never made
    // could not be stored.
    if (!m_directRoomReady && m_context.ensureDirectRoom && !otherUserOfRoom().isEmpty()) {
        // Its rows show at once, as being sent; the frames go when the room is there.
        m_sendsWaitingForRoom.append(stageSend(send, true));
        // Sends composed while the room is being made join the same queue; only one coroutine
        // makes the room and then sends them all.
        if (!m_ensuringDirectRoom)
            spawn(this, ensureDirectRoomThenSend());
        return;
    }
    sendNow(send);
}

// Finds the other uid in a one-to-one room's id, or gives an empty string when the id is of
// another kind or does not hold this user. An empty result makes sendComposed() skip the making of
// a room.
QString ChatRoomWindow::otherUserOfRoom() const
{
    const QString &room = m_state.roomId;
    const QString &me = m_state.myUid;
    if (!data::paths::isDirectRoomId(room) || me.isEmpty())
        return {};
    // Past the first three characters come the two uids joined by an underscore. With "ann" as
    // this user, "ann_bob" gives everything from position 4, "bob", and "bob_ann" gives the
    // leftmost 7 - 3 - 1 = 3 characters, "bob" again.
    const QString pair = room.mid(3);
    QString other;
    if (pair.startsWith(me + QLatin1Char('_')))
        other = pair.mid(me.size() + 1);
    else if (pair.endsWith(QLatin1Char('_') + me))
        other = pair.left(pair.size() - me.size() - 1);
    // Only a pair this id is truly made of.
    return !other.isEmpty() && data::paths::directRoomId(me, other) == room ? other : QString();
}

// Makes the one-to-one room within a time limit and then sends what has queued up. The queue is
// sent whether or not the room was made.
QCoro::Task<> ChatRoomWindow::ensureDirectRoomThenSend()
{
    const QPointer<ChatRoomWindow> self(this);
    m_ensuringDirectRoom = true;
    const QString other = otherUserOfRoom();
    // Shared between this coroutine and the inner one, so the flag stays valid for whichever of
    // them ends last.
    auto made = std::make_shared<bool>(false);
    // The lambda captures nothing and takes all it needs by value: parameters are kept in the
    // coroutine's frame, whereas captures would live only as long as the lambda object.
    auto ensure = [](std::function<QCoro::Task<>(QString, QString)> make, QString me, QString other,
                     std::shared_ptr<bool> done) -> QCoro::Task<void> {
        try {
            co_await make(std::move(me), std::move(other));
            *done = true;
        } catch (const std::exception &error) {
            qWarning().noquote() << "chat window: the one-to-one room was not made:" << error.what();
        }
    };
    // A room that cannot be made in time does not hold the send back: its failure then shows on its row.
    const bool inTime
        = co_await hub::awaitWithin(ensure(m_context.ensureDirectRoom, m_state.myUid, other, made),
                                    std::chrono::milliseconds(m_timings.directRoomMs));
    if (!self)
        co_return;
    m_ensuringDirectRoom = false;
    // The flag decides and not inTime, because a call that threw did end in time without making
    // the room. After a failure m_directRoomReady stays false, so the next send tries again.
    if (*made)
        m_directRoomReady = true;
    else
        ChatDiagnostics::record(
            QStringLiteral("direct_room_not_made"),
            { { QStringLiteral("room"), m_state.roomId }, { QStringLiteral("inTime"), inTime } });
    if (m_released)
        co_return;
    // The queue is emptied before the loop, so a send added during the dispatch goes into a new
    // list and not into the one being walked.
    for (const StagedSend &staged : std::exchange(m_sendsWaitingForRoom, {}))
        dispatchSend(staged);
}

void ChatRoomWindow::sendNow(const ComposerSend &send)
{
    dispatchSend(stageSend(send, false));
}

void ChatRoomWindow::dispatchSend(const StagedSend &staged)
{
    // Each frame goes with the id of its local row. A text that was not held has an empty id, as
    // stageSend() made no row for it.
    for (const auto &[frame, rowId] : staged.frames)
        m_timeline->send(frame, rowId);
}

// Puts the local rows on screen and builds the frames that belong to them, but sends nothing. With
// holdText the text also gets a row now, because its frame may wait for the room; otherwise only
// pictures and files get one here.
ChatRoomWindow::StagedSend ChatRoomWindow::stageSend(const ComposerSend &send, bool holdText)
{
    QString imagePath = send.imagePath;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString imageRow;
    if (!imagePath.isEmpty()) {
        // Lists the files to delete once the row is done with: a temporary picture and the shrunk
        // copy. A picture the user picked from their own files is not listed, so only its copy is
        // removed later.
        QStringList ownFiles;
        if (send.imageIsTemporary)
            ownFiles.append(imagePath);
        // Without a shrunk copy the picture goes out from its original path.
        if (const auto shrunk = compressImageForDesktop(imagePath)) {
            imagePath = *shrunk;
            ownFiles.append(*shrunk);
        }
        const QVariantMap placeholder
            = imagePlaceholder(m_timeline->nextLocalSeq(), m_state.myUid, imagePath, now);
        imageRow = placeholder.value(QStringLiteral("id")).toString();
        // Noted before the row is added, so the files are already on record whenever the timeline
        // retires or drops it.
        if (!ownFiles.isEmpty())
            m_rowFiles.insert(imageRow, ownFiles);
        m_timeline->addLocalRow(placeholder);
        Q_EMIT pictureQueued();
    }
    QString fileTempId;
    if (send.file) {
        const QVariantMap placeholder
            = filePlaceholder(m_timeline->nextLocalSeq(), m_state.myUid, send.file->name, now);
        fileTempId = placeholder.value(QStringLiteral("id")).toString();
        m_timeline->addLocalRow(placeholder);
    }
    StagedSend staged;
    bool heldText = false;
    // The frames are built last, since they need the final picture path and the id of the file's
    // row. Each frame is then matched to its row by the kind in its payload.
    for (QVariantMap frame : sendFrames(m_state.roomId, m_state.myUid, send, imagePath, fileTempId)) {
        const QString kind = payloadOf(frame).value(QStringLiteral("kind")).toString();
        QString rowId = kind == QLatin1String("image_path") ? imageRow
            : kind == QLatin1String("file_path")            ? fileTempId
                                                            : QString();
        if (holdText && kind == QLatin1String("text")) {
            rowId = m_timeline->addPendingText(frame);
            heldText = true;
        }
        staged.frames.append({ frame, rowId });
    }
    // A picture is left out here: pictureQueued has already told the list to scroll after the
    // image has loaded.
    if (send.file || heldText)
        Q_EMIT m_feed->scrollToEndRequested();
    return staged;
}

// take() removes the entry along with reading it, so a second call for the same row, or one for a
// row without files, finds an empty list and deletes nothing.
void ChatRoomWindow::removeRowFiles(const QVariantMap &row)
{
    for (const QString &path : m_rowFiles.take(row.value(QStringLiteral("id")).toString()))
        QFile::remove(path);
}

// Appends one line to ipc_log.txt in the current working directory. When the file cannot be
// opened, the line is dropped without a word.
void ChatRoomWindow::logToFile(const QString &message)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    QString line
        = QDateTime::fromMSecsSinceEpoch(micros / 1000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // QDateTime stops at milliseconds, so the remaining microseconds are added by hand and padded
    // to three digits: a fraction of 123045 microseconds prints as .123 and then 045. A remainder
    // of 0 adds nothing.
    if (micros % 1000 != 0)
        line += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    line += QStringLiteral(" : ") + message + QLatin1Char('\n');
    QFile file(QDir::current().filePath(QStringLiteral("ipc_log.txt")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8());
}

void ChatRoomWindow::showNotice(const QString &text, int durationMs)
{
    FloatingNotice::showNotice(this, text, durationMs);
}

// Asks before leaving, for a close from the window as well as one from the host. The two flags
// keep a second request from opening another dialog or asking again during a leave.
QCoro::Task<> ChatRoomWindow::confirmLeaveRoom()
{
    if (m_isLeaveDialogOpen || m_isLeaving)
        co_return;
    const QPointer<ChatRoomWindow> self(this);
    m_isLeaveDialogOpen = true;
    bool leave = false;
    try {
        // A dialog that throws counts as staying, because leave is still false.
        leave = co_await LeaveRoomDialog::ask(this);
    } catch (const std::exception &error) {
        qDebug() << "chat window: leave dialog failed:" << error.what();
    }
    if (!self)
        co_return;
    // Reset before the answer is looked at, so a user who stays is asked again at the next close.
    m_isLeaveDialogOpen = false;
    if (!leave || m_released)
        co_return;
    co_await leaveRoom();
}

// Leaves the room and ends the process only if that worked. A failure resets m_isLeaving, so the
// user can try again; after a success it stays set while the process ends.
QCoro::Task<> ChatRoomWindow::leaveRoom()
{
    if (m_isLeaving)
        co_return;
    m_isLeaving = true;
    const QPointer<ChatRoomWindow> self(this);
    // Carries the outcome out of the handler, so the window is tested once, before any member is
    // touched.
    bool left = true;
    try {
        co_await m_client->leaveRoom();
    } catch (const std::exception &error) {
        qDebug() << "chat window: leave failed:" << error.what();
        left = false;
    }
    if (!self)
        co_return;
    if (!left) {
        m_isLeaving = false;
        showNotice(QStringLiteral("방을 나가지 못했습니다. 연결 상태를 확인한 뒤 다시 시도해 주세요."),
                   m_timings.noticeMs);
        co_return;
    }
    endProcess(0);
}

// Closes without asking, after a kick, a ban or a failed join. m_allowPop does two jobs: it turns
// a second call into nothing, and it lets closeEvent() accept a close from now on.
QCoro::Task<> ChatRoomWindow::closeChatWindowByKick()
{
    if (m_allowPop)
        co_return;
    m_allowPop = true;
    const QPointer<ChatRoomWindow> self(this);
    hub::HubClient *client = m_client;
    // Copied because the second delay is read after waits during which the window may have been
    // destroyed.
    const ChatRoomTimings timings = m_timings;
    // Not awaited: the leave_room goes out at once while the connection is still held.
    spawn(client, client->leaveRoom());
    // Gives the leave frame time to go out before the client is disposed of.
    co_await QCoro::sleepFor(std::chrono::milliseconds(timings.kickLeaveMs));
    try {
        // A disposal that fails is only logged; the process still has to end.
        co_await client->dispose();
    } catch (const std::exception &error) {
        qDebug() << "chat window: client not disposed:" << error.what();
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(timings.kickExitMs));
    if (!self)
        co_return;
    endProcess(0);
}

// The signal comes first, so listeners run before anything is torn down. An endProcess callback in
// the context replaces the whole exit routine below.
void ChatRoomWindow::endProcess(int code)
{
    Q_EMIT ending(code);
    if (m_context.endProcess)
        m_context.endProcess(code);
    else
        endChatProcess(code, m_timings.exitFallbackMs);
}

void ChatRoomWindow::endChatProcess(int code, int fallbackMs)
{
    // The web views go first, so their renderer processes end with ours instead of being left behind.
    QList<QPointer<QWidget>> views;
    // The views are collected before any is deleted. Deleting one may take others with it, so each
    // is held by a guarded pointer and tested again. The class is matched by name, which needs no
    // web engine header.
    for (QWidget *widget : QApplication::allWidgets())
        if (widget->inherits("QWebEngineView"))
            views.append(widget);
    for (const QPointer<QWidget> &view : std::as_const(views)) {
        if (view) {
            view->close();
            delete view.data();
        }
    }
    // The fall-back lies outside the event loop, so it also ends a process whose loop never gets back to
    // its timers (a loop that will not give way, a shut-down that hangs after the loop).
    endCode = code;
    // The handler calls only _exit(), which is allowed in a signal handler; exit() is not, as it
    // runs clean-up code. The code must already be in endCode, because a handler without captures
    // has no other way to reach it.
    std::signal(SIGALRM, [](int) { _exit(endCode); });
    itimerval timer {};
    // The microsecond part has to stay below one million, hence the split: 2500 ms gives 2 s and
    // 500000 µs. The interval stays zero, so the alarm fires once. A fallbackMs of 0 would leave
    // the timer disarmed.
    timer.it_value.tv_sec = fallbackMs / 1000;
    timer.it_value.tv_usec = (fallbackMs % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    // Only asks the event loop to stop and then returns, so the alarm has to be set before it.
    QCoreApplication::exit(code);
}

void ChatRoomWindow::closeEvent(QCloseEvent *event)
{
    // The close guard: only a window that closes itself after a kick may go without asking.
    if (m_allowPop) {
        event->accept();
        return;
    }
    // Refused at once, since the answer comes later from the dialog. If the user does leave, the
    // process ends through leaveRoom() and not through this event.
    event->ignore();
    spawn(this, confirmLeaveRoom());
}

} // namespace quillmere::app

#pragma once

#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/composer/composer_send.h"
#include "channel/method_channel.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLineEdit;
class QNetworkAccessManager;
class QTimer;
class QVBoxLayout;

namespace quillmere::app {

class ChatAppBar;
class ChatMessageFeed;
class ChatRoomActions;
class ChatTimeline;
namespace hub {
class HubClient;
}

namespace chat {
class MessageList;
}

// What a chat window works with, handed in by its root view.
struct ChatRoomContext {
    hub::HubClient *client = nullptr; // the window's hub client, not connected yet; must outlive the window
    QNetworkAccessManager *network = nullptr; // room pictures from the web; none: the logo
    // Calls to the host; unset: nothing happens.
    std::function<void()> focusWebView;
    std::function<void()> flashTaskbar;
    std::function<void()> flashTaskbarIfInactive;
    std::function<void()> playMessageSound;
    // Ends the process with the code; unset: endChatProcess.
    std::function<void(int code)> endProcess;
    // Makes sure the one-to-one room of the two users exists before its first send (the room every screen
    // that opens one makes, create-only); unset: nothing is made.
    std::function<QCoro::Task<>(QString myUid, QString otherUid)> ensureDirectRoom;
    // Asks the host for a note window to the receivers (my uid, their names, my uid + "|||" + their uids);
    // unset: nothing happens.
    std::function<void(QString myUid, QString nickname, QString uid)> openNoteWindow;
};

struct ChatRoomTimings {
    int firstFocusMs = 150; // the first read mark and editor focus after start-up
    int afterJoinMs = 100; // between the repeated join and the room requests
    int markReadAfterOpenMs = 200;
    int markReadRetryMs = 2000;
    int kickLeaveMs = 120; // a closing window waits this long for its leave_room to go out
    int kickExitMs = 80;
    int noticeMs = 4000;
    int exitFallbackMs = 3000; // the process did not end by then: it ends without its loop
    int directRoomMs = 8000; // the first send of a one-to-one room waits this long for its room
};

// The one screen of a chat window process: the app bar, the search field while searching, the message list
// and the input bar, over the room's hub client. It joins the room, follows the host's focus and close
// calls, marks messages read, keeps the room's meta and members in its state, and ends its process after a
// leave, a kick, a ban or a refused join.
class ChatRoomWindow : public QWidget {
    Q_OBJECT
public:
    ChatRoomWindow(ChatRoomContext context, QString roomId, QString title, QString myUid,
                   QWidget *parent = nullptr);
    ~ChatRoomWindow() override;

    void setTimings(const ChatRoomTimings &timings) { m_timings = timings; }
    // The start-up: subscriptions, the connection, and the room requests once it is joined.
    void start();

    ChatRoomState &state() { return m_state; }
    hub::HubClient &client() { return *m_client; }
    // The room's conversation and this window's sends.
    ChatTimeline &timeline() { return *m_timeline; }
    ChatMessageFeed &feed() { return *m_feed; }
    ChatAppBar *appBar() const { return m_appBar; }
    // The room menu, its sheets, the participants and the message actions.
    ChatRoomActions &actions() { return *m_actions; }
    QWidget *searchBar() const { return m_searchBar; }
    QLineEdit *searchField() const { return m_searchField; }

    // The message list and the input bar take the places kept for them (the window owns them then).
    void setMessageListView(QWidget *view);
    // The room's message list in its place, fed by the timeline's row ranges and feeding back what it shows.
    void attachMessageList(chat::MessageList *list);
    QWidget *messageListView() const { return m_listView; }
    void setInputBar(QWidget *bar);
    QWidget *inputBar() const { return m_inputBar; }

    // Calls from the host on the native channel: "chatWindowClosing" and "chatWindowFocusChanged".
    QCoro::Task<channel::MethodResult> handleHostCall(channel::MethodCall call);

    void toggleSearch();
    // Marks the room's messages read when the window is active; a failure is retried twice.
    void sendMarkRead();
    // Asks whether to leave (once at a time) and leaves when the user says so.
    QCoro::Task<> confirmLeaveRoom();
    // Leaves the room through the hub and ends the process; a failure leaves the window open.
    QCoro::Task<> leaveRoom();
    // After a kick, a ban or a refused join: leaves without asking and ends the process, once.
    QCoro::Task<> closeChatWindowByKick();
    // Hands one send of the composer to the hub: picture, file and text frames in that order, with the
    // placeholders of the picture and the file until the hub's copies arrive.
    void sendComposed(const ComposerSend &send);
    // The editor takes the keyboard focus (a reply target was chosen).
    void focusEditor();
    // Shows a short notice over the page.
    void showNotice(const QString &text, int durationMs);
    // Appends one line to "ipc_log.txt" in the working folder: the local time to the millisecond (and the
    // microseconds when there are any), " : " and the message. Failed file sends are written there.
    static void logToFile(const QString &message);

    bool allowsClose() const { return m_allowPop; }
    bool isLeaveDialogOpen() const { return m_isLeaveDialogOpen; }
    bool isLeaving() const { return m_isLeaving; }
    bool isKickWatcherArmed() const { return m_kickWatcherArmed; }
    int markReadRetryCount() const { return m_markReadRetryCount; }
    bool isMarkReadRetryPending() const;

    // Closes the process's web views and ends its event loop with the code; when the process still runs
    // after fallbackMs (a loop that does not give way, a shut-down that hangs), it ends with the same code.
    static void endChatProcess(int code, int fallbackMs);

Q_SIGNALS:
    // Every event of the hub client that reached the page, after the page's own handling.
    void hubEvent(const QVariantMap &event);
    // The editor should take the keyboard focus.
    void editorFocusRequested();
    void participantsRequested();
    void menuRequested();
    // A send that could not go (its picture cannot be read): the composer takes it back.
    void sendRefused(const quillmere::app::ComposerSend &send);
    // A picture placeholder was added: the list shows its end once the picture is laid out.
    void pictureQueued();
    // The process is about to end with the code.
    void ending(int code);
    // "전달" in a message's action sheet: the forward sheet takes the message.
    void forwardRequested(const quillmere::app::data::ChatMessage &message);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildLayout();
    void replaceSlot(QPointer<QWidget> &slot, QWidget *widget, int stretch);
    void onHubEvent(const QVariantMap &event);
    void onSendNotConfirmed(const QVariantMap &event);
    void onMembersChanged(const QList<data::ChatMemberLite> &members);
    void onKicked(const QVariantMap &frame);
    void onRoomMute(const QVariantMap &state);
    void onJoinDenied(const QString &reason);
    void onMarkReadFailed();
    void removeRowFiles(const QVariantMap &row);
    // The frames of one send, with the placeholders of its picture and file.
    void sendNow(const ComposerSend &send);
    // The other user of this one-to-one room (empty for a group room or an id not made of this user's).
    QString otherUserOfRoom() const;
    // Makes the one-to-one room, then sends what waited for it.
    QCoro::Task<> ensureDirectRoomThenSend();
    void setWindowActive(bool active);
    void sendRoomFocus(bool focused);
    void endProcess(int code);
    QCoro::Task<> afterConnect();
    QCoro::Task<> showJoinFailure(QString reason);
    QCoro::Task<> showBanned();

    ChatRoomContext m_context;
    hub::HubClient *m_client = nullptr;
    ChatRoomState m_state;
    ChatRoomTimings m_timings;
    ChatTimeline *m_timeline = nullptr;
    ChatMessageFeed *m_feed = nullptr;
    ChatRoomActions *m_actions = nullptr;
    bool m_started = false;
    bool m_released = false;

    ChatAppBar *m_appBar = nullptr;
    QWidget *m_searchBar = nullptr;
    QLineEdit *m_searchField = nullptr;
    QVBoxLayout *m_column = nullptr;
    QPointer<QWidget> m_listView;
    QPointer<QWidget> m_inputBar;

    // Our own copies of a picture row (shrunk, pasted, captured) by row id: removed once the hub's copy of
    // the message has arrived or the row is removed.
    QHash<QString, QStringList> m_rowFiles;
    bool m_directRoomReady = false; // the one-to-one room was made (or found) by this window
    bool m_ensuringDirectRoom = false;
    QList<ComposerSend> m_sendsWaitingForRoom;
    bool m_kickWatcherArmed = false;
    bool m_joinSeen = false; // the hub has sent this connection the room's members or history
    bool m_allowPop = false;
    bool m_isLeaveDialogOpen = false;
    bool m_isLeaving = false;
    QTimer *m_markReadRetryTimer = nullptr;
    int m_markReadRetryCount = 0;
};

} // namespace quillmere::app

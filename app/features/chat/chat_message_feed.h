#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QTimer;

namespace quillmere::app {

class ChatIpcClient;
class ChatRoomState;

// The key that tells a new last message from the one before: its id, else its creation time, else now.
QString lastMessageKey(const QVariantMap &message, qint64 nowMs);

// The local rows (upload placeholders, the rows of texts being sent again or failed) that the hub's list
// `messages` covers. A file placeholder goes when a file message carries its id as tempId, or is mine with
// the same file name. A picture placeholder goes for a picture message of mine with a URL that was not in
// any earlier list (`seenIds`, which this updates): one placeholder per new picture, the oldest still
// uploading first, so a picture sent earlier never retires one still uploading. A text row goes for a new
// text message of mine with the same text. A row whose send certainly never reached the hub stays.
QVariantList remainingPlaceholders(const QVariantList &pending, const QVariantList &messages,
                                   QSet<QString> &seenIds);

// What the page does with the hub's messages: it takes each list as the page's messages, retires the
// upload placeholders it covers, flashes, sounds and marks read for a new message from someone else, keeps
// the view at the end while the user is there, pages back through older messages when the top comes into
// view, and repaints read receipts once per turn however many arrive.
class ChatMessageFeed : public QObject {
    Q_OBJECT
public:
    struct Effects {
        std::function<void()> flashTaskbarIfInactive;
        std::function<void()> flashTaskbar;
        std::function<void()> playMessageSound;
        std::function<void()> markRead; // the page's read mark (it checks the window is active)
    };
    struct Timings {
        int markReadAfterMessageMs = 100;
        int olderPageGuardMs = 5000; // an older page not answered by then may be asked for again
    };

    ChatMessageFeed(ChatIpcClient &client, ChatRoomState &state, Effects effects, QObject *parent = nullptr);

    void setTimings(const Timings &timings) { m_timings = timings; }
    // Subscribes to the client's message lists and older pages.
    void start();
    // The page is going: nothing more is applied or asked for.
    void stop() { m_stopped = true; }

    // Rows of the list on screen changed: `first` and `last` visible row indices (none: -1) among `shown`
    // rows (the messages the list shows after its search filter).
    void visibleRowsChanged(int first, int last, int shown);
    // A "message_read_updated" the client handed on with its accumulated readers.
    void applyReadUpdate(const QVariantMap &event);
    void loadOlderMessages();

    bool hasAppliedFirstList() const { return m_hasAppliedFirstList; }
    bool isNearBottom() const { return m_isNearBottom; }
    QString lastKey() const { return m_lastMessageKey; }

Q_SIGNALS:
    // The list should show its end (after the rows of the latest list are in).
    void scrollToEndRequested();
    // Upload placeholders that a list covered and took out.
    void placeholdersRetired(const QVariantList &retired);
    // Older messages were put in front: the list keeps its top row where it was.
    void olderPrepended(int count);

private:
    void applyList(const QVariantList &list);
    void applyOlderPage(const QVariantMap &event);
    void scheduleReadReceiptRefresh();

    ChatIpcClient &m_client;
    ChatRoomState &m_state;
    Effects m_effects;
    Timings m_timings;
    bool m_stopped = false;
    bool m_hasAppliedFirstList = false;
    bool m_isNearBottom = true;
    bool m_readReceiptRefreshScheduled = false;
    QString m_lastMessageKey;
    QSet<QString> m_seenIds;
    QTimer *m_olderGuard = nullptr;
};

} // namespace quillmere::app

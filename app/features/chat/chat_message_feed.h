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

namespace hub {
class HubClient;
}
class ChatRoomState;
class ChatTimeline;

// The key that tells a new last message from the one before: its id, else its creation time, else now.
QString lastMessageKey(const QVariantMap &message, qint64 nowMs);

// What the page does when the room's conversation changes: it flashes, sounds and marks read for a new
// message from someone else, keeps the view at the end while the user is there, and pages back through
// older messages when the top comes into view.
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

    ChatMessageFeed(hub::HubClient &client, ChatTimeline &timeline, ChatRoomState &state, Effects effects,
                    QObject *parent = nullptr);

    void setTimings(const Timings &timings) { m_timings = timings; }
    // Subscribes to the timeline's changes and the client's older pages.
    void start();
    // The page is going: nothing more is applied or asked for.
    void stop() { m_stopped = true; }

    // Rows of the list on screen changed: `first` and `last` visible row indices (none: -1) among `shown`
    // rows (the messages the list shows after its search filter).
    void visibleRowsChanged(int first, int last, int shown);
    void loadOlderMessages();

    bool hasAppliedFirstList() const { return m_hasAppliedFirstList; }
    bool isNearBottom() const { return m_isNearBottom; }
    QString lastKey() const { return m_lastMessageKey; }

Q_SIGNALS:
    // The list should show its end (after the rows of the latest list are in).
    void scrollToEndRequested();
    // Older messages were put in front: the list keeps its top row where it was.
    void olderPrepended(int count);

private:
    // `last`: the conversation's last message when it changed; none when it was empty.
    void applyChange(const std::optional<QVariantMap> &last);
    void applyOlderPage(const QVariantMap &event);

    hub::HubClient &m_client;
    ChatTimeline &m_timeline;
    ChatRoomState &m_state;
    Effects m_effects;
    Timings m_timings;
    bool m_stopped = false;
    bool m_hasAppliedFirstList = false;
    bool m_isNearBottom = true;
    QString m_lastMessageKey;
    QTimer *m_olderGuard = nullptr;
    // The read mark after others' messages: one pending at a time, which marks every message before it.
    QTimer *m_markReadSoon = nullptr;
};

} // namespace quillmere::app

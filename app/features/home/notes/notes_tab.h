#pragma once

#include "app/data/note_json.h"
#include "app/features/home/notes/note_rows.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QHash>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QLabel;
class QStackedWidget;

namespace quillmere::app {

class MainSession;
namespace components {
class RowList;
}

// The user records the built tiles show, followed live: one listener per distinct user, held only while a
// tile of that user is built.
class NoteUserWatch : public QObject {
    Q_OBJECT
public:
    using Listen = std::function<cloud::ListenerRegistration(
        const QString &uid, std::function<void(std::optional<data::UserProfile>)>)>;
    explicit NoteUserWatch(Listen listen, QObject *parent = nullptr);

    // Follows exactly these users from now on.
    void setWanted(const QSet<QString> &uids);
    int held() const { return int(m_users.size()); }
    // Whether the user's record has arrived, and what it holds (none: it does not exist).
    bool arrived(const QString &uid) const;
    std::optional<data::UserProfile> profile(const QString &uid) const;

Q_SIGNALS:
    void changed(const QString &uid);

private:
    struct Followed {
        cloud::ListenerRegistration registration;
        bool arrived = false;
        std::optional<data::UserProfile> profile;
    };
    Listen m_listen;
    QHash<QString, std::shared_ptr<Followed>> m_users;
};

// The notes tab: "받은 쪽지함" and "보낸 쪽지함", each a live list of the user's notes grouped by local day
// under headers that collapse (one collapse state for both lists), narrowed by the search text. A tile opens
// its note in a note-detail window (a received one marked read on both copies first); hovering offers
// deleting it or, sent, recalling it, and a day's header the same for the whole day.
class MessageTab : public QWidget {
    Q_OBJECT
public:
    // Starts a note-detail window of that kind ("received" or "sent") for the note JSON.
    using WindowStarter = std::function<void(const QString &kind, const QByteArray &noteJson)>;
    enum class View { Waiting, Error, Empty, NoResults, List };

    explicit MessageTab(MainSession &session, QWidget *parent = nullptr);
    ~MessageTab() override;

    void setWindowStarter(WindowStarter starter) { m_starter = std::move(starter); }
    // What a file row of the in-window preview runs.
    void setFileOpener(std::function<void(const QString &url, const QString &name)> opener)
    {
        m_fileOpener = std::move(opener);
    }

    int selectedTab() const { return m_selected; }
    // Selects a list (0 received, 1 sent); the search is emptied and loses the focus, also for the same one.
    void selectTab(int index);
    QPushButton *tabButton(int index) const;
    QLineEdit *searchField() const { return m_search; }
    components::RowList *list() const { return m_list; }
    const NoteRowModel &rows() const { return *m_model; }
    View view() const;
    QString shownText() const; // the error, empty or no-result text shown now
    bool isCollapsed(const QString &dayKey) const { return m_collapsed.value(dayKey); }
    void toggleDay(const QString &dayKey);
    const NoteUserWatch &users() const { return *m_users; }
    // The hover state of a tile or a day's button area, 0 resting to 1 swapped.
    qreal hoverProgress(const QString &id) const { return m_progress.value(id); }

    // What the tile and header buttons run (each asks first).
    QCoro::Task<> openNote(QString noteId);
    QCoro::Task<> deleteNote(QString noteId);
    QCoro::Task<> recallNote(QString noteId);
    QCoro::Task<> deleteAllByDate(QString dayKey);
    QCoro::Task<> recallAllByDate(QString dayKey);

    // For the delegate.
    void hoverTarget(const QString &id, bool on);
    QPixmap avatar(const QString &url);
    QString tileName(const data::NoteDocument &note) const;
    bool tileWaiting(const data::NoteDocument &note) const;
    QString tileAvatarUrl(const data::NoteDocument &note) const;

Q_SIGNALS:
    // Each result or search that reached the list.
    void refreshed();
    // An opening went as far as starting the window.
    void opened(const QString &noteId);
    // An action ended (the notice it showed, or "" when it showed none).
    void actionFinished(const QString &notice);

private:
    void restyle();
    void listen();
    void showResult();
    void refilter();
    void scheduleUsers();
    void followBuiltUsers();
    void rowClicked(const QModelIndex &index, const QPoint &pos);
    void headerClicked(const QString &key, const QPoint &pos);
    void notice(const QString &text);
    void tick();
    void startWindow(const QString &kind, const data::NoteDocument &note, data::NoteJsonProducer producer);

    MainSession &m_session;
    QString m_uid;
    int m_selected = 0;
    QPushButton *m_tabButtons[2] {};
    QLineEdit *m_search = nullptr;
    QStackedWidget *m_area = nullptr;
    QLabel *m_errorText = nullptr;
    QLabel *m_emptyText = nullptr;
    QLabel *m_noResults = nullptr;
    components::RowList *m_list = nullptr;
    NoteRowModel *m_model = nullptr;
    NoteUserWatch *m_users = nullptr;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QHash<QString, QPixmap> m_avatars;
    QSet<QString> m_avatarsLoading;
    cloud::ListenerRegistration m_subscription;
    QList<data::NoteDocument> m_notes;
    bool m_haveResult = false;
    QString m_error;
    QString m_query;
    QHash<QString, bool> m_collapsed;
    QHash<QString, qreal> m_progress;
    QSet<QString> m_targets;
    QTimer m_fade;
    bool m_usersPending = false;
    WindowStarter m_starter;
    std::function<void(const QString &url, const QString &name)> m_fileOpener;
};

} // namespace quillmere::app

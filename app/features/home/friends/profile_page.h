#pragma once

#include "app/data/records.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere::app {

class MainSession;
class NavBar;
class ProfileAvatar;

namespace components {
class Sheet;
}

namespace profile {

// The unread badge of the chat button: nothing for 0 (or no room), the count up to 99, "99+" above.
QString badgeText(qint64 count);

// The favourite-group chip: grouped while the index entry exists with a group id (the name is the group's,
// read once per index snapshot: empty until it arrives and when the group is gone).
bool isGrouped(const std::optional<data::FavoriteIndexEntry> &entry);
QString chipText(bool grouped, const QString &groupName);

// What "쪽지 보내기" hands the note window: the sender, "sender|||friend" and the friend's name as shown.
struct NoteArguments {
    QString myUid;
    QString uid;
    QString nickname;
};
NoteArguments noteArguments(const QString &myUid, const QString &friendUid, const QString &shownName);

// The notice after a move from the picker.
QString movedNotice(const QString &groupName);

// The group picker's content: a grab handle, "관심친구 그룹 선택", the user's groups by createdAt (live) with
// a spinner before the first answer and "아직 만든 그룹이 없습니다." without groups, and "새 그룹 만들기"
// under a divider. A row's tap runs `move`; the sheet closes only once it succeeded.
class GroupPicker : public QWidget {
    Q_OBJECT
public:
    using Move = std::function<QCoro::Task<>(data::FriendGroup group)>;
    GroupPicker(MainSession &session, QString myUid, Move move, QWidget *parent = nullptr);
    ~GroupPicker() override;

    bool isWaiting() const { return !m_groups.has_value(); }
    bool showsEmptyText() const;
    QStringList rowNames() const;
    QPushButton *row(const QString &name) const;
    QPushButton *createButton() const { return m_create; }

Q_SIGNALS:
    void groupsShown();
    // A move ran and succeeded (the notice is the caller's).
    void moved(const QString &groupName);
    void createRequested();

private:
    void showGroups(const QList<data::FriendGroup> &groups);
    QCoro::Task<> pick(data::FriendGroup group);

    Move m_move;
    std::optional<QList<data::FriendGroup>> m_groups;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_empty = nullptr;
    QWidget *m_spinner = nullptr;
    QPushButton *m_create = nullptr;
    cloud::ListenerRegistration m_registration;
    bool m_moving = false;
};

} // namespace profile

// One friend's profile on the friends tab's page stack: picture with the favourite star, the favourite
// group's chip, name and status message, all live; "쪽지 보내기" and "대화하기" with the unread count. The
// one-to-one room is looked up (and made when missing, create-only) once per page.
class ProfilePage : public QWidget {
    Q_OBJECT
public:
    ProfilePage(MainSession &session, const QString &uid, QWidget *parent = nullptr);
    ~ProfilePage() override;
    QString uid() const { return m_uid; }

    // Before the friend's first snapshot (and after a read error) only a spinner shows.
    bool isLoading() const;
    QString shownName() const;
    // The status message as shown; empty when hidden.
    QString shownStatus() const;
    bool isFavorite() const;
    bool isGrouped() const { return m_grouped; }
    QString chipText() const;
    // The room of the pair once the lookup succeeded (empty before and after a failure).
    QString roomId() const { return m_roomId; }
    // Whether the chat button shows, and its badge ("" without one).
    bool showsChatButton() const;
    QString badgeText() const;

    ProfileAvatar *avatar() const { return m_avatar; }
    QPushButton *chip() const { return m_chip; }
    QPushButton *noteButton() const { return m_note; }
    QPushButton *chatButton() const { return m_chat; }
    NavBar *navBar() const { return m_nav; }

    // The sheets and the dialog of the chip.
    profile::GroupPicker *showFavoriteGroupPicker();
    void showFavoriteGroupInfo(const QStringList &groupNames);
    void showCreateGroupDialog();

Q_SIGNALS:
    void profileShown();
    void chipChanged();
    void roomChanged();
    void badgeChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showFriend(const std::optional<data::UserProfile> &profile);
    void showIndex(const std::optional<data::FavoriteIndexEntry> &entry);
    QCoro::Task<> lookUpRoom();
    QCoro::Task<> readGroupName(QString groupId, quint64 generation);
    void onChip();
    void openChat();
    void placeBadge();
    void restyle();

    MainSession &m_session;
    QString m_uid;
    QString m_me;

    NavBar *m_nav = nullptr;
    QStackedWidget *m_body = nullptr;
    ProfileAvatar *m_avatar = nullptr;
    QPushButton *m_chip = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_note = nullptr;
    QWidget *m_chatSlot = nullptr;
    QPushButton *m_chat = nullptr;
    QLabel *m_badge = nullptr;

    bool m_grouped = false;
    QString m_groupName;
    quint64 m_indexGeneration = 0;
    QString m_roomId;
    qint64 m_unread = 0;
    bool m_shown = false;

    cloud::ListenerRegistration m_friend, m_marker, m_index, m_room;
};

} // namespace quillmere::app

#pragma once

#include "app/components/picture_cache.h"
#include "app/features/home/friends/friend_listing.h"
#include "cloud/firestore/references.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QNetworkAccessManager;
class QToolButton;

namespace quillmere::app {

class MainSession;

namespace components {
class RowList;
}

namespace friends {

// The rows of the friend list as the kit's list reads them.
class FriendRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KindRole = Qt::UserRole + 0x500 };
    using QAbstractListModel::QAbstractListModel;
    void setRows(QList<ListRow> rows);
    const QList<ListRow> &rows() const { return m_rows; }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    QList<ListRow> m_rows;
};

// The clickable parts of a row at a width, shared by painting and hit tests.
struct RowParts {
    QRect note; // a header's or title's note button
    QRect more;
    QRect arrow;
    QRect handle;
    QRect noteAction, chatAction, groupAction; // a friend row's buttons while hovered
};

// The friends' pictures, kept at twice the size of the row's circle.
class FriendPictures : public components::PictureCache {
public:
    static constexpr int kSide = 90;
    explicit FriendPictures(QObject *parent = nullptr, int maxPictures = kMaxPictures)
        : PictureCache(parent, kSide, maxPictures)
    {
    }
};

// The group filter's menu: "전체" with a grid, then one entry per group in their order with two persons,
// each an icon and a label; a choice (or a click beside the menu) closes it.
class GroupFilterMenu : public QWidget {
    Q_OBJECT
public:
    struct Entry {
        QString value; // kAllGroups or a group id
        QString label;
    };
    static QList<Entry> entriesFor(const QList<data::FriendGroup> &groups);

    GroupFilterMenu(QList<Entry> entries, const QString &selected, QWidget *parent = nullptr);
    const QList<Entry> &entries() const { return m_entries; }
    QList<QPushButton *> rows() const { return m_rows; }

Q_SIGNALS:
    void chosen(const QString &value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<Entry> m_entries;
    QList<QPushButton *> m_rows;
};

} // namespace friends

// The friends tab: every other user, online first, in the signed-in user's favourite groups and the
// ungrouped section, with presence dots and unread badges; the search field and the group filter; the
// groups' dialogs and sheets; dragging a friend onto a group, and a group by its handle into another
// place; notes to a friend, a group, all groups or the ungrouped friends, and the one-to-one chat. With
// nobody signed in it shows nothing.
class FriendsTab : public QWidget {
    Q_OBJECT
public:
    explicit FriendsTab(MainSession &session, QWidget *parent = nullptr);
    ~FriendsTab() override;

    QString myUid() const { return m_me; }
    components::RowList *list() const { return m_list; }
    QLineEdit *searchField() const { return m_search; }
    QToolButton *filterButton() const { return m_filter; }
    // The filter's menu while it is open.
    friends::GroupFilterMenu *filterMenu() const { return m_filterMenu; }
    const friends::Listing &listing() const { return m_listing; }
    const QList<friends::ListRow> &rows() const { return m_model->rows(); }
    // All three queries have answered.
    bool isReady() const { return m_users && m_groups && m_groupMap; }
    qint64 unreadCountOf(const QString &friendId) const;
    friends::RowParts partsOf(const friends::ListRow &row, int width) const;
    // How far a friend row's action buttons have faded in (0 hidden, 1 shown).
    qreal revealOf(const QString &key) const { return m_reveal.value(key, 0); }
    friends::FriendPictures *pictures() const { return m_pictures; }

    // For painting: whether the "전체 그룹" (true) or the ungrouped section is open; the row or group
    // being dragged.
    bool rowsOpen(bool groups) const { return groups ? m_open.groupsOpen : m_open.ungroupedOpen; }
    bool isGroupOpen(const QString &groupId) const { return m_open.groupOpen.value(groupId, false); }
    bool isDraggedRow(const QString &key) const { return m_drag && !m_drag->group && m_drag->key == key; }
    bool isDraggingGroup(int index) const { return m_drag && m_drag->group && m_drag->groupIndex == index; }
    // Where a dragged group would land, as the drop reports it (-1: no group drag or no place).
    int reorderTarget() const { return m_drag && m_drag->group ? m_reorderTo : -1; }

    void setSelectedGroup(const QString &groupId);
    QString selectedGroup() const { return m_open.selectedGroupId; }
    void setGroupOpen(const QString &groupId, bool open);
    void setGroupsOpen(bool open);
    void setUngroupedOpen(bool open);

    // Drag tracking: a friend's row or a group's title being dragged.
    bool isTrackingDrag() const { return m_dragTimer.isActive(); }
    bool hasPointerRoute() const { return m_pointerRoute; }
    QString draggedFriend() const { return m_drag ? m_drag->friendId : QString(); }
    // The group the dragged friend would land in (empty: none).
    QString dropTargetGroup() const;
    void stopFriendDrag();

    // ---- The notes and the chat ----
    void openNoteTo(const QString &friendId, const QString &shownName);
    QCoro::Task<> openChatWith(QString friendId, QString shownName);
    QCoro::Task<QString> openNoteWindowFor(QString me, friends::NoteAudience audience);
    QCoro::Task<> sendGroupNote(QString groupId);
    QCoro::Task<> sendAllGroupsNote();
    QCoro::Task<> sendUngroupedNote();

    // ---- The groups ----
    void showCreateGroupDialog();
    QCoro::Task<> showGroupActionSheet(QString groupId, QString name);
    QCoro::Task<> showGroupSelectPopup(QString friendId, QString nickname);

    static constexpr int kNoteWaitMs = 120;
    static constexpr int kNoticeMs = 4000;
    static constexpr int kFadeMs = 120;
    static constexpr int kDragTickMs = 16;
    // Hovering before a tooltip shows: the group filter's and a group's drag handle's.
    static constexpr int kFilterTipMs = 300;
    static constexpr int kHandleTipMs = 400;
    // The tooltip waiting for its delay (empty: none), and that delay.
    QString pendingTooltip() const { return m_tipTimer.isActive() ? m_tipText : QString(); }
    int pendingTooltipDelay() const { return m_tipTimer.isActive() ? m_tipTimer.interval() : -1; }

Q_SIGNALS:
    // Each rebuild of the list from the three queries.
    void listRebuilt();
    void revealChanged();
    // A drop ran the move into this group (the move's write is under way).
    void friendDropped(const QString &friendId, const QString &groupId);
    void groupsReordered(int oldIndex, int newIndex);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Drag {
        bool group = false; // a group's title by its handle; otherwise a friend's row
        QString friendId;
        QString key; // the row dragged
        int groupIndex = -1; // a group drag's own index
        QPoint offset; // the pointer within the row
        QPoint pointer; // global
    };
    struct Press {
        QString key;
        QPoint global;
        QPoint local; // within the row
        bool onHandle = false;
    };

    void buildHeader();
    void restyle();
    void startQueries();
    void rebuild();
    void refreshFilterButton();
    void showFilterMenu();
    void onRowClicked(const QModelIndex &index, const QPoint &pos);
    void onHovered(const QString &key);
    void stepReveal();
    void pushProfile(const QString &friendId);
    const friends::ListRow *rowOf(const QString &key) const;
    // The shown row under a global position, and where in it.
    const friends::ListRow *rowAt(const QPoint &global, QPoint *local = nullptr) const;

    void startDrag(const Press &press);
    void moveDrag(const QPoint &global);
    QCoro::Task<> drop(QPoint global);
    void scrollDragStep();
    int reorderIndexAt(const QPoint &global) const;
    void repaintRows();
    void armTooltip(QWidget *widget, const QString &target, const QString &text, const QPoint &global,
                    int ms);
    void cancelTooltip();

    MainSession &m_session;
    QString m_me;
    components::RowList *m_list = nullptr;
    friends::FriendRowsModel *m_model = nullptr;
    friends::FriendPictures *m_pictures = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_filter = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_addGroup = nullptr;
    QAction *m_searchIcon = nullptr;
    QAction *m_clearSearch = nullptr;
    QWidget *m_divider = nullptr;
    QPointer<friends::GroupFilterMenu> m_filterMenu;
    QWidget *m_body = nullptr;
    QLabel *m_loading = nullptr;

    std::optional<QList<std::pair<QString, QVariantMap>>> m_users;
    std::optional<QList<data::FriendGroup>> m_groups;
    std::optional<data::GroupMap> m_groupMap;
    QHash<QString, qint64> m_unread; // room id → my count
    cloud::ListenerRegistration m_usersRegistration, m_groupsRegistration, m_indexRegistration,
        m_unreadRegistration;

    struct Open : friends::OpenState {
        QString selectedGroupId = friends::kAllGroups;
    } m_open;
    friends::Listing m_listing;

    QString m_hovered;
    QHash<QString, qreal> m_reveal;
    QTimer m_fadeTimer;

    std::optional<Press> m_press;
    std::optional<Drag> m_drag;
    QPointer<QLabel> m_dragImage;
    QString m_dropGroup;
    int m_reorderTo = -1;
    QTimer m_dragTimer;
    bool m_pointerRoute = false;

    // Rebuilds the list when a friend's mobile presence runs out.
    QTimer m_presenceTimer;
    QTimer m_tipTimer;
    QString m_tipTarget, m_tipText;
    QPoint m_tipAt;
    QPointer<QWidget> m_tipWidget;
};

} // namespace quillmere::app

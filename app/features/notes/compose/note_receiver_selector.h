#pragma once

#include "app/features/notes/compose/note_receivers.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quillmere::app {
class Spinner;
}
namespace quillmere::app::components {
class PictureCache;
class RowList;
} // namespace quillmere::app::components

namespace quillmere::app::notes {

class SelectorRows;

// One user of a page of the receiver selector, as the main window's hub delivers it.
struct SelectorFriend {
    QString uid;
    QString nickname; // "익명" when the entry has none
    bool hasNickname = false; // the entry named the user
    QString profileImageUrl;
    QString groupId; // "ungrouped" when the user is in no favourite group
    QString groupName; // "그룹" when the entry has none

    // Lenient: a missing key takes its default; an entry without a uid gives none.
    static std::optional<SelectorFriend> fromMap(const QVariantMap &map);
    bool operator==(const SelectorFriend &) const = default;
};

// A page of users: the hub's "friends_list" (also "friendsList" and "friends").
struct FriendsPage {
    QList<SelectorFriend> friends;
    std::optional<QString> lastDocId; // the paging cursor; none when the hub gave null
    bool hasMore = false; // only a boolean true says more may come
};

bool isFriendsFrame(const QString &type);
FriendsPage friendsPageFrom(const QVariantMap &frame);

// The friends of one title, in the order of the pages. Users of two groups of the same name form one
// block; a user listed twice in a block counts once.
struct FriendBlock {
    QString title;
    QList<int> members; // indexes into the friends
};
inline const QString kUngroupedTitle = QStringLiteral("미등록 유저");
// Blocks in the order their titles first occur.
QList<FriendBlock> groupFriends(const QList<SelectorFriend> &friends);

// The receivers a confirmed selection makes, in selection order: `ownUid` and repeats left out, each
// named by the first loaded entry of its uid ("알 수 없음" when none is loaded or it gave no nickname).
QList<NoteReceiver> receiversFromSelection(const QStringList &selection, const QList<SelectorFriend> &friends,
                                           const QString &ownUid);

// The composer's receiver selector: a dimmed backdrop over the whole composer with a centred panel that
// lists the loaded users by group, with a check mark per user and a select-all toggle per group. It keeps
// the pages it was given since it was opened, the selection and which groups are open; the composer asks
// the hub for the pages and decides what a confirmed selection does.
class NoteReceiverSelector : public QWidget {
    Q_OBJECT
public:
    explicit NoteReceiverSelector(QWidget *parent);
    ~NoteReceiverSelector() override;

    // Shown empty and loading over the parent, the selection taken from `receivers`, every group open.
    void open(const QList<NoteReceiver> &receivers);
    // Hidden; what it loaded stays until the next open.
    void dismiss();
    bool isOpen() const { return m_open; }

    bool isLoading() const { return m_loading; }
    void setLoading(bool loading);
    // A page arrived: its users go after those loaded, its cursor and flag replace the last, and the
    // loading ends. The selection and the open groups stay as they are.
    void appendPage(const FriendsPage &page);
    const QList<SelectorFriend> &friends() const { return m_friends; }
    const std::optional<QString> &lastDocId() const { return m_lastDocId; }
    bool hasMore() const { return m_hasMore; }

    const QStringList &selection() const { return m_selection; }
    bool isSelected(const QString &uid) const { return m_selection.contains(uid); }
    void toggleFriend(const QString &uid);
    // Selects every user of the block, or deselects them all when all were selected.
    void toggleGroup(const QString &title);
    bool isGroupAllSelected(const QString &title) const;
    void toggleExpanded(const QString &title);
    bool isExpanded(const QString &title) const { return m_expanded.value(title, true); }
    const QList<FriendBlock> &blocks() const { return m_blocks; }

    components::RowList *list() const { return m_list; }
    QWidget *panel() const { return m_panel; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *closeButton() const { return m_close; }
    // The list's row keys: a group's header, a user's row in a group, the closing line.
    static QString headerKey(const QString &title) { return QStringLiteral("h\x1f") + title; }
    static QString friendKey(const QString &title, const QString &uid)
    {
        return QStringLiteral("f\x1f") + title + QChar(0x1f) + uid;
    }
    static QString footerKey() { return QStringLiteral("end"); }
    // Where the parts of a group header lie in a header row of `rect`.
    static QRect headerToggleRect(const QRect &rect, bool allSelected);
    static QRect headerChevronRect(const QRect &rect);

    components::PictureCache *pictures() const { return m_pictures; }

Q_SIGNALS:
    // The confirm button, with the selection in its order.
    void confirmRequested(const QStringList &selection);
    // "닫기".
    void closeRequested();
    // A click on the backdrop beside the panel.
    void backdropClicked();
    // The list was moved to within 120 pixels of its end.
    void nearEnd();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyLook();
    void refresh();
    void refreshCounts();
    void placePanel();
    void checkNearEnd();

    bool m_open = false;
    bool m_loading = false;
    QList<SelectorFriend> m_friends;
    std::optional<QString> m_lastDocId;
    bool m_hasMore = true;
    QStringList m_selection;
    QHash<QString, bool> m_expanded;
    QList<FriendBlock> m_blocks;

    QWidget *m_panel = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QLabel *m_empty = nullptr;
    components::RowList *m_list = nullptr;
    SelectorRows *m_rows = nullptr;
    components::PictureCache *m_pictures = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_close = nullptr;
    QLabel *m_titleIcon = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_separator = nullptr;
    Spinner *m_spinner = nullptr;
};

} // namespace quillmere::app::notes

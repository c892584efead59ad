#pragma once

#include "app/components/row_list.h"
#include "app/components/sheet_host.h"
#include "app/data/records.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>

class QWidget;

namespace quillmere::app {
namespace components {
class PictureCache;
}

class ChatRoomWindow;
namespace chat {
class MessageList;
}

// The participants sheet's rows: the room's members in the hub's order, with who hosts and who is a
// sub-admin. KeyRole is the uid.
class ParticipantModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { MemberRole = components::RowList::FilterRole + 1, IsHostRole, IsSubAdminRole, IsMeRole };

    explicit ParticipantModel(QObject *parent = nullptr);
    void reset(const QList<data::ChatMemberLite> &members, const QString &hostUid,
               const QStringList &subAdmins, const QString &myUid);
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    const QList<data::ChatMemberLite> &members() const { return m_members; }

private:
    QList<data::ChatMemberLite> m_members;
    QString m_hostUid;
    QStringList m_subAdmins;
    QString m_myUid;
};

// Paints one participant (`ParticipantTile`): the picture with the host's crown or a sub-admin's mark, "나"
// on one's own row, the name, and while hovered the actions: "쪽지", and for the host on another's row
// either the three management chips (a window at least 430 wide) or a "더보기" button.
class ParticipantDelegate : public components::RowDelegate {
public:
    static constexpr int kWideWindow = 430;

    // Pictures come from `pictures` (none: every row shows the person icon).
    ParticipantDelegate(std::function<int()> windowWidth, bool viewerIsHost,
                        components::PictureCache *pictures = nullptr);
    int rowHeight(const QModelIndex &index, int width) const override;
    void paintRow(QPainter &painter, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override;
    // The actions a hovered row shows, right to left as laid out: (value, label, rectangle in the row,
    // colour: grey for stepping a sub-admin down and for "more", red for the kick, the brand's otherwise).
    enum class Tone { Brand, Grey, Danger };
    struct Chip {
        QString value; // "note", "sub_admin", "transfer_host", "kick", "more"
        QString label;
        QRect rect;
        Tone tone = Tone::Brand;
    };
    QList<Chip> chips(const QRect &rect, const QModelIndex &index) const;

private:
    std::function<int()> m_windowWidth;
    bool m_viewerIsHost;
    components::PictureCache *m_pictures;
};

// The chat window's room actions: the room menu with its sheets (settings, member management, clearing,
// the sound and pop-up switches, leaving), the participants sheet, and what the message list offers on a
// message or a sender (the action sheet, swipe to reply, delete, the avatar menu with the host's kick and
// transfer). Everything goes to the hub through the window's hub client; the sheets follow the page state.
class ChatRoomActions : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int menuMetaWaitMs = 120;
        int popupToggleLimitMs = 10000;
        int memberRefreshMs = 250;
        int hostInfoAfterRoleMs = 300;
        int replyAfterMenuMs = 100;
        int copiedToastMs = 1200;
    };

    explicit ChatRoomActions(ChatRoomWindow &window);

    void setTimings(const Timings &timings) { m_timings = timings; }
    // Starts a note window (my uid, the receivers' names, my uid + "|||" + theirs); unset: nothing happens.
    void setNoteWindowOpener(std::function<void(QString myUid, QString nickname, QString uid)> open)
    {
        m_openNoteWindow = std::move(open);
    }
    void attachList(chat::MessageList *list);

    // The user the window acts as (the hub client's effective uid).
    QString actingUid() const;

    // ---- Room menu ----
    QCoro::Task<> showMenuPopup();
    QMenu *menu() const { return m_menu; }
    void choose(const QString &value);
    void openSettings();
    void showMemberManageSheet();
    QCoro::Task<> confirmClearChat();

    // ---- Participants ----
    void showParticipantsSheet();
    QCoro::Task<> openAllParticipantNoteWindow(QList<data::ChatMemberLite> members);
    void openNoteTo(const data::ChatMemberLite &member);
    // A chip or menu choice on a participant row.
    void participantAction(const QString &value, const data::ChatMemberLite &member, const QPoint &globalPos);

    // ---- Message actions ----
    void showMessageMenu(const QVariantMap &message);
    void handleReplySwipe(const QVariantMap &message, bool mine, qreal velocity);
    void setReplyTargetFromMessage(const QVariantMap &message);
    QCoro::Task<> confirmDelete(QVariantMap message);
    void showAvatarMenu(const QVariantMap &message, const QPoint &globalPos);
    QCoro::Task<> showKickDialog(QString uid, QString nickname);
    QCoro::Task<> showTransferHostDialog(QString uid, QString nickname, bool closeBottomSheet = true);
    void assignSubAdmin(const QString &uid);
    void removeSubAdmin(const QString &uid);

    // A two-button confirmation over the window: true for the second button.
    static QCoro::Task<bool> confirm(QWidget *over, QString title, QString text, QString okLabel,
                                     bool destructive);

Q_SIGNALS:
    // The sheet of this kind opened ("menu", "settings", "member_manage", "participants", "message").
    void sheetShown(const QString &kind);

private:
    void onMenuChosen(const QString &value);
    void showSheet(components::Sheet *sheet, const QString &kind);
    QWidget *buildMemberManage(components::Sheet *sheet);
    QWidget *buildParticipants(components::Sheet *sheet);

    ChatRoomWindow &m_window;
    Timings m_timings;
    std::function<void(QString, QString, QString)> m_openNoteWindow;
    QPointer<QMenu> m_menu;
    QPointer<components::Sheet> m_participantsSheet;
};

} // namespace quillmere::app

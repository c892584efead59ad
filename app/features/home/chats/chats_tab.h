#pragma once

#include "app/features/home/chats/chat_room_rows.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;

namespace quillmere::app {

class CreateRoomSheet;
class MainSession;
namespace components {
class RowList;
}

// The first home tab: every group room in three sections ("참여 중인 대화방", "관심 대화방", "전체 대화방",
// one open at a time) from a live query by number, narrowed by the search text, with the user's favourite
// rooms read once for every refresh. A tap enters a room by the entry rules and opens its chat window; the
// title bar's button opens the room creation sheet.
class ChatsTab : public QWidget {
    Q_OBJECT
public:
    explicit ChatsTab(MainSession &session, QWidget *parent = nullptr);
    ~ChatsTab() override;

    QLineEdit *searchField() const { return m_search; }
    QPushButton *createButton() const { return m_createButton; }
    components::RowList *list() const { return m_list; }
    const RoomRowModel &rows() const { return *m_model; }
    std::optional<OpenSection> openSection() const { return m_open; }
    // Whether the area shows its spinner (no snapshot yet, or the query failed).
    bool isWaiting() const;
    // The sheet while it is shown.
    CreateRoomSheet *createSheet() const { return m_sheet; }

    void setOpen(OpenSection section);
    // The tap on a room: the entry rules, the password dialog where asked, then its window.
    QCoro::Task<> tapRoom(RoomRow room);
    QCoro::Task<> openChatRoomWindow(QString roomId, QString title);
    void openCreateRoomPopup();

Q_SIGNALS:
    // Each refresh that reached the list (a snapshot, the search, the favourites read again).
    void refreshed();
    void windowRequested(const QString &roomId, const QString &title);

private:
    void restyle();
    void refresh();
    QCoro::Task<> reloadFavorites(int serial);
    void showRooms();

    MainSession &m_session;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QLineEdit *m_search = nullptr;
    QPushButton *m_createButton = nullptr;
    QStackedWidget *m_area = nullptr;
    components::RowList *m_list = nullptr;
    RoomRowModel *m_model = nullptr;
    cloud::ListenerRegistration m_rooms;
    QList<RoomRow> m_allRooms;
    std::optional<QSet<QString>> m_favorites;
    bool m_haveSnapshot = false;
    int m_serial = 0;
    std::optional<OpenSection> m_open = OpenSection::Normal;
    QString m_shownIdentity;
    CreateRoomSheet *m_sheet = nullptr;
    QMetaObject::Connection m_sheetClosed;
};

} // namespace quillmere::app

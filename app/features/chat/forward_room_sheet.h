#pragma once

#include "app/data/room_list_entry.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace quillmere::app {

class FilledButton;
namespace hub {
class HubClient;
}

// The content of the forward sheet: the places a message can go (group rooms, recent one-to-one rooms,
// friends) as the main window lists them, in three tabs with a search and a friend-group filter; the user
// picks any number, and sending hands every pick, in the order picked, to onSelected and closes the sheet.
// The window's own room and "main" are never offered.
class ForwardRoomSheet : public QWidget {
    Q_OBJECT
public:
    enum Tab { Rooms = 0, Recent = 1, Friends = 2 };
    static constexpr int kAnswerLimitMs = 20000;

    ForwardRoomSheet(hub::HubClient *client, QString roomId, QNetworkAccessManager *network = nullptr,
                     QWidget *parent = nullptr);
    ~ForwardRoomSheet() override;

    // Called once per picked target when the user sends.
    std::function<void(const data::RoomListEntry &)> onSelected;
    void setAnswerLimit(int ms) { m_answerLimitMs = ms; }

    // Follows the client's room lists and asks for the targets.
    void start();
    // Asks again (both retry buttons): the picks and the tab stay.
    void request();
    // One answer of the hub, also one that comes after the time-out.
    void takeAnswer(const QVariantList &rooms);

    void selectTab(int tab);
    void setSearchText(const QString &text);
    void togglePick(const QString &id);
    // Every visible row picked: unpicks them; otherwise picks those not picked, in row order.
    void toggleAllVisible();
    // Sends the picks and closes the sheet.
    void send();
    void setGroupFilters(const QSet<QString> &filters);
    // The group dialog; a non-empty choice replaces the filters.
    QCoro::Task<void> chooseFriendGroup();

    // The rows of the current tab for the search and filters: one per id, at the place of the first, with
    // the data of the last.
    QList<data::RoomListEntry> visibleRows() const;
    QStringList pickedIds() const { return m_pickOrder; }
    bool isLoading() const { return m_loading; }
    bool loadFailed() const { return m_loadFailed; }
    bool groupsFailed() const { return m_groupsFailed; }
    QSet<int> failedTabs() const { return m_failedTabs; }
    QSet<QString> groupFilters() const { return m_filters; }
    QList<data::RoomListEntry::Group> friendGroups() const { return m_groups; }
    int tab() const { return m_tab; }
    // The whole request failed, or the current tab's load did.
    bool currentError() const;
    QString friendGroupLabel() const;
    QString sendLabel() const;
    bool canSend() const;

    // The group dialog's rule on its copy of the filters.
    static QSet<QString> toggledFilter(QSet<QString> filters, const QString &key);
    static QString groupLabel(const QSet<QString> &filters, const QList<data::RoomListEntry::Group> &groups);

Q_SIGNALS:
    // The sheet is done: sent, or closed without sending.
    void finished(bool sent);
    // The view was built again (every state change).
    void rebuilt();

private:
    void build();
    void refresh();
    QWidget *rowFor(const data::RoomListEntry &entry);

    QPointer<hub::HubClient> m_client;
    QString m_roomId;
    QNetworkAccessManager *m_network;
    int m_answerLimitMs = kAnswerLimitMs;
    QTimer *m_timer = nullptr;
    QMetaObject::Connection m_subscription;

    bool m_loading = true;
    bool m_loadFailed = false;
    QSet<int> m_failedTabs;
    bool m_groupsFailed = false;
    int m_tab = Rooms;
    QList<data::RoomListEntry> m_targets;
    QStringList m_pickOrder;
    QHash<QString, data::RoomListEntry> m_picked;
    QString m_search;
    QSet<QString> m_filters { QStringLiteral("all") };
    QList<data::RoomListEntry::Group> m_groups;
    bool m_done = false;

    QList<QPushButton *> m_tabButtons;
    QWidget *m_groupRow = nullptr;
    QLabel *m_groupLabel = nullptr;
    QPushButton *m_groupButton = nullptr;
    QLineEdit *m_searchField = nullptr;
    QPushButton *m_groupRetry = nullptr;
    QWidget *m_countRow = nullptr;
    QLabel *m_countLabel = nullptr;
    QPushButton *m_allButton = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_rowsHost = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_emptyIcon = nullptr;
    QLabel *m_emptyText = nullptr;
    FilledButton *m_sendButton = nullptr;
};

} // namespace quillmere::app

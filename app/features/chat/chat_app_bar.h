#pragma once

#include <QWidget>

class QLabel;
class QNetworkAccessManager;
class QToolButton;

namespace quillmere::app {

class ChatRoomState;
class RoomPicture;

// The chat window's app bar: the room picture, the room's title on one line and under it the member count
// ("n / max") or "1:1 대화" and the 비밀방 chip, then the three actions 참여자, 검색 and 메뉴. It follows the
// page's state: the meta and the member list.
class ChatAppBar : public QWidget {
    Q_OBJECT
public:
    ChatAppBar(ChatRoomState &state, QNetworkAccessManager *network, QWidget *parent = nullptr);

    QString title() const;
    // The text beside the person icon: "3 / 50", "1:1 대화", or empty when nothing is shown there.
    QString subtitle() const;
    bool isSecretChipShown() const;
    RoomPicture *picture() const { return m_picture; }
    QToolButton *participantsButton() const { return m_participants; }
    QToolButton *searchButton() const { return m_search; }
    QToolButton *menuButton() const { return m_menu; }

    // Reads the state again.
    void refresh();

Q_SIGNALS:
    void participantsRequested();
    void searchRequested();
    void menuRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QToolButton *makeAction(const QString &icon, const QString &tooltip);

    ChatRoomState &m_state;
    RoomPicture *m_picture = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_subtitleRow = nullptr;
    QLabel *m_personIcon = nullptr;
    QLabel *m_subtitle = nullptr;
    QWidget *m_secretChip = nullptr;
    QToolButton *m_participants = nullptr;
    QToolButton *m_search = nullptr;
    QToolButton *m_menu = nullptr;
    QString m_fullTitle;
};

} // namespace quillmere::app

#pragma once

#include "app/data/records.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QNetworkAccessManager;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere::app {

class MainSession;
class NavBar;

// The version text of the settings tab: "v" + version + "+" + build number of this build.
QString settingsVersionText();

// One row of the settings tab: an icon in a tinted square, the title in bold, the subtitle when its
// trimmed text is not empty, and a chevron unless the row is "로그아웃", "회원탈퇴" or "버전 정보";
// "회원탈퇴" is drawn in the warning colour. The row picks its look by its title.
class SettingTile : public QWidget {
    Q_OBJECT
public:
    SettingTile(const QString &icon, const QString &title, const QString &subtitle,
                QWidget *parent = nullptr);

    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }
    void setSubtitle(const QString &subtitle);
    bool hasChevron() const;
    // The colours the row draws its icon and its title in.
    QColor iconColor() const;
    QColor titleColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_icon;
    QString m_title;
    QString m_subtitle;
    bool m_hovered = false;
};

// The fourth home tab: the profile card following the signed-in user's record, and the rows of the
// account pages, sign-out, account deletion and the version.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(MainSession &session, QWidget *parent = nullptr);
    ~SettingsTab() override;

    QString versionText() const { return m_version; }
    QList<SettingTile *> tiles() const { return m_tiles; }
    SettingTile *tile(const QString &title) const;
    // The card's lines as shown (nickname, status message when shown, e-mail); empty while it waits.
    QStringList profileLines() const;
    bool isProfileWaiting() const;

    // The tap on "회원탈퇴": the alert, then the deletion; a failure shows "오류".
    QCoro::Task<> confirmAndDelete();
    // Deletes the signed-in user's data and account (the session's), raising every failure.
    QCoro::Task<> deleteUserCompletely();

Q_SIGNALS:
    void profileShown();
    // The deletion ended: with success, or refused ("오류" was shown).
    void deletionEnded(bool deleted);

private:
    void loadVersion();
    void showProfile(const std::optional<data::UserProfile> &profile);
    void open(QWidget *page);
    SettingTile *addTile(QVBoxLayout *column, const QString &icon, const QString &title,
                         const QString &subtitle);

    MainSession &m_session;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QString m_version;
    QList<SettingTile *> m_tiles;
    QStackedWidget *m_card = nullptr;
    QLabel *m_picture = nullptr;
    QLabel *m_nickname = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_email = nullptr;
    QString m_pictureUrl;
    cloud::ListenerRegistration m_profile;
    bool m_deleting = false;
};

} // namespace quillmere::app

#pragma once

#include <QCoroTask>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;

namespace quillmere::app {

class FilledButton;
class MainSession;
class RoundedField;
class Spinner;
namespace components {
class ToggleRow;
}

// The 27 member limits the picker offers: 1 to 10, 20 to 100 by tens, 150 to 500 by fifties.
const QList<int> &memberLimitChoices();

// What the sheet hands to the room creation callback, keys in their order: uid, name (trimmed),
// isSecret, maxMembers, password (trimmed, only while secret is on, else null), roomImageUrl (null until an
// upload finished), roomNo (the number the sheet was told).
QVariantMap roomCreationMap(const QString &uid, const QString &name, bool secret, int maxMembers,
                            const QString &password, const std::optional<QString> &pictureUrl, qint64 roomNo);

// The member-limit picker: a wheel of the 27 limits followed by "명", turned to the current one, which
// shows in the wheel's middle whenever the wheel takes a new size (the first time it shows, and in a window
// too short for its whole height, where the wheel gives up height before "완료" does), and "완료", which
// makes the pending value the limit. Closing it any other way keeps the limit.
class MemberLimitPicker : public QWidget {
    Q_OBJECT
public:
    explicit MemberLimitPicker(int current, QWidget *parent = nullptr);
    // The picker rising from the bottom of `over`, over its own backdrop: "완료" closes it, and so does a
    // click beside it.
    static MemberLimitPicker *showOver(QWidget *over, int current);

    QListWidget *wheel() const { return m_wheel; }
    QPushButton *doneButton() const { return m_done; }
    int pending() const;

Q_SIGNALS:
    void done(int limit);
    // The pop-up closed, by "완료" or otherwise (shown with showOver).
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QListWidget *m_wheel = nullptr;
    QPushButton *m_done = nullptr;
};

// The room creation sheet's content: the name, the picture box, "비밀방" with the password field, the
// member limit and the create button. `openRoom` opens the new room's window (the chats tab's).
class CreateRoomSheet : public QWidget {
    Q_OBJECT
public:
    using OpenRoom = std::function<QCoro::Task<>(QString roomId, QString title)>;
    using PickImage = std::function<QString()>; // a file chosen by the user, "" when cancelled

    CreateRoomSheet(MainSession &session, OpenRoom openRoom, QWidget *parent = nullptr);

    void setImagePicker(PickImage pick) { m_pick = std::move(pick); }

    RoundedField *nameField() const { return m_name; }
    RoundedField *passwordField() const { return m_password; }
    components::ToggleRow *secretSwitch() const { return m_secret; }
    QWidget *pictureBox() const { return m_pictureBox; }
    QWidget *limitField() const { return m_limitField; }
    FilledButton *createButton() const { return m_create; }
    int memberLimit() const { return m_limit; }
    QString memberLimitText() const;
    std::optional<QString> pictureUrl() const { return m_pictureUrl; }
    bool isCreating() const { return m_creating; }
    bool isUploading() const { return m_uploading; }
    // The picker while it is open.
    MemberLimitPicker *picker() const { return m_picker; }
    // The create button's cross-fade between its label and its spinner, both ways (none before the first).
    static constexpr int kCrossFadeMs = 180;
    QVariantAnimation *crossFade() const { return m_fade; }
    // The button's look before the change, fading out over the new one while the cross-fade runs.
    QLabel *crossFadeCover() const { return m_fadeCover; }

    void openPicker();
    QCoro::Task<> uploadPicture();
    QCoro::Task<> create();

Q_SIGNALS:
    // The room was created: the sheet is to close (its window opens next).
    void created(const QString &roomId);
    void attemptEnded();
    void pictureChanged();

private:
    void setCreating(bool creating);
    void setLimit(int limit);
    void refreshPicture();

    MainSession &m_session;
    OpenRoom m_openRoom;
    PickImage m_pick;
    RoundedField *m_name = nullptr;
    QWidget *m_pictureBox = nullptr;
    QStackedWidget *m_pictureStates = nullptr;
    QLabel *m_picture = nullptr;
    components::ToggleRow *m_secret = nullptr;
    RoundedField *m_password = nullptr;
    QWidget *m_limitField = nullptr;
    QLabel *m_limitText = nullptr;
    FilledButton *m_create = nullptr;
    MemberLimitPicker *m_picker = nullptr;
    QLabel *m_fadeCover = nullptr;
    QVariantAnimation *m_fade = nullptr;
    int m_limit = 100;
    std::optional<QString> m_pictureUrl;
    bool m_creating = false;
    bool m_uploading = false;
};

} // namespace quillmere::app

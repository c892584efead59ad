#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;
class QPushButton;

namespace quillmere::app {

class FilledButton;
class MainSession;
class NavBar;
class ProfileAvatar;
class RoundedField;

namespace personal {

inline constexpr int kStatusMaxLength = 20;
// The longest side of a stored profile picture.
inline constexpr int kPictureMaxSide = 1024;
// The largest picture file taken from the disk.
inline constexpr qint64 kPictureMaxFileBytes = 30 * 1024 * 1024;

// "7 / 20": the status text's length in UTF-16 code units.
QString statusCounterText(const QString &status);
// One adjective, one animal and the second of the time, joined without separators (귀여운곰7).
QString randomNickname(int adjective, int animal, int second);

// A picked picture as it is stored: decoded as a picture, its longest side at most kPictureMaxSide, encoded
// as JPEG. None when the file is no picture this program can read (or too large a file).
struct StoredPicture {
    QImage preview;
    QByteArray jpeg;
};
std::optional<StoredPicture> preparePicture(const QString &path);

// The texts a save ends with.
inline const QString kShortNickname = QStringLiteral("대화명은 2글자 이상 입력해주세요.");
inline const QString kCheckFailed
    = QStringLiteral("중복 확인에 실패했습니다. 네트워크 연결을 확인하고 다시 시도해주세요.");
inline const QString kNicknameTaken
    = QStringLiteral("이미 사용 중인 닉네임입니다. 다른 대화명을 입력해주세요.");
inline const QString kPictureRefused = QStringLiteral("사진을 불러올 수 없습니다. 다른 사진을 골라주세요.");

} // namespace personal

// The signed-in user's nickname, status message and picture: read once when the page opens, written by
// "저장하기" after the nickname check and the picture's upload, and the page closes. A save pressed before
// the first read has answered waits for it, so the stored picture address is never lost.
class PersonalInfoPage : public QWidget {
    Q_OBJECT
public:
    explicit PersonalInfoPage(MainSession &session, QWidget *parent = nullptr);

    RoundedField *nicknameField() const { return m_nickname; }
    RoundedField *statusField() const { return m_status; }
    QLabel *counter() const { return m_counter; }
    FilledButton *saveButton() const { return m_save; }
    QPushButton *generateButton() const { return m_generate; }
    QToolButton *cameraButton() const { return m_camera; }
    ProfileAvatar *avatar() const { return m_avatar; }
    NavBar *navBar() const { return m_nav; }
    bool isSaving() const { return m_saving; }
    bool isLoaded() const { return m_load == Load::Done; }
    std::optional<QString> loadedPictureUrl() const { return m_profileImageUrl; }
    bool hasPickedPicture() const { return m_picked.has_value(); }

    // Takes a picture file as if picked; false (with the notice) when it is no picture.
    bool pickImageFile(const QString &path);
    void generateRandomNickname();
    // "저장하기".
    void save();

Q_SIGNALS:
    void loaded();
    // A save ended: with the page closed (true) or with its notice (false).
    void saveEnded(bool saved);

private:
    enum class Load { Running, Done, Failed };
    QCoro::Task<> loadUserData();
    QCoro::Task<> saveProfile();
    void pickImage();
    void refresh();
    void restyle();
    void setSaving(bool saving);

    MainSession &m_session;
    NavBar *m_nav = nullptr;
    ProfileAvatar *m_avatar = nullptr;
    QToolButton *m_camera = nullptr;
    QPushButton *m_generate = nullptr;
    RoundedField *m_nickname = nullptr;
    RoundedField *m_status = nullptr;
    QLabel *m_counter = nullptr;
    FilledButton *m_save = nullptr;

    Load m_load = Load::Running;
    bool m_saving = false;
    bool m_saveAfterLoad = false;
    std::optional<personal::StoredPicture> m_picked;
    std::optional<QString> m_profileImageUrl;
};

} // namespace quillmere::app

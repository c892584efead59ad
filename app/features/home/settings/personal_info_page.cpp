/*
 * Lets the user edit a nickname, a status text and a picture, and writes them to the user's record
 * in one save. Opening the page starts loadUserData(), and m_load tells save() whether it may go
 * on, must queue itself behind the read, or has to read the picture address again. A picked file
 * is turned into a small JPEG straight away and kept in m_picked until a save uploads it.
 * saveProfile() checks the name, uploads, checks again and writes, with its failures meeting in
 * one notice at the end. The coroutines hold a QPointer to the page and test it before they use
 * members after a wait.
 */
#include "app/features/home/settings/personal_info_page.h"
#include "app/features/home/settings/settings_page_frame.h"

#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/floating_notice.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/rounded_field.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/repositories.h"
#include "app/features/home/profile_avatar.h"
#include "app/features/root/main_session.h"
#include "app/services/account/nickname_availability.h"
#include "app/services/account/user_records.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace quillmere::app {

namespace personal {

// "안녕" gives "2 / 20". A character outside the basic plane, as many emoji are, takes two units and
// counts as 2.
QString statusCounterText(const QString &status)
{
    return QStringLiteral("%1 / %2").arg(status.size()).arg(kStatusMaxLength);
}

// QStringList::value() gives an empty string for an index out of range, so a wrong index shortens
// the name and doesn't crash. (0, 1, 42) gives 부유한토끼42. generateRandomNickname() draws its indices
// with the list lengths 4 and 7 written out, so a longer list needs a change there too.
QString randomNickname(int adjective, int animal, int second)
{
    static const QStringList kAdjectives { QStringLiteral("부유한"), QStringLiteral("행복한"),
                                           QStringLiteral("귀여운"), QStringLiteral("강력한") };
    static const QStringList kAnimals { QStringLiteral("너구리"), QStringLiteral("토끼"),
                                        QStringLiteral("호랑이"), QStringLiteral("곰"),
                                        QStringLiteral("사자"),   QStringLiteral("강아지"),
                                        QStringLiteral("고양이") };
    return kAdjectives.value(adjective) + kAnimals.value(animal) + QString::number(second);
}

// Goes from the cheap checks to the costly ones: file size, declared dimensions, decoding,
// scaling, encoding. A failure at one of them gives nullopt, which pickImageFile() turns into a
// notice.
std::optional<StoredPicture> preparePicture(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kPictureMaxFileBytes)
        return std::nullopt;
    QImageReader reader(&file);
    // Applies the orientation stored in the file while reading. The JPEG made below is written
    // from the pixels alone, so without this a photo taken sideways would be stored sideways.
    reader.setAutoTransform(true);
    // A picture's declared size is checked before it is decoded: a small file must not unfold into
    // gigabytes.
    const QSize declared = reader.size();
    // The product is computed in 64 bits, since two large int sides could overflow. 10000 x 10000
    // is exactly the limit and passes; 10001 x 10000 is refused.
    if (declared.isValid() && qint64(declared.width()) * declared.height() > qint64(100) * 1000 * 1000)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    // Pictures are made smaller here and never larger: 4000 x 3000 becomes 1024 x 768, while 800 x
    // 600 stays as it is.
    if (std::max(image.width(), image.height()) > kPictureMaxSide)
        image = image.scaled(kPictureMaxSide, kPictureMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // JPEG has no transparency: what was transparent becomes white.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        // The inner block ends the painter before the image is saved; an image should not be read
        // while a painter is still active on it.
        QPainter p(&flat);
        p.drawImage(0, 0, image);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!flat.save(&buffer, "JPEG", 88))
        return std::nullopt;
    // The preview is the flattened, scaled image, so the avatar shows the white background that
    // the stored picture will have.
    return StoredPicture { flat, jpeg };
}

} // namespace personal

PersonalInfoPage::PersonalInfoPage(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
{
    setObjectName(QStringLiteral("PersonalInfoPage"));
    setAttribute(Qt::WA_StyledBackground);
    const SettingsPageFrame frame
        = buildSettingsPageFrame(this, QStringLiteral("회원 정보 수정"), QStringLiteral("PersonalInfoBody"),
                                 QMargins(24, 24, 24, 24), 10);
    QVBoxLayout *outer = frame.outer;
    m_nav = frame.nav;
    QWidget *body = frame.body;
    QVBoxLayout *column = frame.column;

    auto *avatarBox = new QWidget(body);
    avatarBox->setFixedSize(120, 120);
    // The box has no layout, so its children are placed by hand. The avatar is made first and
    // fills it; the button comes later and so lies on top, and at 84 with a side of 36 it ends at
    // 120, flush with the lower right corner.
    m_avatar = new ProfileAvatar(120, avatarBox);
    m_camera = new QToolButton(avatarBox);
    m_camera->setObjectName(QStringLiteral("pickPicture"));
    m_camera->setCursor(Qt::PointingHandCursor);
    m_camera->setFixedSize(36, 36);
    m_camera->move(84, 84);
    m_camera->setIconSize(QSize(20, 20));
    m_camera->setToolTip(QStringLiteral("사진 선택"));
    column->addWidget(avatarBox, 0, Qt::AlignHCenter);
    connect(m_camera, &QToolButton::clicked, this, &PersonalInfoPage::pickImage);

    m_generate = new QPushButton(QStringLiteral("자동 생성"), body);
    m_generate->setObjectName(QStringLiteral("generateNickname"));
    m_generate->setCursor(Qt::PointingHandCursor);
    m_generate->setFlat(true);
    column->addWidget(m_generate, 0, Qt::AlignRight);
    connect(m_generate, &QPushButton::clicked, this, &PersonalInfoPage::generateRandomNickname);

    m_nickname = new RoundedField(QStringLiteral("사용자명"), QStringLiteral("입력해주세요"),
                                  RoundedField::Trailing::Clear, RoundedField::Label::Above, body);
    m_nickname->setObjectName(QStringLiteral("nicknameField"));
    column->addWidget(m_nickname);
    m_status = new RoundedField(QStringLiteral("상태메시지"), QStringLiteral("입력해주세요"),
                                RoundedField::Trailing::Clear, RoundedField::Label::Above, body);
    m_status->setObjectName(QStringLiteral("statusField"));
    // Typing stops at the limit (QLineEdit counts UTF-16 code units, as the counter does).
    m_status->edit()->setMaxLength(personal::kStatusMaxLength);
    column->addWidget(m_status);
    m_counter = new QLabel(personal::statusCounterText({}), body);
    m_counter->setObjectName(QStringLiteral("statusCounter"));
    column->addWidget(m_counter, 0, Qt::AlignRight);
    column->addStretch(1);

    // Pinned under the content.
    auto *bar = new QWidget(this);
    auto *barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(20, 8, 20, 20);
    m_save = new FilledButton(QStringLiteral("저장하기"), bar);
    m_save->setObjectName(QStringLiteral("saveProfile"));
    m_save->setFixedHeight(50);
    barLayout->addWidget(m_save);
    outer->addWidget(bar);
    connect(m_save, &QPushButton::clicked, this, &PersonalInfoPage::save);

    connect(m_nickname, &RoundedField::edited, this, &PersonalInfoPage::refresh);
    connect(m_status, &RoundedField::edited, this, &PersonalInfoPage::refresh);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &PersonalInfoPage::restyle);
    restyle();
    // Started after the fields, the counter and the styling are in place, because the answer is
    // written into them.
    spawn(this, loadUserData());
}

// The button's radius of 18 is half its side of 36, which makes it a circle; changing the size in
// the constructor means changing the radius here. Its border takes the page's surface colour, so
// it looks cut out of the avatar.
void PersonalInfoPage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(QStringLiteral("#PersonalInfoPage { background: %1; } #PersonalInfoBody { background: "
                                 "transparent; }")
                      .arg(t.surface.name()));
    m_avatar->setDiscColor(t.brand.lighter(160));
    m_camera->setIcon(assetIcon(QStringLiteral("assets/icons/camera.svg"), Qt::white, QSize(20, 20)));
    m_camera->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px solid %2; "
                                           "border-radius: 18px; }")
                                .arg(t.brand.name(), t.surface.name()));
    m_generate->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                       "font-size: %2pt; font-weight: 600; }")
            .arg(t.brand.name())
            .arg(t.small));
    m_counter->setFont(AppTheme::font(t.small - 1));
    m_counter->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
}

// Counts the text as typed, spaces at the ends included, while a save trims it first.
void PersonalInfoPage::refresh()
{
    m_counter->setText(personal::statusCounterText(m_status->text()));
}

// Keeps the flag and the button together. Each way out of saveProfile() that still has the page
// must call this with false, or save() would go on ignoring presses.
void PersonalInfoPage::setSaving(bool saving)
{
    m_saving = saving;
    m_save->setLoading(saving);
    m_save->setEnabled(!saving);
}

QCoro::Task<> PersonalInfoPage::loadUserData()
{
    const QString uid = m_session.uid();
    if (uid.isEmpty())
        co_return;
    const QPointer<PersonalInfoPage> self(this);
    const data::UserRepository *profiles = &m_session.profiles();
    std::optional<QVariantMap> fields;
    bool failed = false;
    try {
        fields = co_await profiles->fields(uid);
    } catch (...) {
        // Ignored: the fields stay empty.
        failed = true;
    }
    if (!self)
        co_return;
    // A user without a record counts as Done with empty fields; Failed is kept for a read that
    // threw, because then the stored picture address is unknown.
    m_load = failed ? Load::Failed : Load::Done;
    if (fields) {
        m_nickname->setText(fields->value(QStringLiteral("nickname")).toString());
        m_status->setText(fields->value(QStringLiteral("statusMessage")).toString());
        const QVariant url = fields->value(QStringLiteral("profileImageUrl"));
        // A missing or null address leaves the optional empty, which saveProfile() writes as an
        // empty string.
        if (url.isValid() && !url.isNull())
            m_profileImageUrl = url.toString();
        // A picture picked while the read was under way stays on the avatar. The stored address is
        // remembered all the same.
        if (!m_picked)
            m_avatar->setUrl(m_profileImageUrl.value_or(QString()));
        refresh();
    }
    Q_EMIT loaded();
    // Runs the save that save() had queued, after a failed read too, since saveProfile() then
    // reads the address itself. m_saving is already true from the press, so saveProfile() is
    // started directly; save() would return at its first check.
    if (m_saveAfterLoad) {
        m_saveAfterLoad = false;
        spawn(this, saveProfile());
    }
}

void PersonalInfoPage::pickImage()
{
    const QString path
        = QFileDialog::getOpenFileName(this, QStringLiteral("사진 선택"), QString(),
                                       QStringLiteral("이미지 (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
    if (!path.isEmpty())
        pickImageFile(path);
}

// A refused file changes nothing, so a picture picked earlier stays in place for the next save.
bool PersonalInfoPage::pickImageFile(const QString &path)
{
    std::optional<personal::StoredPicture> picture = personal::preparePicture(path);
    if (!picture) {
        FloatingNotice::showNotice(this, personal::kPictureRefused);
        return false;
    }
    // The preview has to be used before the next line moves the picture into m_picked.
    m_avatar->setLocalPicture(picture->preview);
    m_picked = std::move(picture);
    return true;
}

// The ranges are 0 to 3, 0 to 6 and 0 to 59, which makes 4 x 7 x 60 = 1680 names. Such a name can
// already be taken, so it goes through the same check at save time as a typed one.
void PersonalInfoPage::generateRandomNickname()
{
    auto *random = QRandomGenerator::global();
    m_nickname->setText(
        personal::randomNickname(random->bounded(4), random->bounded(7), QTime::currentTime().second()));
}

void PersonalInfoPage::save()
{
    // A second press during a save, or while one is queued, does nothing; m_saving covers both.
    if (m_saving || m_session.uid().isEmpty())
        return;
    if (m_load == Load::Running) {
        // Saved once the record's read has answered, so its picture address is known.
        setSaving(true);
        m_saveAfterLoad = true;
        return;
    }
    setSaving(true);
    spawn(this, saveProfile());
}

// Takes the texts, the picture and the address before the first wait, so later typing doesn't
// change a save under way. From then on the work goes through the session pointer, which lets the
// upload and the write finish without the page; the session itself has to live that long.
QCoro::Task<> PersonalInfoPage::saveProfile()
{
    const QPointer<PersonalInfoPage> self(this);
    MainSession *session = &m_session;
    const QString uid = session->uid();
    const QString nickname = m_nickname->text().trimmed();
    if (uid.isEmpty()) {
        setSaving(false);
        co_return;
    }
    // Measured after trimming and in UTF-16 units: " a " is one unit long and is refused, "곰7"
    // passes.
    if (nickname.size() < 2) {
        FloatingNotice::showNotice(this, personal::kShortNickname);
        setSaving(false);
        Q_EMIT saveEnded(false);
        co_return;
    }
    const QString status = m_status->text().trimmed();
    const std::optional<QByteArray> jpeg = m_picked ? std::optional(m_picked->jpeg) : std::nullopt;
    std::optional<QString> knownUrl = m_profileImageUrl;
    const bool loadFailed = m_load == Load::Failed;

    // The check's failure and its verdict have texts of their own.
    struct Refusal {
        QString text;
    };
    // Everything comes in as a parameter and nothing is captured, because a coroutine copies its
    // parameters into its frame but not the captures of its lambda. It returns quietly when the
    // name is free and throws a Refusal otherwise.
    const auto checkNickname = [](const NicknameCheck *check, QString name) -> QCoro::Task<> {
        bool taken = false;
        try {
            taken = co_await check->isTaken(name);
        } catch (...) {
            // Replaces the original exception, so the user reads the text about the check and not
            // the general save failure.
            throw Refusal { personal::kCheckFailed };
        }
        if (taken)
            throw Refusal { personal::kNicknameTaken };
    };

    QString failure;
    try {
        // Without this a save with no new picture would write an empty address over the stored
        // one. If this read throws as well, the save ends in the last catch with nothing written.
        if (loadFailed) {
            // The first read failed: the stored picture address is read again before anything is written.
            const std::optional<QVariantMap> fields = co_await session->profiles().fields(uid);
            if (!self)
                co_return;
            m_load = Load::Done;
            const QVariant url = fields ? fields->value(QStringLiteral("profileImageUrl")) : QVariant();
            if (url.isValid() && !url.isNull())
                m_profileImageUrl = url.toString();
            knownUrl = m_profileImageUrl;
        }
        // Checked before the upload so that a taken name costs no transfer. The check is repeated
        // after the upload, which can take long enough for someone else to claim the name.
        co_await checkNickname(&session->nicknames(), nickname);
        // With no new picture the known address is written back unchanged; with one, the address
        // from the upload replaces it.
        QString pictureUrl = knownUrl.value_or(QString());
        if (jpeg) {
            pictureUrl = co_await session->uploadProfileImage(*jpeg);
            co_await checkNickname(&session->nicknames(), nickname);
        }
        co_await session->users().updateProfile(uid, nickname, pictureUrl, status);
        if (self) {
            m_profileImageUrl = pictureUrl;
            setSaving(false);
            // Emitted before pop(), which may take the page away. The stack is asked to pop only
            // while the page is still mounted, so a page the user has already left doesn't close
            // another one.
            Q_EMIT saveEnded(true);
            if (PageStack *stack = PageStack::of(this); stack && isMounted(this))
                stack->pop();
        }
        co_return;
    } catch (const Refusal &refusal) {
        failure = refusal.text;
    } catch (...) {
        failure = QStringLiteral("저장 실패: ") + failureText(std::current_exception());
    }
    if (!self)
        co_return;
    // The typed texts and m_picked are untouched, so the user can correct the name and press save
    // again without picking the picture anew.
    FloatingNotice::showNotice(this, failure);
    setSaving(false);
    Q_EMIT saveEnded(false);
}

} // namespace quillmere::app

#include "app/features/home/friends/profile_page.h"

#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/favorite_friends.h"
#include "app/data/private_chats.h"
#include "app/data/profile_feed.h"
#include "app/features/home/friends/group_dialogs.h"
#include "app/features/home/profile_avatar.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/native_host.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere::app {

namespace {

constexpr int kAvatarSide = 110;
constexpr int kBadgeSide = 22;

// The short rounded bar at the top of a bottom sheet.
class GrabHandle : public QWidget {
public:
    explicit GrabHandle(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::current().hint);
        p.drawRoundedRect(QRectF(width() / 2.0 - 20, 8, 40, 4), 2, 2);
    }
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), AppTheme::current().divider); }
};

QLabel *sheetTitle(const QString &text, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *title = new QLabel(text, parent);
    title->setFont(AppTheme::font(t.body + 2, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    return title;
}

// A sheet row: a folder icon and the name.
QPushButton *folderRow(const QString &name, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *row = new QPushButton(name, parent);
    row->setObjectName(QStringLiteral("groupRow"));
    row->setCursor(Qt::PointingHandCursor);
    row->setIcon(assetIcon(QStringLiteral("assets/icons/folder.svg"), t.sendNote, QSize(22, 22)));
    row->setIconSize(QSize(22, 22));
    row->setMinimumHeight(48);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 16px; border: none; "
                                      "background: transparent; color: %1; font-size: %2pt; }"
                                      "QPushButton:hover { background: %3; border-radius: 10px; }")
                           .arg(t.onSurface.name())
                           .arg(t.body)
                           .arg(t.rowHover.name(QColor::HexArgb)));
    return row;
}

QPushButton *sheetButton(const QString &text, QWidget *parent)
{
    const Theme &t = AppTheme::current();
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(44);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; "
                                         "font-size: %2pt; font-weight: 600; }")
                              .arg(t.brand.name())
                              .arg(t.body));
    return button;
}

} // namespace

namespace profile {

QString badgeText(qint64 count)
{
    if (count <= 0)
        return {};
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

bool isGrouped(const std::optional<data::FavoriteIndexEntry> &entry)
{
    return entry && entry->groupId.has_value();
}

QString chipText(bool grouped, const QString &groupName)
{
    return grouped ? QStringLiteral("관심친구 · ") + groupName : QStringLiteral("관심친구로 등록");
}

NoteArguments noteArguments(const QString &myUid, const QString &friendUid, const QString &shownName)
{
    return { myUid, myUid + QStringLiteral("|||") + friendUid, shownName };
}

QString movedNotice(const QString &groupName)
{
    return u'"' + groupName + QStringLiteral("\" 그룹으로 이동되었습니다.");
}

GroupPicker::GroupPicker(MainSession &session, QString myUid, Move move, QWidget *parent)
    : QWidget(parent)
    , m_move(std::move(move))
{
    setObjectName(QStringLiteral("GroupPicker"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 12);
    column->setSpacing(6);
    column->addWidget(new GrabHandle(this));
    column->addWidget(sheetTitle(QStringLiteral("관심친구 그룹 선택"), this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    m_rows = new QWidget(scroll);
    m_rows->setObjectName(QStringLiteral("GroupRows"));
    m_rows->setStyleSheet(QStringLiteral("#GroupRows { background: transparent; }"));
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    m_spinner = new Spinner(22, m_rows);
    m_rowsLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_empty = new QLabel(QStringLiteral("아직 만든 그룹이 없습니다."), m_rows);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::current().greyText.name()));
    m_empty->hide();
    m_rowsLayout->addWidget(m_empty, 1);
    m_rowsLayout->addStretch(1);
    scroll->setWidget(m_rows);
    column->addWidget(scroll, 1);

    column->addWidget(new Divider(this));
    m_create = sheetButton(QStringLiteral("새 그룹 만들기"), this);
    m_create->setObjectName(QStringLiteral("createGroup"));
    column->addWidget(m_create);
    connect(m_create, &QPushButton::clicked, this, &GroupPicker::createRequested);

    const QPointer<GroupPicker> self(this);
    m_registration = session.favorites().listenGroupsByCreation(
        myUid, [self](const QList<data::FriendGroup> &groups, const cloud::FirestoreError *) {
            // A failed query lists nothing.
            if (self)
                self->showGroups(groups);
        });
}

GroupPicker::~GroupPicker()
{
    m_registration.remove();
}

void GroupPicker::showGroups(const QList<data::FriendGroup> &groups)
{
    m_groups = groups;
    for (QPushButton *old : m_rows->findChildren<QPushButton *>(QStringLiteral("groupRow"))) {
        m_rowsLayout->removeWidget(old);
        old->deleteLater();
        old->setObjectName(QString());
    }
    m_spinner->hide();
    m_empty->setVisible(groups.isEmpty());
    int at = 0;
    for (const data::FriendGroup &group : groups) {
        QPushButton *row = folderRow(group.name, m_rows);
        row->setProperty("groupName", group.name);
        m_rowsLayout->insertWidget(at++, row);
        connect(row, &QPushButton::clicked, this, [this, group] { spawn(this, pick(group)); });
    }
    Q_EMIT groupsShown();
}

bool GroupPicker::showsEmptyText() const
{
    return m_groups && m_groups->isEmpty();
}

QStringList GroupPicker::rowNames() const
{
    QStringList names;
    if (m_groups)
        for (const data::FriendGroup &g : *m_groups)
            names << g.name;
    return names;
}

QPushButton *GroupPicker::row(const QString &name) const
{
    for (QPushButton *row : m_rows->findChildren<QPushButton *>(QStringLiteral("groupRow")))
        if (row->property("groupName").toString() == name)
            return row;
    return nullptr;
}

QCoro::Task<> GroupPicker::pick(data::FriendGroup group)
{
    if (m_moving)
        co_return;
    m_moving = true;
    const QPointer<GroupPicker> self(this);
    bool moved = true;
    try {
        co_await m_move(group);
    } catch (...) {
        moved = false;
        qDebug().noquote() << QStringLiteral("move to group failed: ")
                + failureText(std::current_exception());
    }
    if (!self)
        co_return;
    m_moving = false;
    // A failed move leaves the picker open, without a notice.
    if (moved)
        Q_EMIT this->moved(group.name);
}

} // namespace profile

ProfilePage::ProfilePage(MainSession &session, const QString &uid, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_uid(uid)
    , m_me(session.uid())
{
    setObjectName(QStringLiteral("ProfilePage"));
    setAccessibleName(QStringLiteral("프로필"));
    setAttribute(Qt::WA_StyledBackground);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_nav = new NavBar(QStringLiteral("프로필"), this);
    outer->addWidget(m_nav);
    connect(m_nav, &NavBar::backRequested, this, [this] {
        if (PageStack *stack = PageStack::of(this))
            stack->pop();
    });

    m_body = new QStackedWidget(this);
    auto *waiting = new QWidget(m_body);
    auto *waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->addWidget(new Spinner(24, waiting), 0, Qt::AlignCenter);
    m_body->addWidget(waiting);

    auto *content = new QWidget(m_body);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(2);
    m_avatar = new ProfileAvatar(kAvatarSide, content);
    column->addWidget(m_avatar, 0, Qt::AlignHCenter);
    m_chip = new QPushButton(content);
    m_chip->setObjectName(QStringLiteral("favoriteChip"));
    m_chip->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_chip, 0, Qt::AlignHCenter);
    m_name = new QLabel(content);
    m_name->setObjectName(QStringLiteral("nickname"));
    m_name->setAlignment(Qt::AlignCenter);
    m_name->setWordWrap(true);
    column->addWidget(m_name);
    m_status = new QLabel(content);
    m_status->setObjectName(QStringLiteral("statusMessage"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->hide();
    column->addWidget(m_status);
    column->addStretch(3);
    m_body->addWidget(content);
    outer->addWidget(m_body, 1);

    // The bottom bar: two buttons of one width.
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("ProfileActions"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 12, 20, 20);
    row->setSpacing(12);
    m_note = new QPushButton(QStringLiteral("쪽지 보내기"), bar);
    m_note->setObjectName(QStringLiteral("sendNote"));
    m_note->setCursor(Qt::PointingHandCursor);
    m_note->setMinimumHeight(50);
    m_note->setIconSize(QSize(20, 20));
    row->addWidget(m_note, 1);
    m_chatSlot = new QWidget(bar);
    m_chatSlot->setMinimumHeight(50);
    auto *slotLayout = new QVBoxLayout(m_chatSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_chat = new QPushButton(QStringLiteral("대화하기"), m_chatSlot);
    m_chat->setObjectName(QStringLiteral("openChat"));
    m_chat->setCursor(Qt::PointingHandCursor);
    m_chat->setMinimumHeight(50);
    m_chat->setIconSize(QSize(20, 20));
    m_chat->hide();
    slotLayout->addWidget(m_chat);
    m_badge = new QLabel(bar);
    m_badge->setObjectName(QStringLiteral("unreadBadge"));
    m_badge->setAlignment(Qt::AlignCenter);
    m_badge->hide();
    row->addWidget(m_chatSlot, 1);
    outer->addWidget(bar);

    connect(m_chip, &QPushButton::clicked, this, &ProfilePage::onChip);
    connect(m_note, &QPushButton::clicked, this, [this] {
        // The sender as signed in at the tap; the window's own failure is never seen here.
        const profile::NoteArguments args = profile::noteArguments(m_session.uid(), m_uid, shownName());
        spawn(this, [](NativeHost *native, profile::NoteArguments a) -> QCoro::Task<> {
            co_await native->openNoteWindow(a.myUid, a.uid, a.nickname);
        }(&m_session.native(), args));
    });
    connect(m_chat, &QPushButton::clicked, this, &ProfilePage::openChat);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &ProfilePage::restyle);
    restyle();
    showIndex(std::nullopt);

    const QPointer<ProfilePage> self(this);
    m_friend = session.profileFeed().listenProfile(
        uid, [self](const std::optional<data::UserProfile> &profile, const cloud::FirestoreError *error) {
            // A read error keeps the spinner; a missing record shows the defaults.
            if (self && !error)
                self->showFriend(profile);
        });
    m_marker = session.favorites().listenFavoriteMarker(m_me, uid, [self](bool favorite) {
        if (self)
            self->m_avatar->setStarred(favorite);
    });
    m_index = session.favorites().listenIndexEntry(
        m_me, uid, [self](const std::optional<data::FavoriteIndexEntry> &entry) {
            if (self)
                self->showIndex(entry);
        });
    spawn(this, lookUpRoom());
}

ProfilePage::~ProfilePage()
{
    m_friend.remove();
    m_marker.remove();
    m_index.remove();
    m_room.remove();
}

bool ProfilePage::isLoading() const
{
    return m_body->currentIndex() == 0;
}

QString ProfilePage::shownName() const
{
    return m_name->text();
}

QString ProfilePage::shownStatus() const
{
    return m_status->isHidden() ? QString() : m_status->text();
}

bool ProfilePage::isFavorite() const
{
    return m_avatar->isStarred();
}

QString ProfilePage::chipText() const
{
    return m_chip->text();
}

bool ProfilePage::showsChatButton() const
{
    return !m_chat->isHidden();
}

QString ProfilePage::badgeText() const
{
    return m_badge->isHidden() ? QString() : m_badge->text();
}

void ProfilePage::showFriend(const std::optional<data::UserProfile> &friendProfile)
{
    const QString nickname = friendProfile ? friendProfile->nickname : QString();
    m_name->setText(nickname.isEmpty() ? QStringLiteral("닉네임 없음") : nickname);
    const QString status = friendProfile ? friendProfile->statusMessage : QString();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
    m_avatar->setUrl(friendProfile ? friendProfile->profileImageUrl : QString());
    m_body->setCurrentIndex(1);
    m_shown = true;
    Q_EMIT profileShown();
}

void ProfilePage::showIndex(const std::optional<data::FavoriteIndexEntry> &entry)
{
    const quint64 generation = ++m_indexGeneration;
    m_grouped = profile::isGrouped(entry);
    m_groupName.clear();
    m_chip->setText(profile::chipText(m_grouped, m_groupName));
    restyle();
    Q_EMIT chipChanged();
    if (m_grouped)
        spawn(this, readGroupName(*entry->groupId, generation));
}

QCoro::Task<> ProfilePage::readGroupName(QString groupId, quint64 generation)
{
    const QPointer<ProfilePage> self(this);
    const data::FavoriteFriendService *groups = &m_session.favorites();
    std::optional<QString> name;
    try {
        name = co_await groups->groupName(m_me, groupId);
    } catch (...) {
        // The chip stays without a name.
    }
    // An answer for an older index snapshot is dropped.
    if (!self || generation != m_indexGeneration)
        co_return;
    m_groupName = name.value_or(QString());
    m_chip->setText(profile::chipText(true, m_groupName));
    Q_EMIT chipChanged();
}

QCoro::Task<> ProfilePage::lookUpRoom()
{
    if (m_me.isEmpty() || m_uid.isEmpty())
        co_return;
    const QPointer<ProfilePage> self(this);
    const data::PrivateChatRepository *rooms = &m_session.privateChats();
    QString roomId;
    try {
        roomId = co_await rooms->getOrCreatePrivateChat(m_me, m_uid);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("profile room lookup failed: ")
                + failureText(std::current_exception());
    }
    if (!self || roomId.isEmpty())
        co_return;
    m_roomId = roomId;
    m_chat->show();
    m_room = rooms->getUnreadCount(m_me, m_uid, [self](qint64 count) {
        if (!self)
            return;
        self->m_unread = count;
        self->m_badge->setText(profile::badgeText(count));
        self->m_badge->setVisible(count > 0);
        self->placeBadge();
        Q_EMIT self->badgeChanged();
    });
    Q_EMIT roomChanged();
}

void ProfilePage::openChat()
{
    if (m_roomId.isEmpty())
        return;
    spawn(this, [](NativeHost *native, QString roomId, QString title, QString token) -> QCoro::Task<> {
        co_await native->openChatRoomWindow(roomId, title, token);
    }(&m_session.native(), m_roomId, shownName(), m_session.uid()));
}

void ProfilePage::onChip()
{
    if (m_grouped)
        showFavoriteGroupInfo({ m_groupName });
    else
        showFavoriteGroupPicker();
}

profile::GroupPicker *ProfilePage::showFavoriteGroupPicker()
{
    const data::FavoriteFriendService *favorites = &m_session.favorites();
    const QString friendUid = m_uid;
    const QString me = m_me;
    auto *picker = new profile::GroupPicker(m_session, me, [favorites, friendUid, me](data::FriendGroup g) {
        return favorites->moveFriendToGroup(friendUid, me, g.id, g.name);
    });
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, picker);
    sheet->setMaxExtent(0.35);
    sheet->setMinimumHeight(window()->height() * 35 / 100);
    const QPointer<ProfilePage> self(this);
    connect(picker, &profile::GroupPicker::moved, sheet, [self, sheet](const QString &name) {
        sheet->finish(1);
        if (self)
            FloatingNotice::showNotice(self, profile::movedNotice(name));
    });
    connect(picker, &profile::GroupPicker::createRequested, sheet, [self, sheet] {
        sheet->finish(0);
        if (self)
            self->showCreateGroupDialog();
    });
    components::SheetHost::of(this)->show(sheet);
    return picker;
}

void ProfilePage::showFavoriteGroupInfo(const QStringList &groupNames)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("GroupInfo"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 0, 16, 12);
    column->setSpacing(6);
    column->addWidget(new GrabHandle(content));
    column->addWidget(sheetTitle(QStringLiteral("관심친구 그룹"), content));
    for (const QString &name : groupNames) {
        QPushButton *tile = folderRow(name, content);
        tile->setCursor(Qt::ArrowCursor);
        column->addWidget(tile);
    }
    column->addStretch(1);
    column->addWidget(new Divider(content));
    QPushButton *edit = sheetButton(QStringLiteral("그룹 수정"), content);
    edit->setObjectName(QStringLiteral("editGroup"));
    column->addWidget(edit);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    sheet->setMaxExtent(0.35);
    const QPointer<ProfilePage> self(this);
    connect(edit, &QPushButton::clicked, sheet, [self, sheet] {
        sheet->finish(1);
        if (self)
            self->showFavoriteGroupPicker();
    });
    components::SheetHost::of(this)->show(sheet);
}

void ProfilePage::showCreateGroupDialog()
{
    friends::CreateGroupDialog::openOver(this, m_session.favorites(), m_me);
}

void ProfilePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeBadge();
}

void ProfilePage::placeBadge()
{
    if (m_badge->isHidden())
        return;
    m_badge->adjustSize();
    const int w = std::max(kBadgeSide, m_badge->sizeHint().width() + 10);
    m_badge->resize(w, kBadgeSide);
    const QPoint corner = m_chatSlot->mapTo(m_badge->parentWidget(), QPoint(m_chatSlot->width(), 0));
    m_badge->move(corner.x() - w + 6, corner.y() - kBadgeSide / 2 + 2);
    m_badge->raise();
}

void ProfilePage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(QStringLiteral("#ProfilePage { background: %1; }").arg(t.surface.name()));
    m_avatar->setDiscColor(t.hint.lighter(130));
    m_name->setFont(AppTheme::font(t.titleLarge, QFont::Bold));
    m_name->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    m_status->setFont(AppTheme::font(t.body));
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    const QColor chipText = m_grouped ? t.sendNote : t.brand;
    QColor chipFill = m_grouped ? t.sendNote : t.container;
    if (m_grouped)
        chipFill.setAlpha(40);
    m_chip->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                         "border-radius: 14px; padding: 5px 14px; font-size: %3pt; "
                                         "font-weight: 600; }")
                              .arg(chipText.name(), chipFill.name(QColor::HexArgb))
                              .arg(t.small));
    m_note->setIcon(assetIcon(QStringLiteral("assets/icons/send.svg"), t.brand, QSize(20, 20)));
    m_note->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                         "border-radius: 14px; font-size: %4pt; font-weight: 600; }")
                              .arg(t.brand.name(), t.surface.name(), t.brand.name())
                              .arg(t.buttonText - 1));
    m_chat->setIcon(assetIcon(QStringLiteral("assets/icons/chats.svg"), Qt::white, QSize(20, 20)));
    m_chat->setStyleSheet(
        QStringLiteral("QPushButton { color: white; border: none; border-radius: 14px; font-size: %1pt; "
                       "font-weight: 600; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %2, "
                       "stop:1 %3); }")
            .arg(t.buttonText - 1)
            .arg(t.brand.name(), t.sendNote.name()));
    m_badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; "
                                          "font-size: %4pt; font-weight: 700; padding: 0 4px; }")
                               .arg(t.badgeText.name(), t.badge.name())
                               .arg(kBadgeSide / 2)
                               .arg(t.small - 2));
}

} // namespace quillmere::app

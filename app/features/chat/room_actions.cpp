/*
 * Shows the room menu, bottom sheets, dialogs and context menus of one chat room window and turns
 * what the user picks into calls on the hub client. Signals of the window and of an attached
 * message list come in, a sheet or menu is built from the current room state, and a choice goes
 * out as a request. The lists are not edited here after a request: the member sheets rebuild when
 * the state or the client reports a change. Questions are coroutines that wait for a dialog's
 * answer, so they hold this object through a QPointer and test it after the wait before touching a
 * member. Rows and chips are painted by small widgets and a list delegate that share sizes and hit
 * areas with the click handling.
 */
#include "app/features/chat/room_actions.h"

#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/floating_notice.h"
#include "app/components/picture_cache.h"
#include "app/components/rounded_field.h"
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"
#include "app/core/spawn.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/features/chat/room_admin.h"
#include "app/services/hub/hub_client.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <QCoroTimer>

namespace quillmere::app {

namespace {

const QColor kDanger(0xE5, 0x39, 0x35);
const QColor kSheetText(0x21, 0x21, 0x21); // the message sheet's labels and icons, in the light look

// The fill is written with its alpha and the text colour without, so a translucent fill survives
// while a translucent text would turn opaque. kDanger as fill comes out as "#ffe53935", as text as
// "#e53935".
QString chipStyle(const QColor &fill, const QColor &text)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                          " padding: 5px 10px; font-weight: 600; }")
        .arg(fill.name(QColor::HexArgb), text.name());
}

// The title of a sheet or dialog, two steps above the theme's body size. The theme is read once
// when the label is made, so a later change of theme does not reach an open sheet.
QLabel *titleLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(AppTheme::font(AppTheme::current().body + 2, QFont::Bold));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A member's picture only from a web address; anything else shows the person icon.
bool isPictureAddress(const QString &url)
{
    return url.startsWith(QLatin1String("http"));
}

// Shared by Avatar and by ParticipantDelegate, so a member without a picture looks the same in the
// manage sheet and in the participants list.
const QColor kAvatarDisc(0xE0, 0xE0, 0xE0);
const QColor kAvatarPerson(0x9E, 0x9E, 0x9E);

// A round picture of a member, or the person icon on a grey disc while it loads or without one.
class Avatar : public QWidget {
public:
    // An address that is not a web address is stored as an empty text. That one value then
    // switches off both the subscription below and the lookup in paintEvent, so neither needs to
    // test the address again.
    Avatar(const QString &url, components::PictureCache *pictures, QWidget *parent)
        : QWidget(parent)
        , m_url(isPictureAddress(url) ? url : QString())
        , m_pictures(pictures)
    {
        setFixedSize(36, 36);
        // The cache reports every reference that settles, not just this one, so the handler
        // compares before repainting. With this widget as the context object the connection ends
        // when the row is deleted by a rebuild.
        if (m_pictures && !m_url.isEmpty())
            connect(m_pictures, &components::PictureCache::settled, this, [this](const QString &reference) {
                if (reference == m_url)
                    update();
            });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The cache is asked again on each paint and the result is not kept here. A null image
        // makes the painter fall back to the person icon, so the repaint after settled() is what
        // swaps the icon for the picture.
        components::paintRoundPicture(p, rect(),
                                      m_pictures && !m_url.isEmpty() ? m_pictures->picture(m_url) : QImage(),
                                      kAvatarDisc, kAvatarPerson);
    }

private:
    QString m_url;
    // A QPointer because the cache can go first: in the manage sheet it is an older child of the
    // same parent as the rows, and QObject deletes its children in the order they were added.
    QPointer<components::PictureCache> m_pictures;
};

// The rounded background of the dialogs built here. Colour and radius are read from the theme at
// each paint, and the corners outside the rounded rectangle are left unpainted.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::current().card);
        p.drawRoundedRect(QRectF(rect()), AppTheme::current().dialogRadius, AppTheme::current().dialogRadius);
    }
};

// A scroll area that asks for the whole height of its content, so the sheet holding it grows with its lists
// up to the sheet's own limit and only then scrolls. QScrollArea by itself keeps the size of the content
// it was first given, and a list that grew meanwhile would scroll inside a box sized for the old one.
class FittingScrollArea : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget *parent)
        : QScrollArea(parent)
    {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The sheet's own card shows through.
        viewport()->setAutoFillBackground(false);
    }

    void setContent(QWidget *content)
    {
        setWidget(content);
        content->setAutoFillBackground(false); // setWidget fills it with the window's grey
    }

    // The height comes from the content itself because QScrollArea caps its own hint at a multiple
    // of the font height. Content that wants 900 pixels yields 900 here, plus twice the frame
    // width, which is 0 with the NoFrame shape set above. The width stays as the base class works
    // it out.
    QSize sizeHint() const override
    {
        QSize hint = QScrollArea::sizeHint();
        if (const QWidget *content = widget())
            hint.setHeight(content->sizeHint().height() + 2 * frameWidth());
        return hint;
    }

protected:
    // QScrollArea installs itself as an event filter on its content widget, which is how the
    // content's layout requests arrive here. updateGeometry() makes the layout around this area
    // ask for sizeHint() again. The event still has to reach the base class, which uses it to
    // resize the content.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

// The radius serves both the window shape and the painted card, and the inset and item padding
// serve both the stylesheet of RoomMenu and the hand-laid MenuSwitchRow. Changing a number in one
// place alone would put plain rows and switch rows out of line.
constexpr int kMenuRadius = 12;
constexpr int kMenuPadding = 6;
constexpr int kMenuItemInset = 14; // a row's label from the row's left edge
constexpr int kMenuItemPadding = 10; // above and below a row's label
constexpr int kSwitchWidth = 41;
constexpr int kSwitchHeight = 25;
const QColor kMenuHover(0xFF, 0xF0, 0xF2);

// The room menu: a white card with rounded corners and a hairline border, its rows in the body's type. A
// frameless popup whose corners show what lies behind, or one shaped to the card where no compositor runs.
class RoomMenu : public QMenu {
public:
    explicit RoomMenu(QWidget *parent)
        : QMenu(parent)
    {
        // The new flags are added to the present ones, since replacing them would drop the popup
        // type that makes a QMenu close on a click outside.
        setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        components::shapeRoundedWindow(this, kMenuRadius);
        // The menu takes the light chat theme whatever look the window has, and MenuSwitchRow does
        // the same, so the two kinds of row match.
        const Theme t = AppTheme::lightChatTheme();
        setFont(AppTheme::font(t.body));
        // Each arg() call fills the lowest open number: the three sizes go to %1, %2 and %3 in
        // turn, with %3 filled in both of its places, and the last call fills %4 to %7 with the
        // colours. Reordering the calls would put a size where a colour belongs.
        setStyleSheet(QStringLiteral("QMenu { background: transparent; border: none; padding: %1px; }"
                                     "QMenu::item { padding: %2px %3px; border-radius: 8px; color: %4;"
                                     " background: transparent; }"
                                     "QMenu::item:selected { background: %5; }"
                                     "QMenu::item:disabled { color: %6; }"
                                     "QMenu::separator { height: 1px; background: %7; margin: 4px %3px; }")
                          .arg(kMenuPadding)
                          .arg(kMenuItemPadding)
                          .arg(kMenuItemInset)
                          .arg(t.onSurface.name(), kMenuHover.name(), t.mutedText.name(), t.divider.name()));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The card has to be drawn first. The stylesheet makes the menu's own background
        // transparent, so the base class then paints just the rows on top of it.
        components::paintWindowCard(this, kMenuRadius, Qt::white, AppTheme::lightChatTheme().outline);
        QMenu::paintEvent(event);
    }
};

// A room menu row with a switch at its end, drawn as the app's switches are: the rounded track in the
// brand's red with the white thumb at its right while on, grey with the thumb at its left while off. The
// switch only shows the state: a click anywhere on the row chooses the row, as on a plain one. It tells
// assistive technology "켜짐" or "꺼짐".
class MenuSwitchRow : public QWidget {
public:
    // The switch state is taken once and has no setter. That is enough because showMenuPopup
    // builds new rows from the current room state each time the menu opens.
    MenuSwitchRow(QMenu *menu, QAction *action, bool on)
        : QWidget(menu)
        , m_menu(menu)
        , m_action(action)
        , m_on(on)
    {
        setFont(menu->font());
        setMouseTracking(true);
        // With this attribute Qt repaints the widget when the pointer enters or leaves, which
        // keeps the underMouse() tint in paintEvent current.
        setAttribute(Qt::WA_Hover);
        setAccessibleName(action->text());
        setAccessibleDescription(on ? QStringLiteral("켜짐") : QStringLiteral("꺼짐"));
        // The row the keyboard moved to is tinted as the pointer's is.
        connect(menu, &QMenu::hovered, this, [this] { update(); });
    }

    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        // From left to right: inset, label, a gap of 16, switch, inset. A label 60 pixels wide
        // asks for 14 + 60 + 16 + 41 + 14 = 145. In a font 20 pixels high the height is the larger
        // of 20 + 20 and 25 + 8, so 40. The second term keeps a small font from cutting into the
        // switch.
        return { kMenuItemInset + fm.horizontalAdvance(m_action->text()) + 16 + kSwitchWidth + kMenuItemInset,
                 std::max(fm.height() + 2 * kMenuItemPadding, kSwitchHeight + 8) };
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme t = AppTheme::lightChatTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A row is tinted for the pointer or for the menu's active action, so moving by keyboard
        // shows too. A disabled row gets no tint, which tells the user that a click will do
        // nothing.
        if (isEnabled() && (underMouse() || (m_menu && m_menu->activeAction() == m_action))) {
            p.setPen(Qt::NoPen);
            p.setBrush(kMenuHover);
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        // Measured from the right edge and centred with integer halves. In a row of 220 by 40 the
        // left is 220 - 14 - 41 = 165 and the top 20 - 12 = 8, so the track spans 8 to 32.
        const QRect track(width() - kMenuItemInset - kSwitchWidth, height() / 2 - kSwitchHeight / 2,
                          kSwitchWidth, kSwitchHeight);
        QColor trackColour = m_on ? t.brand : t.switchTrackOff;
        if (!isEnabled())
            trackColour.setAlpha(110);
        p.setPen(Qt::NoPen);
        p.setBrush(trackColour);
        p.drawRoundedRect(QRectF(track), kSwitchHeight / 2.0, kSwitchHeight / 2.0);
        // QRect::right() is the last pixel inside, one less than left plus width, hence the + 1. A
        // track from 165 with width 41 has its right at 205, so the thumb while on starts at 181
        // and also ends at 205.
        const QRect thumb(m_on ? track.right() + 1 - kSwitchHeight : track.left(), track.top(), kSwitchHeight,
                          kSwitchHeight);
        p.drawPixmap(
            thumb,
            assetPixmap(QStringLiteral("assets/icons/switch_thumb.svg"), thumb.size(), devicePixelRatioF()));
        const int left = kMenuItemInset;
        // The label stops 12 pixels before the track and is elided to that width. With the track
        // at 165 this leaves 165 - 12 - 14 = 139 pixels. In a very narrow row the max() gives 0 in
        // place of a negative width.
        const QRect text(left, 0, std::max(0, track.left() - 12 - left), height());
        p.setPen(isEnabled() ? t.onSurface : t.mutedText);
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(m_action->text(), Qt::ElideRight, text.width()));
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The release has to come from the left button and lie within the row, so pressing here
        // and dragging off before letting go cancels the choice.
        if (event->button() != Qt::LeftButton || !isEnabled()
            || !rect().contains(event->position().toPoint()))
            return;
        // As a plain row does: the menu closes, then the choice is acted on.
        const QPointer<QAction> action(m_action);
        // The action was copied into a local pointer first, so nothing after this close reads the
        // row's own members, which may go away with the menu.
        if (m_menu)
            m_menu->close();
        // trigger() emits the same signal as a plain row's choice, so showMenuPopup connects both
        // kinds of row in one way.
        if (action)
            action->trigger();
    }

private:
    // Menu and action are objects this row does not own, so both are tested before use.
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_action;
    bool m_on;
};

// The name used in dialogs and note titles. Blanks around the nickname are cut, and one that is
// empty or nothing but blanks gives way to the uid.
QString displayName(const data::ChatMemberLite &member)
{
    const QString nick = member.nickname.trimmed();
    return nick.isEmpty() ? member.uid : nick;
}

} // namespace

// ---- Participants ----

ParticipantModel::ParticipantModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// The four inputs are replaced within one reset because the roles combine them: host, sub-admin
// and own row are worked out in data() by comparing uids. Views must drop the indexes they hold
// from before the call.
void ParticipantModel::reset(const QList<data::ChatMemberLite> &members, const QString &hostUid,
                             const QStringList &subAdmins, const QString &myUid)
{
    beginResetModel();
    m_members = members;
    m_hostUid = hostUid;
    m_subAdmins = subAdmins;
    m_myUid = myUid;
    endResetModel();
}

// A flat list: a valid parent is itself a row, and rows have no children.
int ParticipantModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_members.size());
}

QVariant ParticipantModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_members.size())
        return {};
    const data::ChatMemberLite &m = m_members.at(index.row());
    switch (role) {
    case components::RowList::KeyRole:
        // The key RowList finds a row's cell by. A member without a uid gets one from its
        // position, so row 3 becomes "#3" and its key is not empty.
        return m.uid.isEmpty() ? QStringLiteral("#%1").arg(index.row()) : m.uid;
    case Qt::DisplayRole:
        return m.nickname.isEmpty() ? m.uid : m.nickname;
    case MemberRole:
        return m.toMap();
    case IsHostRole:
        // While the host is unknown m_hostUid is empty. Without the first test a member with an
        // empty uid would then be marked as host.
        return !m_hostUid.isEmpty() && m.uid == m_hostUid;
    case IsSubAdminRole:
        return m_subAdmins.contains(m.uid);
    case IsMeRole:
        return m.uid == m_myUid;
    default:
        return {};
    }
}

// The width comes as a function so that it is read anew whenever chips are laid out, and a resized
// window needs no new delegate. Whether the viewer is host is fixed here, so the participants
// sheet installs a new delegate when it rebuilds.
ParticipantDelegate::ParticipantDelegate(std::function<int()> windowWidth, bool viewerIsHost,
                                         components::PictureCache *pictures)
    : m_windowWidth(std::move(windowWidth))
    , m_viewerIsHost(viewerIsHost)
    , m_pictures(pictures)
{
}

int ParticipantDelegate::rowHeight(const QModelIndex &, int) const
{
    // The click handler of the participants sheet assumes the same 56 when a row has no cell, so
    // the two numbers must change together.
    return 56;
}

// Lays out the chips of one row inside the given rectangle. paintRow draws from this result and
// the click handler tests against it, so both must pass a rectangle of the same size or the clicks
// miss what is shown.
QList<ParticipantDelegate::Chip> ParticipantDelegate::chips(const QRect &rect, const QModelIndex &index) const
{
    QList<Chip> out;
    // The viewer's own row offers nothing: neither a note to oneself nor a role change.
    if (index.data(ParticipantModel::IsMeRole).toBool())
        return out;
    QList<Chip> wanted { { QStringLiteral("note"), QStringLiteral("쪽지"), {}, Tone::Brand } };
    if (m_viewerIsHost) {
        // From kWideWindow upwards the host gets the three role chips in the row. Below that one
        // "more" chip stands for them and participantAction opens a menu with the same three
        // values.
        if (m_windowWidth() >= kWideWindow) {
            const bool subAdmin = index.data(ParticipantModel::IsSubAdminRole).toBool();
            wanted << Chip { QStringLiteral("sub_admin"),
                             subAdmin ? QStringLiteral("부방장 사임") : QStringLiteral("부방장 임명"),
                             {},
                             subAdmin ? Tone::Grey : Tone::Brand }
                   << Chip { QStringLiteral("transfer_host"), QStringLiteral("방장위임"), {}, Tone::Brand }
                   << Chip { QStringLiteral("kick"), QStringLiteral("강퇴"), {}, Tone::Danger };
        } else {
            wanted << Chip { QStringLiteral("more"), QStringLiteral("⋯"), {}, Tone::Grey };
        }
    }
    // This font must be the one paintRow draws the chip labels with, since the widths are measured
    // here and the text is centred there.
    const QFontMetrics fm(AppTheme::font(AppTheme::current().small - 1, QFont::DemiBold));
    int right = rect.right() - 12;
    // The chips are placed from the right edge inwards. In a row from 0 with width 400 the first
    // right edge is 399 - 12 = 387. A label of 24 pixels makes a chip 40 wide from 348 to 387, and
    // the next one ends at 342.
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
        const int w = fm.horizontalAdvance(it->label) + 16;
        it->rect = QRect(right - w + 1, rect.center().y() - 13, w, 26);
        // Prepending undoes the backward walk, so the list reads from left to right. paintRow
        // relies on this when it takes first() as the leftmost chip.
        out.prepend(*it);
        right = it->rect.left() - 6;
    }
    return out;
}

void ParticipantDelegate::paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                                   const components::RowState &state) const
{
    const Theme &t = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    if (state.hovered)
        p.fillRect(rect, t.rowHover);
    const QVariantMap member = index.data(ParticipantModel::MemberRole).toMap();
    const QRect circle(rect.left() + 16, rect.center().y() - 18, 36, 36);
    // The trimmed display text is the nickname, or the uid when the model has no nickname for the
    // member.
    const QString name = index.data(Qt::DisplayRole).toString().trimmed();
    const QString url = member.value(QStringLiteral("avatarUrl")).toString();
    components::paintRoundPicture(p, circle,
                                  m_pictures && isPictureAddress(url) ? m_pictures->picture(url) : QImage(),
                                  kAvatarDisc, kAvatarPerson);
    // The host's crown or a sub-admin's mark at the picture's corner.
    const QRect mark(circle.right() - 12, circle.bottom() - 12, 14, 14);
    // The crown is tested first, so a host who is also listed among the sub-admins shows the crown
    // alone.
    if (index.data(ParticipantModel::IsHostRole).toBool()) {
        p.drawPixmap(
            mark.adjusted(-1, -1, 1, 1),
            assetPixmap(QStringLiteral("assets/crown.png"), QSize(16, 16), p.device()->devicePixelRatioF()));
    } else if (index.data(ParticipantModel::IsSubAdminRole).toBool()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1E, 0x88, 0xE5));
        p.drawEllipse(mark);
        p.setPen(QPen(Qt::white, 1.6));
        p.drawPolyline(QPolygonF({ QPointF(mark.left() + 3.5, mark.center().y()),
                                   QPointF(mark.center().x() - 0.5, mark.bottom() - 3.5),
                                   QPointF(mark.right() - 3, mark.top() + 4) }));
    }
    int left = circle.right() + 12;
    if (index.data(ParticipantModel::IsMeRole).toBool()) {
        const QRect me(left, rect.center().y() - 10, 22, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(t.brandPale);
        p.drawRoundedRect(me, 6, 6);
        p.setPen(t.brand);
        p.setFont(AppTheme::font(t.small - 2, QFont::Bold));
        p.drawText(me, Qt::AlignCenter, QStringLiteral("나"));
        // The name moves right to make room for the badge of the viewer's own row. The badge is 22
        // wide, so the name starts 21 + 8 = 29 pixels further on.
        left = me.right() + 8;
    }
    // The chips take room from the name just while the row is hovered. Otherwise the name may run
    // to 12 pixels before the right edge.
    const QList<Chip> shown = state.hovered ? chips(rect, index) : QList<Chip> {};
    const int right = shown.isEmpty() ? rect.right() - 12 : shown.first().rect.left() - 8;
    p.setPen(t.onSurface);
    p.setFont(AppTheme::font(t.body));
    // Chips in a narrow row can reach further left than the start of the name. The width is then
    // held at 0 and the name is elided away.
    const QRect nameRect(left, rect.top(), std::max(0, right - left), rect.height());
    p.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(p.font()).elidedText(name, Qt::ElideRight, nameRect.width()));
    for (const Chip &chip : shown) {
        const bool danger = chip.tone == Tone::Danger;
        const bool grey = chip.tone == Tone::Grey;
        p.setPen(Qt::NoPen);
        p.setBrush(danger ? QColor(0xFF, 0xEB, 0xEE) : grey ? QColor(0xEE, 0xEE, 0xEE) : t.brandPale);
        p.drawRoundedRect(chip.rect, 8, 8);
        p.setPen(danger ? kDanger : grey ? QColor(0x61, 0x61, 0x61) : t.brand);
        p.setFont(AppTheme::font(t.small - 1, QFont::DemiBold));
        p.drawText(chip.rect, Qt::AlignCenter, chip.label);
    }
    // Drawn last so that the hover fill does not cover it. The line starts 16 pixels in, level
    // with the left edge of the picture.
    p.setPen(QPen(t.divider, t.dividerThickness));
    p.drawLine(rect.bottomLeft() + QPoint(16, 0), rect.bottomRight());
    Q_UNUSED(member);
}

// ---- The actions ----

ChatRoomActions::ChatRoomActions(ChatRoomWindow &window)
    : QObject(&window)
    , m_window(window)
{
    // The menu is a coroutine, so it is started through spawn, while the participants sheet is a
    // plain call. The window is also this object's parent, so the actions go when the window does.
    connect(&window, &ChatRoomWindow::menuRequested, this, [this] { spawn(this, showMenuPopup()); });
    connect(&window, &ChatRoomWindow::participantsRequested, this, &ChatRoomActions::showParticipantsSheet);
}

// The identity behind the host checks, the own-row mark and the sender part of a note's key. It is
// asked for anew at each use and not stored here.
QString ChatRoomActions::actingUid() const
{
    return m_window.client().effectiveUid();
}

// Call this once for a given list: a second call would connect the signals again and open two
// sheets for one click. The position that comes with a menu request is dropped because the message
// sheet is not placed by the pointer.
void ChatRoomActions::attachList(chat::MessageList *list)
{
    connect(list, &chat::MessageList::messageMenuRequested, this,
            [this](const QVariantMap &message, const QPoint &) { showMessageMenu(message); });
    connect(list, &chat::MessageList::replySwiped, this, &ChatRoomActions::handleReplySwipe);
    connect(list, &chat::MessageList::deleteRequested, this,
            [this](const QVariantMap &message) { spawn(this, confirmDelete(message)); });
    connect(list, &chat::MessageList::avatarMenuRequested, this, &ChatRoomActions::showAvatarMenu);
}

// The common way to show the sheets that do not wait for an answer. Dialogs from confirm() go
// straight to the sheet host, so sheetShown is not emitted for them.
void ChatRoomActions::showSheet(components::Sheet *sheet, const QString &kind)
{
    components::SheetHost::of(&m_window)->show(sheet);
    Q_EMIT sheetShown(kind);
}

// Asks a yes or no question and resumes the caller when the sheet ends. The texts are taken by
// value because a coroutine copies its parameters into its frame, where they outlast the caller's
// locals during the wait. It uses no member of the object, so a caller has to check its own
// QPointer afterwards.
QCoro::Task<bool> ChatRoomActions::confirm(QWidget *over, QString title, QString text, QString okLabel,
                                           bool destructive)
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("ConfirmCard"));
    card->setFixedWidth(300);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);
    auto *heading = titleLabel(title, card);
    heading->setObjectName(QStringLiteral("ConfirmTitle"));
    column->addWidget(heading);
    auto *body = new QLabel(text, card);
    body->setObjectName(QStringLiteral("ConfirmText"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    column->addWidget(body);
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(QStringLiteral("취소"), card);
    cancel->setObjectName(QStringLiteral("ConfirmCancel"));
    cancel->setStyleSheet(chipStyle(AppTheme::current().container, AppTheme::current().onSurface));
    auto *ok = new QPushButton(okLabel, card);
    ok->setObjectName(QStringLiteral("ConfirmOk"));
    // Destructive questions get white on solid red, the others red on pale pink. The flag changes
    // the look of the button and nothing else.
    ok->setStyleSheet(destructive ? chipStyle(kDanger, Qt::white)
                                  : chipStyle(QColor(0xFF, 0xEB, 0xEE), kDanger));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    // The number given to finish() is what exec() returns below: 0 for cancel, 1 for the
    // confirming button.
    connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
    components::SheetHost *host = components::SheetHost::of(over);
    const int answer = co_await host->exec(sheet);
    // Just the confirming button counts as yes, so an end of the sheet with some other value is
    // taken as no.
    co_return answer == 1;
}

// ---- Room menu ----

QCoro::Task<> ChatRoomActions::showMenuPopup()
{
    // The window may be closed during the wait below, and the coroutine would then resume on a
    // deleted object. The pointer is tested before the first member is used again.
    const QPointer<ChatRoomActions> self(this);
    m_window.client().requestRoomMeta(m_window.state().roomId);
    // A meta that comes within the wait is merged before the rows are chosen.
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timings.menuMetaWaitMs));
    if (!self)
        co_return;
    // Tested after the wait and not before it: two requests close together both get here, and the
    // second one then closes the menu the first one opened.
    if (m_menu)
        m_menu->close();
    auto *menu = new RoomMenu(&m_window);
    menu->setObjectName(QStringLiteral("RoomMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setMinimumWidth(220);
    menu->setMaximumWidth(280);
    for (const RoomMenuItem &item : roomMenuItems(m_window.state(), actingUid())) {
        // Leaving the room is set apart from the other rows by a line above it.
        if (item.value == QLatin1String("leave_room"))
            menu->addSeparator();
        QAction *action = nullptr;
        if (item.hasSwitch) {
            // The text must be set before the switch row is made, since MenuSwitchRow reads it in
            // its constructor for the accessible name. The widget action takes ownership of the
            // row.
            auto *row = new QWidgetAction(menu);
            row->setText(item.label);
            row->setDefaultWidget(new MenuSwitchRow(menu, row, item.switchOn));
            menu->addAction(row);
            action = row;
            // Assistive technology hears the switch's state.
            action->setToolTip(item.switchOn ? QStringLiteral("켜짐") : QStringLiteral("꺼짐"));
            action->setStatusTip(action->toolTip());
        } else {
            action = menu->addAction(item.label);
        }
        // The value is the key of the choice: onMenuChosen compares it, and the object name
        // repeats it so that the action can be found by it.
        action->setData(item.value);
        action->setObjectName(item.value);
        action->setEnabled(item.enabled);
        // Each row's own signal, which fires once however it was chosen (a click, the keyboard).
        connect(action, &QAction::triggered, this, [this, value = item.value] { onMenuChosen(value); });
    }
    m_menu = menu;
    // The hint is held to the menu's own limits of 220 and 280, so the right edge lands where
    // planned. In a window 400 wide a hint of 250 puts the menu at 400 - 16 - 250 = 134, which
    // leaves 16 pixels to its right.
    const QSize size = menu->sizeHint().expandedTo(QSize(220, 0)).boundedTo(QSize(280, 10000));
    menu->popup(m_window.mapToGlobal(QPoint(m_window.width() - 16 - size.width(), 50)));
    Q_EMIT sheetShown(QStringLiteral("menu"));
}

void ChatRoomActions::choose(const QString &value)
{
    // The rows the menu shows now, so a row it does not offer (or offers disabled) does nothing.
    for (const RoomMenuItem &item : roomMenuItems(m_window.state(), actingUid())) {
        // Picks a row by its value without the menu being open. The list is built anew from the
        // room state, so the answer follows the rights of this moment.
        if (item.value == value && item.enabled) {
            onMenuChosen(value);
            return;
        }
    }
}

// The one place where a menu value becomes an action, reached from a click and from choose(). A
// value it does not know has no effect.
void ChatRoomActions::onMenuChosen(const QString &value)
{
    ChatRoomState &state = m_window.state();
    hub::HubClient &client = m_window.client();
    if (value == QLatin1String("settings")) {
        openSettings();
    } else if (value == QLatin1String("member_manage")) {
        showMemberManageSheet();
    } else if (value == QLatin1String("clear_chat")) {
        spawn(this, confirmClearChat());
    } else if (value == QLatin1String("toggle_popup")) {
        // While one toggle is under way another is ignored, so quick repeated choices do not send
        // several requests that cancel each other out.
        if (state.isPopupToggleInFlight())
            return;
        // The flag goes up before the request is sent. If it is still up after popupToggleLimitMs
        // the timer takes it down, so a request without an answer does not block the row for good.
        state.setPopupToggleInFlight(true);
        client.toggleRoomPopup(state.roomId);
        QTimer::singleShot(m_timings.popupToggleLimitMs, this, [this] {
            if (m_window.state().isPopupToggleInFlight())
                m_window.state().setPopupToggleInFlight(false);
        });
    } else if (value == QLatin1String("toggle_mute")) {
        client.toggleRoomMute(state.roomId);
    } else if (value == QLatin1String("leave_room")) {
        // Leaving is a coroutine of the window and not of this object, so the window is what it is
        // spawned on.
        spawn(&m_window, m_window.confirmLeaveRoom());
    }
}

QCoro::Task<> ChatRoomActions::confirmClearChat()
{
    const QPointer<ChatRoomActions> self(this);
    const QString title = QStringLiteral("대화방 청소");
    const QString text
        = QStringLiteral("대화 내용을 모두 삭제하시겠습니까?\n삭제된 내용은 복구할 수 없습니다.");
    const QString ok = QStringLiteral("메시지 삭제");
    const bool yes = co_await confirm(&m_window, title, text, ok, true);
    // The pointer is tested first, since m_window below belongs to an object that may have gone
    // while the dialog was open.
    if (!self || !yes)
        co_return;
    m_window.client().clearRoom(m_window.state().roomId);
}

void ChatRoomActions::openSettings()
{
    ChatRoomState &state = m_window.state();
    // The form holds what is typed and checks it, while the widgets just show it. The handlers
    // below outlive this function, so they share it by pointer and the last of them to go frees
    // it. The fields are filled once and do not follow changes of the room while the sheet is
    // open.
    auto form = std::make_shared<RoomSettingsForm>(RoomSettingsForm::open(state));
    const Theme &t = AppTheme::current();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("RoomSettingsForm"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 10, 20, 16);
    column->setSpacing(8);
    column->addWidget(titleLabel(QStringLiteral("대화방 설정"), content));
    const auto sectionLabel = [content, &t](const QString &text) {
        auto *label = new QLabel(text, content);
        label->setFont(AppTheme::font(t.small, QFont::DemiBold));
        label->setStyleSheet(QStringLiteral("color: #757575;"));
        return label;
    };
    // It captures nothing, so it can be copied into the show handler below and used there after
    // this function has returned.
    const auto fieldStyle = [](bool error) {
        return QStringLiteral(
                   "QLineEdit { background: white; border: %1; border-radius: 10px; padding: 8px; }")
            .arg(error ? QStringLiteral("1.5px solid #E53935") : QStringLiteral("1px solid #E0E0E0"));
    };
    const auto row = [content](const QString &label, QWidget *field) {
        auto *line = new QHBoxLayout;
        auto *text = new QLabel(label, content);
        text->setMinimumWidth(90);
        line->addWidget(text);
        line->addWidget(field, 1);
        return line;
    };
    column->addWidget(sectionLabel(QStringLiteral("기본 정보")));
    auto *name = new QLineEdit(form->name, content);
    name->setObjectName(QStringLiteral("RoomName"));
    name->setStyleSheet(fieldStyle(false));
    column->addLayout(row(QStringLiteral("방 이름"), name));
    auto *limit = new QLineEdit(form->limitText, content);
    limit->setObjectName(QStringLiteral("MemberLimit"));
    // A hint for on-screen keyboards that does not stop other characters from being typed or
    // pasted. Whatever is entered goes to form->editLimit.
    limit->setInputMethodHints(Qt::ImhDigitsOnly);
    limit->setStyleSheet(fieldStyle(false));
    column->addLayout(row(QStringLiteral("최대 인원수"), limit));
    auto *hint = new QLabel(QStringLiteral("(현재 인원: %1명)").arg(form->memberCount), content);
    hint->setObjectName(QStringLiteral("MemberCountHint"));
    hint->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
    column->addWidget(hint, 0, Qt::AlignRight);

    column->addWidget(sectionLabel(QStringLiteral("공개 설정")));
    auto *secret = new components::ToggleRow(QStringLiteral("assets/icons/padlock.svg"),
                                             QStringLiteral("비밀방"), {}, content);
    secret->setObjectName(QStringLiteral("SecretRow"));
    // Set before toggled is connected further down, so the starting value cannot run the handler
    // and count as a change by the user.
    secret->setOn(form->secret);
    column->addWidget(secret);
    // Both password rows sit in one widget so that the secret switch can show or hide them with a
    // single call.
    auto *passwords = new QWidget(content);
    auto *passwordColumn = new QVBoxLayout(passwords);
    passwordColumn->setContentsMargins(0, 0, 0, 0);
    // The password rows as tall as the rows above and in their type; their eyes show what a click does.
    const auto passwordRow = [passwords, name](const QString &label, const QString &objectName) {
        auto *line = new QHBoxLayout;
        auto *text = new QLabel(label, passwords);
        text->setMinimumWidth(90);
        auto *field = new RoundedField(QString(), QString(), RoundedField::Trailing::Eye,
                                       RoundedField::Label::Inside, passwords);
        field->setObjectName(objectName);
        field->setEyeIcon(RoundedField::EyeIcon::OpenWhileHidden);
        // Height and font are taken from the room name field, so that field must have its
        // stylesheet before this runs: the padding and border count in its size hint.
        field->setBoxHeight(name->sizeHint().height());
        field->setTextFont(name->font());
        field->trailingButton()->setObjectName(objectName + QStringLiteral("Eye"));
        line->addWidget(text);
        line->addWidget(field, 1);
        return std::tuple { line, field };
    };
    auto [firstLine, password] = passwordRow(QStringLiteral("비밀번호"), QStringLiteral("Password"));
    auto [secondLine, confirmation]
        = passwordRow(QStringLiteral("비밀번호 확인"), QStringLiteral("PasswordConfirmation"));
    passwordColumn->addLayout(firstLine);
    passwordColumn->addLayout(secondLine);
    passwords->setVisible(form->secret);
    column->addWidget(passwords);

    auto *error = new QLabel(content);
    error->setObjectName(QStringLiteral("SettingsError"));
    error->setAlignment(Qt::AlignCenter);
    error->setStyleSheet(QStringLiteral("color: #E53935;"));
    error->setVisible(false);
    column->addWidget(error);
    auto *save = new FilledButton(QStringLiteral("저장"), content);
    save->setObjectName(QStringLiteral("SaveSettings"));
    column->addWidget(save);

    // Carries the form's error over to the widgets, and clears it again once the form has none. It
    // runs after an edit of the limit, a change of the switch and an attempt to save. Edits of the
    // name and the passwords just store their text.
    const auto show = [form, error, limit, fieldStyle] {
        error->setText(form->error.value_or(QString()));
        error->setVisible(form->error.has_value());
        limit->setStyleSheet(fieldStyle(form->limitError));
    };
    connect(name, &QLineEdit::textChanged, content, [form](const QString &text) { form->name = text; });
    connect(limit, &QLineEdit::textChanged, content, [form, show](const QString &text) {
        form->editLimit(text);
        show();
    });
    connect(secret, &components::ToggleRow::toggled, content, [form, show, passwords](bool on) {
        // The form is updated before show() so that the message on display matches the new
        // setting.
        form->setSecret(on);
        passwords->setVisible(on);
        show();
    });
    connect(password, &RoundedField::edited, content, [form](const QString &text) { form->password = text; });
    connect(confirmation, &RoundedField::edited, content,
            [form](const QString &text) { form->confirmation = text; });
    // Either eye shows or hides both entries.
    const auto followEye = [form, password = password, confirmation = confirmation](bool shown) {
        // Both fields are set, the clicked one included, so one eye governs the pair. The form
        // keeps the opposite sense: shown characters mean passwordsHidden is false.
        form->passwordsHidden = !shown;
        for (RoundedField *field : { password, confirmation })
            field->setCharactersShown(shown);
    };
    connect(password, &RoundedField::charactersShownChanged, content, followEye);
    connect(confirmation, &RoundedField::charactersShownChanged, content, followEye);

    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    sheet->setMaxExtent(0.9);
    connect(save, &QPushButton::clicked, sheet, [this, form, show, sheet] {
        // No payload means the form refused the input. show() comes before that test so the reason
        // appears, and the sheet then stays open with the entries kept.
        const std::optional<QVariantMap> payload = form->save(m_window.state().roomId);
        show();
        if (!payload)
            return;
        m_window.client().updateRoomSettings(*payload);
        // The sheet closes as soon as the request is sent and does not wait for the server's
        // answer.
        sheet->finish(1);
    });
    showSheet(sheet, QStringLiteral("settings"));
}

// Builds the content with its lists filled and keeps them current until the content is destroyed.
// The sheet is needed here just for the close button; the caller puts the returned widget into it.
QWidget *ChatRoomActions::buildMemberManage(components::Sheet *sheet)
{
    ChatRoomState &state = m_window.state();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("MemberManageSheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 10, 20, 16);
    column->addWidget(titleLabel(QStringLiteral("대화방 관리"), content));
    auto *scroll = new FittingScrollArea(content);
    auto *lists = new QWidget;
    // The cache belongs to the container and not to a row, so it outlives the rebuilds and
    // pictures already loaded serve the new rows too.
    auto *pictures = new components::PictureCache(lists, 72);
    auto *listColumn = new QVBoxLayout(lists);
    listColumn->setContentsMargins(0, 0, 0, 0);
    scroll->setContent(lists);
    column->addWidget(scroll, 1);
    auto *close = new FilledButton(QStringLiteral("닫기"), content);
    close->setObjectName(QStringLiteral("CloseMemberManage"));
    column->addWidget(close);
    connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });

    const QPointer<ChatRoomActions> self(this);
    // Throws away the rows and builds them again from the current meta and member list. The theme
    // is read anew as well, so the headers follow it at the next rebuild.
    const auto rebuild = [self, lists, listColumn, pictures, &state] {
        if (!self)
            return;
        // takeAt() hands over the layout item, which must be deleted here, but the item does not
        // own its widget. The widget goes through deleteLater because a rebuild may run while one
        // of its signals is still being handled, and hiding it first keeps old rows from showing
        // beside the new ones. The stretch has no widget, so just its item is deleted.
        while (QLayoutItem *item = listColumn->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        const auto header = [lists](const QString &title, int count, const QString &objectName) {
            auto *line = new QWidget(lists);
            line->setObjectName(objectName);
            auto *h = new QHBoxLayout(line);
            h->setContentsMargins(0, 10, 0, 4);
            auto *text = new QLabel(title, line);
            text->setFont(AppTheme::font(AppTheme::current().body, QFont::Bold));
            auto *badge = new QLabel(QString::number(count), line);
            badge->setObjectName(QStringLiteral("CountBadge"));
            badge->setStyleSheet(QStringLiteral("background: #FFEBEE; color: #D63A52; border-radius: 9px;"
                                                " padding: 1px 8px; font-weight: 600;"));
            h->addWidget(text);
            h->addWidget(badge);
            h->addStretch();
            return line;
        };
        const auto empty = [lists](const QString &text) {
            auto *box = new QLabel(text, lists);
            box->setObjectName(QStringLiteral("ManageEmptyBox"));
            box->setAlignment(Qt::AlignCenter);
            box->setMinimumHeight(56);
            box->setStyleSheet(QStringLiteral("background: #F5F5F5; color: #9E9E9E; border-radius: 12px;"));
            return box;
        };
        // One row for both lists. The banned flag picks the label, the colours, the question and
        // the request, so the two kinds differ nowhere else.
        const auto tile = [self, lists, pictures](const ManagedUser &user, bool banned) {
            auto *row = new QWidget(lists);
            row->setObjectName(QStringLiteral("ManagedUser:") + user.uid);
            auto *h = new QHBoxLayout(row);
            h->setContentsMargins(0, 4, 0, 4);
            h->addWidget(new Avatar(user.avatarUrl, pictures, row));
            auto *name = new QLabel(row);
            name->setObjectName(QStringLiteral("ManagedName"));
            // The name on show is cut to 180 pixels, while the question in the dialog uses the
            // full name from the user record.
            name->setText(name->fontMetrics().elidedText(user.name, Qt::ElideRight, 180));
            h->addWidget(name, 1);
            auto *button
                = new QPushButton(banned ? QStringLiteral("강퇴 해제") : QStringLiteral("해제"), row);
            button->setObjectName(QStringLiteral("ManagedAction"));
            button->setStyleSheet(banned ? chipStyle(QColor(0xFF, 0xEB, 0xEE), kDanger)
                                         : chipStyle(QColor(0xEE, 0xEE, 0xEE), QColor(0x61, 0x61, 0x61)));
            h->addWidget(button);
            QObject::connect(button, &QPushButton::clicked, row, [self, user, banned] {
                if (!self)
                    return;
                // The coroutine is a lambda without captures that gets its data as parameters.
                // Parameters are copied into the coroutine's frame, but captures would live in the
                // lambda object, which is gone when this statement ends, long before the dialog is
                // answered. The row may also be deleted by a rebuild in the meantime.
                spawn(self.data(),
                      [](QPointer<ChatRoomActions> me, ManagedUser who, bool unban) -> QCoro::Task<> {
                          ChatRoomWindow *window = &me->m_window;
                          const QString title
                              = unban ? QStringLiteral("강퇴 해제") : QStringLiteral("부방장 해제");
                          const QString text = unban
                              ? who.name + QStringLiteral(" 님의강퇴를 해제하시겠습니까?\n")
                              : who.name + QStringLiteral(" 님을 부방장에서 해제하시겠습니까?");
                          const QString ok = unban ? QStringLiteral("강퇴 해제") : QStringLiteral("해제");
                          // Lifting a ban is asked in the mild colours and taking away a role in
                          // the destructive ones, hence the negation.
                          const bool yes = co_await confirm(window, title, text, ok, !unban);
                          if (!me)
                              co_return;
                          // The sheet the dialog took the place of comes back.
                          me->showMemberManageSheet();
                          // The sheet was reopened before this test, so a cancelled question also
                          // leads back to the lists.
                          if (!yes)
                              co_return;
                          if (unban)
                              me->m_window.client().unbanUser(who.uid);
                          else
                              me->m_window.client().removeSubAdmin(who.uid);
                          // The lists do not change by the request itself. The meta is asked for
                          // after a short delay, and when it changes roomMetaChanged runs the
                          // rebuild. With this object as the timer's context nothing fires once it
                          // has been deleted.
                          QTimer::singleShot(me->m_timings.memberRefreshMs, me.data(), [me] {
                              me->m_window.client().requestRoomMeta(me->m_window.state().roomId);
                          });
                      }(self, user, banned));
            });
            return row;
        };
        // Sub-admins are matched with the present member list, while the banned rows come from the
        // meta alone. This is why the rebuild also listens to membersChanged.
        const QList<ManagedUser> subs = subAdminRows(state.roomMeta(), self->m_window.client().members());
        const QList<ManagedUser> banned = bannedRows(state.roomMeta());
        listColumn->addWidget(
            header(QStringLiteral("부방장"), int(subs.size()), QStringLiteral("SubAdminHeader")));
        if (subs.isEmpty())
            listColumn->addWidget(empty(QStringLiteral("등록된 부방장이 없습니다.")));
        for (const ManagedUser &u : subs)
            listColumn->addWidget(tile(u, false));
        auto *divider = new QFrame(lists);
        divider->setFrameShape(QFrame::HLine);
        divider->setStyleSheet(QStringLiteral("color: #EEEEEE;"));
        listColumn->addWidget(divider);
        listColumn->addWidget(
            header(QStringLiteral("강퇴 맴버"), int(banned.size()), QStringLiteral("BannedHeader")));
        if (banned.isEmpty())
            listColumn->addWidget(empty(QStringLiteral("강퇴된 맴버가 없습니다.")));
        for (const ManagedUser &u : banned)
            listColumn->addWidget(tile(u, true));
        // The stretch takes the spare height, so a few rows stay together at the top.
        listColumn->addStretch();
    };
    rebuild();
    // The content is the context object of both connections, so the rebuilds stop when the sheet's
    // content is destroyed and do not touch deleted lists.
    connect(&state, &ChatRoomState::roomMetaChanged, content, rebuild);
    connect(&m_window.client(), &hub::HubClient::membersChanged, content, rebuild);
    return content;
}

void ChatRoomActions::showMemberManageSheet()
{
    // The sheet opens at once with the meta known so far, and the answer to this request refreshes
    // it through the rebuild.
    m_window.client().requestRoomMeta(m_window.state().roomId);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom);
    sheet->setMaxExtent(0.78);
    sheet->setContent(buildMemberManage(sheet));
    showSheet(sheet, QStringLiteral("member_manage"));
}

// ---- Participants ----

QWidget *ChatRoomActions::buildParticipants(components::Sheet *sheet)
{
    ChatRoomState &state = m_window.state();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ParticipantsSheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 10, 0, 8);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 4, 16, 4);
    auto *title = new QLabel(QStringLiteral("참여자"), content);
    title->setFont(AppTheme::font(AppTheme::current().body + 2, QFont::Bold));
    auto *count = new QLabel(content);
    count->setObjectName(QStringLiteral("ParticipantCount"));
    count->setStyleSheet(QStringLiteral("background: #43A047; color: white; border-radius: 9px;"
                                        " padding: 1px 8px; font-weight: 600;"));
    auto *all = new QPushButton(QStringLiteral("전체 쪽지 보내기"), content);
    all->setObjectName(QStringLiteral("NoteToAll"));
    all->setStyleSheet(chipStyle(AppTheme::current().brandPale, AppTheme::current().brand));
    header->addWidget(title);
    header->addWidget(count);
    header->addStretch();
    header->addWidget(all);
    column->addLayout(header);

    auto *model = new ParticipantModel(content);
    auto *list = new components::RowList(content);
    list->setObjectName(QStringLiteral("ParticipantList"));
    list->setModel(model);
    list->setEmptyText(QStringLiteral("참여자가 없습니다"));
    list->setMinimumHeight(200);
    column->addWidget(list, 1);
    auto *pictures = new components::PictureCache(content, 72);
    // A starting delegate without host rights. The rebuild() call further down replaces it before
    // the sheet is shown.
    auto *delegate = new ParticipantDelegate([this] { return m_window.width(); }, false, pictures);
    list->setDelegate(std::unique_ptr<components::RowDelegate>(delegate));
    // A picture that came repaints the rows of the members who wear it.
    connect(pictures, &components::PictureCache::settled, list, [list, model](const QString &reference) {
        // Several members may have the same picture address, so the loop goes on after a match. A
        // row without a cell is passed over, as there is nothing to repaint.
        for (const data::ChatMemberLite &m : model->members())
            if (m.avatarUrl == reference)
                if (QWidget *cell = list->cellOf(m.uid))
                    cell->update();
    });

    const QPointer<ChatRoomActions> self(this);
    // Reads members, host and own identity anew on each run, so model, count, chips and the button
    // for a note to everyone change together.
    const auto rebuild = [self, model, list, count, all, pictures, &state] {
        if (!self)
            return;
        const QString me = self->actingUid();
        const QString host = metaHostUid(state.roomMeta());
        const QList<data::ChatMemberLite> members = self->m_window.client().members();
        // Without room meta there are no roles to read, so the model gets an empty list and no
        // sub-admin mark is shown.
        model->reset(members, host,
                     state.roomMeta() ? subAdminUids(state.metaValue(QStringLiteral("subAdmins")))
                                      : QStringList {},
                     me);
        // Both uids can be empty before login data and meta have arrived. The first test keeps two
        // empty texts from counting as a match and giving out host chips.
        const bool viewerIsHost = !me.isEmpty() && me == host;
        // A new delegate is needed because host rights are fixed in its constructor. The width
        // function tests the pointer on each call, since the list may lay out a row after this
        // object has gone, and 0 then selects the narrow set of chips.
        list->setDelegate(std::make_unique<ParticipantDelegate>(
            [self] { return self ? self->m_window.width() : 0; }, viewerIsHost, pictures));
        count->setText(QString::number(members.size()));
        const bool someoneElse = std::any_of(members.cbegin(), members.cend(),
                                             [&](const data::ChatMemberLite &m) { return m.uid != me; });
        // Shown to the host when at least one member has another uid. A host alone in the room
        // sees no button, as there would be nobody to write to.
        all->setVisible(viewerIsHost && someoneElse);
    };
    rebuild();
    connect(&state, &ChatRoomState::roomMetaChanged, content, rebuild);
    connect(&m_window.client(), &hub::HubClient::membersChanged, content, rebuild);
    connect(all, &QPushButton::clicked, content,
            [self, model] { spawn(self.data(), self->openAllParticipantNoteWindow(model->members())); });
    connect(list, &components::RowList::rowClicked, content,
            [self, list, model](const QModelIndex &index, const QPoint &pos) {
                if (!self || !index.isValid())
                    return;
                // The cast holds because this function installs no other kind of delegate on the
                // list.
                auto *delegate = static_cast<ParticipantDelegate *>(list->delegate());
                const QWidget *cell = list->cellOf(index.data(components::RowList::KeyRole).toString());
                // The click position is relative to the cell, so the rectangle starts at 0,0 and
                // has the cell's size. It has to equal what the row was painted with for the chips
                // to come out in the same places.
                const QRect rect(QPoint(0, 0), cell ? cell->size() : QSize(list->width(), 56));
                for (const ParticipantDelegate::Chip &chip : delegate->chips(rect, index)) {
                    if (chip.rect.contains(pos)) {
                        // The lower left corner of the chip, where the "more" menu opens. The
                        // other values ignore the position.
                        const QPoint global
                            = cell ? cell->mapToGlobal(chip.rect.bottomLeft()) : QCursor::pos();
                        self->participantAction(chip.value, model->members().at(index.row()), global);
                        // One click runs one action. A click that hits no chip falls through the
                        // loop and does nothing.
                        return;
                    }
                }
            });
    Q_UNUSED(sheet);
    return content;
}

void ChatRoomActions::showParticipantsSheet()
{
    // Meta and members are two requests: the first brings the roles, the second the people.
    // Whichever answer changes something triggers a rebuild of the open sheet.
    m_window.client().requestRoomMeta(m_window.state().roomId);
    m_window.client().requestMembers();
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom);
    sheet->setMaxExtent(9.0 / 16.0);
    sheet->setContent(buildParticipants(sheet));
    // Remembered so that the kick and transfer dialogs can tell whether they were started over
    // this sheet and should bring it back.
    m_participantsSheet = sheet;
    showSheet(sheet, QStringLiteral("participants"));
}

void ChatRoomActions::openNoteTo(const data::ChatMemberLite &member)
{
    if (!m_openNoteWindow)
        return;
    const QString me = actingUid();
    // The last argument joins sender and receiver with "|||": "a1" writing to "b2" gives
    // "a1|||b2".
    m_openNoteWindow(me, displayName(member), me + QStringLiteral("|||") + member.uid);
}

// Takes the members by value, so the recipients are those in the list when the button was clicked.
QCoro::Task<> ChatRoomActions::openAllParticipantNoteWindow(QList<data::ChatMemberLite> members)
{
    const QString me = actingUid();
    QStringList uids, names;
    for (const data::ChatMemberLite &m : members) {
        const QString uid = m.uid.trimmed();
        // The viewer is no recipient, and an empty uid would leave a gap between the commas of the
        // key.
        if (uid.isEmpty() || uid == me)
            continue;
        // Uids and names grow together, so the nth name belongs to the nth uid. With recipients
        // "b2" and "c3" the sender "a1" gets the key "a1|||b2,c3".
        uids << uid;
        names << displayName(m);
    }
    if (uids.isEmpty()) {
        FloatingNotice::showNotice(&m_window, QStringLiteral("쪽지를 보낼 참여자가 없습니다."), 1200);
        co_return;
    }
    if (m_openNoteWindow)
        m_openNoteWindow(me, names.join(QStringLiteral(", ")), me + QStringLiteral("|||") + uids.join(u','));
}

void ChatRoomActions::participantAction(const QString &value, const data::ChatMemberLite &member,
                                        const QPoint &globalPos)
{
    // Host rights and role are looked up at the moment of the click and not taken from the chip,
    // because the room may have changed since the row was drawn.
    const bool host = isHostOnly(m_window.state().roomMeta(), actingUid());
    const bool sub = isSubAdminIn(m_window.state().metaValue(QStringLiteral("subAdmins")), member.uid);
    if (value == QLatin1String("note")) {
        // A note is open to every viewer, so it comes before the host test. The branches after
        // that test are for the host alone and not for the host's own row.
        openNoteTo(member);
    } else if (!host || member.uid == actingUid()) {
        return;
    } else if (value == QLatin1String("sub_admin")) {
        // From the participants sheet a removal needs no confirmation.
        if (sub)
            removeSubAdmin(member.uid);
        else
            assignSubAdmin(member.uid);
    } else if (value == QLatin1String("transfer_host")) {
        // The true at the end keeps the participants sheet closed after a transfer, since the
        // viewer is then giving up the role its chips depend on.
        spawn(this, showTransferHostDialog(member.uid, displayName(member), true));
    } else if (value == QLatin1String("kick")) {
        spawn(this, showKickDialog(member.uid, displayName(member)));
    } else if (value == QLatin1String("more")) {
        auto *menu = new QMenu(&m_window);
        menu->setObjectName(QStringLiteral("ParticipantMore"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(sub ? QStringLiteral("부방장 사임") : QStringLiteral("부방장 임명"))
            ->setData(QStringLiteral("sub_admin"));
        menu->addAction(QStringLiteral("방장위임"))->setData(QStringLiteral("transfer_host"));
        menu->addAction(QStringLiteral("강퇴"))->setData(QStringLiteral("kick"));
        connect(menu, &QMenu::triggered, this,
                [this, member](QAction *a) { participantAction(a->data().toString(), member, QPoint()); });
        m_menu = menu;
        menu->popup(globalPos);
    }
}

// ---- Message actions ----

void ChatRoomActions::showMessageMenu(const QVariantMap &message)
{
    // Each handler below holds its own copy of the message map, so the sheet acts on the message
    // as it was when the menu opened, even if the list changes behind it.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("MessageActionSheet"));
    // Drawn in the light look, whatever the window's.
    content->setStyleSheet(QStringLiteral("QWidget#MessageActionSheet { background: white; }"
                                          "QPushButton { text-align: left; padding: 12px 16px; border: none;"
                                          " color: %1; background: transparent; font-size: 15px; }"
                                          "QPushButton:hover { background: #F5F5F5; }")
                               .arg(kSheetText.name()));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Bottom, content);
    // Our icons in the label's colour, not symbols that a font may lack.
    const auto add = [content, column](const QString &icon, const QString &label, const QString &name) {
        // The leading blank puts some distance between the icon and the label.
        auto *button = new QPushButton(QStringLiteral(" ") + label, content);
        button->setObjectName(name);
        button->setIcon(assetIcon(icon, kSheetText, QSize(20, 20)));
        button->setIconSize(QSize(20, 20));
        column->addWidget(button);
        return button;
    };
    QPushButton *copy = add(QStringLiteral("assets/icons/clipboard.svg"), QStringLiteral("복사"),
                            QStringLiteral("ActionCopy"));
    QPushButton *forward = add(QStringLiteral("assets/icons/arrow_forward.svg"), QStringLiteral("전달"),
                               QStringLiteral("ActionForward"));
    QPushButton *reply = add(QStringLiteral("assets/icons/recall.svg"), QStringLiteral("답장"),
                             QStringLiteral("ActionReply"));
    auto *cancel = new QPushButton(QStringLiteral("취소"), content);
    cancel->setObjectName(QStringLiteral("ActionCancel"));
    // The button's own sheet overrides the alignment and adds the weight. Padding, colour and
    // hover still come from the stylesheet of the content around it.
    cancel->setStyleSheet(QStringLiteral("QPushButton { text-align: center; font-weight: 600; }"));
    column->addWidget(cancel);
    const QPointer<ChatRoomActions> self(this);
    connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    connect(copy, &QPushButton::clicked, sheet, [self, sheet, message] {
        sheet->finish(1);
        if (!self)
            return;
        QGuiApplication::clipboard()->setText(message.value(QStringLiteral("text")).toString());
        // A notice still on show is dismissed first, so copying twice in a row does not leave two
        // of them.
        if (FloatingNotice *shown = FloatingNotice::current(&self->m_window))
            shown->dismiss();
        FloatingNotice::showNotice(&self->m_window, QStringLiteral("복사되었습니다"),
                                   self->m_timings.copiedToastMs);
    });
    connect(forward, &QPushButton::clicked, sheet, [self, sheet, message] {
        sheet->finish(2);
        if (self)
            Q_EMIT self->m_window.forwardRequested(data::ChatMessage::fromMap(message));
    });
    connect(reply, &QPushButton::clicked, sheet, [self, sheet, message] {
        sheet->finish(3);
        if (!self)
            return;
        // The reply target is set a moment after the sheet was told to finish, because setting it
        // also moves the focus to the editor. If this object goes within the delay the timer does
        // not fire.
        QTimer::singleShot(self->m_timings.replyAfterMenuMs, self.data(),
                           [self, message] { self->setReplyTargetFromMessage(message); });
    });
    showSheet(sheet, QStringLiteral("message"));
}

void ChatRoomActions::handleReplySwipe(const QVariantMap &message, bool mine, qreal velocity)
{
    // The list reports each swipe with its side and speed, and swipeSetsReply decides whether it
    // counts. A swipe it turns down leaves the present reply target alone.
    if (swipeSetsReply(mine, velocity))
        setReplyTargetFromMessage(message);
}

void ChatRoomActions::setReplyTargetFromMessage(const QVariantMap &message)
{
    // Some messages give no target. The call then changes nothing: a reply chosen earlier stays
    // and the focus does not move.
    const std::optional<QVariantMap> target = replyTargetOf(message);
    if (!target)
        return;
    m_window.state().setReplyTo(target);
    m_window.focusEditor();
}

QCoro::Task<> ChatRoomActions::confirmDelete(QVariantMap message)
{
    const QPointer<ChatRoomActions> self(this);
    const QString title = QStringLiteral("메시지 삭제");
    const QString text = QStringLiteral("이 메시지를 삭제하시겠습니까?");
    const QString ok = QStringLiteral("삭제");
    const bool yes = co_await confirm(&m_window, title, text, ok, true);
    if (!self || !yes)
        co_return;
    // A message without an id cannot be named to the server, so nothing is sent for it even after
    // a yes.
    const QString id = message.value(QStringLiteral("id")).toString();
    if (!id.isEmpty())
        m_window.client().deleteMessage(id);
}

void ChatRoomActions::showAvatarMenu(const QVariantMap &message, const QPoint &globalPos)
{
    const QString sender = message.value(QStringLiteral("senderUid")).toString();
    const QList<data::ChatMemberLite> members = m_window.client().members();
    const auto member = std::find_if(members.cbegin(), members.cend(),
                                     [&](const data::ChatMemberLite &m) { return m.uid == sender; });
    // The message can outlast its sender's membership. Someone who is no longer in the member list
    // gets a short card in place of the menu, since its actions need a present member.
    if (member == members.cend()) {
        auto *card = new Card;
        card->setObjectName(QStringLiteral("UserGoneCard"));
        card->setFixedWidth(280);
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(20, 20, 20, 16);
        column->addWidget(titleLabel(QStringLiteral("사용자를 찾을 수 없습니다."), card));
        auto *line = new QLabel(QStringLiteral("이미 대화방을 나간 사용자입니다."), card);
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line);
        auto *ok = new FilledButton(QStringLiteral("확인"), card);
        ok->setObjectName(QStringLiteral("UserGoneOk"));
        column->addWidget(ok);
        auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
        connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
        showSheet(sheet, QStringLiteral("user_gone"));
        return;
    }
    // Copied out of the list, because the list is local and the menu's handler runs after this
    // function has returned.
    const data::ChatMemberLite who = *member;
    // The name on the message comes first, so the menu shows the name the user clicked beside. The
    // member's own name or uid fills in when the message has none.
    QString nickname = message.value(QStringLiteral("senderNickname")).toString();
    if (nickname.isEmpty())
        nickname = displayName(who);
    auto *menu = new QMenu(&m_window);
    menu->setObjectName(QStringLiteral("AvatarMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // A disabled row that serves as the menu's title. It carries no value, and the cut to 180
    // pixels affects this row alone, as the dialogs get the full nickname.
    QAction *header = menu->addAction(QFontMetrics(menu->font()).elidedText(nickname, Qt::ElideRight, 180));
    header->setEnabled(false);
    menu->addSeparator();
    menu->addAction(QStringLiteral("쪽지 보내기"))->setData(QStringLiteral("note"));
    // The role is read once, for the label and for the action. The handler below keeps this value,
    // so a choice does what its label said even if the role changed while the menu was open.
    const bool sub = isSubAdminIn(m_window.state().metaValue(QStringLiteral("subAdmins")), sender);
    if (isHostOnly(m_window.state().roomMeta(), actingUid())) {
        menu->addSeparator();
        menu->addAction(sub ? QStringLiteral("부방장 사임") : QStringLiteral("부방장 임명"))
            ->setData(QStringLiteral("sub_admin"));
        menu->addAction(QStringLiteral("방장위임"))->setData(QStringLiteral("transfer_host"));
        menu->addAction(QStringLiteral("강퇴"))->setData(QStringLiteral("kick"));
    }
    const QPointer<ChatRoomActions> self(this);
    connect(menu, &QMenu::triggered, this, [self, who, nickname, sub](QAction *action) {
        if (!self)
            return;
        const QString value = action->data().toString();
        if (value == QLatin1String("note")) {
            if (self->m_openNoteWindow) {
                const QString me = self->actingUid();
                self->m_openNoteWindow(me, nickname, me + QStringLiteral("|||") + who.uid);
            }
        } else if (value == QLatin1String("sub_admin")) {
            if (sub)
                self->removeSubAdmin(who.uid);
            else
                self->assignSubAdmin(who.uid);
        } else if (value == QLatin1String("transfer_host")) {
            // The false at the end lets the participants sheet come back after a transfer if it
            // was open when the dialog started.
            spawn(self.data(), self->showTransferHostDialog(who.uid, nickname, false));
        } else if (value == QLatin1String("kick")) {
            spawn(self.data(), self->showKickDialog(who.uid, nickname));
        }
    });
    m_menu = menu;
    menu->popup(globalPos);
    Q_EMIT sheetShown(QStringLiteral("avatar"));
}

QCoro::Task<> ChatRoomActions::showKickDialog(QString uid, QString nickname)
{
    const QPointer<ChatRoomActions> self(this);
    // This must be read before the dialog opens: the dialog takes the sheet's place, and
    // afterwards the sheet would count as closed.
    const bool reopen = m_participantsSheet && !m_participantsSheet->isClosed();
    const QString title = QStringLiteral("강퇴");
    const QString text = nickname + QStringLiteral(" 님을 강퇴하시겠습니까?");
    const bool yes = co_await confirm(&m_window, title, text, title, true);
    if (!self)
        co_return;
    // The kick is sent before the sheet is reopened, so the member request made by the reopening
    // follows it.
    if (yes)
        m_window.client().kickUser(uid);
    // The answer does not matter here: a cancelled kick leads back to the participants as well.
    if (reopen)
        showParticipantsSheet();
}

QCoro::Task<> ChatRoomActions::showTransferHostDialog(QString uid, QString nickname, bool closeBottomSheet)
{
    const QPointer<ChatRoomActions> self(this);
    // Read before the dialog for the same reason as in showKickDialog. If the sheet was open, a no
    // brings it back in either case, while a yes brings it back just when closeBottomSheet is
    // false.
    const bool fromSheet = m_participantsSheet && !m_participantsSheet->isClosed();
    const QString title = QStringLiteral("방장 권한 넘기기");
    const QString text
        = nickname + QStringLiteral(" 님에게 방장 권한을 넘기시겠습니까?\n\n넘기면 되돌릴 수 없습니다.");
    const QString ok = QStringLiteral("넘기기");
    const bool yes = co_await confirm(&m_window, title, text, ok, true);
    if (!self)
        co_return;
    if (yes)
        m_window.client().transferHost(uid);
    // The sheet the dialog stood over comes back unless the transfer closes it with the dialog.
    if (fromSheet && !(yes && closeBottomSheet))
        showParticipantsSheet();
}

void ChatRoomActions::assignSubAdmin(const QString &uid)
{
    // The role change and the fresh host info are two requests with hostInfoAfterRoleMs between
    // them, which gives the server time to apply the first before the second asks about it.
    m_window.client().assignSubAdmin(uid);
    QTimer::singleShot(m_timings.hostInfoAfterRoleMs, this,
                       [this] { m_window.client().requestRoomHostInfo(m_window.state().roomId); });
}

// Used by the participants sheet and the avatar menu. The manage sheet calls the client directly
// and then asks for the room meta, so a change here does not reach it.
void ChatRoomActions::removeSubAdmin(const QString &uid)
{
    m_window.client().removeSubAdmin(uid);
    QTimer::singleShot(m_timings.hostInfoAfterRoleMs, this,
                       [this] { m_window.client().requestRoomHostInfo(m_window.state().roomId); });
}

} // namespace quillmere::app

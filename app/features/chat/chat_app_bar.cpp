/*
 * Lays out the chat window's top bar and keeps it in step with the room state. The constructor
 * builds the widgets, subscribes to the state's two change signals and then fills the bar through
 * refresh, which derives all shown values in one appBarValues call. The getters read the widgets
 * back, not the state, so they tell what the last refresh put there. Button clicks leave as
 * signals and change nothing here. The state is held by reference, so it must outlive any refresh.
 */
#include "app/features/chat/chat_app_bar.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"
#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/room_meta.h"
#include "app/features/chat/room_picture.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// The title on one line, cut with an ellipsis when the bar is too narrow.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // QLabel's own minimum is as wide as its unwrapped text, which would stop the layout from
    // narrowing the label; 20 pixels let it shrink until the text is cut.
    QSize minimumSizeHint() const override { return QSize(20, QLabel::minimumSizeHint().height()); }

protected:
    // The text is cut just while painting, so text(), and with it ChatAppBar::title(), still gives
    // the whole title. drawText also shows markup in a title as plain characters, which QLabel's
    // own painting might interpret.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// A small pale chip with a padlock and "비밀방".
class SecretChip : public QWidget {
public:
    explicit SecretChip(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("SecretChip"));
        // Set before measuring, since the width below comes from this font's metrics.
        setFont(AppTheme::font(9, QFont::DemiBold));
        const int textWidth = fontMetrics().horizontalAdvance(QStringLiteral("비밀방"));
        // Left padding 8, padlock 11, gap 3, the text, right padding 8: the text width plus 30.
        // These numbers must agree with the positions in paintEvent.
        setFixedSize(8 + 11 + 3 + textWidth + 8, 18);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme t = AppTheme::lightChatTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A radius of 9 is half the height of 18, so the ends are half circles.
        path.addRoundedRect(QRectF(rect()), 9, 9);
        p.fillPath(path, t.chatChip);
        p.drawPixmap(QRect(8, 3, 11, 12),
                     assetPixmap(QStringLiteral("assets/icons/padlock.svg"), QSize(11, 12),
                                 devicePixelRatioF(), t.chatChipText));
        p.setPen(t.chatChipText);
        p.setFont(font());
        // The text starts at 22 = 8 + 11 + 3. Leaving 6 rather than 8 on the right gives it 2
        // pixels more than its measured width.
        p.drawText(QRect(22, 0, width() - 22 - 6, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("비밀방"));
    }
};

} // namespace

ChatAppBar::ChatAppBar(ChatRoomState &state, QNetworkAccessManager *network, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
{
    const Theme t = AppTheme::lightChatTheme();
    setObjectName(QStringLiteral("ChatAppBar"));
    setFixedHeight(64);

    m_picture = new RoomPicture(network, this);
    m_title = new ElidedLabel(this);
    m_title->setObjectName(QStringLiteral("ChatTitle"));
    m_title->setFont(AppTheme::font(13.5, QFont::Bold));
    // The bar is always light, so its title is always dark.
    QPalette titlePalette = m_title->palette();
    titlePalette.setColor(QPalette::WindowText, t.onSurface);
    m_title->setPalette(titlePalette);
    // Ignored makes the layout disregard the title's preferred width, so a long title cannot push
    // the buttons aside or widen the window.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    m_subtitleRow = new QWidget(this);
    m_personIcon = new QLabel(m_subtitleRow);
    m_personIcon->setPixmap(assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(13, 13),
                                        devicePixelRatioF(), t.greyText));
    m_subtitle = new QLabel(m_subtitleRow);
    m_subtitle->setObjectName(QStringLiteral("ChatSubtitle"));
    m_subtitle->setFont(AppTheme::font(9.5));
    m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    m_secretChip = new SecretChip(m_subtitleRow);
    auto *row = new QHBoxLayout(m_subtitleRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_personIcon);
    row->addWidget(m_subtitle);
    row->addSpacing(4);
    row->addWidget(m_secretChip);
    // Takes the spare width, so the icon, text and chip stay together at the left.
    row->addStretch(1);

    auto *titleBlock = new QVBoxLayout;
    titleBlock->setContentsMargins(0, 0, 0, 0);
    titleBlock->setSpacing(2);
    // With its twin at the end, this stretch centres the block vertically, also when the subtitle
    // row is hidden and the title stands alone.
    titleBlock->addStretch(1);
    titleBlock->addWidget(m_title);
    titleBlock->addWidget(m_subtitleRow);
    titleBlock->addStretch(1);

    m_participants = makeAction(QStringLiteral("assets/icons/people.svg"), QStringLiteral("참여자"));
    m_search = makeAction(QStringLiteral("assets/icons/search.svg"), QStringLiteral("검색"));
    m_menu = makeAction(QStringLiteral("assets/icons/more_vert.svg"), QStringLiteral("메뉴"));
    connect(m_participants, &QToolButton::clicked, this, &ChatAppBar::participantsRequested);
    connect(m_search, &QToolButton::clicked, this, &ChatAppBar::searchRequested);
    connect(m_menu, &QToolButton::clicked, this, &ChatAppBar::menuRequested);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 8, 0);
    layout->setSpacing(0);
    layout->addWidget(m_picture);
    layout->addSpacing(12);
    // The title block is the one item with a stretch factor, so it gets the spare width and the
    // buttons sit at the right edge.
    layout->addLayout(titleBlock, 1);
    layout->addSpacing(8);
    layout->addWidget(m_participants);
    layout->addWidget(m_search);
    layout->addWidget(m_menu);

    connect(&m_state, &ChatRoomState::roomMetaChanged, this, &ChatAppBar::refresh);
    connect(&m_state, &ChatRoomState::membersChanged, this, &ChatAppBar::refresh);
    // The signals report later changes only, so the first values are read here, once the widgets
    // that refresh writes to exist.
    refresh();
}

// The button shows no text, so the tooltip also serves as its name for screen readers. The style's
// radius of 20 is half the 40 pixel side, which makes the hover and pressed backgrounds round.
QToolButton *ChatAppBar::makeAction(const QString &icon, const QString &tooltip)
{
    const Theme t = AppTheme::lightChatTheme();
    auto *button = new QToolButton(this);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setIcon(assetIcon(icon, t.onSurface, QSize(22, 22)));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 20px; background: "
                                         "transparent; } QToolButton:hover { background: rgba(0,0,0,14); } "
                                         "QToolButton:pressed { background: rgba(0,0,0,28); }"));
    return button;
}

QString ChatAppBar::title() const
{
    return m_title->text();
}

QString ChatAppBar::subtitle() const
{
    // isHidden tells what refresh set on the icon itself; isVisible would also be false while the
    // window is not yet shown.
    return m_personIcon->isHidden() ? QString() : m_subtitle->text();
}

bool ChatAppBar::isSecretChipShown() const
{
    return !m_secretChip->isHidden();
}

void ChatAppBar::refresh()
{
    const AppBarValues v
        = appBarValues(m_state.roomId, m_state.title, m_state.myUid, m_state.roomMeta(), m_state.members());
    m_title->setText(v.title);
    m_title->setToolTip(v.title);
    QString subtitle;
    // A direct room takes this text even if a member count is available; when neither applies, the
    // subtitle stays empty.
    if (v.isDm)
        subtitle = QStringLiteral("1:1 대화");
    else if (v.showMemberCount)
        subtitle = QStringLiteral("%1 / %2").arg(v.memberCount).arg(v.maxMembers);
    m_subtitle->setText(subtitle);
    m_personIcon->setHidden(subtitle.isEmpty());
    m_subtitle->setHidden(subtitle.isEmpty());
    m_secretChip->setHidden(!v.showSecretChip);
    // The row goes away only when both of its parts are absent: a secret room without a subtitle
    // still needs it for the chip.
    m_subtitleRow->setHidden(subtitle.isEmpty() && !v.showSecretChip);
    m_picture->setReference(v.pictureReference);
    m_title->update();
}

void ChatAppBar::paintEvent(QPaintEvent *)
{
    const Theme t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.fillRect(rect(), t.appBar);
    p.setPen(QPen(t.divider, 1));
    // A one pixel line centred on y = 63.5 fills exactly the last pixel row of the 64 pixel bar;
    // on a whole number it would straddle two rows.
    p.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
}

} // namespace quillmere::app

/*
 * Shows the received or the sent notes grouped by day, with a shared search field, buttons that
 * fade in under the pointer to delete or recall, and a separate process for each opened note. A
 * listener result lands in m_notes, refilter() passes it with the query to the model and rebuilds
 * the day sections, and showResult() picks the page to show. The row delegate keeps no state of
 * its own beyond a height: it reads names, pictures and fades from the tab while painting and
 * reports hover back to it. Painting and click handling compute the same geometry, so a button is
 * hit where it is drawn. The actions are coroutines that copy what they need before suspending and
 * check that the tab still exists before touching it again.
 */
#include "app/features/home/notes/notes_tab.h"

#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/lazy_row_list.h"
#include "app/components/picture_cache.h"
#include "app/components/rounded_field.h"
#include "app/components/row_list.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/note_hand_over.h"
#include "app/core/spawn.h"
#include "app/data/note_actions.h"
#include "app/data/profile_feed.h"
#include "app/features/chat/files/attachment_open.h"
#include "app/features/home/notes/confirm_dialog.h"
#include "app/features/home/notes/note_preview.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/desktop_shell.h"
#include "channel/launch_contract.h"
#include "cloud/firestore/error.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere::app {

namespace {

// The least height of a tile; tileHeight() goes above it when the fonts need more room.
constexpr int kTileHeight = 76;
constexpr int kHeaderHeight = 42;
constexpr int kAvatar = 44;
constexpr int kFadeMs = 150;
const QColor kGreen(0x2E, 0xA0, 0x5A);
const QColor kOrange(0xF5, 0x7C, 0x00);

QFont tileNameFont()
{
    return AppTheme::font(AppTheme::current().body, QFont::Bold);
}

QFont tileTextFont()
{
    return AppTheme::font(AppTheme::current().small);
}

constexpr int kTileTextGap = 4; // between the name and the content

// A tile's fixed height: its name and two lines of content with room above and below.
int tileHeight()
{
    // With a name font 20 high and a text font 16 high the block is 20 + 4 + 32 = 56, and 20 of
    // margin gives exactly 76. Fonts of 24 and 19 give 66 + 20 = 86, so the tile grows instead of
    // clipping the second line.
    const int block
        = QFontMetrics(tileNameFont()).height() + kTileTextGap + 2 * QFontMetrics(tileTextFont()).height();
    return std::max(kTileHeight, block + 20);
}

// Days and notes share one set of hover targets and one map of fades. The prefix keeps the two
// kinds of id apart, and tick() strips its four characters to find the header again.
QString headerHoverId(const QString &dayKey)
{
    return QStringLiteral("day:") + dayKey;
}

// Where a tile's parts lie for a cell of that width.
struct TileGeometry {
    QRect avatar;
    QRect text;
    QRect right;
    QRect recall; // sent tiles only
    QRect remove;
};

// Used by both paintRow() and rowClicked(), so a change here moves the drawing and the hit areas
// together. For a sent tile 400 wide starting at 0, the right area spans 247 to 386, delete 334 to
// 385 and recall 276 to 327, which leaves 6 pixels between the buttons. The text starts at 71 and
// ends 8 pixels before the right area. On a received tile recall stays an empty rectangle, which
// contains no point.
TileGeometry tileGeometry(const QRect &rect, bool sent)
{
    TileGeometry g;
    const int rightWidth = sent ? 140 : 96;
    g.avatar = QRect(rect.left() + 16, rect.top() + (rect.height() - kAvatar) / 2, kAvatar, kAvatar);
    g.right = QRect(rect.right() - 12 - rightWidth, rect.top(), rightWidth, rect.height());
    g.text = QRect(g.avatar.right() + 12, rect.top() + 12, g.right.left() - g.avatar.right() - 20,
                   rect.height() - 24);
    const int cy = rect.center().y();
    g.remove = QRect(g.right.right() - 52, cy - 14, 52, 28);
    if (sent)
        g.recall = QRect(g.remove.left() - 58, cy - 14, 52, 28);
    return g;
}

// Where a header's parts lie: the date with its count, the day's button area and the arrow.
struct HeaderGeometry {
    QRect title;
    QRect buttons;
    QRect recallAll; // sent only, while the area is hovered
    QRect deleteAll;
    QRect trash; // while it is not
    QRect arrow;
};

// Shared by painting, clicking and the fold test. For a sent header 400 wide starting at 0, the
// arrow begins at 363, the button area spans 179 to 358, delete-all 272 to 357 and recall-all 182
// to 267. The resting trash icon lies inside the delete-all button, so the two can fade into each
// other in place.
HeaderGeometry headerGeometry(const QRect &rect, bool sent)
{
    HeaderGeometry g;
    const int cy = rect.center().y();
    g.arrow = QRect(rect.right() - 36, rect.top(), 28, rect.height());
    const int area = sent ? 180 : 94;
    g.buttons = QRect(g.arrow.left() - 4 - area, rect.top() + 4, area, rect.height() - 8);
    g.deleteAll = QRect(g.buttons.right() - 86, cy - 13, 86, 26);
    if (sent)
        g.recallAll = QRect(g.deleteAll.left() - 90, cy - 13, 86, 26);
    g.trash = QRect(g.buttons.right() - 26, cy - 11, 22, 22);
    g.title = QRect(rect.left() + 12, rect.top(), g.buttons.left() - rect.left() - 16, rect.height());
    return g;
}

// Draws a fully rounded button with white text, centred as a whole when it has an icon. The
// painter's state is saved and restored, so the opacity, pen and font set here do not leak into
// what is painted next.
void paintPill(QPainter &p, const QRect &r, const QColor &fill, const QString &text, qreal opacity,
               const QString &icon = {})
{
    p.save();
    p.setOpacity(opacity);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(r), r.height() / 2.0, r.height() / 2.0);
    p.setPen(Qt::white);
    p.setFont(AppTheme::font(11.5, QFont::DemiBold));
    QRect textRect = r;
    if (!icon.isEmpty()) {
        const QSize is(14, 14);
        const QFontMetrics fm(p.font());
        // Icon, a gap of 3 and text are measured as one piece: text 45 wide gives 14 + 3 + 45 =
        // 62, which starts 12 pixels into a pill 86 wide.
        const int w = is.width() + 3 + fm.horizontalAdvance(text);
        const int x = r.left() + (r.width() - w) / 2;
        p.drawPixmap(QPoint(x, r.center().y() - 6),
                     assetPixmap(icon, is, p.device()->devicePixelRatioF(), Qt::white));
        textRect = QRect(x + is.width() + 3, r.top(), w - is.width() - 3, r.height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text);
    } else {
        p.drawText(textRect, Qt::AlignCenter, text);
    }
    p.restore();
}

// Paints from the tab's current state, so whatever changes a name, a picture or a fade has to
// request a repaint itself. It holds the tab by reference and must not be used after the tab is
// gone.
class NoteTileDelegate final : public components::RowDelegate {
public:
    explicit NoteTileDelegate(MessageTab &tab)
        : m_tab(tab)
    {
    }

    // Asked for every row the list lays out: the fonts' measure is taken once.
    int rowHeight(const QModelIndex &, int) const override { return m_tileHeight; }
    int headerHeight(const components::SectionHeader &, int) const override { return kHeaderHeight; }

    void paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override
    {
        // A row the model has no note for is left unpainted.
        const data::NoteDocument *note = m_tab.rows().noteAt(index.row());
        if (!note)
            return;
        const Theme &t = AppTheme::current();
        const bool sent = m_tab.selectedTab() == 1;
        // Painting drives the fade: this call records the hover state and starts the timer, and
        // each tick repaints the cell. It returns at once when nothing changed, so the repaints of
        // a running fade do not restart it.
        m_tab.hoverTarget(note->id, state.hovered);
        const qreal fade = m_tab.hoverProgress(note->id);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect, state.hovered ? t.rowHover : t.surface);
        p.setPen(QPen(t.divider, t.dividerThickness));
        // QRect::bottom() is the last row of pixels inside the cell. The added half pixel puts the
        // line on the middle of that row, so antialiasing does not smear a one-pixel divider over
        // two rows.
        p.drawLine(QPointF(rect.left() + 16, rect.bottom() + 0.5),
                   QPointF(rect.right(), rect.bottom() + 0.5));
        const TileGeometry g = tileGeometry(rect, sent);
        if (m_tab.tileWaiting(*note)) {
            // The receiver's record has not come yet: a loading mark where the tile will be.
            p.setPen(QPen(t.mutedText, 2.5, Qt::SolidLine, Qt::RoundCap));
            const QRect ring(rect.center().x() - 9, rect.center().y() - 9, 18, 18);
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. This draws three quarters of a ring from twelve o'clock, leaving the upper
            // right quarter open.
            p.drawArc(ring, 90 * 16, 270 * 16);
            return;
        }
        // The avatar: the picture when there is one, else the person icon on grey.
        const qreal dpr = p.device()->devicePixelRatioF();
        const QString url = m_tab.tileAvatarUrl(*note);
        // A null picture covers no address, a download still running and one that failed; all
        // three fall back to the person icon.
        const QPixmap picture = url.isEmpty() ? QPixmap() : m_tab.avatar(url);
        if (!picture.isNull()) {
            components::paintRoundImage(p, QRectF(g.avatar), picture.toImage());
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(t.container);
            p.drawEllipse(g.avatar);
            p.drawPixmap(
                g.avatar.adjusted(10, 10, -10, -10).topLeft(),
                assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(24, 24), dpr, t.mutedText));
        }
        // The name above at most two lines of the content.
        const QFont nameFont = tileNameFont();
        const QFont textFont = tileTextFont();
        const QFontMetrics nm(nameFont);
        const QFontMetrics tm(textFont);
        // Line breaks become spaces so the text can be measured and drawn as single lines, which
        // are split by width below.
        const QString content = QString(note->content).replace(u'\n', u' ');
        QString first = content;
        QString second;
        if (tm.horizontalAdvance(content) > g.text.width()) {
            // Finds the longest start of the text that fits, one character more at a time, and
            // breaks anywhere rather than at words. If five characters of "abcdefgh" fit, the
            // lines are "abcde" and "fgh". Starting at 1 keeps the first line from being empty in
            // a very narrow cell.
            int cut = 1;
            while (cut < content.size() && tm.horizontalAdvance(content.left(cut + 1)) <= g.text.width())
                ++cut;
            first = content.left(cut);
            second = tm.elidedText(content.mid(cut), Qt::ElideRight, g.text.width());
        }
        // The name and its one or two lines, centred in the tile.
        const int line = tm.height();
        // Only the lines in use count. In a tile 76 high with fonts of 20 and 16, one line gives a
        // block of 40 that starts at 18, and two lines give 56 starting at 10.
        const int block = nm.height() + kTileTextGap + (second.isEmpty() ? 1 : 2) * line;
        const int top = rect.top() + (rect.height() - block) / 2;
        p.setFont(nameFont);
        p.setPen(t.onSurface);
        p.drawText(QRect(g.text.left(), top, g.text.width(), nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nm.elidedText(m_tab.tileName(*note), Qt::ElideRight, g.text.width()));
        p.setFont(textFont);
        p.setPen(t.mutedText);
        const int firstTop = top + nm.height() + kTileTextGap;
        p.drawText(QRect(g.text.left(), firstTop, g.text.width(), line), Qt::AlignLeft, first);
        if (!second.isEmpty())
            p.drawText(QRect(g.text.left(), firstTop + line, g.text.width(), line), Qt::AlignLeft, second);

        // The right-hand area: the time and marks at rest, the buttons while hovered, crossing in 150 ms.
        if (fade < 1) {
            p.save();
            p.setOpacity(1 - fade);
            paintResting(p, g.right, *note, sent);
            p.restore();
        }
        if (fade > 0) {
            if (sent)
                paintPill(p, g.recall, kOrange, QStringLiteral("회수"), fade);
            paintPill(p, g.remove, t.error, QStringLiteral(" 삭제 "), fade);
        }
    }

    // Paints under the opacity the caller has set and changes pen, brush and font freely, so the
    // caller wraps it in save and restore. A sent note that has been read shows its read time in
    // place of the creation time; a received note that has been read falls through and shows the
    // creation time without the unread mark.
    void paintResting(QPainter &p, const QRect &right, const data::NoteDocument &note, bool sent) const
    {
        const Theme &t = AppTheme::current();
        const QFont small = AppTheme::font(t.small);
        p.setFont(small);
        const QFontMetrics fm(small);
        if (sent && note.isRead) {
            // Read: the check and the read time (nothing without one).
            if (!note.readAt)
                return;
            const QString text = readTimeText(*note.readAt);
            const int w = fm.horizontalAdvance(text);
            const QRect textRect(right.right() - w, right.top(), w, right.height());
            p.setPen(kGreen);
            p.drawText(textRect, Qt::AlignVCenter | Qt::AlignRight, text);
            // The icon is 14 wide and starts 18 to the left of the text, which leaves a gap of 4.
            p.drawPixmap(QPoint(textRect.left() - 18, right.center().y() - 7),
                         assetPixmap(QStringLiteral("assets/icons/check.svg"), QSize(14, 14),
                                     p.device()->devicePixelRatioF(), kGreen));
            return;
        }
        // A note without a creation time gives an empty text, and the unread mark below is still
        // drawn.
        const QString time = note.createdAt
            ? formatListTime(QDateTime::fromMSecsSinceEpoch(*note.createdAt), QDateTime::currentDateTime())
            : QString();
        p.setPen(t.mutedText);
        p.drawText(QRect(right.left(), right.top() + 14, right.width(), fm.height()), Qt::AlignRight, time);
        if (!note.isRead) {
            const QString unread = QStringLiteral("읽지않음");
            const int w = fm.horizontalAdvance(unread) + 12;
            // The mark starts 4 pixels below the time: with a font 16 high the time fills 14 to 30
            // and the mark 34 to 54. Its width follows the text plus 6 pixels on each side.
            const QRect pill(right.right() - w, right.top() + 18 + fm.height(), w, fm.height() + 4);
            p.setPen(Qt::NoPen);
            p.setBrush(kGreen);
            p.drawRoundedRect(QRectF(pill), pill.height() / 2.0, pill.height() / 2.0);
            p.setPen(Qt::white);
            p.drawText(pill, Qt::AlignCenter, unread);
        }
    }

    void paintHeader(QPainter &p, const QRect &rect, const components::SectionHeader &header,
                     const components::RowState &state) const override
    {
        const Theme &t = AppTheme::current();
        const bool sent = m_tab.selectedTab() == 1;
        const HeaderGeometry g = headerGeometry(rect, sent);
        const QString hoverId = headerHoverId(header.key);
        // Unlike a tile, a header fades only while the pointer is over its button area, not over
        // the whole row.
        m_tab.hoverTarget(hoverId, state.hovered && g.buttons.contains(state.pointer));
        const qreal fade = m_tab.hoverProgress(hoverId);
        const qreal dpr = p.device()->devicePixelRatioF();
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect, t.container);
        p.drawPixmap(QPoint(g.title.left() + 4, rect.center().y() - 9),
                     assetPixmap(QStringLiteral("assets/calendar.png"), QSize(18, 18), dpr));
        const QFont titleFont = AppTheme::font(t.body, QFont::DemiBold);
        p.setFont(titleFont);
        p.setPen(t.onSurface);
        const QString title = header.key + QStringLiteral(" (") + QString::number(header.count) + u')';
        const QFontMetrics fm(titleFont);
        const QRect titleText(g.title.left() + 30, rect.top(), fm.horizontalAdvance(title) + 2,
                              rect.height());
        p.drawText(titleText, Qt::AlignVCenter | Qt::AlignLeft, title);
        // A day with no unread notes gets no badge at all, not a zero.
        if (const int unread = m_tab.rows().unreadOf(header.key); unread > 0)
            components::paintBadge(p, QPoint(titleText.right() + 8 + 28, rect.center().y()), unread, kGreen,
                                   Qt::white, AppTheme::font(t.small, QFont::Bold));
        // The day's button area: a grey trash icon at rest, the two buttons while the pointer is over it.
        if (fade < 1) {
            p.save();
            p.setOpacity(1 - fade);
            p.drawPixmap(
                g.trash.topLeft(),
                assetPixmap(QStringLiteral("assets/icons/trash.svg"), g.trash.size(), dpr, t.mutedText));
            p.restore();
        }
        if (fade > 0) {
            if (sent)
                paintPill(p, g.recallAll, t.primary, QStringLiteral("전체회수"), fade,
                          QStringLiteral("assets/icons/recall.svg"));
            paintPill(p, g.deleteAll, t.error, QStringLiteral("전체삭제"), fade,
                      QStringLiteral("assets/icons/trash.svg"));
        }
        const QPixmap arrow
            = assetPixmap(QStringLiteral("assets/icons/chevron_down.svg"), QSize(20, 20), dpr, t.mutedText);
        p.save();
        // The origin moves to the arrow's centre first, so the half turn of a folded day leaves it
        // in place. The 20 by 20 image is then drawn from -10, -10 to stay centred.
        p.translate(g.arrow.center());
        if (!header.open)
            p.rotate(180);
        p.drawPixmap(QPoint(-10, -10), arrow);
        p.restore();
    }

    // False over the button area, so a click on delete or recall does not fold the day as well.
    // headerClicked() acts on exactly that area, which means the two never respond to the same
    // point.
    bool headerTogglesAt(const components::SectionHeader &, const QRect &rect,
                         const QPoint &pos) const override
    {
        return !headerGeometry(rect, m_tab.selectedTab() == 1).buttons.contains(pos);
    }

private:
    MessageTab &m_tab;
    const int m_tileHeight = tileHeight();
};

// Reads the divider colour at each paint, so restyle() has nothing to set on it.
class HairLine : public QWidget {
public:
    explicit HairLine(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::current().divider);
    }
};

} // namespace

// ---- NoteUserWatch ----

NoteUserWatch::NoteUserWatch(Listen listen, QObject *parent)
    : QObject(parent)
    , m_listen(std::move(listen))
{
}

// Brings the listeners in line with the given set: drops the users no longer in it, then starts
// the new ones. Going from {a, b} to {b, c} ends a, opens c and leaves b with its listener and
// last profile, so a tile that stays does not fall back to waiting.
void NoteUserWatch::setWanted(const QSet<QString> &uids)
{
    for (auto it = m_users.begin(); it != m_users.end();) {
        if (!uids.contains(it.key())) {
            it.value()->registration.remove();
            // erase() returns the entry after the removed one, so the iterator advances by hand
            // only in the other branch.
            it = m_users.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString &uid : uids) {
        if (uid.isEmpty() || m_users.contains(uid))
            continue;
        auto followed = std::make_shared<Followed>();
        // The entry is stored before the listener starts, so an answer delivered during the
        // m_listen call already finds it through profile() and arrived().
        m_users.insert(uid, followed);
        // The callback holds its entry weakly. Once setWanted() has dropped a user, a late answer
        // finds nothing and is ignored, even if the same uid has been followed anew under another
        // entry. A strong capture would let the callback keep its own entry alive.
        std::weak_ptr<Followed> weak = followed;
        QPointer<NoteUserWatch> self(this);
        followed->registration = m_listen(uid, [weak, self, uid](std::optional<data::UserProfile> profile) {
            const auto f = weak.lock();
            if (!f || !self)
                return;
            // Set even when the answer carries no profile, so that "asked and not there" differs
            // from "not answered yet". The tile then leaves its loading mark and shows the
            // fallback name.
            f->arrived = true;
            f->profile = std::move(profile);
            Q_EMIT self->changed(uid);
        });
    }
}

// False both for a user who is not followed and for one still unanswered; value() yields a null
// pointer for an unknown uid.
bool NoteUserWatch::arrived(const QString &uid) const
{
    const auto f = m_users.value(uid);
    return f && f->arrived;
}

// Empty while nothing has arrived as well as when the user has no record; arrived() tells the two
// apart.
std::optional<data::UserProfile> NoteUserWatch::profile(const QString &uid) const
{
    const auto f = m_users.value(uid);
    return f ? f->profile : std::nullopt;
}

// ---- MessageTab ----

MessageTab::MessageTab(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_uid(session.uid())
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    setObjectName(QStringLiteral("MessageTab"));
    setAccessibleName(QStringLiteral("쪽지 보관함"));
    // A file row of the preview downloads the file into the download folder and opens it; a failure is
    // only a debug line.
    m_fileOpener = [this](const QString &url, const QString &name) {
        // Static because the options carry a bare pointer to it into a coroutine that goes on
        // after this lambda has returned.
        static SystemDesktopShell shell;
        OpenFileOptions options;
        options.network = m_network.get();
        options.shell = &shell;
        spawn(this, openFile(url, name, options));
    };
    const Theme &t = AppTheme::current();

    auto *titleBar = new QWidget(this);
    titleBar->setFixedHeight(56);
    auto *titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(20, 0, 12, 0);
    auto *title = new QLabel(QStringLiteral("쪽지 보관함"), titleBar);
    title->setFont(AppTheme::font(t.titleMedium, QFont::Bold));
    titleRow->addWidget(title, 1);

    // The two-button bar.
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 0, 16, 8);
    barRow->setSpacing(8);
    // The order gives the index its meaning everywhere in the tab: 0 is received and 1 is sent.
    const QStringList names { QStringLiteral("받은 쪽지함"), QStringLiteral("보낸 쪽지함") };
    for (int i = 0; i < 2; ++i) {
        auto *button = new QPushButton(names.at(i), bar);
        button->setCursor(Qt::PointingHandCursor);
        button->setCheckable(true);
        button->setMinimumHeight(38);
        connect(button, &QPushButton::clicked, this, [this, i] { selectTab(i); });
        barRow->addWidget(button, 1);
        m_tabButtons[i] = button;
    }
    m_tabButtons[0]->setChecked(true);

    // The search field both lists share.
    auto *searchHolder = new QWidget(this);
    auto *searchRow = new QHBoxLayout(searchHolder);
    searchRow->setContentsMargins(16, 2, 16, 10);
    m_search = new QLineEdit(searchHolder);
    m_search->setPlaceholderText(QStringLiteral("대화명 또는 내용을 검색해 보세요."));
    styleSearchField(m_search);
    searchRow->addWidget(m_search);
    // Surrounding spaces do not count, so a query of blanks alone shows the full list.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_query = text.trimmed();
        refilter();
    });

    // The list area: waiting, an error, no notes, no match, or the days.
    m_area = new QStackedWidget(this);
    auto *waiting = new QWidget(m_area);
    (new QHBoxLayout(waiting))->addWidget(new Spinner(22, waiting), 0, Qt::AlignCenter);
    m_errorText = new QLabel(m_area);
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    auto *empty = new QWidget(m_area);
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto *picture = new QLabel(empty);
    picture->setPixmap(assetPixmap(QStringLiteral("assets/note.png"), QSize(120, 120), devicePixelRatioF()));
    picture->setAlignment(Qt::AlignCenter);
    m_emptyText = new QLabel(empty);
    m_emptyText->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(picture);
    emptyColumn->addWidget(m_emptyText);
    emptyColumn->addStretch(1);
    m_noResults = new QLabel(QStringLiteral("검색 결과가 없습니다"), m_area);
    m_noResults->setAlignment(Qt::AlignCenter);
    m_list = new components::RowList(m_area);
    m_model = new NoteRowModel(this);
    m_list->setDelegate(std::make_unique<NoteTileDelegate>(*this));
    m_list->setModel(m_model);
    // The order of these calls is the page number: 0 waiting, 1 error, 2 empty, 3 no match, 4
    // list. showResult() selects by these numbers and view() casts them to View, so all three must
    // change together.
    m_area->addWidget(waiting);
    m_area->addWidget(m_errorText);
    m_area->addWidget(empty);
    m_area->addWidget(m_noResults);
    m_area->addWidget(m_list);
    connect(m_list, &components::RowList::rowClicked, this, &MessageTab::rowClicked);
    connect(m_list, &components::RowList::headerClicked, this, &MessageTab::headerClicked);
    // Stores the opposite of open, so a day that was never touched has no entry, reads as false
    // and appears open.
    connect(m_list, &components::RowList::sectionToggled, this,
            [this](const QString &key, bool open) { m_collapsed.insert(key, !open); });
    // Moved rows can mean that other tiles are built now, so the set of followed users is worked
    // out again.
    connect(m_list->rows(), &components::LazyRowList::positionsChanged, this, &MessageTab::scheduleUsers);

    // Adapts the profile feed to the watch's simpler callback. An error is not passed on, so a
    // profile that already arrived stays in use.
    m_users = new NoteUserWatch(
        [this](const QString &uid, std::function<void(std::optional<data::UserProfile>)> done) {
            return m_session.profileFeed().listenProfile(
                uid,
                [done = std::move(done)](const std::optional<data::UserProfile> &profile,
                                         const cloud::FirestoreError *error) {
                    if (!error)
                        done(profile);
                });
        },
        this);
    // One user can stand behind several tiles, so the whole viewport is repainted rather than a
    // single cell.
    connect(m_users, &NoteUserWatch::changed, m_list, [this] { m_list->rows()->viewport()->update(); });

    m_fade.setInterval(16);
    connect(&m_fade, &QTimer::timeout, this, &MessageTab::tick);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(titleBar);
    column->addWidget(bar);
    column->addWidget(searchHolder);
    column->addWidget(new HairLine(this));
    column->addWidget(m_area, 1);
    // The first restyle comes after the buttons and labels exist, because it sets a style on each
    // of them.
    connect(AppTheme::notifier(), &AppTheme::changed, this, &MessageTab::restyle);
    restyle();

    m_starter = [](const QString &kind, const QByteArray &json) {
        // The note goes through a private file, never on the command line.
        const std::optional<QString> handOver = NoteHandOver::write(json);
        if (!handOver) {
            qDebug() << "notes: the note could not be handed over";
            return;
        }
        // Starts this same executable again with a role argument, the kind of note and the
        // hand-over value. Being detached, the note window does not end with this process.
        if (!QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                     { channel::kRoleNoteDetailWindow, kind, *handOver })) {
            // No process started, so nobody will read the file and it is deleted here. The
            // hand-over value has one character in front of the path, which mid(1) removes.
            QFile::remove(handOver->mid(1));
            qDebug() << "notes: the note window could not be started";
        }
    };
    // Comes last, since it clears the model and switches pages and so needs the widgets built
    // above.
    listen();
}

MessageTab::~MessageTab()
{
    // Ends the note listener along with the tab.
    m_subscription.remove();
}

// Null for an index other than 0 or 1.
QPushButton *MessageTab::tabButton(int index) const
{
    return index == 0 || index == 1 ? m_tabButtons[index] : nullptr;
}

// The bar's buttons and the list's texts, again at every change of the look.
void MessageTab::restyle()
{
    const Theme &t = AppTheme::current();
    for (QPushButton *button : m_tabButtons)
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                           " border-radius: 10px; font-weight: 600; }"
                           "QPushButton:checked { background: %4; color: white; border: none; }")
                .arg(t.surface.name(), t.onSurface.name(), t.brandPaleBorder.name(), t.brand.name()));
    m_errorText->setStyleSheet(QStringLiteral("color: %1;").arg(t.error.name()));
    m_emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    m_noResults->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
}

// Expects 0 or 1. Picking the other list starts a new listener; picking the current one again just
// clears the search and shows the loaded notes in full.
void MessageTab::selectTab(int index)
{
    const bool changed = index != m_selected;
    m_selected = index;
    for (int i = 0; i < 2; ++i)
        m_tabButtons[i]->setChecked(i == index);
    {
        // Without the blocker, clear() would signal a text change and refilter the old list's
        // notes while m_selected already names the new one. That is why m_query is cleared by hand
        // below.
        const QSignalBlocker block(m_search);
        m_search->clear();
    }
    m_query.clear();
    m_search->clearFocus();
    if (changed)
        listen();
    else
        refilter();
}

// Starts over for the selected list: ends the old listener, forgets its notes, error and fades,
// and shows the waiting page until the first result. The reset comes before the subscription so
// that it cannot wipe out a result delivered straight away.
void MessageTab::listen()
{
    m_subscription.remove();
    m_haveResult = false;
    m_error.clear();
    m_notes.clear();
    m_progress.clear();
    m_targets.clear();
    m_model->setNotes({}, {});
    showResult();
    QPointer<MessageTab> self(this);
    // This is the selected index, not a counter. A result that arrives while the other list is
    // selected is dropped by comparing the two.
    const int serial = m_selected;
    auto onResult
        = [self, serial](const QList<data::NoteDocument> &notes, const cloud::FirestoreError *error) {
              if (!self || self->m_selected != serial)
                  return;
              self->m_haveResult = true;
              // Replaced with every result, so a good one after a failure clears the error page.
              self->m_error = error ? QString::fromUtf8(error->what()) : QString();
              self->m_notes = notes;
              self->refilter();
          };
    m_subscription = m_selected == 0 ? m_session.notes().listenReceived(m_uid, onResult)
                                     : m_session.notes().listenSent(m_uid, onResult);
}

// The single path from notes and query to the screen, run after each result and each change of the
// search text. The model goes first because the sections are built from the days it derives.
void MessageTab::refilter()
{
    m_model->setNotes(m_notes, m_query);
    QList<components::RowList::Section> sections;
    for (const NoteDay &day : m_model->days())
        sections.append({ day.key, day.key });
    m_list->setSections(sections);
    // The sections were just replaced, so the folded state is applied again from m_collapsed; a
    // folded day stays folded across new results and searches.
    for (const NoteDay &day : m_model->days())
        m_list->setSectionOpen(day.key, !m_collapsed.value(day.key));
    showResult();
    scheduleUsers();
    Q_EMIT refreshed();
}

// The tests run in order of weight: an error wins over everything, even over notes already there,
// and "no notes" is said only once a result has come.
void MessageTab::showResult()
{
    const bool sent = m_selected == 1;
    if (!m_error.isEmpty()) {
        m_errorText->setText(QStringLiteral("쪽지 불러오기 오류:\n") + m_error);
        m_area->setCurrentIndex(1);
    } else if (!m_haveResult) {
        m_area->setCurrentIndex(0);
    } else if (m_notes.isEmpty()) {
        m_emptyText->setText(sent ? QStringLiteral("보낸 쪽지가 없습니다")
                                  : QStringLiteral("받은 쪽지가 없습니다"));
        m_area->setCurrentIndex(2);
    } else if (m_model->days().isEmpty() && !sent) {
        m_area->setCurrentIndex(3);
    } else {
        m_area->setCurrentIndex(4);
    }
}

// Holds as long as the values of View follow the order in which the pages were added.
MessageTab::View MessageTab::view() const
{
    return static_cast<View>(m_area->currentIndex());
}

// Empty while waiting and while the list itself is shown.
QString MessageTab::shownText() const
{
    switch (view()) {
    case View::Error:
        return m_errorText->text();
    case View::Empty:
        return m_emptyText->text();
    case View::NoResults:
        return m_noResults->text();
    default:
        return {};
    }
}

// A day without an entry counts as open, so its first toggle folds it.
void MessageTab::toggleDay(const QString &dayKey)
{
    const bool collapse = !m_collapsed.value(dayKey);
    m_collapsed.insert(dayKey, collapse);
    m_list->setSectionOpen(dayKey, !collapse);
}

// Merges requests: however many come before the event loop runs again, followBuiltUsers() runs
// once, after the calls that caused them have finished.
void MessageTab::scheduleUsers()
{
    if (m_usersPending)
        return;
    m_usersPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the pass, so a request raised during it schedules another one instead of
        // being lost.
        m_usersPending = false;
        followBuiltUsers();
    });
}

void MessageTab::followBuiltUsers()
{
    // Only the tiles built now hold a listener, one per distinct user.
    QSet<QString> wanted;
    const bool sent = m_selected == 1;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const data::NoteDocument *note = m_model->noteAt(row);
        // No cell means the tile is not built at the moment, so its user needs no listener.
        if (!m_list->cellOf(note->id))
            continue;
        const QString uid = sent ? note->toUid : note->fromUid;
        if (!uid.isEmpty())
            wanted.insert(uid);
    }
    m_users->setWanted(wanted);
}

// A received note carries its sender's nickname, while the name on a sent note comes from the
// receiver's followed profile. Either way an empty name becomes the "unknown" text.
QString MessageTab::tileName(const data::NoteDocument &note) const
{
    if (m_selected == 1) {
        const auto profile = m_users->profile(note.toUid);
        return profile && !profile->nickname.isEmpty() ? profile->nickname : QStringLiteral("알 수 없음");
    }
    return note.fromNickname.isEmpty() ? QStringLiteral("알 수 없음") : note.fromNickname;
}

// Only sent tiles wait, since their name depends on the profile. With an empty receiver uid no
// listener is ever opened, so such a tile must not wait for one.
bool MessageTab::tileWaiting(const data::NoteDocument &note) const
{
    return m_selected == 1 && !note.toUid.isEmpty() && !m_users->arrived(note.toUid);
}

// Pictures come from the followed profile in both lists, so a received tile shows its name at once
// and its picture later.
QString MessageTab::tileAvatarUrl(const data::NoteDocument &note) const
{
    const QString uid = m_selected == 1 ? note.toUid : note.fromUid;
    if (uid.isEmpty())
        return {};
    const auto profile = m_users->profile(uid);
    return profile ? profile->profileImageUrl : QString();
}

// Called while painting, so it never blocks: it returns the cached picture, or a null one after
// starting the download. m_avatarsLoading keeps the repaints in between from requesting the same
// address again. Addresses other than http and https are not requested.
QPixmap MessageTab::avatar(const QString &url)
{
    if (const auto it = m_avatars.constFind(url); it != m_avatars.constEnd())
        return *it;
    const QUrl address(url);
    if (m_avatarsLoading.contains(url) || (address.scheme() != u"http" && address.scheme() != u"https"))
        return {};
    m_avatarsLoading.insert(url);
    QNetworkReply *reply = m_network->get(QNetworkRequest(address));
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        QPixmap picture;
        if (reply->error() == QNetworkReply::NoError)
            picture.loadFromData(reply->read(4 * 1024 * 1024));
        // A failure is stored too, as a null picture, so that address is not requested again by
        // this tab.
        m_avatars.insert(url, picture);
        m_avatarsLoading.remove(url);
        m_list->rows()->viewport()->update();
    });
    return {};
}

// Records whether an id should fade in or out; the fade itself happens in tick(). The timer is
// started just on a change and stops itself once everything has settled.
void MessageTab::hoverTarget(const QString &id, bool on)
{
    const bool had = m_targets.contains(id);
    if (on == had)
        return;
    if (on)
        m_targets.insert(id);
    else
        m_targets.remove(id);
    if (!m_fade.isActive())
        m_fade.start();
}

void MessageTab::tick()
{
    // 16 / 150 is about 0.107 a tick: nine ticks reach 0.96 and the tenth is capped at 1, so a
    // fade takes about 160 ms of timer time.
    const qreal step = qreal(m_fade.interval()) / kFadeMs;
    bool moving = false;
    // Joins the ids that are hovered with those still fading out, which are no longer targets but
    // still have progress to lose.
    QSet<QString> ids = m_targets;
    for (auto it = m_progress.cbegin(); it != m_progress.cend(); ++it)
        ids.insert(it.key());
    for (const QString &id : ids) {
        const qreal target = m_targets.contains(id) ? 1 : 0;
        qreal value = m_progress.value(id);
        // min and max return the target itself at the end, so the exact comparison with it below
        // is reliable and the timer can stop.
        value = target > value ? std::min(target, value + step) : std::max(target, value - step);
        // Entries at zero are removed, so an id that has faded out is not visited on later ticks.
        if (value <= 0)
            m_progress.remove(id);
        else
            m_progress.insert(id, value);
        moving = moving || value != target;
        // An id whose cell is not built still advances; there is just nothing to repaint.
        QWidget *cell = id.startsWith(u"day:") ? m_list->headerCell(id.mid(4)) : m_list->cellOf(id);
        if (cell)
            cell->update();
    }
    if (!moving)
        m_fade.stop();
}

// The position is relative to the tile. The fallback rectangle gives the same layout from the
// list's width when the cell cannot be found. A point outside the buttons opens the note.
void MessageTab::rowClicked(const QModelIndex &index, const QPoint &pos)
{
    const data::NoteDocument *note = m_model->noteAt(index.row());
    if (!note)
        return;
    // Copied because the pointer leads into the model, whose notes are replaced by each new
    // result.
    const QString id = note->id;
    QWidget *cell = m_list->cellOf(id);
    const TileGeometry g
        = tileGeometry(cell ? cell->rect() : QRect(0, 0, m_list->width(), tileHeight()), m_selected == 1);
    if (g.remove.contains(pos))
        spawn(this, deleteNote(id));
    else if (m_selected == 1 && g.recall.contains(pos))
        spawn(this, recallNote(id));
    else
        spawn(this, openNote(id));
}

void MessageTab::headerClicked(const QString &key, const QPoint &pos)
{
    QWidget *cell = m_list->headerCell(key);
    const bool sent = m_selected == 1;
    const HeaderGeometry g
        = headerGeometry(cell ? cell->rect() : QRect(0, 0, m_list->width(), kHeaderHeight), sent);
    // A click elsewhere on the header is left to the folding. Within the area, the few pixels
    // between the two buttons do nothing.
    if (!g.buttons.contains(pos))
        return;
    if (g.deleteAll.contains(pos) || g.trash.contains(pos))
        spawn(this, deleteAllByDate(key));
    else if (sent && g.recallAll.contains(pos))
        spawn(this, recallAllByDate(key));
}

// The floating text appears only while the tab is visible, but the signal goes out in either case.
void MessageTab::notice(const QString &text)
{
    if (isVisible())
        FloatingNotice::showNotice(this, text, 1000);
    Q_EMIT actionFinished(text);
}

void MessageTab::startWindow(const QString &kind, const data::NoteDocument &note,
                             data::NoteJsonProducer producer)
{
    try {
        // A value the note JSON cannot carry starts nothing.
        m_starter(kind, data::noteJson(note, producer, m_uid));
    } catch (const std::exception &error) {
        qDebug() << "notes: the note window could not be started:" << error.what();
    }
}

// The id is taken by value because the coroutine outlives the click handler that started it. A
// sent note opens straight away; an unread received note is marked as read first.
QCoro::Task<> MessageTab::openNote(QString noteId)
{
    const data::NoteDocument *found = m_model->noteById(noteId);
    if (!found)
        co_return;
    // A copy, since a new result during the waits below can replace the model's notes and leave
    // the pointer dangling.
    const data::NoteDocument note = *found;
    const bool sent = m_selected == 1;
    const QString uid = m_uid;
    const data::NoteActions &actions = m_session.noteActions();
    QPointer<MessageTab> self(this);
    if (sent) {
        startWindow(QStringLiteral("sent"), note, data::NoteJsonProducer::Sent);
        Q_EMIT opened(noteId);
        co_return;
    }
    if (!note.isRead) {
        try {
            co_await actions.markReceivedRead(uid, noteId);
        } catch (const std::exception &error) {
            // The opening stops here: no window.
            qDebug().noquote() << "notes: read mark failed:" << QString::fromUtf8(error.what());
            if (self)
                Q_EMIT self->actionFinished(QString());
            co_return;
        }
        try {
            // This second mark concerns the sender's side. Its failure is only logged and the
            // opening goes on, while a failure of the first mark ends it.
            co_await actions.markSentRead(noteId);
        } catch (const std::exception &error) {
            qDebug().noquote() << QStringLiteral("sent_notes sync 실패: ") + QString::fromUtf8(error.what());
        }
        // The tab may have been destroyed during the waits, and everything below uses its members.
        if (!self)
            co_return;
    }
    if (note.fromUid.isEmpty())
        showSentNoteDetail(this, note, m_fileOpener);
    startWindow(QStringLiteral("received"), note, data::NoteJsonProducer::Received);
    Q_EMIT opened(noteId);
}

QCoro::Task<> MessageTab::deleteNote(QString noteId)
{
    QPointer<MessageTab> self(this);
    // Taken before the dialog, because the user may switch lists while it is open and the note
    // must be deleted from the list it was clicked in.
    const bool sent = m_selected == 1;
    const QString uid = m_uid;
    const data::NoteActions &actions = m_session.noteActions();
    const bool yes
        = co_await ConfirmDialog::ask(this, QStringLiteral("쪽지 삭제"),
                                      QStringLiteral("이 쪽지를 삭제하시겠습니까?"), QStringLiteral("삭제"));
    if (!yes || !self)
        co_return;
    try {
        if (sent)
            co_await actions.deleteSent(noteId);
        else
            co_await actions.deleteReceived(uid, noteId);
    } catch (const std::exception &error) {
        // A failure is only logged, and the empty actionFinished below follows in both cases. The
        // row is not removed by hand; it goes when the listener delivers a list without it.
        qDebug().noquote() << "notes: delete failed:" << QString::fromUtf8(error.what());
    }
    if (self)
        Q_EMIT self->actionFinished(QString());
}

// Needs no check of the selected list, as rowClicked() calls it only for sent notes.
QCoro::Task<> MessageTab::recallNote(QString noteId)
{
    QPointer<MessageTab> self(this);
    const QString uid = m_uid;
    const data::NoteActions &actions = m_session.noteActions();
    const bool yes
        = co_await ConfirmDialog::ask(this, QStringLiteral("쪽지 회수"),
                                      QStringLiteral("이 쪽지를 회수하시겠습니까?"), QStringLiteral("회수"));
    if (!yes || !self)
        co_return;
    try {
        co_await actions.recall(uid, noteId);
    } catch (const std::exception &error) {
        qDebug().noquote() << "notes: recall failed:" << noteId << QString::fromUtf8(error.what());
    }
    if (self)
        Q_EMIT self->actionFinished(QString());
}

// Works on the whole day named by the key, whatever the search currently shows, because the day
// range and not the visible rows goes to the action.
QCoro::Task<> MessageTab::deleteAllByDate(QString dayKey)
{
    QPointer<MessageTab> self(this);
    const bool sent = m_selected == 1;
    const QString uid = m_uid;
    const data::NoteActions &actions = m_session.noteActions();
    const bool yes = co_await ConfirmDialog::ask(this, dayKey + QStringLiteral(" 전체 삭제"),
                                                 QStringLiteral("쪽지를 모두 삭제하시겠습니까?"),
                                                 QStringLiteral("삭제"));
    if (!yes || !self)
        co_return;
    // A key that is not a date has no range, so nothing is deleted for it.
    if (!data::dateOfKey(dayKey).isValid())
        co_return;
    const data::DayRange day = data::dayRange(data::dateOfKey(dayKey));
    try {
        int deleted = 0;
        if (sent)
            deleted = co_await actions.deleteSentDay(uid, day);
        else
            deleted = co_await actions.deleteReceivedDay(uid, day);
        // Logged before the tab is checked, so the count is recorded even if the tab closed during
        // the deletion.
        qDebug().noquote() << QStringLiteral("삭제 완료: ") + QString::number(deleted);
        if (self)
            self->notice(QString::number(deleted) + QStringLiteral("개 삭제됨"));
    } catch (const std::exception &error) {
        qDebug().noquote() << "notes: day delete failed:" << QString::fromUtf8(error.what());
        if (self)
            Q_EMIT self->actionFinished(QString());
    }
}

QCoro::Task<> MessageTab::recallAllByDate(QString dayKey)
{
    QPointer<MessageTab> self(this);
    const QString uid = m_uid;
    const data::NoteActions &actions = m_session.noteActions();
    const bool yes = co_await ConfirmDialog::ask(
        this, dayKey + QStringLiteral(" 전체 회수"),
        QStringLiteral("보낸 쪽지를 모두 회수하면\n상대방에게서도 삭제됩니다.\n계속하시겠습니까?"),
        QStringLiteral("회수"));
    // All conditions are tested after the dialog, so a key without a valid date still asks and
    // then does nothing.
    if (!yes || !self || uid.isEmpty() || !data::dateOfKey(dayKey).isValid())
        co_return;
    try {
        const data::NoteActions::DayRecall result
            = co_await actions.recallDay(uid, data::dayRange(data::dateOfKey(dayKey)));
        if (!self)
            co_return;
        // Tells a day with nothing to recall from one where notes were found: with 5 found and 3
        // recalled the notice counts 3, and with 3 found and none recalled it says 0 rather than
        // that there were none.
        self->notice(result.found == 0 ? QStringLiteral("회수할 쪽지가 없습니다.")
                                       : QString::number(result.recalled) + QStringLiteral("개 회수됨"));
    } catch (const std::exception &error) {
        qDebug().noquote() << "notes: day recall failed:" << QString::fromUtf8(error.what());
        if (self)
            Q_EMIT self->actionFinished(QString());
    }
}

} // namespace quillmere::app

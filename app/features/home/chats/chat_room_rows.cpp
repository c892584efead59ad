/*
 * Sorts chat rooms into three sections and shows them as a flat list with pictures, hover tints
 * and headers. sortRooms builds the sections, RoomRowModel::setSections flattens them into items,
 * and RoomRowDelegate paints each item by asking the model for its room, picture and hover value.
 * Painting is also what starts web downloads: pictureFor returns the logo at first, and a finished
 * fetch emits dataChanged so the rows are painted again. Rows are identified by a key of section
 * and room id, which lets a hover fade survive a reset of the model.
 */
#include "app/features/home/chats/chat_room_rows.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"
#include "app/core/picture_source.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>

#include <cmath>

namespace quillmere::app {

namespace {

// The sizes in pixels that the painting code shares: the side of the room picture, the width of
// the block holding number and picture, and the inset at both ends of a row.
constexpr int kPicture = 45;
constexpr int kLeftBlock = 90;
constexpr int kInset = 16;
// A web picture larger than this is not shown.
constexpr qint64 kPictureLimit = 8 * 1024 * 1024;

QString emptyText(OpenSection section)
{
    switch (section) {
    case OpenSection::My:
        return QStringLiteral("참여중인 대화방이 없습니다.");
    case OpenSection::Fav:
        return QStringLiteral("관심 대화방이 없습니다.");
    case OpenSection::Normal:
        break;
    }
    return QStringLiteral("표시할 대화방이 없습니다.");
}

} // namespace

// Copies the fields a row needs. hasPassword comes from the caller, since it is not read from the
// room.
RoomRow RoomRow::from(const data::ChatRoom &room, bool hasPassword)
{
    RoomRow r;
    r.id = room.id;
    r.roomNo = room.roomNo;
    r.name = room.name;
    r.members = room.members;
    // A room that names no limit takes ten.
    r.maxMembers = room.maxMembers > 0 ? room.maxMembers : 10;
    r.isSecret = room.isSecret;
    r.hasPassword = hasPassword;
    r.roomImageUrl = room.roomImageUrl;
    return r;
}

// The fixed word replaces a name that is empty or only spaces, so a row has a visible title.
QString RoomRow::displayName() const
{
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("대화방") : trimmed;
}

QString RoomRow::fallbackTitle() const
{
    // A number of 0 or less counts as none, and the title falls back to the name.
    if (roomNo > 0)
        return QStringLiteral(" %1번 대화방").arg(roomNo);
    return displayName();
}

QString sectionName(OpenSection section)
{
    switch (section) {
    case OpenSection::My:
        return QStringLiteral("my");
    case OpenSection::Fav:
        return QStringLiteral("fav");
    case OpenSection::Normal:
        break;
    }
    return QStringLiteral("normal");
}

// The inverse of sectionName, found by trying each entry of allSections(), so a section missing
// from that list could not be found by name. An unknown name gives no section.
std::optional<OpenSection> sectionNamed(const QString &name)
{
    for (const OpenSection section : allSections())
        if (sectionName(section) == name)
            return section;
    return std::nullopt;
}

QString sectionTitle(OpenSection section)
{
    switch (section) {
    case OpenSection::My:
        return QStringLiteral("참여 중인 대화방");
    case OpenSection::Fav:
        return QStringLiteral("관심 대화방");
    case OpenSection::Normal:
        break;
    }
    return QStringLiteral("전체 대화방");
}

// The order here is the order of the sections in the model's flat list, since setSections walks
// it.
const QList<OpenSection> &allSections()
{
    static const QList<OpenSection> sections { OpenSection::My, OpenSection::Fav, OpenSection::Normal };
    return sections;
}

const QList<RoomRow> &RoomSections::of(OpenSection section) const
{
    switch (section) {
    case OpenSection::My:
        return my;
    case OpenSection::Fav:
        return fav;
    case OpenSection::Normal:
        break;
    }
    return normal;
}

// Searches the raw name, case included, and not displayName(): a room with a blank name is not
// found by the word shown in its place. An empty search keeps all rooms.
QList<RoomRow> applySearch(const QList<RoomRow> &rooms, const QString &search)
{
    if (search.isEmpty())
        return rooms;
    QList<RoomRow> kept;
    for (const RoomRow &room : rooms)
        if (room.name.contains(search, Qt::CaseSensitive))
            kept << room;
    return kept;
}

// "My" overlaps the other two, while favourites and normal exclude each other. A favourite room
// the user has joined lands in my and fav; a joined room that is no favourite lands in my and
// normal. The input order is kept within each section.
RoomSections sortRooms(const QList<RoomRow> &rooms, const QSet<QString> &favoriteIds, const QString &myUid,
                       const QString &search)
{
    RoomSections s;
    for (const RoomRow &room : rooms) {
        // The rooms with these two ids are left out of all three sections.
        if (room.id == QLatin1String("main") || room.id == QLatin1String("note"))
            continue;
        if (room.isMember(myUid))
            s.my << room;
        if (favoriteIds.contains(room.id))
            s.fav << room;
        else
            s.normal << room;
    }
    s.my = applySearch(s.my, search);
    s.fav = applySearch(s.fav, search);
    s.normal = applySearch(s.normal, search);
    return s;
}

// At most one section is open: tapping the open one closes it, and tapping another moves the
// opening there.
std::optional<OpenSection> afterTap(std::optional<OpenSection> open, OpenSection tapped)
{
    if (open == tapped)
        return std::nullopt;
    return tapped;
}

// Rooms a and b in the first section give "my_a,b". The text changes when a room comes, goes or
// moves, but not when only a name or a member count does.
QString listIdentity(OpenSection section, const QList<RoomRow> &rooms)
{
    QStringList ids;
    for (const RoomRow &room : rooms)
        ids << room.id;
    return sectionName(section) + u'_' + ids.join(u',');
}

Entry entryFor(const RoomRow &room, const QString &myUid)
{
    // The full check comes first, so an outsider is refused without being asked for a password. A
    // member is let past it, because they already hold a place.
    if (room.isFull() && !room.isMember(myUid))
        return Entry::Refused;
    if (room.isSecret && room.hasPassword)
        return Entry::AskPassword;
    return Entry::Open;
}

RoomRowModel::RoomRowModel(QNetworkAccessManager *network, QObject *parent)
    : QAbstractListModel(parent)
    , m_network(network)
{
}

// Rebuilds the whole list as a reset, so views drop their old indexes. Hover values and pictures
// are kept, since they hang on keys and URLs and not on row numbers.
void RoomRowModel::setSections(const RoomSections &sections)
{
    beginResetModel();
    m_sections = sections;
    m_items.clear();
    for (const OpenSection section : allSections()) {
        const QList<RoomRow> &rooms = m_sections.of(section);
        // A section without rooms still gets one item, with no room in it, which is painted as the
        // empty notice. This also happens when a search leaves nothing.
        if (rooms.isEmpty())
            m_items << Item { section, std::nullopt };
        for (const RoomRow &room : rooms)
            m_items << Item { section, room };
    }
    endResetModel();
}

// Counts rooms and not items, so an empty section gives 0 although it has one notice row.
int RoomRowModel::countOf(OpenSection section) const
{
    return int(m_sections.of(section).size());
}

int RoomRowModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

// No room comes back both for a row out of range and for a section's empty notice.
std::optional<RoomRow> RoomRowModel::roomAt(int row) const
{
    if (row < 0 || row >= m_items.size())
        return std::nullopt;
    return m_items.at(row).room;
}

QVariant RoomRowModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return {};
    const Item &item = m_items.at(index.row());
    switch (role) {
    case components::RowList::KeyRole:
        // The section is part of the key because one room can be in two sections: "my:42" and
        // "fav:42" are separate rows with separate hover tints. The notice row of a section has
        // "-" in place of an id.
        return QString(sectionName(item.section) + u':' + (item.room ? item.room->id : QStringLiteral("-")));
    case components::RowList::SectionRole:
        return sectionName(item.section);
    case Qt::DisplayRole:
        return item.room ? item.room->displayName() : emptyText(item.section);
    case components::RowList::FilterRole:
        return item.room ? item.room->name : QString();
    case EmptyRole:
        return !item.room.has_value();
    case HoverRole:
        // A row that was never hovered has no entry and reads as 0, which means no tint.
        return m_hover.value(data(index, components::RowList::KeyRole).toString(), 0.0);
    default:
        return {};
    }
}

int RoomRowModel::rowOfKey(const QString &key) const
{
    for (int row = 0; row < m_items.size(); ++row)
        if (data(index(row), components::RowList::KeyRole).toString() == key)
            return row;
    return -1;
}

// Fades the old row out and the new one in, so two tints can be visible for a moment. An empty key
// means that no row is hovered.
void RoomRowModel::setHovered(const QString &key)
{
    if (key == m_hoverKey)
        return;
    if (!m_hoverKey.isEmpty())
        animateHover(m_hoverKey, 0.0);
    m_hoverKey = key;
    // The key is remembered even if it has no row, but no animation is started for it.
    if (!key.isEmpty() && rowOfKey(key) >= 0)
        animateHover(key, 1.0);
}

void RoomRowModel::animateHover(const QString &key, qreal target)
{
    // A reference to the map's slot, so the animation made below is stored there at once and
    // reused the next time this key is hovered.
    QVariantAnimation *&animation = m_hoverAnimations[key];
    if (!animation) {
        animation = new QVariantAnimation(this);
        animation->setDuration(kHoverMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, key](const QVariant &value) {
            // The row is looked up again on each step, because a reset during the fade may have
            // moved or removed it. The value is stored even when the row is gone.
            m_hover.insert(key, value.toReal());
            if (const int row = rowOfKey(key); row >= 0)
                Q_EMIT dataChanged(index(row), index(row), { HoverRole });
        });
        connect(animation, &QVariantAnimation::finished, this, [this, key] {
            // A tint that went out leaves nothing behind.
            QVariantAnimation *done = m_hoverAnimations.value(key);
            // A fade in ends at 1.0 and keeps its entry, as the row is still hovered. The
            // animation is deleted later and not here, because it is emitting this very signal.
            if (done && done->endValue().toReal() == 0.0) {
                m_hover.remove(key);
                m_hoverAnimations.remove(key);
                done->deleteLater();
            }
        });
    }
    // The new fade starts from the value reached so far: a pointer that leaves at 0.6 fades from
    // 0.6 to 0 and the tint does not jump.
    animation->stop();
    animation->setStartValue(m_hover.value(key, 0.0));
    animation->setEndValue(target);
    animation->start();
}

// Called while painting, so it must return at once with something to draw. A web picture that has
// not arrived, and an asset that cannot be read, give the logo.
QPixmap RoomRowModel::pictureFor(const RoomRow &room) const
{
    const QString reference = room.roomImageUrl.trimmed();
    const PictureSource source
        = resolvePictureSource(reference.isEmpty() ? QStringLiteral("assets/logo.png") : reference);
    if (source.kind == PictureSource::Kind::Network) {
        const auto found = m_pictures.constFind(source.location);
        // A null picture marks a failed fetch. It falls through to fetch(), which returns at once
        // because the URL is already known.
        if (found != m_pictures.cend() && !found->isNull())
            return *found;
        fetch(source.location);
        return assetPixmap(QStringLiteral("assets/logo.png"), QSize(kPicture, kPicture), 2.0);
    }
    if (source.kind == PictureSource::Kind::Asset) {
        QPixmap asset(source.location);
        if (!asset.isNull())
            return asset;
    }
    return assetPixmap(QStringLiteral("assets/logo.png"), QSize(kPicture, kPicture), 2.0);
}

// Starts at most one download for a URL, however often its rows are painted: a URL on its way or
// already answered is skipped, and so is everything when there is no network manager.
void RoomRowModel::fetch(const QString &url) const
{
    if (!m_network || m_fetching.contains(url) || m_pictures.contains(url))
        return;
    m_fetching.insert(url);
    QNetworkReply *reply = m_network->get(QNetworkRequest(QUrl(url)));
    // The reply is the context of the connection, so the handler can run after the model is gone.
    // The guarded pointer detects that, and the reply is still released.
    const QPointer<const RoomRowModel> self(this);
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, url] {
        reply->deleteLater();
        if (!self)
            return;
        // Fetching is const because it starts from painting; the cast allows the handler to store
        // the result and emit the signal.
        auto *model = const_cast<RoomRowModel *>(self.data());
        model->m_fetching.remove(url);
        QPixmap picture;
        // An answer over the limit is not decoded, so it is stored as a null picture just like a
        // failed one.
        if (reply->error() == QNetworkReply::NoError && reply->size() <= kPictureLimit)
            picture.loadFromData(reply->read(kPictureLimit));
        // A failed fetch is kept as a null picture: the logo shows and nothing is fetched again.
        model->m_pictures.insert(url, picture);
        // Several rows may show the same URL, so the whole range is announced and not a single
        // row.
        if (!picture.isNull() && !model->m_items.isEmpty())
            Q_EMIT model->dataChanged(model->index(0), model->index(int(model->m_items.size()) - 1));
    });
}

// Keeps a reference to the model, which must therefore outlive the delegate.
RoomRowDelegate::RoomRowDelegate(const RoomRowModel &model)
    : m_model(model)
{
}

int RoomRowDelegate::rowHeight(const QModelIndex &index, int) const
{
    // The notice needs about 172 of these 200: a margin of 20, the picture of 120, a gap of 8 and
    // a text line of 24.
    if (index.data(RoomRowModel::EmptyRole).toBool())
        return 200;
    return AppTheme::current().rowHeight;
}

// Paints from left to right: number and picture, the lock at the far end, then the name and the
// counts between them. The row state goes unused because the hover tint comes from the model's
// animated value.
void RoomRowDelegate::paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                               const components::RowState &) const
{
    const Theme &t = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const std::optional<RoomRow> room = m_model.roomAt(index.row());
    if (!room) {
        // The section's empty notice: the chat picture over a grey line.
        const QRect picture(rect.center().x() - 60, rect.top() + 20, 120, 120);
        p.drawPixmap(picture, assetPixmap(QStringLiteral("assets/chat.png"), picture.size(), 2.0));
        p.setPen(t.mutedText);
        p.setFont(AppTheme::font(t.small));
        p.drawText(QRect(rect.left(), picture.bottom() + 8, rect.width(), 24), Qt::AlignCenter,
                   index.data(Qt::DisplayRole).toString());
        return;
    }
    // The hover tint, as far as it has come in (or gone out).
    if (const qreal hover = index.data(RoomRowModel::HoverRole).toReal(); hover > 0) {
        // A surface with a lightness under 128 counts as dark and gets a stronger grey tint, a
        // light one a faint red. Halfway through a fade on a light surface the opacity is 0.08 *
        // 0.5 = 0.04.
        const bool dark = t.surface.lightness() < 128;
        QColor tint = dark ? QColor(128, 128, 128) : QColor(0xD6, 0x3A, 0x52);
        tint.setAlphaF(float((dark ? 0.18 : 0.08) * std::min(hover, 1.0)));
        p.fillRect(rect, tint);
    }

    // The number with "번방" over the picture, in a block 90 wide.
    const QRect block(rect.left(), rect.top(), kLeftBlock, rect.height());
    const QFont numberFont = AppTheme::font(t.small - 2, QFont::DemiBold);
    p.setFont(numberFont);
    p.setPen(t.mutedText);
    const int numberHeight = QFontMetrics(numberFont).height();
    // Centres number and picture as one stack. With a number 15 high the stack is 45 + 15 = 60, so
    // it starts 30 above the middle of the row.
    const int top = rect.center().y() - (kPicture + numberHeight) / 2;
    p.drawText(QRect(block.left(), top, block.width(), numberHeight), Qt::AlignCenter,
               QString::number(room->roomNo) + QStringLiteral("번방"));
    const QRect picture(block.center().x() - kPicture / 2, top + numberHeight, kPicture, kPicture);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(picture), 10, 10);
    // Saved and restored so that the rounded clip applies to the picture alone; otherwise the lock
    // and the texts would be cut off.
    p.save();
    p.setClipPath(rounded);
    p.drawPixmap(picture, m_model.pictureFor(*room));
    p.restore();

    // The lock of a secret room at the right end.
    int right = rect.right() - kInset;
    if (room->isSecret) {
        const QRect lock(right - 20, rect.center().y() - 10, 20, 20);
        p.drawPixmap(lock,
                     assetPixmap(QStringLiteral("assets/icons/padlock.svg"), lock.size(), 2.0,
                                 QColor(0xFF, 0x98, 0x00)));
        // Moves the right limit of the name past the lock. With a row ending at 399, right is 383,
        // the lock starts at 363 and the name must end at 355.
        right = lock.left() - 8;
    }

    const int left = block.right() + 6;
    const QFont nameFont = AppTheme::font(t.body, QFont::Bold);
    const QFontMetrics nm(nameFont);
    p.setFont(nameFont);
    p.setPen(t.listText);
    // The name sits just above the middle line and the counts start 3 below it. A name wider than
    // the space up to the lock is shortened with an ellipsis.
    const QRect nameRect(left, rect.center().y() - nm.height() - 1, right - left, nm.height());
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
               nm.elidedText(room->displayName(), Qt::ElideRight, nameRect.width()));

    // "{n}명 / {limit}명" and, for a full room, "FULL".
    const QFont countFont = AppTheme::font(t.small - 1);
    const QFontMetrics cm(countFont);
    p.setFont(countFont);
    int x = left;
    const int y = rect.center().y() + 3;
    // Each call draws at x and then moves x on by the text's width, so the order of the calls is
    // the order on screen and the badge below can start where the text ended. The extra pixel in
    // the rectangle keeps the last glyph from being cut.
    const auto draw = [&](const QString &text, const QColor &colour) {
        p.setPen(colour);
        p.drawText(QRect(x, y, cm.horizontalAdvance(text) + 1, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   text);
        x += cm.horizontalAdvance(text);
    };
    draw(QString::number(room->members.size()) + QStringLiteral("명"), t.listText);
    draw(QStringLiteral(" / "), t.mutedText);
    draw(QString::number(room->maxMembers) + QStringLiteral("명"), t.listText);
    if (room->isFull()) {
        const QFont fullFont = AppTheme::font(t.small - 3, QFont::Bold);
        const QFontMetrics fm(fullFont);
        // The badge is centred on the height of the count line. With a count font 16 high and a
        // badge font 12 high, it is 14 high and starts 1 below the top of the line.
        const QRect badge(x + 8, y + (cm.height() - fm.height() - 2) / 2,
                          fm.horizontalAdvance(QStringLiteral("FULL")) + 10, fm.height() + 2);
        p.setPen(Qt::NoPen);
        p.setBrush(t.brand);
        p.drawRoundedRect(QRectF(badge), 4, 4);
        p.setPen(Qt::white);
        p.setFont(fullFont);
        p.drawText(badge, Qt::AlignCenter, QStringLiteral("FULL"));
    }

    // The separator, indented past the picture block.
    p.setPen(QPen(t.divider, t.dividerThickness));
    p.drawLine(QPointF(left, rect.bottom() + 0.5), QPointF(rect.right(), rect.bottom() + 0.5));
}

// Draws the hover fill and the icon itself, then leaves title and count to the base class in the
// space to the right, and last draws the line under the header.
void RoomRowDelegate::paintHeader(QPainter &p, const QRect &rect, const components::SectionHeader &header,
                                  const components::RowState &state) const
{
    // A key that names no section is treated as the normal one.
    const OpenSection section = sectionNamed(header.key).value_or(OpenSection::Normal);
    // The header is const, so a copy carries the number of rooms. It is read from the model at
    // paint time and so follows the latest sections.
    components::SectionHeader counted = header;
    counted.count = m_model.countOf(section);
    // The icon in front of the title: two persons, a star, or a pair of speech bubbles.
    const Theme &t = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    if (state.hovered)
        p.fillRect(rect, t.rowHover);
    const QRect icon(rect.left() + kInset, rect.center().y() - 10, 20, 20);
    // An open section shows its icon in the brand colour, a closed one in grey.
    const QColor iconColour = header.open ? t.brand : t.mutedText;
    if (section == OpenSection::Fav) {
        // A five-pointed star, drawn: the icon set has none.
        QPainterPath star;
        const QPointF centre = QRectF(icon).center();
        // Ten points, 36 degrees apart, alternate between the outer radius 9 and the inner 3.8.
        // The first is at -90 degrees, which is the tip at the top, since y grows downwards.
        for (int i = 0; i < 10; ++i) {
            const qreal radius = i % 2 == 0 ? 9.0 : 3.8;
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
            if (i == 0)
                star.moveTo(point);
            else
                star.lineTo(point);
        }
        star.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(iconColour);
        p.drawPath(star);
    } else {
        p.drawPixmap(icon,
                     assetPixmap(section == OpenSection::My ? QStringLiteral("assets/icons/people.svg")
                                                            : QStringLiteral("assets/icons/chats.svg"),
                                 icon.size(), 2.0, iconColour));
    }
    // The icon ends 35 to the right of the header's left edge, so with the gap of 4 the rest
    // starts at 39.
    const QRect rest = rect.adjusted(icon.right() + 4 - rect.left() - kInset + kInset, 0, 0, 0);
    // The base class gets an empty state because the hover fill is already painted over the full
    // width, and it must not be told of the hover a second time.
    components::RowDelegate::paintHeader(p, rest, counted, components::RowState {});
    p.setPen(QPen(t.divider, t.dividerThickness));
    p.drawLine(QPointF(rect.left(), rect.bottom() + 0.75), QPointF(rect.right(), rect.bottom() + 0.75));
}

} // namespace quillmere::app

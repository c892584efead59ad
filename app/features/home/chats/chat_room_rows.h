#pragma once

#include "app/components/row_list.h"
#include "app/data/records.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QSet>

class QNetworkAccessManager;
class QVariantAnimation;

namespace quillmere::app {

// One group room as a row of the chats tab.
struct RoomRow {
    QString id;
    qint64 roomNo = 0;
    QString name; // the name field as stored (what the search looks in)
    QStringList members;
    qint64 maxMembers = 10;
    bool isSecret = false;
    bool hasPassword = false;
    QString roomImageUrl;

    static RoomRow from(const data::ChatRoom &room, bool hasPassword = false);
    // The trimmed name, "대화방" when that is empty.
    QString displayName() const;
    bool isFull() const { return members.size() >= maxMembers; }
    bool isMember(const QString &uid) const { return !uid.isEmpty() && members.contains(uid); }
    // The window's title until the room's number is read again: " {roomNo}번 대화방", or the display name
    // for a room without a number.
    QString fallbackTitle() const;
};

// The sections of the tab, in their order, each under its header: "참여 중인 대화방", "관심 대화방" and
// "전체 대화방".
enum class OpenSection { My, Fav, Normal };
QString sectionName(OpenSection section); // "my", "fav", "normal"
// The section of a name; none for a name that is no section's.
std::optional<OpenSection> sectionNamed(const QString &name);
QString sectionTitle(OpenSection section);
const QList<OpenSection> &allSections();

// The rooms of each section in query order: mine (members hold my uid), the favourites and the rest
// (not favourites; mine among them), each narrowed by the search text. "main" and "note" are no rooms.
struct RoomSections {
    QList<RoomRow> my, fav, normal;
    const QList<RoomRow> &of(OpenSection section) const;
};
RoomSections sortRooms(const QList<RoomRow> &rooms, const QSet<QString> &favoriteIds, const QString &myUid,
                       const QString &search);
// The rooms whose stored name holds the search text, letter case counting; the empty text keeps all.
QList<RoomRow> applySearch(const QList<RoomRow> &rooms, const QString &search);
// The section open after a tap on `tapped`'s header: none when it was the open one.
std::optional<OpenSection> afterTap(std::optional<OpenSection> open, OpenSection tapped);
// The identity of a section's list: its name, "_" and the room ids joined by ",".
QString listIdentity(OpenSection section, const QList<RoomRow> &rooms);

// What a tap on a room does.
enum class Entry { Refused, AskPassword, Open };
// A full room refuses a non-member; a secret room with a password asks everyone, members too.
Entry entryFor(const RoomRow &room, const QString &myUid);

// The rows of the three sections ("my", "fav", "normal"), as the tab's RowList shows them: a row per room,
// or one row with the section's empty notice. A room of two sections has a row in each (keys "my:{id}",
// "normal:{id}"). Pictures that are web addresses are fetched once and kept.
class RoomRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        RoomRole = components::RowList::FilterRole + 1,
        EmptyRole,
        PictureRole,
        HoverRole, // qreal: how far the row's hover tint has come, 0 to 1
    };
    // The tint comes in and goes out over this long, easing out.
    static constexpr int kHoverMs = 120;

    explicit RoomRowModel(QNetworkAccessManager *network, QObject *parent = nullptr);

    void setSections(const RoomSections &sections);
    int countOf(OpenSection section) const;
    const RoomSections &sections() const { return m_sections; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The row under the pointer (by its key; empty: none): its tint comes in, the last one's goes out.
    void setHovered(const QString &key);
    QString hoveredKey() const { return m_hoverKey; }
    // The running tint of a row (none when it rests).
    QVariantAnimation *hoverAnimation(const QString &key) const { return m_hoverAnimations.value(key); }

    // The room of a row (none for the empty notice).
    std::optional<RoomRow> roomAt(int row) const;
    // The picture a room row shows: its asset, a fetched web picture, or the logo.
    QPixmap pictureFor(const RoomRow &room) const;

private:
    struct Item {
        OpenSection section;
        std::optional<RoomRow> room; // none: the section's empty notice
    };
    void fetch(const QString &url) const;
    int rowOfKey(const QString &key) const;
    void animateHover(const QString &key, qreal target);

    QNetworkAccessManager *m_network;
    RoomSections m_sections;
    QList<Item> m_items;
    mutable QHash<QString, QPixmap> m_pictures;
    mutable QSet<QString> m_fetching;
    QString m_hoverKey;
    QHash<QString, qreal> m_hover;
    QHash<QString, QVariantAnimation *> m_hoverAnimations;
};

// Paints a room row: number and "번방" over the rounded picture, the name, the counts with "FULL", the
// lock; the empty notice; and the headers with their icons and the counts of the whole sections.
class RoomRowDelegate : public components::RowDelegate {
public:
    explicit RoomRowDelegate(const RoomRowModel &model);
    int rowHeight(const QModelIndex &index, int width) const override;
    void paintRow(QPainter &painter, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override;
    void paintHeader(QPainter &painter, const QRect &rect, const components::SectionHeader &header,
                     const components::RowState &state) const override;

private:
    const RoomRowModel &m_model;
};

} // namespace quillmere::app

#pragma once

#include <QHash>
#include <QModelIndex>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractItemModel;
class QFont;
class QLabel;
class QKeyEvent;
class QPainter;

namespace quillmere::app::components {

class LazyRowList;

// What the list tells the delegate about a row it paints.
struct RowState {
    bool hovered = false;
    bool selected = false;
    QPoint pointer { -1, -1 }; // where the pointer is over the cell while it is hovered
};

// A section's header as the list shows it: its title, how many of its rows pass the filter (`count`) and
// how many it has (`total`), and whether it is open.
struct SectionHeader {
    QString key;
    QString title;
    int count = 0;
    int total = 0;
    bool open = true;
};

// Paints the rows and headers of a RowList and says how high each is. The default paints a row of a list
// of people or rooms: an optional round picture, the title in bold, a grey line under it, an unread badge
// at the right and a hairline under the row; and a header with its title, its count and an arrow.
class RowDelegate {
public:
    virtual ~RowDelegate() = default;
    virtual int rowHeight(const QModelIndex &index, int width) const;
    virtual void paintRow(QPainter &painter, const QRect &rect, const QModelIndex &index,
                          const RowState &state) const;
    virtual int headerHeight(const SectionHeader &header, int width) const;
    virtual void paintHeader(QPainter &painter, const QRect &rect, const SectionHeader &header,
                             const RowState &state) const;
    // Whether a click at `pos` on the header opens or closes its section; a header with buttons of its own
    // answers false over them (the list then only reports the click, as headerClicked).
    virtual bool headerTogglesAt(const SectionHeader &header, const QRect &rect, const QPoint &pos) const;
};

// The text of an unread badge: nothing for 0 or less, the number up to 99, "99+" from 100 on.
QString badgeText(int count);
// Paints the badge as a pill whose right edge centre is `rightCentre` and gives its rectangle (empty when
// the count shows no badge).
QRect paintBadge(QPainter &painter, const QPoint &rightCentre, int count, const QColor &fill,
                 const QColor &text, const QFont &font);

// A long list of rows over a row source (any list model: the rows of its top level) and a painting
// delegate, built on the lazy row list, so only the rows near the viewport exist as small painted cells.
// Rows fall into sections declared with setSections, each under a header that opens and closes; a row's
// section is its SectionRole (an empty one: the rows shown first, without a header; a section not declared:
// the row is not shown). A filter narrows the rows and leaves the headers. The chosen row, the hovered row
// and the position are kept by each row's KeyRole, so rows that arrive or go above leave the row on screen
// at its pixel, and a row filtered out or in a closed section is still the chosen one when it shows again.
class RowList : public QWidget {
    Q_OBJECT
public:
    enum Role {
        KeyRole = Qt::UserRole + 0x400, // QString: the row's identity (its row number when empty)
        SectionRole, // QString: the key of the row's section
        SubtitleRole, // QString: the grey line under the title
        BadgeRole, // int: the unread count
        FilterRole, // QString: what the filter text is looked for in (the title when absent)
    };
    struct Section {
        QString key;
        QString title;
    };

    explicit RowList(QWidget *parent = nullptr);
    ~RowList() override;

    void setModel(QAbstractItemModel *model);
    QAbstractItemModel *model() const { return m_model; }
    void setDelegate(std::unique_ptr<RowDelegate> delegate);
    RowDelegate *delegate() const { return m_delegate.get(); }

    void setSections(const QList<Section> &sections);
    // Sections not opened or closed yet start open unless told otherwise.
    void setSectionsOpenByDefault(bool open) { m_openByDefault = open; }
    void setSectionOpen(const QString &key, bool open);
    bool isSectionOpen(const QString &key) const;
    std::optional<SectionHeader> header(const QString &key) const;

    // Keeps the rows whose FilterRole (or title) holds `text`, letter case counting; empty keeps all.
    void setFilterText(const QString &text);
    QString filterText() const { return m_filterText; }
    // A further test every shown row must pass (none: all pass).
    void setFilter(std::function<bool(const QModelIndex &)> accept);

    // Shown while the list has no row and no header.
    void setEmptyText(const QString &text);

    QString currentKey() const { return m_currentKey; }
    QModelIndex currentIndex() const;
    void setCurrentKey(const QString &key);
    // The row under the pointer (empty over a header or outside the rows).
    QString hoveredKey() const;

    // The list as shown: headers and rows, top to bottom.
    int shownCount() const { return static_cast<int>(m_view.size()); }
    // Where the row of `key` is shown (-1 when it is not), and its top in the viewport when it is built.
    int shownIndexOf(const QString &key) const;
    std::optional<int> rowTop(const QString &key) const;
    // The painted cell of the row of `key` (none when it is not near the viewport).
    QWidget *cellOf(const QString &key) const;
    QWidget *headerCell(const QString &sectionKey) const;
    LazyRowList *rows() const { return m_rows; }

    void scrollToTop();
    void scrollToKey(const QString &key, qreal alignment = 0);

Q_SIGNALS:
    // A row was clicked at `pos` (in the row's own coordinates); it is the current row by then.
    void rowClicked(const QModelIndex &index, const QPoint &pos);
    // Return or Enter on the current row.
    void rowActivated(const QModelIndex &index);
    void currentChanged(const QString &key);
    void hoveredChanged(const QString &key);
    void sectionToggled(const QString &key, bool open);
    // A click on the header of section `key` at `pos` (in the header's coordinates), toggling or not.
    void headerClicked(const QString &key, const QPoint &pos);

protected:
    // Up and Down choose the row above or below (past the headers), Return opens the chosen row.
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class RowCell;
    struct Shown {
        bool header = false;
        int section = -1; // into m_sections; -1 for rows without a section
        int row = -1; // the source row
        QString id;
    };

    void rebuild();
    void refreshChanged(const QModelIndex &from, const QModelIndex &to);
    QWidget *makeCell(int shown);
    QString keyOf(int row) const;
    bool passes(int row) const;
    SectionHeader headerAt(int section) const;
    int cellHeight(int shown, int width) const;
    void paintCell(QPainter &painter, const QRect &rect, int shown) const;
    void cellClicked(int shown, const QPoint &pos);
    void setHovered(const QString &id);
    void setPointer(const QString &id, const QPoint &pos);
    void repaintId(const QString &id);

    LazyRowList *m_rows = nullptr;
    QLabel *m_empty = nullptr;
    QPointer<QAbstractItemModel> m_model;
    QList<QMetaObject::Connection> m_modelConnections;
    std::unique_ptr<RowDelegate> m_delegate;
    QList<Section> m_sections;
    QHash<QString, bool> m_open;
    bool m_openByDefault = true;
    QString m_filterText;
    std::function<bool(const QModelIndex &)> m_filter;
    QVector<Shown> m_view;
    QHash<QString, int> m_shownById;
    QVector<int> m_counts; // per section: rows passing the filter
    QVector<int> m_totals;
    QString m_currentKey;
    QString m_hoveredKey; // a row's key or a header's identity
    QPoint m_pointer { -1, -1 }; // over the hovered cell
};

} // namespace quillmere::app::components

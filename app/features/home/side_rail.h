#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <optional>

namespace quillmere::app {

// Which rail item is marked for the selected tab: tabs 0 to 2 mark that item of the upper rail, tab 3
// marks "설정" (item 0) of the lower rail; the other rail marks nothing. The note button (upper item 3)
// is never marked.
struct RailMarks {
    std::optional<int> upper;
    std::optional<int> lower;
    static RailMarks forTab(int selectedTab);
    bool operator==(const RailMarks &) const = default;
};

// One rail item: an icon above its label, both in the marked colour while marked.
class RailItem : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { Plain, Small, SendNote };
    RailItem(const QString &label, QString icon, Look look, QWidget *parent = nullptr);
    void setMarked(bool marked);
    bool isMarked() const { return m_marked; }
    QColor labelColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont labelFont() const;

    QString m_icon;
    Look m_look;
    bool m_marked = false;
};

// A column of rail items on the rail background.
class SideRail : public QWidget {
    Q_OBJECT
public:
    explicit SideRail(QWidget *parent = nullptr);
    RailItem *addItem(const QString &label, const QString &icon, RailItem::Look look = RailItem::Look::Plain);
    const QList<RailItem *> &items() const { return m_items; }
    void mark(std::optional<int> index);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<RailItem *> m_items;
};

} // namespace quillmere::app

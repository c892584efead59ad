#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QVariantAnimation;

namespace quillmere::app::components {

// A settings row with a switch: its icon in a small rounded square, its title (and a grey line under it,
// when given) and a switch at the right. The icon and the title take the accent colour while the switch
// is on and grey while it is off. A click anywhere on the row, or Space, turns the switch.
class ToggleRow : public QWidget {
    Q_OBJECT
public:
    ToggleRow(const QString &icon, const QString &title, const QString &line = {}, QWidget *parent = nullptr);

    bool isOn() const { return m_on; }
    // Sets the switch without animating it; `toggled` follows a change.
    void setOn(bool on);
    // The colour of the switch's track, the icon and the title while on (the brand red unless set).
    void setAccent(const QColor &accent);
    // The colour the icon and title are drawn in now.
    QColor foreground() const;
    QString title() const { return m_title; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void toggled(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void flip();

    QString m_icon;
    QString m_title;
    QString m_line;
    QColor m_accent;
    bool m_on = false;
    qreal m_thumb = 0; // 0 off, 1 on: where the thumb is drawn
    QVariantAnimation *m_motion = nullptr;
};

// A settings row that is one of several choices: its icon in a small rounded square, its title in bold and
// its description (under the title or beside it) and a check mark at the end, which fades in while the row
// is chosen. The chosen row is drawn in the accent colour, the others in grey. A row that is not enabled is
// grey and ignores clicks; chosen, it still shows its check mark, in light grey.
class ChoiceRow : public QWidget {
    Q_OBJECT
public:
    enum class Description { Below, Beside };
    // The mark at the right end: a check mark on the chosen row only, or a circled tick on every row, in
    // the row's colour.
    enum class Mark { CheckWhenChosen, CircledTick };

    ChoiceRow(const QString &value, const QString &icon, const QString &title, const QString &description,
              Description place = Description::Below, QWidget *parent = nullptr);

    QString value() const { return m_value; }
    bool isChosen() const { return m_chosen; }
    void setChosen(bool chosen);
    void setAccent(const QColor &accent);
    void setMark(Mark mark);
    // The colours the row is drawn in now: its icon and title, and its check mark (invisible when none).
    QColor foreground() const;
    QColor checkColor() const;

    QSize sizeHint() const override;

Q_SIGNALS:
    // The user picked this row.
    void picked(const QString &value);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString m_value;
    QString m_icon;
    QString m_title;
    QString m_description;
    Description m_place;
    Mark m_mark = Mark::CheckWhenChosen;
    QColor m_accent;
    bool m_chosen = false;
    qreal m_check = 0; // the check mark's opacity
    QVariantAnimation *m_fade = nullptr;
};

// Keeps one row of its choice rows chosen: a pick chooses that row and no other.
class ChoiceGroup : public QObject {
    Q_OBJECT
public:
    explicit ChoiceGroup(QObject *parent = nullptr);

    void addRow(ChoiceRow *row);
    QList<ChoiceRow *> rows() const;
    QString value() const { return m_value; }
    // Chooses the row of `value` (none when no row has it); `valueChanged` follows only a user's pick.
    void setValue(const QString &value);
    // Every row at once: a group that is not enabled keeps its choice and ignores clicks.
    void setEnabled(bool enabled);

Q_SIGNALS:
    void valueChanged(const QString &value);

private:
    QList<QPointer<ChoiceRow>> m_rows;
    QString m_value;
};

} // namespace quillmere::app::components

#pragma once

#include <QFont>
#include <QWidget>

#include <optional>

class QAction;
class QColor;
class QLabel;
class QLineEdit;
class QSize;
class QToolButton;

namespace quillmere::app {

// Our clear icon at the end of a plain field, shown while the field holds text; a click empties it. Instead
// of the style's own clear button, which looks its icon up in the desktop's icon themes at the field's making
// (milliseconds of the start of every window that has one).
QAction *addClearAction(QLineEdit *field, const QColor &tint, const QSize &size);

// A list's search field: our magnifier at its start and a pale rounded box in the look's colours, both
// following every change of the look.
void styleSearchField(QLineEdit *field);

// A one-line field in a rounded pale box, with its label either in small brand-coloured type inside the
// box's top left or in small grey type above the box. The box's border is thin and pale, or 1.5 wide in
// the theme's focus colour while the field has focus. At its right either a clear button (shown while there
// is text; it empties the field) or an eye button that shows and hides the characters. An empty label inside
// the box takes no room: the field's line is then centred in the box.
class RoundedField : public QWidget {
    Q_OBJECT
public:
    enum class Trailing { Clear, Eye };
    enum class Label { Inside, Above };
    // What an eye button shows: a crossed-out eye while the characters are hidden (the eye tells their
    // state), or an open eye while they are hidden (the eye tells what a click does).
    enum class EyeIcon { CrossedWhileHidden, OpenWhileHidden };

    RoundedField(const QString &label, const QString &placeholder, Trailing trailing, Label labelPlace,
                 QWidget *parent = nullptr);

    QLineEdit *edit() const { return m_edit; }
    QToolButton *trailingButton() const { return m_trailing; }
    QString text() const;
    void setText(const QString &text);
    bool hasFieldFocus() const;
    // Eye fields only: whether the characters show.
    void setCharactersShown(bool shown);
    bool charactersShown() const { return m_shown; }
    void setEyeIcon(EyeIcon icon);
    // The box's height instead of the theme's (0: the theme's again), for a field in a row of plain ones.
    void setBoxHeight(int height);
    // The font of the field's text instead of the look's 15 points.
    void setTextFont(const QFont &font);

Q_SIGNALS:
    // Eye fields: the characters were shown or hidden, by the eye or by setCharactersShown.
    void charactersShownChanged(bool shown);
    // Every change of the text, the clear button's included.
    void edited(const QString &text);
    void submitted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect boxRect() const;
    void refreshTrailing();
    void restyle();

    Trailing m_kind;
    Label m_labelPlace;
    QLabel *m_label = nullptr;
    QLineEdit *m_edit = nullptr;
    QToolButton *m_trailing = nullptr;
    bool m_shown = false;
    EyeIcon m_eyeIcon = EyeIcon::CrossedWhileHidden;
    int m_boxHeight = 0; // 0: the theme's
    std::optional<QFont> m_textFont;
    int m_labelHeight = 0; // a label above the box with the gap under it
};

} // namespace quillmere::app

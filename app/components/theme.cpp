/*
 * Holds the look in use as one process-wide value and turns such values into a Qt palette and an
 * application style sheet. Each look starts from the shared colours, then sets those of its own;
 * the chat look is a light one with some colours replaced. apply() is the one way in for a new
 * look: it stores the value, hands palette, font and style sheet to the application, then signals
 * the change. font() and current() read the stored value, so they follow the last apply(), while
 * styleSheet() and palette() work only from the look passed in.
 */
#include "app/components/theme.h"

#include "app/core/assets.h"

#include <QApplication>
#include <QPalette>

namespace quillmere::app {

namespace {

// A local static, so the light look is built on first use whatever the order in which the
// program's other statics start. The reference is writable: apply() assigns through it.
Theme &applied()
{
    static Theme theme = AppTheme::lightTheme();
    return theme;
}

// An opaque colour is written as #rrggbb and any other as rgba() with alpha from 0 to 255, because
// the short form would drop the alpha. White at alpha 40 becomes rgba(255,255,255,40).
QString css(const QColor &c)
{
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// Needs t.dark set beforehand, since several colours are chosen by it. Colours copied from others,
// such as railSelected from primary, rely on the order of the lines here. A look may overwrite any
// of these values afterwards.
void fillShared(Theme &t)
{
    t.primary = QColor(0x5A54FF);
    t.secondary = QColor(0x7C76FF);
    t.error = QColor(0xFF3B30);
    t.textButton = t.dark ? QColor(0x7C76FF) : QColor(0x5A54FF);
    t.filledButton = t.dark ? QColor(0x7C76FF) : QColor(0x5A54FF);
    t.filledButtonText = Qt::white;
    t.railSelected = t.primary;
    t.listSelectedText = t.primary;
    t.switchThumbOn = t.primary;
    t.switchThumbOff = Qt::white;
    t.switchTrackOn = withAlpha(t.secondary, 128);
    t.brand = QColor(0xD63A52);
    t.railMark = QColor(0xB71C3A);
    t.sendNote = QColor(0xFF6A3D);
    t.caution = QColor(0xFFB300);
    t.fieldError = QColor(0xFF8A00);
    t.loginError = QColor(0xE53935);
    t.hint = QColor(0x8E8E93);
    t.chatAccent = QColor(0xCC465C);
    t.chatOnAccent = Qt::white;
    t.chatLink = QColor(0x1E63D6);
    t.chatPage = QColor(0xFFF4F6);
    t.chatChip = QColor(0xF9DDE3);
    t.chatChipText = QColor(0xB71C3A);
    // The themes' focused field border: one colour for every field of every screen, in both looks.
    t.focus = t.primary;
    t.selection = t.primary;
    // Alpha runs to 255, so the dark look lays grey at about 18 % (46) and the light one the brand
    // colour at about 8 % (20).
    t.rowHover = t.dark ? withAlpha(QColor(0x9E9E9E), 46) : withAlpha(t.brand, 20);
    t.badge = t.brand;
    t.badgeText = Qt::white;
    t.scrim = QColor(0, 0, 0, 138);
    t.panelScrim = t.dark ? QColor(0, 0, 0, 178) : QColor(0, 0, 0, 115);
}

} // namespace

Theme AppTheme::lightTheme()
{
    Theme t;
    // Set before fillShared(), which reads it to choose between the light and dark variants.
    t.dark = false;
    fillShared(t);
    t.container = QColor(0xF5F5F7);
    t.surface = Qt::white;
    t.onSurface = QColor(0x111111);
    t.outline = QColor(0xE5E5EA);
    t.appBar = Qt::white;
    t.appBarText = QColor(0x111111);
    t.rail = QColor(0xF5F5F7);
    t.railUnselected = QColor(0x8E8E93);
    t.listSelectedRow = QColor(0xEDEBFF);
    t.listIcon = QColor(0x8E8E93);
    t.listText = QColor(0x111111);
    t.listRow = Qt::white;
    t.field = Qt::white;
    t.switchTrackOff = QColor(0xE0E0E0);
    t.mutedText = QColor(0x8E8E93);
    t.brandPale = QColor(0xFDEEF1);
    t.brandPaleBorder = QColor(0xF6CDD5);
    t.disabledButton = QColor(0xCFCFD4);
    t.disabledButtonText = Qt::white;
    t.darkError = QColor(0xB3261E);
    t.greyText = QColor(0x6E6E73);
    t.sheet = Qt::white;
    t.card = Qt::white;
    // Reads brand, which fillShared() has filled in by now; 31 of 255 is about 12 %.
    t.rowSelected = withAlpha(t.brand, 31);
    t.dotInactive = QColor(0xD9D9DE);
    t.divider = QColor(0xE5E5EA);
    t.chatBackground = QColor(0xF4F1F2);
    t.chatBubble = Qt::white;
    t.chatBubbleBorder = QColor(0, 0, 0, 28);
    t.chatBubbleText = QColor(0x1C1C1E);
    t.chatReplyBox = QColor(0, 0, 0, 18);
    t.chatImageBox = QColor(0xE0E0E0);
    t.chatDayHeader = QColor(0, 0, 0, 22);
    return t;
}

Theme AppTheme::darkTheme()
{
    Theme t;
    t.dark = true;
    fillShared(t);
    t.container = QColor(0x1C1C1E);
    t.surface = Qt::black;
    t.onSurface = Qt::white;
    t.outline = QColor(0x3A3A3C);
    t.appBar = Qt::black;
    t.appBarText = Qt::white;
    t.rail = QColor(0x1C1C1E);
    t.railUnselected = QColor(0x9E9E9E);
    t.listSelectedRow = QColor(0x1C1C1E);
    t.listIcon = QColor(0x9E9E9E);
    t.listText = Qt::white;
    t.listRow = Qt::black;
    t.field = QColor(0x1C1C1E);
    t.switchTrackOff = QColor(0x616161);
    t.mutedText = QColor(0x9E9E9E);
    t.brandPale = QColor(0x1C1C1E);
    t.brandPaleBorder = withAlpha(Qt::white, 40);
    t.disabledButton = QColor(0x3A3A3C);
    t.disabledButtonText = QColor(0x8E8E93);
    t.darkError = QColor(0xFF6B6B);
    t.greyText = QColor(0xAEAEB2);
    t.sheet = QColor(0x1C1C1E);
    t.card = QColor(0x1C1C1E);
    t.rowSelected = withAlpha(t.brand, 56);
    t.dotInactive = QColor(0x48484A);
    t.divider = QColor(0x3A3A3C);
    t.chatBackground = QColor(0x161618);
    t.chatBubble = QColor(0x2C2C2E);
    t.chatBubbleBorder = QColor(255, 255, 255, 30);
    t.chatBubbleText = QColor(0xF2F2F7);
    // Replaces the value from fillShared(), so it has to stay after that call; the light look
    // keeps the shared one.
    t.chatLink = QColor(0x7FB0FF);
    t.chatReplyBox = QColor(255, 255, 255, 24);
    t.chatImageBox = QColor(0x3A3A3C);
    t.chatDayHeader = QColor(255, 255, 255, 26);
    return t;
}

namespace {

// Colours are copied by value, so a new accent does not spread to the fields derived from the old
// one: each of them is set again here, the switch track's translucent tint included. Fields left
// alone, such as primary and focus, keep their light values.
Theme buildLightChatTheme()
{
    Theme t = AppTheme::lightTheme();
    t.surface = t.chatPage;
    t.appBar = t.chatPage;
    t.rail = t.chatPage;
    t.chatBackground = t.chatPage;
    t.outline = QColor(0xF0D9DE);
    t.divider = QColor(0xF0D9DE);
    // What the chat window's Parts leave open takes the room's accent: no indigo beside its pink.
    t.secondary = t.chatAccent;
    t.selection = t.chatAccent;
    t.textButton = t.chatAccent;
    t.filledButton = t.chatAccent;
    t.railSelected = t.chatAccent;
    t.listSelectedText = t.chatAccent;
    t.switchThumbOn = t.chatAccent;
    t.switchTrackOn = withAlpha(t.chatAccent, 128);
    return t;
}

} // namespace

const Theme &AppTheme::lightChatTheme()
{
    static const Theme look = buildLightChatTheme();
    return look;
}

// Refers to the stored look itself, so a reference kept across apply() shows the new values. Copy
// the Theme to hold on to the old ones.
const Theme &AppTheme::current()
{
    return applied();
}

// Created on first use, with no parent, and not deleted here, so widgets can connect to it at any
// point in the process's life.
AppTheme *AppTheme::notifier()
{
    static AppTheme *n = new AppTheme;
    return n;
}

// Takes its families from the applied look, not from one passed in, so a new look must be stored
// before this is called for it. The text family comes first and the emoji family serves the
// characters it lacks.
QFont AppTheme::font(qreal points, QFont::Weight weight)
{
    QFont f(applied().fontFamily);
    // Emoji in colour: without it the system's fallback may pick a font with black outline faces.
    f.setFamilies({ applied().fontFamily, applied().emojiFontFamily });
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

// Rules for a kind select on the property's value, which Qt evaluates when it polishes the widget:
// a kind changed later shows only after the widget is polished again.
QString AppTheme::styleSheet(const Theme &t)
{
    // Widgets pick their kind with a dynamic property ("kind"); everything else takes the plain rules.
    QString s;
    // Fonts come from QApplication::setFont and each widget's own font: a font in the style sheet would
    // override every setFont below it.
    s += QStringLiteral("QWidget { color: %1; }\n").arg(css(t.onSurface));
    // The two-argument arg() fills %1 and %2 in one pass; each later arg() fills the lowest number
    // still left, so the calls must follow the order of the placeholders.
    s += QStringLiteral(
             "QLineEdit { background: %1; border: 1px solid %2; border-radius: %3px; padding: %4px; "
             "selection-background-color: %5; }\n")
             .arg(css(t.field), css(t.outline))
             .arg(t.fieldRadius)
             .arg(t.fieldInset)
             .arg(css(t.secondary));
    s += QStringLiteral("QLineEdit:focus { border: %1px solid %2; }\n").arg(t.focusBorder).arg(css(t.focus));
    // The hidden characters as small dots of the text's size: the default black circle is a full-width
    // glyph in the Korean font, as large as a syllable.
    s += QStringLiteral("QLineEdit { lineedit-password-character: %1; }\n")
             .arg(int(t.passwordCharacter.unicode()));
    // Must come after the QLineEdit:focus rule. An attribute and a pseudo-state weigh the same, so
    // the later rule wins and a bare field stays without a border while focused.
    s += QStringLiteral(
        "QLineEdit[kind=\"bare\"] { background: transparent; border: none; padding: 0px; }\n");
    s += QStringLiteral(
             "QPushButton[kind=\"filled\"] { background: %1; color: %2; border: none; border-radius: "
             "%3px; padding: %4px %5px; font-size: %6pt; font-weight: bold; }\n")
             .arg(css(t.filledButton), css(t.filledButtonText))
             .arg(t.buttonRadius)
             .arg(t.buttonInsetV)
             .arg(t.buttonInsetH)
             .arg(t.buttonText);
    s += QStringLiteral("QPushButton[kind=\"text\"] { background: transparent; color: %1; border: none; "
                        "font-size: %2pt; font-weight: 600; padding: 4px 6px; }\n")
             .arg(css(t.textButton))
             .arg(t.textButtonText);
    s += QStringLiteral("QPushButton[kind=\"brandText\"] { background: transparent; color: %1; border: none; "
                        "font-size: %2pt; font-weight: 600; padding: 4px 6px; }\n")
             .arg(css(t.brand))
             .arg(t.textButtonText);
    s += QStringLiteral("QPushButton[kind=\"plainText\"] { background: transparent; color: %1; border: none; "
                        "font-size: %2pt; padding: 4px 6px; }\n")
             .arg(css(t.greyText))
             .arg(t.small);
    s += QStringLiteral("QCheckBox { color: %1; spacing: 6px; }\n").arg(css(t.greyText));
    s += QStringLiteral("QCheckBox::indicator { width: 16px; height: 16px; border: 1.5px solid %1; "
                        "border-radius: 4px; background: %2; }\n")
             .arg(css(t.mutedText), css(t.surface));
    // The single %1 fills both the background and the border, so a ticked box is one solid square
    // with the check image on top.
    s += QStringLiteral("QCheckBox::indicator:checked { background: %1; border-color: %1; image: "
                        "url(%2); }\n")
             .arg(css(t.brand), assetPath(QStringLiteral("assets/icons/check.svg")));
    // Lines of zero size take away the arrow buttons at the ends, and the 24px minimum keeps the
    // handle large enough to grab in very long content.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }\n"
             "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }\n"
             "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }\n"
             "QScrollBar::handle:horizontal { background: %1; border-radius: 4px; min-width: 24px; }\n")
             .arg(css(t.outline));
    s += QStringLiteral("QLabel { background: transparent; }\n");
    s += QStringLiteral("QToolTip { color: %1; background: %2; border: 1px solid %3; }\n")
             .arg(css(t.onSurface), css(t.container), css(t.outline));
    return s;
}

// Covers what is painted from palette roles rather than by the style sheet. Line edits take their
// selection colour from the sheet, which uses secondary, while Highlight here uses selection:
// change both to recolour selected text everywhere.
QPalette AppTheme::palette(const Theme &theme)
{
    QPalette p;
    p.setColor(QPalette::Window, theme.surface);
    p.setColor(QPalette::WindowText, theme.onSurface);
    p.setColor(QPalette::Base, theme.field);
    p.setColor(QPalette::AlternateBase, theme.container);
    p.setColor(QPalette::Text, theme.onSurface);
    p.setColor(QPalette::PlaceholderText, theme.hint);
    p.setColor(QPalette::Button, theme.container);
    p.setColor(QPalette::ButtonText, theme.onSurface);
    p.setColor(QPalette::Highlight, theme.selection);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, theme.container);
    p.setColor(QPalette::ToolTipText, theme.onSurface);
    p.setColor(QPalette::Link, theme.brand);
    p.setColor(QPalette::Mid, theme.outline);
    return p;
}

// The comparison is exact and case-sensitive, so "Dark" or an empty mode changes nothing and sends
// no signal.
void AppTheme::applyPushedMode(const QString &mode)
{
    if (mode == QLatin1String("dark"))
        apply(darkTheme());
    else if (mode == QLatin1String("light"))
        apply(lightTheme());
}

void AppTheme::apply(const Theme &theme)
{
    // Stored first: font() below reads the stored look for its families, and whoever handles
    // changed() will ask current().
    applied() = theme;
    // Null when there is no application object or it is not a QApplication. The look is then still
    // stored and announced, only nothing is set on widgets.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app) {
        QApplication::setPalette(palette(theme));
        QApplication::setFont(font(theme.body));
        app->setStyleSheet(styleSheet(theme));
    }
    // Sent last, so handlers that measure or repaint find the palette, font and style sheet
    // already in place. It is sent on every apply(), even when the look is the same as before.
    Q_EMIT notifier()->changed();
}

} // namespace quillmere::app

#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QString>

class QApplication;

namespace quillmere::app {

// The two looks of the program as plain values: everything that paints reads its colours, radii, insets
// and type sizes from here. Sizes are in points, geometry in logical pixels.
struct Theme {
    bool dark = false;

    // The general look (settings, lists, the rail and the tabs).
    QColor primary; // #5A54FF in both looks
    QColor secondary; // #7C76FF
    QColor container; // secondary containers, surface variant
    QColor surface; // page, scaffold, canvas
    QColor onSurface; // text on the surface
    QColor outline; // input borders, dividers
    QColor error;
    QColor appBar;
    QColor appBarText;
    QColor rail; // side rail and drawer background
    QColor railSelected;
    QColor railUnselected;
    QColor listSelectedText;
    QColor listSelectedRow;
    QColor listIcon;
    QColor listText;
    QColor listRow;
    QColor field; // text field fill
    QColor hint;
    QColor filledButton;
    QColor filledButtonText;
    QColor textButton;
    QColor switchThumbOn;
    QColor switchThumbOff;
    QColor switchTrackOn;
    QColor switchTrackOff;
    QColor mutedText; // small text

    // The account screens and the home page, which speak in the brand red.
    QColor brand; // #D63A52
    QColor brandPale; // the pale pink of cards, boxes and circles
    QColor brandPaleBorder; // the thin border of those boxes
    QColor railMark; // #B71C3A, the marked rail item
    QColor sendNote; // #FF6A3D, the note rail button
    QColor disabledButton;
    QColor disabledButtonText;
    QColor caution; // amber: the Caps Lock notice
    QColor fieldError; // orange small type under the sign-up fields
    QColor darkError; // the dark red of the reset page's error
    QColor loginError; // red small type in the sign-in sheet
    QColor greyText; // subtitles and secondary lines of the account screens
    QColor sheet; // the sign-in sheet's panel
    QColor dotInactive; // slide dots that are not the current one
    QColor divider;
    // The exit overlay over the whole main window, the same in both looks.
    QColor exitScrim = QColor(0, 0, 0, 153); // black at 60 %
    QColor exitText = Qt::white;

    // The chat window's message list.
    QColor chatAccent; // #CC465C: own bubbles, unread counts, the highlight
    QColor chatOnAccent; // text on own bubbles
    QColor chatBackground; // behind the rows
    QColor chatBubble; // other people's bubbles
    QColor chatBubbleBorder;
    QColor chatBubbleText;
    QColor chatLink; // links on other people's bubbles
    QColor chatReplyBox; // the reply box set off inside a bubble
    QColor chatImageBox; // the grey box of an image that is loading or missing
    QColor chatDayHeader; // the pill behind a day header
    // The chat window: its page and app bar in a pale pink, always light.
    QColor chatPage; // #FFF4F6
    QColor chatChip; // the 비밀방 chip's fill
    QColor chatChipText;

    // The screen kit's pieces: lists of rows, form fields, sheets and dialogs, settings rows.
    QColor focus; // the outline of a focused field: #5A54FF in both looks, the chat window's too
    QColor selection; // the background of selected text: the primary, the accent in the chat window
    QColor rowHover; // the tint of a row under the pointer
    QColor rowSelected; // the tint of the chosen row
    QColor badge; // unread counts: a pill in this colour with digits in badgeText
    QColor badgeText;
    QColor scrim; // behind a sheet or a dialog
    QColor panelScrim; // behind a panel over a whole window: darker in the dark look
    QColor card; // a sheet's panel and a dialog's card

    // Metrics.
    int boxRadius = 14; // the rounded boxes of the form fields
    int rowHeight = 75; // a row of a list of people or rooms
    int sectionHeaderHeight = 48;
    int settingsRowHeight = 60;
    int iconTile = 30; // the rounded square behind a settings row's icon
    int sheetRadius = 24; // a bottom sheet's top corners
    int dialogRadius = 16;
    int dialogMaxWidth = 360;
    int fieldRadius = 12;
    int fieldInset = 12;
    int buttonRadius = 12;
    int buttonInsetH = 16;
    int buttonInsetV = 14;
    int boxHeight = 65; // the rounded label boxes of sign-up and reset
    qreal focusBorder = 1.5;
    qreal thinBorder = 1.0;
    qreal dividerThickness = 0.5;

    // Type sizes (points).
    qreal titleLarge = 24;
    qreal titleMedium = 18;
    qreal body = 14;
    qreal small = 13;
    qreal buttonText = 16;
    qreal textButtonText = 14;
    qreal appBarTitle = 18;
    qreal hintText = 14;
    qreal chatText = 14;
    qreal chatName = 12;
    qreal chatTime = 10;
    qreal chatEmoji = 48;
    qreal exitTextSize = 16;
    // Noto Color Emoji draws its faces about a sixth smaller than a Hangul syllable of the same size: an
    // emoji inside text is set this much larger, so it stands as tall as the text around it.
    qreal emojiScale = 1.2;
    QChar passwordCharacter = QChar(0x2022); // a bullet

    QString fontFamily = QStringLiteral("Noto Sans CJK KR");
    QString emojiFontFamily = QStringLiteral("Noto Color Emoji");
};

// Builds the two looks and applies one of them to the process: a palette for the standard roles and one
// application style sheet generated from the values, re-applied whenever the look changes.
class AppTheme : public QObject {
    Q_OBJECT
public:
    // A fresh look each time.
    static Theme lightTheme();
    static Theme darkTheme();
    // The chat window's own look, light whatever the process's mode: built once, painters read it often.
    static const Theme &lightChatTheme();

    // The look applied to this process (light before the first apply).
    static const Theme &current();
    static void apply(const Theme &theme);
    // The look of a mode the hub pushed: "dark" or "light" applies that look; any other mode (the
    // system's) leaves the process's look as it is.
    static void applyPushedMode(const QString &mode);
    static QString styleSheet(const Theme &theme);
    static QPalette palette(const Theme &theme);

    // A font of the program's family at a size in points.
    static QFont font(qreal points, QFont::Weight weight = QFont::Normal);

    // Tells widgets that paint themselves that the look changed.
    static AppTheme *notifier();

Q_SIGNALS:
    void changed();
};

} // namespace quillmere::app

/*
 * Provides single-line text inputs: two helpers that dress a plain QLineEdit, and a widget that
 * paints its own rounded box around a frameless one with a label and a trailing button. restyle()
 * derives fonts, colours and the fixed height from the current theme, and stores the label's
 * height for boxRect() and so for paintEvent(). Theme changes and the height and font setters go
 * through restyle(), while changes of text or of character visibility only need refreshTrailing().
 * Typing and the return key leave as edited and submitted.
 */
#include "app/components/rounded_field.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere::app {

// The tint is used once for the icon, so a later theme change does not recolour it.
QAction *addClearAction(QLineEdit *field, const QColor &tint, const QSize &size)
{
    QAction *clear = field->addAction(assetIcon(QStringLiteral("assets/icons/clear.svg"), tint, size),
                                      QLineEdit::TrailingPosition);
    // textChanged reports only later changes, so text already in the field has to be checked here.
    clear->setVisible(!field->text().isEmpty());
    QObject::connect(field, &QLineEdit::textChanged, clear,
                     [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    QObject::connect(clear, &QAction::triggered, field, &QLineEdit::clear);
    return clear;
}

void styleSearchField(QLineEdit *field)
{
    // Starts without an icon, since restyle() sets it right below and again on each theme change.
    QAction *magnifier = field->addAction(QIcon(), QLineEdit::LeadingPosition);
    const auto restyle = [field, magnifier] {
        const Theme &t = AppTheme::current();
        magnifier->setIcon(assetIcon(QStringLiteral("assets/icons/search.svg"), t.mutedText));
        field->setStyleSheet(
            QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 12px;"
                           " padding: 8px 10px; color: %3; }")
                .arg(t.field.name(), t.brandPaleBorder.name(), t.onSurface.name()));
    };
    restyle();
    // With the field as context the connection ends when the field is destroyed, so the captured
    // pointers are not used after that.
    QObject::connect(AppTheme::notifier(), &AppTheme::changed, field, restyle);
}

namespace {

// The space between a label above the box and the box's border.
constexpr int kLabelGap = 6;

} // namespace

RoundedField::RoundedField(const QString &label, const QString &placeholder, Trailing trailing,
                           Label labelPlace, QWidget *parent)
    : QWidget(parent)
    , m_kind(trailing)
    , m_labelPlace(labelPlace)
    , m_label(new QLabel(label, this))
    , m_edit(new QLineEdit(this))
    , m_trailing(new QToolButton(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_edit->setProperty("kind", QStringLiteral("bare"));
    m_edit->setPlaceholderText(placeholder);
    m_edit->setFrame(false);
    // The focus border is painted by this widget, not by the edit, so it has to hear of the edit's
    // focus changes.
    m_edit->installEventFilter(this);
    m_trailing->setAutoRaise(true);
    m_trailing->setCursor(Qt::PointingHandCursor);
    // A click on the button leaves the focus in the edit, so typing can go on and the box keeps
    // its focused border.
    m_trailing->setFocusPolicy(Qt::NoFocus);
    m_trailing->setIconSize(QSize(20, 20));
    m_trailing->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(m_edit, 1);
    row->addWidget(m_trailing);

    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    if (labelPlace == Label::Above) {
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(m_label);
        outer->addSpacing(kLabelGap);
        auto *box = new QVBoxLayout;
        box->setContentsMargins(16, 0, 12, 0);
        // The row centred in the box, which takes every pixel under the label.
        box->addStretch(1);
        box->addLayout(row);
        box->addStretch(1);
        outer->addLayout(box, 1);
    } else if (label.isEmpty()) {
        m_label->hide();
        outer->setContentsMargins(16, 0, 12, 0);
        outer->addLayout(row, 1);
    } else {
        outer->setContentsMargins(16, 9, 12, 9);
        outer->addWidget(m_label);
        outer->addLayout(row, 1);
    }

    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The button is brought up to date before edited goes out, so listeners find it matching
        // the text.
        refreshTrailing();
        Q_EMIT edited(text);
    });
    connect(m_edit, &QLineEdit::returnPressed, this, &RoundedField::submitted);
    connect(m_trailing, &QToolButton::clicked, this, [this] {
        if (m_kind == Trailing::Clear)
            m_edit->clear(); // textChanged tells the change action with the empty text
        else
            setCharactersShown(!m_shown);
    });
    connect(AppTheme::notifier(), &AppTheme::changed, this, &RoundedField::restyle);
    if (m_kind == Trailing::Eye)
        m_edit->setEchoMode(QLineEdit::Password);
    restyle();
}

QString RoundedField::text() const
{
    return m_edit->text();
}

void RoundedField::setText(const QString &text)
{
    m_edit->setText(text);
}

bool RoundedField::hasFieldFocus() const
{
    return m_edit->hasFocus();
}

void RoundedField::setCharactersShown(bool shown)
{
    // Compared before m_shown is overwritten: setting the same state again refreshes the icon but
    // sends no signal.
    const bool changed = shown != m_shown;
    m_shown = shown;
    m_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    refreshTrailing();
    if (changed && m_kind == Trailing::Eye)
        Q_EMIT charactersShownChanged(shown);
}

void RoundedField::setEyeIcon(EyeIcon icon)
{
    m_eyeIcon = icon;
    refreshTrailing();
}

void RoundedField::setBoxHeight(int height)
{
    // Zero or less falls back to the theme's box height in restyle(). The label above the box is
    // not part of this height.
    m_boxHeight = height;
    restyle();
}

void RoundedField::setTextFont(const QFont &font)
{
    m_textFont = font;
    restyle();
}

void RoundedField::refreshTrailing()
{
    const Theme &t = AppTheme::current();
    if (m_kind == Trailing::Clear) {
        m_trailing->setIcon(assetIcon(QStringLiteral("assets/icons/clear.svg"), t.mutedText));
        m_trailing->setVisible(!m_edit->text().isEmpty());
        m_trailing->setToolTip(QString());
    } else {
        // By default a crossed-out eye while the characters are hidden.
        const bool open = m_shown != (m_eyeIcon == EyeIcon::OpenWhileHidden);
        m_trailing->setIcon(assetIcon(open ? QStringLiteral("assets/icons/eye.svg")
                                           : QStringLiteral("assets/icons/eye_off.svg"),
                                      t.mutedText));
        m_trailing->setToolTip(m_shown ? QStringLiteral("비밀번호 숨기기") : QStringLiteral("비밀번호 보기"));
        m_trailing->setVisible(true);
    }
}

void RoundedField::restyle()
{
    const Theme &t = AppTheme::current();
    if (m_labelPlace == Label::Inside) {
        m_label->setFont(AppTheme::font(11, QFont::DemiBold));
        m_label->setStyleSheet(QStringLiteral("color: %1;").arg(t.brand.name()));
    } else {
        m_label->setFont(AppTheme::font(t.small));
        m_label->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    }
    m_edit->setFont(m_textFont.value_or(AppTheme::font(15)));
    // A label above the box takes its own line's height, so it never reaches into the box's border.
    m_labelHeight = 0;
    // Only a label above adds to the height: a 17 px line plus the gap of 6 makes 23, so a 48 px
    // box gives a widget of 71. With the label inside it stays 0 and the box fills the widget.
    if (m_labelPlace == Label::Above) {
        m_labelHeight = QFontMetrics(m_label->font()).height();
        m_label->setFixedHeight(m_labelHeight);
        m_labelHeight += kLabelGap;
    }
    setFixedHeight(m_labelHeight + (m_boxHeight > 0 ? m_boxHeight : t.boxHeight));
    refreshTrailing();
    update();
}

QRect RoundedField::boxRect() const
{
    // Starts below the label and its gap, with one pixel left free on each side.
    return rect().adjusted(1, m_labelHeight + 1, -1, -1);
}

bool RoundedField::eventFilter(QObject *watched, QEvent *event)
{
    // Repaints only; the event is passed on, so the edit still handles its own focus change.
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void RoundedField::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = m_edit->hasFocus();
    const qreal border = focused ? t.focusBorder : t.thinBorder;
    // A pen is centred on its path, so the path moves in by half the border: a 2 px border moves
    // it by 1 and its outer edge stays on boxRect() whether the border is thin or focused.
    const QRectF box = QRectF(boxRect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    QPainterPath path;
    path.addRoundedRect(box, t.boxRadius, t.boxRadius);
    p.fillPath(path, t.brandPale);
    p.setPen(QPen(focused ? t.focus : t.brandPaleBorder, border));
    p.drawPath(path);
}

} // namespace quillmere::app

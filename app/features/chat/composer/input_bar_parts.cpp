/*
 * Shows what hangs above the chat editor: elided text, tiles for a pending picture and file, and
 * the banner of the message being answered. Pictures from disk are decoded at display size, those
 * from the network are scaled after loading, and both get rounded corners before a label shows
 * them. The strip and the banner are told their whole content in one call and hide themselves when
 * it is empty. Their crosses only emit a signal; the tile or banner stays until the receiver calls
 * showPending() or setTarget() again.
 */
#include "app/features/chat/composer/input_bar_parts.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"
#include "app/features/chat/message_list/message_rows.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// Sides in logical pixels; the thumbnail code multiplies them by the device pixel ratio, so 64
// becomes 128 real pixels at ratio 2.
constexpr int kThumb = 64;
constexpr int kReplyThumb = 28;

// The button goes into no layout, so the caller has to move it to its corner and connect its
// click.
QToolButton *removeButton(QWidget *parent)
{
    const Theme &t = AppTheme::lightChatTheme();
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(assetIcon(QStringLiteral("assets/icons/close.svg"), t.onSurface, QSize(14, 14)));
    button->setIconSize(QSize(14, 14));
    button->setFixedSize(20, 20);
    // A radius of 10 is half the fixed side of 20, which makes the background a circle; change
    // both together.
    button->setStyleSheet(
        QStringLiteral("QToolButton { background: rgba(255,255,255,220); border-radius: 10px; }"));
    return button;
}

// A picture scaled to fill a square and cut to it, read at about the size it is shown.
QPixmap squareThumbnail(const QString &path, int side, qreal ratio)
{
    QImageReader reader(path);
    // Applies the rotation stored in the picture, so that a phone photo does not lie on its side.
    // The size read below is still the unrotated one, which does no harm because the target is a
    // square.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    const int pixels = int(side * ratio);
    // Scaling inside the reader spares decoding a large photo in full. For side 64 at ratio 2, a
    // 4000x3000 picture is read as 170x128, and the cut below starts at x = (170 - 128) / 2 = 21.
    // A format that cannot tell its size beforehand is read unscaled.
    if (full.isValid())
        reader.setScaledSize(full.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.copy(QRect((image.width() - pixels) / 2, (image.height() - pixels) / 2, pixels, pixels));
    QPixmap pixmap = QPixmap::fromImage(image);
    // Without the ratio Qt would take 128 real pixels for 128 logical ones and show the picture at
    // twice its size.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Takes the ratio from the source, so the source must have its device pixel ratio set before it
// comes here; the result has the same ratio and is `side` logical pixels wide and high.
QPixmap rounded(const QPixmap &source, int side, int radius)
{
    const qreal ratio = source.devicePixelRatio();
    QPixmap out(QSize(side, side) * ratio);
    out.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the corners outside the clip are never painted, so
    // they must be made transparent first.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), radius, radius);
    p.setClipPath(clip);
    p.drawPixmap(QRect(0, 0, side, side), source);
    return out;
}

} // namespace

// At least one line is kept, since the height is a multiple of the count and the paint loop finds
// its last line by it.
ElidedLabel::ElidedLabel(const QString &text, int lines, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_lines(qMax(1, lines))
    , m_color(AppTheme::lightChatTheme().onSurface)
{
    // The height depends on the font and the line count but not on the text, so only the width may
    // grow.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The tooltip carries the full text, because the painted one may be cut.
void ElidedLabel::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    setToolTip(text);
    // The preferred width follows the text, so the layout has to ask for it again; a repaint alone
    // would keep the old width.
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

// Asks for the width of the whole text on one line; given less, the paint wraps or cuts it.
QSize ElidedLabel::sizeHint() const
{
    return QSize(fontMetrics().horizontalAdvance(m_text) + 2, fontMetrics().lineSpacing() * m_lines);
}

// The small width lets a layout squeeze the label, so a long name or message does not force the
// window wider. The height is not negotiable.
QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(20, fontMetrics().lineSpacing() * m_lines);
}

// QTextLayout is used only to find where the lines break; each line is then drawn by hand, so that
// the last one can be given an ellipsis.
void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(m_color);
    const QFontMetrics fm = fontMetrics();
    QString flat = m_text;
    // QTextLayout breaks at a line separator but not at '\n'. One character replaces one
    // character, so the positions it reports still fit the text.
    flat.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flat, font());
    QTextOption option;
    // Falls back to breaking inside a word, which a long file name without spaces needs.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (int line = 0; line < m_lines; ++line) {
        QTextLine textLine = layout.createLine();
        // The text ran out before the lines did; the rest of the label stays blank.
        if (!textLine.isValid())
            break;
        // This call does the breaking, so the length of the line may be read only after it.
        textLine.setLineWidth(width());
        const bool last = line == m_lines - 1;
        const QString rest = flat.mid(textLine.textStart());
        // Text is left over after the last line, so everything from its start is elided to the
        // width. With two lines of 20 characters and a text of 50, the second starts at 20 and
        // ends at 40, so the 30 characters from 20 on are cut to fit. Line separators become
        // spaces, as all of it lands on one line.
        if (last && textLine.textStart() + textLine.textLength() < flat.size()) {
            p.drawText(QPointF(0, y + fm.ascent()),
                       fm.elidedText(QString(rest).replace(QChar::LineSeparator, QLatin1Char(' ')),
                                     Qt::ElideRight, width()));
            break;
        }
        // The painter wants the baseline, hence the ascent. Trimming drops the space or separator
        // on which the line broke.
        p.drawText(QPointF(0, y + fm.ascent()), rest.left(textLine.textLength()).trimmed());
        y += fm.lineSpacing();
    }
    layout.endLayout();
}

AttachmentStrip::AttachmentStrip(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 0);
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // Only sideways scrolling is meant, so the height is fixed at the tile's 64 plus 8.
    m_scroll->setFixedHeight(kThumb + 8);
    m_row = new QWidget;
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(8);
    // This stretch stays the last item of the row and pushes the tiles to the left; showPending()
    // inserts in front of it.
    m_rowLayout->addStretch();
    m_scroll->setWidget(m_row);
    layout->addWidget(m_scroll);
    setVisible(false);
}

// Rebuilds both tiles from its arguments, which are the whole state: an attachment not passed
// again disappears, and an empty path with no file hides the strip.
void AttachmentStrip::showPending(const QString &imagePath, const std::optional<PendingFile> &file)
{
    const Theme &t = AppTheme::lightChatTheme();
    // A deleted widget also leaves its layout, so the row is back to its stretch alone and the
    // insert positions below hold. Deleting null does nothing.
    delete m_imageTile;
    delete m_fileCard;
    m_imageTile = m_fileCard = nullptr;
    if (!imagePath.isEmpty()) {
        m_imageTile = new QWidget;
        m_imageTile->setObjectName(QStringLiteral("pendingImage"));
        m_imageTile->setFixedSize(kThumb, kThumb);
        auto *picture = new QLabel(m_imageTile);
        picture->setGeometry(0, 0, kThumb, kThumb);
        QPixmap thumb = squareThumbnail(imagePath, kThumb, devicePixelRatioF());
        // A picture that cannot be read still gets a tile, so the user sees it is attached and can
        // remove it.
        if (thumb.isNull()) {
            thumb = assetPixmap(QStringLiteral("assets/icons/broken_image.svg"), QSize(kThumb, kThumb),
                                devicePixelRatioF(), t.mutedText);
        }
        picture->setPixmap(rounded(thumb, kThumb, 10));
        auto *remove = removeButton(m_imageTile);
        remove->setObjectName(QStringLiteral("removeImage"));
        // 64 - 22 = 42 leaves a gap of 2 to the right of the 20 wide button.
        remove->move(kThumb - 22, 2);
        connect(remove, &QToolButton::clicked, this, &AttachmentStrip::imageRemoved);
        m_rowLayout->insertWidget(0, m_imageTile);
    }
    if (file) {
        m_fileCard = new QFrame;
        m_fileCard->setObjectName(QStringLiteral("pendingFile"));
        m_fileCard->setFixedSize(200, kThumb);
        // The rule names the object, because a QLabel is a QFrame too and a rule for the type
        // would draw the border around the icon as well.
        m_fileCard->setStyleSheet(
            QStringLiteral("#pendingFile { background: %1; border: 1px solid %2; border-radius: 10px; }")
                .arg(t.container.name(), t.outline.name()));
        auto *row = new QHBoxLayout(m_fileCard);
        // The right margin ends the name at 174, clear of the cross, which starts at 178.
        row->setContentsMargins(10, 6, 26, 6);
        auto *icon = new QLabel;
        icon->setPixmap(assetPixmap(QStringLiteral("assets/icons/document.svg"), QSize(26, 26),
                                    devicePixelRatioF(), t.chatAccent));
        auto *name = new ElidedLabel(file->name, 2);
        name->setFont(AppTheme::font(t.small));
        row->addWidget(icon);
        row->addWidget(name, 1);
        auto *remove = removeButton(m_fileCard);
        remove->setObjectName(QStringLiteral("removeFile"));
        remove->move(200 - 22, 2);
        connect(remove, &QToolButton::clicked, this, &AttachmentStrip::fileRemoved);
        // The file comes after the picture, or first when there is no picture.
        m_rowLayout->insertWidget(m_imageTile ? 1 : 0, m_fileCard);
    }
    setVisible(m_imageTile || m_fileCard);
}

ReplyBanner::ReplyBanner(QWidget *parent)
    : QWidget(parent)
{
    const Theme &t = AppTheme::lightChatTheme();
    auto *row = new QHBoxLayout(this);
    // The left margin keeps the text clear of the accent bar that paintEvent() draws from 10 to
    // 13.
    row->setContentsMargins(18, 6, 6, 6);
    row->setSpacing(8);
    auto *middle = new QVBoxLayout;
    middle->setSpacing(2);
    m_sender = new ElidedLabel;
    m_sender->setFont(AppTheme::font(t.small, QFont::DemiBold));
    m_sender->setColor(t.chatAccent);
    auto *bodyRow = new QHBoxLayout;
    bodyRow->setSpacing(6);
    m_thumbnail = new QLabel;
    m_thumbnail->setFixedSize(kReplyThumb, kReplyThumb);
    m_body = new ElidedLabel;
    m_body->setFont(AppTheme::font(t.small));
    m_body->setColor(t.greyText);
    bodyRow->addWidget(m_thumbnail);
    bodyRow->addWidget(m_body, 1);
    middle->addWidget(m_sender);
    middle->addLayout(bodyRow);
    row->addLayout(middle, 1);
    auto *clear = new QToolButton;
    clear->setObjectName(QStringLiteral("replyClear"));
    clear->setAutoRaise(true);
    clear->setIcon(assetIcon(QStringLiteral("assets/icons/clear.svg"), t.mutedText, QSize(18, 18)));
    clear->setIconSize(QSize(18, 18));
    connect(clear, &QToolButton::clicked, this, &ReplyBanner::cleared);
    row->addWidget(clear, 0, Qt::AlignVCenter);
    setVisible(false);
}

// Clearing the target only hides the banner, so this still returns the last sender afterwards; the
// same holds for the body.
QString ReplyBanner::senderText() const
{
    return m_sender->text();
}

QString ReplyBanner::bodyText() const
{
    return m_body->text();
}

QPixmap ReplyBanner::thumbnail() const
{
    // A label counts as not visible while its window is hidden, so one that already holds a
    // picture is accepted too.
    return m_thumbnail->isVisible() || !m_thumbnail->pixmap().isNull() ? m_thumbnail->pixmap() : QPixmap();
}

void ReplyBanner::setThumbnail(const QPixmap &pixmap)
{
    m_thumbnail->setPixmap(rounded(pixmap, kReplyThumb, 6));
}

// Fills the sender first, then the body by kind: a picture gets a fixed word and a thumbnail,
// anything else a preview text. A picture from the network arrives after this returns.
void ReplyBanner::setTarget(const QVariantMap &target)
{
    // Makes a download still under way outdated, also when the target is cleared. If picture A
    // loads under generation 1 and B is chosen, the counter is 2 and A's late answer is dropped.
    ++m_generation;
    if (target.isEmpty()) {
        setVisible(false);
        return;
    }
    const Theme &t = AppTheme::lightChatTheme();
    // Only a missing nickname gets the fallback; one that is present but empty is shown as it is.
    m_sender->setText(target.contains(QStringLiteral("senderNickname"))
                          ? target.value(QStringLiteral("senderNickname")).toString()
                          : QStringLiteral("답장"));
    const QString kind = target.value(QStringLiteral("kind"), QStringLiteral("text")).toString();
    const qreal ratio = devicePixelRatioF();
    if (kind == QLatin1String("image")) {
        m_body->setText(QStringLiteral("사진"));
        m_thumbnail->setVisible(true);
        const QPixmap placeholder = assetPixmap(QStringLiteral("assets/icons/photo.svg"),
                                                QSize(kReplyThumb, kReplyThumb), ratio, t.mutedText);
        // Set before any loading, so that the previous target's picture does not linger. It stays
        // when there is no network manager, no usable address or no readable local file.
        setThumbnail(placeholder);
        const QUrl url(target.value(QStringLiteral("imageUrl")).toString());
        const QString localPath = target.value(QStringLiteral("localPath")).toString();
        // Only this window's own pending pictures are read from the disk; a path that came with a message
        // from the cloud names a file on someone else's machine, or one the sender wants us to open.
        const bool ownPlaceholder
            = target.value(QStringLiteral("id")).toString().startsWith(QLatin1String("__pending_"));
        if (!url.isEmpty()
            && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
            if (m_network) {
                QNetworkReply *reply = m_network->get(QNetworkRequest(url));
                const quint64 generation = m_generation;
                // With the banner as context, the handler no longer runs once the banner is gone.
                connect(reply, &QNetworkReply::finished, this, [this, reply, generation, ratio] {
                    // Comes before the checks, so that every early return below frees the reply
                    // too.
                    reply->deleteLater();
                    if (generation != m_generation)
                        return;
                    QImage image;
                    if (reply->error() != QNetworkReply::NoError || !image.loadFromData(reply->readAll())) {
                        setThumbnail(assetPixmap(QStringLiteral("assets/icons/broken_image.svg"),
                                                 QSize(kReplyThumb, kReplyThumb), ratio,
                                                 AppTheme::lightChatTheme().mutedText));
                        return;
                    }
                    QPixmap pixmap = QPixmap::fromImage(image.scaled(QSize(kReplyThumb, kReplyThumb) * ratio,
                                                                     Qt::KeepAspectRatioByExpanding,
                                                                     Qt::SmoothTransformation));
                    pixmap.setDevicePixelRatio(ratio);
                    setThumbnail(pixmap);
                });
            }
        } else if (ownPlaceholder && !localPath.isEmpty() && QFileInfo(localPath).isFile()) {
            const QPixmap local = squareThumbnail(localPath, kReplyThumb, ratio);
            // A local picture that cannot be read leaves the placeholder, unlike a failed
            // download, which shows the broken picture.
            if (!local.isNull())
                setThumbnail(local);
        }
    } else {
        // Hiding the thumbnail gives its space in the row to the text.
        m_thumbnail->setVisible(false);
        m_body->setText(chat::replyPreviewText(target));
    }
    // Shown last, when sender and body already belong to the new target.
    setVisible(true);
}

void ReplyBanner::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()).adjusted(8, 2, -8, -2), 10, 10);
    p.fillPath(box, t.container);
    QPainterPath bar;
    // The bar keeps 8 from the top and the bottom: in a banner 60 high it is 44 long.
    bar.addRoundedRect(QRectF(10, 8, 3, height() - 16), 1.5, 1.5);
    p.fillPath(bar, t.chatAccent);
}

} // namespace quillmere::app

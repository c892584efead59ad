/*
 * Builds the parts that sit inside a chat bubble: the reply quote, file card, picture box and link
 * preview card, plus the effect that highlights a bubble. Pictures come from a shared cache:
 * asking for an address's state starts its download if needed, and the cache signals when the
 * answer changes. Widgets ask once when built and listen for their own address, then ask again
 * while painting, so they keep no copy of a downloaded picture. Layout is chosen in the
 * constructors from the state passed in, and painting fills in the rest.
 */
#include "app/features/chat/message_list/bubble_parts.h"

#include "app/components/asset_image.h"
#include "app/components/picture_cache.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/features/chat/message_list/bubble_paint.h"
#include "app/features/chat/message_list/message_rows.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere::app::chat {

// ---- pictures by address

ChatImageCache::ChatImageCache(QObject *parent)
    : QObject(parent)
{
}

// Answers from the stored results first and starts a download only for an address seen for the
// first time, so it is cheap enough to call from paint code. A failed address stays failed until a
// picture is inserted for it.
ChatImageCache::State ChatImageCache::state(const QString &url)
{
    if (m_images.contains(url))
        return State::Loaded;
    if (m_failed.contains(url))
        return State::Failed;
    // With no network set the answer is Loading and nothing is recorded, so a later ask can still
    // start the download.
    if (m_loading.contains(url) || !m_network)
        return State::Loading;
    const QUrl address(url);
    if (!address.isValid()
        || (address.scheme() != QStringLiteral("http") && address.scheme() != QStringLiteral("https"))) {
        // No signal is sent for a refused address, because the caller gets the failure as its
        // return value.
        m_failed.insert(url);
        return State::Failed;
    }
    // Marked before the request goes out, so that repeated asks during the download don't send a
    // second one.
    m_loading.insert(url);
    QNetworkRequest request(address);
    // Redirects are followed, except from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    // Having the cache as context drops this handler if the cache is destroyed first. The reply is
    // released with deleteLater because it is still emitting its signal here.
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
        reply->deleteLater();
        m_loading.remove(url);
        QImage image;
        if (reply->error() == QNetworkReply::NoError) {
            QImageReader reader(reply);
            // Decoded no larger than the biggest box that shows it, at twice its size for sharp screens.
            const QSize full = reader.size();
            // A 1920 by 1080 picture is decoded at 480 by 270 and a 300 by 1280 one at 150 by 640;
            // smaller ones keep their size. The scaling is set before read(), so the full-size
            // picture need not be kept in memory.
            const QSize cap(480, 640);
            if (full.isValid() && (full.width() > cap.width() || full.height() > cap.height()))
                reader.setScaledSize(full.scaled(cap, Qt::KeepAspectRatio));
            image = reader.read();
        }
        // A null image stands for both a network error and data that could not be decoded.
        if (image.isNull())
            m_failed.insert(url);
        else
            m_images.insert(url, image);
        // Sent after the sets are updated, so a listener that calls state() from its slot sees the
        // result.
        Q_EMIT changed(url);
    });
    return State::Loading;
}

// Supplies a picture without a download and lifts an earlier failure. If a download of the same
// address is still running and then fails, this picture stays in use, because state() looks at the
// pictures before the failures.
void ChatImageCache::insert(const QString &url, const QImage &image)
{
    m_failed.remove(url);
    m_images.insert(url, image);
    Q_EMIT changed(url);
}

// ---- taps

void TapArea::mouseReleaseEvent(QMouseEvent *event)
{
    // The tap counts on release and only inside the widget, so dragging off before letting go
    // cancels it. The event is accepted either way and does not pass on to the parent.
    if (event->button() == Qt::LeftButton && takesTaps() && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
    event->accept();
}

// ---- reply box

ReplyBox::ReplyBox(const QString &title, const QString &body, const QString &thumbnailUrl, bool fileIcon,
                   bool mine, ChatImageCache *images, QWidget *parent)
    : TapArea(parent)
    , m_title(title)
    , m_body(body)
    , m_thumbnail(thumbnailUrl)
    , m_fileIcon(fileIcon)
    , m_mine(mine)
    , m_images(images)
{
    setFixedHeight(46);
    setCursor(Qt::PointingHandCursor);
    if (m_images && !m_thumbnail.isEmpty()) {
        // The answer is ignored: this ask is made to start the download before the first paint.
        m_images->state(m_thumbnail);
        connect(m_images, &ChatImageCache::changed, this, [this](const QString &url) {
            if (url == m_thumbnail)
                update();
        });
    }
}

// The width that shows both lines uncut, and at least 140. A title of 100 and a body of 150 with
// an icon give max(100, 172) + 24 = 196.
int ReplyBox::preferredWidth() const
{
    const QFontMetrics title(AppTheme::font(AppTheme::lightChatTheme().chatName, QFont::DemiBold));
    const QFontMetrics body(AppTheme::font(AppTheme::lightChatTheme().chatName));
    const int icon = m_fileIcon || !m_thumbnail.isEmpty() ? 22 : 0;
    return std::max(140,
                    std::max(title.horizontalAdvance(m_title), body.horizontalAdvance(m_body) + icon) + 24);
}

void ReplyBox::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = m_mine ? t.chatOnAccent : t.chatBubbleText;
    QColor fill = m_mine ? QColor(255, 255, 255, 46) : t.chatReplyBox;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.setBrush(m_mine ? t.chatOnAccent : t.chatAccent);
    p.drawRoundedRect(QRectF(0, 0, 3, height()), 1.5, 1.5);
    const int x = 11;
    const int w = width() - x - 8;
    p.setFont(AppTheme::font(t.chatName, QFont::DemiBold));
    p.setPen(ink);
    const QFontMetrics fm(p.font());
    p.drawText(QRect(x, 5, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(m_title, Qt::ElideRight, w));
    p.setFont(AppTheme::font(t.chatName));
    QColor faint = ink;
    faint.setAlphaF(0.75);
    p.setPen(faint);
    int bx = x;
    const QRect iconRect(x, 25, 16, 16);
    if (!m_thumbnail.isEmpty()) {
        // Without a cache the thumbnail counts as failed. Anything but Loaded draws the
        // broken-picture icon, so that icon also shows while the download runs.
        const auto state = m_images ? m_images->state(m_thumbnail) : ChatImageCache::State::Failed;
        if (state == ChatImageCache::State::Loaded) {
            QPainterPath clip;
            clip.addRoundedRect(QRectF(iconRect), 3, 3);
            // The saved state is restored after the picture so that the rounded clip does not cut
            // off the body text drawn later.
            p.save();
            p.setClipPath(clip);
            p.drawImage(iconRect,
                        components::coverSquare(m_images->image(m_thumbnail), iconRect.width() * 2));
            p.restore();
        } else {
            p.drawPixmap(iconRect,
                         cachedIcon(QStringLiteral("assets/icons/broken_image.svg"), iconRect.size(), faint));
        }
        // The icon's 16 pixels and a gap of 4.
        bx += 20;
    } else if (m_fileIcon) {
        p.drawPixmap(iconRect,
                     cachedIcon(QStringLiteral("assets/icons/document.svg"), iconRect.size(), faint));
        bx += 20;
    }
    const int bw = width() - bx - 8;
    p.drawText(QRect(bx, 24, bw, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(m_body, Qt::ElideRight, bw));
}

// ---- file card

FileCard::FileCard(const QString &fileName, bool uploading, bool sendFailed, const FileCardState &state,
                   bool mine, QWidget *parent)
    : QWidget(parent)
    , m_mine(mine)
{
    const Theme &t = AppTheme::lightChatTheme();
    setFixedWidth(cardWidth);
    const QColor ink = mine ? t.chatOnAccent : t.chatBubbleText;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setPixmap(cachedIcon(QStringLiteral("assets/icons/document.svg"), QSize(30, 30), ink));
    icon->setFixedSize(30, 30);
    top->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = new QLabel(this);
    name->setObjectName(QStringLiteral("fileName"));
    name->setFont(AppTheme::font(t.body, QFont::DemiBold));
    // The card's width less its two side margins of 10, the icon's 30 and the 8 between icon and
    // text. The name is cut here because a label wraps but does not elide.
    name->setText(elideLines(fileName, name->font(), cardWidth - 20 - 38, 2));
    name->setWordWrap(true);
    auto *status = new QLabel(this);
    status->setObjectName(QStringLiteral("fileStatus"));
    status->setFont(AppTheme::font(t.chatName));
    // The first case that holds wins: a file being sent shows that even if it is also marked as
    // downloaded.
    status->setText(uploading              ? QStringLiteral("전송중...")
                        : sendFailed       ? QStringLiteral("전송 실패")
                        : state.downloaded ? QStringLiteral("다운로드 완료")
                                           : QStringLiteral("파일"));
    const QString inkCss = QStringLiteral("color: %1;").arg(ink.name());
    name->setStyleSheet(inkCss);
    status->setStyleSheet(inkCss);
    texts->addWidget(name);
    texts->addWidget(status);
    top->addLayout(texts, 1);
    column->addLayout(top);
    // A file still being sent, or one that failed to send, ends here with no divider, progress bar
    // or buttons, whatever its download state.
    if (uploading || sendFailed)
        return;

    auto *divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;")
                               .arg(mine ? QStringLiteral("rgba(255,255,255,90)") : t.divider.name()));
    column->addWidget(divider);
    const QColor buttonFill = mine ? QColor(255, 255, 255, 50) : t.chatReplyBox;
    // The fill is written out channel by channel because QColor::name() would drop its alpha,
    // which is what makes the button translucent on the user's own bubble.
    const QString buttonCss
        = QStringLiteral("QPushButton { background: rgba(%1,%2,%3,%4); color: %5; border: none;"
                         " border-radius: 8px; padding: 6px 8px; }")
              .arg(buttonFill.red())
              .arg(buttonFill.green())
              .arg(buttonFill.blue())
              .arg(buttonFill.alpha())
              .arg(ink.name());
    // Downloading is tested before downloaded, so a running download shows its progress and not
    // the open buttons.
    if (state.downloading) {
        auto *bar = new QProgressBar(this);
        bar->setObjectName(QStringLiteral("fileProgress"));
        bar->setRange(0, 1000);
        // A range of 1000 lets the bar move in steps of a tenth of a percent: 0.4567 sets it to
        // 457 while the label reads 46%.
        bar->setValue(static_cast<int>(std::lround(std::clamp(state.progress, 0.0, 1.0) * 1000)));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        column->addWidget(bar);
        auto *line = new QHBoxLayout;
        auto *percent = new QLabel(QStringLiteral("%1%").arg(std::lround(state.progress * 100)), this);
        percent->setObjectName(QStringLiteral("filePercent"));
        auto *busy = new QLabel(QStringLiteral("다운로드 중..."), this);
        for (QLabel *l : { percent, busy }) {
            l->setFont(AppTheme::font(t.chatName));
            l->setStyleSheet(inkCss);
        }
        line->addWidget(percent);
        line->addStretch(1);
        line->addWidget(busy);
        column->addLayout(line);
    } else if (state.downloaded) {
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        auto *open = new QPushButton(QStringLiteral("열기"), this);
        auto *folder = new QPushButton(QStringLiteral("폴더 열기"), this);
        for (QPushButton *b : { open, folder }) {
            b->setStyleSheet(buttonCss);
            b->setCursor(Qt::PointingHandCursor);
            line->addWidget(b, 1);
        }
        connect(open, &QPushButton::clicked, this, &FileCard::openClicked);
        connect(folder, &QPushButton::clicked, this, &FileCard::openFolderClicked);
        column->addLayout(line);
    } else {
        auto *download = new QPushButton(QStringLiteral("다운로드"), this);
        download->setIcon(QIcon(cachedIcon(QStringLiteral("assets/icons/download.svg"), QSize(16, 16), ink)));
        download->setStyleSheet(buttonCss);
        download->setCursor(Qt::PointingHandCursor);
        connect(download, &QPushButton::clicked, this, &FileCard::downloadClicked);
        column->addWidget(download);
    }
}

void FileCard::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_mine ? QColor(255, 255, 255, 70) : t.chatBubbleBorder, 1));
    p.setBrush(m_mine ? QColor(255, 255, 255, 26) : t.chatReplyBox);
    // Half a pixel in keeps the one-pixel border wholly inside the widget and on whole pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- image box

ImageBox::ImageBox(const QString &localPath, const QString &imageUrl, bool uploading, ChatImageCache *images,
                   QWidget *parent)
    : TapArea(parent)
    , m_url(imageUrl)
    , m_uploading(uploading)
    , m_images(images)
{
    setFixedSize(boxSize());
    // A local file is preferred to the address and needs no download. If it is gone or cannot be
    // decoded, m_local stays null and the address is tried next.
    if (!localPath.isEmpty() && QFileInfo(localPath).isFile()) {
        QImageReader reader(localPath);
        // Applies the orientation stored in the file, so phone photos are shown upright.
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        // Only the width is limited: 3600 by 2400 is decoded as 900 by 600.
        if (full.isValid() && full.width() > 900)
            reader.setScaledSize(QSize(900, full.height() * 900 / full.width()));
        m_local = reader.read();
    }
    if (!m_local.isNull()) {
        m_shows = Shows::Local;
    } else if (isWebAddress(imageUrl) && m_images) {
        m_shows = Shows::Network;
        // The ask starts the download. Its end is reported later from the event loop, so
        // connecting after this line misses nothing.
        m_images->state(imageUrl);
        connect(m_images, &ChatImageCache::changed, this, [this](const QString &url) {
            if (url != m_url)
                return;
            if (m_spinner && m_images->state(m_url) != ChatImageCache::State::Loading)
                m_spinner->hide();
            update();
        });
    }
    // Shows::Network is set only when there is a cache, which is why m_images is not checked again
    // here. A picture that is already loaded gets no spinner.
    if (m_uploading
        || (m_shows == Shows::Network && m_images->state(m_url) == ChatImageCache::State::Loading)) {
        m_spinner = new Spinner(m_uploading ? 28 : 22, this);
        m_spinner->setColor(m_uploading ? QColor(Qt::white) : AppTheme::lightChatTheme().mutedText);
        // While uploading, the spinner sits 12 pixels above the middle to leave room for the
        // caption painted below it.
        m_spinner->move((width() - m_spinner->width()) / 2,
                        (height() - m_spinner->height()) / 2 - (m_uploading ? 12 : 0));
    }
    if (!imageUrl.isEmpty())
        setCursor(Qt::PointingHandCursor);
}

void ImageBox::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 14, 14);
    p.setClipPath(clip);
    // A downloaded picture is fetched from the cache at each paint. Until there is one, the null
    // image leads to the plain box below.
    const QImage shown = m_shows == Shows::Local ? m_local
        : (m_shows == Shows::Network && m_images && m_images->state(m_url) == ChatImageCache::State::Loaded)
        ? m_images->image(m_url)
        : QImage();
    if (!shown.isNull()) {
        paintFittedOverBlur(p, rect(), shown);
    } else {
        p.fillRect(rect(), t.chatImageBox);
        // A failed download and a picture that cannot be shown at all get different icons; one
        // still loading gets none, as the spinner covers that case.
        const bool failed = m_shows == Shows::Network && m_images
            && m_images->state(m_url) == ChatImageCache::State::Failed;
        if (m_shows == Shows::Unsupported || failed) {
            const QSize s(40, 40);
            p.drawPixmap(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s),
                         cachedIcon(failed ? QStringLiteral("assets/icons/broken_image.svg")
                                           : QStringLiteral("assets/icons/image_off.svg"),
                                    s, t.mutedText));
        }
    }
    // The dark layer and caption go over the picture. The spinner is a child widget, so it is
    // painted after this and stays bright.
    if (m_uploading) {
        p.fillRect(rect(), QColor(0, 0, 0, 140));
        p.setPen(Qt::white);
        p.setFont(AppTheme::font(t.small));
        p.drawText(QRect(0, height() / 2 + 12, width(), 24), Qt::AlignCenter,
                   QStringLiteral("이미지 전송중..."));
    }
}

// ---- link preview card

LinkPreviewCard::LinkPreviewCard(const QString &matched, const std::optional<LinkMeta> &meta, bool pending,
                                 ChatImageCache *images, QWidget *parent)
    : TapArea(parent)
    , m_pending(pending)
    , m_images(images)
{
    // The card takes one of three heights: 28 with a spinner while pending, 0 when the page gave
    // nothing, and 68 with content. The first two return early, before the hand cursor and the
    // picture download are set up.
    if (pending) {
        setFixedHeight(28);
        auto *spinner = new Spinner(16, this);
        spinner->setColor(AppTheme::lightChatTheme().mutedText);
        // (28 - 16) / 2 = 6 centres the spinner vertically.
        spinner->move(4, 6);
        return;
    }
    if (!meta) {
        setFixedHeight(0);
        return;
    }
    m_title = meta->title.isEmpty() ? matched : meta->title;
    m_description = meta->description;
    m_image = meta->image;
    setFixedHeight(68);
    setCursor(Qt::PointingHandCursor);
    // An image that is not a web address is never asked for here, yet m_image stays set, so its
    // space is still kept when painting.
    if (m_images && isWebAddress(m_image)) {
        m_images->state(m_image);
        connect(m_images, &ChatImageCache::changed, this, [this](const QString &url) {
            if (url == m_image)
                update();
        });
    }
}

void LinkPreviewCard::paintEvent(QPaintEvent *)
{
    if (m_pending || height() == 0)
        return;
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.chatBubbleBorder, 1));
    p.setBrush(t.chatBubble);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    int x = 8;
    if (!m_image.isEmpty()) {
        // In a card 68 high the picture is a 56-pixel square whose right() is 61, so the text
        // starts at 69. With no picture it starts at 8.
        const QRect box(6, 6, height() - 12, height() - 12);
        if (m_images && m_images->state(m_image) == ChatImageCache::State::Loaded) {
            QPainterPath clip;
            clip.addRoundedRect(QRectF(box), 6, 6);
            p.save();
            p.setClipPath(clip);
            p.drawImage(box, components::coverSquare(m_images->image(m_image), box.width() * 2));
            p.restore();
        } else {
            // Loading and failed pictures look the same, a plain square, so the text does not
            // shift when the picture arrives.
            p.fillRect(box, t.chatImageBox);
        }
        x = box.right() + 8;
    }
    const int w = width() - x - 8;
    const QFont titleFont = AppTheme::font(t.chatName, QFont::DemiBold);
    const QFont bodyFont = AppTheme::font(t.chatName - 1);
    p.setPen(t.chatBubbleText);
    p.setFont(titleFont);
    // elideLines() has already broken the title into at most two lines for this width and font;
    // both calls must use the same ones, or the text would wrap again. The description's box ends
    // at 66, just inside the card.
    p.drawText(QRect(x, 6, w, 32), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               elideLines(m_title, titleFont, w, 2));
    p.setPen(t.mutedText);
    p.setFont(bodyFont);
    p.drawText(QRect(x, 36, w, 30), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               elideLines(m_description, bodyFont, w, 2));
}

// ---- highlight

HighlightEffect::HighlightEffect(QObject *parent)
    : QGraphicsEffect(parent)
{
}

void HighlightEffect::setGlow(qreal glow)
{
    m_glow = glow;
    update();
}

void HighlightEffect::setScale(qreal scale)
{
    m_scale = scale;
    updateBoundingRect();
    update();
}

// The margin must hold the glow and the growth from scaling, or they would be clipped. At 300 wide
// it is 19; a scale of 1.05 adds 7.5 at each side and the outermost ring about 9.5, 17 in all.
QRectF HighlightEffect::boundingRectFor(const QRectF &rect) const
{
    const qreal m = 10 + rect.width() * 0.03;
    return rect.adjusted(-m, -m, m, m);
}

void HighlightEffect::draw(QPainter *painter)
{
    QPoint offset;
    // The pixmap's offset and the box are both asked for in logical coordinates, so picture and
    // rings line up.
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Moving the centre to the origin and back makes the scale act about the bubble's middle, not
    // its top left corner.
    painter->translate(box.center());
    painter->scale(m_scale, m_scale);
    painter->translate(-box.center());
    const QColor accent = AppTheme::lightChatTheme().chatAccent;
    if (m_glow > 0) {
        painter->setBrush(Qt::NoBrush);
        // Rings are drawn from the outside in and grow stronger: at full glow the alpha goes from
        // 0.025 at 8 pixels out to 0.2 at 1 pixel. The radius grows with the distance, which keeps
        // the corners concentric.
        for (int k = 8; k >= 1; --k) {
            QColor c = accent;
            c.setAlphaF(m_glow * 0.05 * (9 - k) / 2);
            painter->setPen(QPen(c, 2));
            painter->drawRoundedRect(box.adjusted(-k, -k, k, k), bubbleRadius + k, bubbleRadius + k);
        }
    }
    painter->drawPixmap(offset, source);
    // Drawn after the bubble so that it stays visible on top. The two-pixel pen centred one pixel
    // in covers the bubble's outermost two pixels.
    if (m_glow > 0) {
        QColor c = accent;
        c.setAlphaF(m_glow);
        painter->setPen(QPen(c, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), bubbleRadius, bubbleRadius);
    }
    painter->restore();
}

} // namespace quillmere::app::chat

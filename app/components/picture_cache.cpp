/*
 * Crops and paints pictures as squares and circles, loads them from the network and caches the
 * results by reference. picture() answers at once from the stored entries; a first ask either
 * reads an asset on the spot or starts a request and returns null. The finished reply passes
 * through loadedPicture() and coverSquare() into settle(), which stores the outcome and emits
 * settled, so a view can ask again. Failures are stored as well, so they are not tried again while
 * their entry is kept.
 */
#include "app/components/picture_cache.h"

#include "app/components/asset_image.h"
#include "app/core/picture_source.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>

namespace quillmere::app::components {

QImage coverSquare(const QImage &image, int side)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return {};
    const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // The scaled picture covers the square and overhangs on one axis at most: 400x200 with side
    // 100 becomes 200x100 and is cut from x = 50.
    return scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QPixmap roundedCoverSquare(const QImage &image, int side, const QColor &empty)
{
    QPixmap out(side, side);
    // A new pixmap has undefined contents; the fill also leaves the corners outside the clip
    // transparent.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 8, 8);
    painter.setClipPath(clip);
    const QImage square = coverSquare(image, side);
    if (square.isNull())
        painter.fillRect(out.rect(), empty);
    else
        painter.drawImage(QPoint(0, 0), square);
    return out;
}

void paintRoundImage(QPainter &painter, const QRectF &circle, const QImage &picture)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip);
    // A square one near the size it shows at (a cache's) is drawn as it is; another is cut to its middle
    // square at that size first, which also scales a large one down smoothly.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // In device pixels, rounded up: a circle 40 wide at ratio 1.5 gives 60, so a square picture up
    // to 120 wide is drawn directly and a larger one is first cut to 60.
    const int side = qCeil(circle.width() * dpr);
    if (picture.width() == picture.height() && picture.width() <= 2 * side)
        painter.drawImage(circle, picture);
    else
        painter.drawImage(circle, coverSquare(picture, side));
    painter.restore();
}

QPixmap roundPixmap(const QImage &picture, int side, qreal dpr)
{
    QPixmap out(QSize(side, side) * dpr);
    // Set before the painter opens, so painting uses logical coordinates: side 40 at ratio 2 is an
    // 80x80 pixmap painted as 0 to 40.
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    paintRoundImage(painter, QRectF(0, 0, side, side), picture);
    return out;
}

void paintRoundPicture(QPainter &painter, const QRectF &circle, const QImage &picture, const QColor &disc,
                       const QColor &person)
{
    if (!picture.isNull()) {
        paintRoundImage(painter, circle, picture);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(circle);
    // The icon takes 62% of the disc, so a circle 40 wide gets one of 25 (24.8 rounded).
    const int side = qRound(circle.width() * 0.62);
    const QPixmap icon = assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(side, side),
                                     painter.device()->devicePixelRatioF(), person);
    painter.drawPixmap(QPointF(circle.center().x() - side / 2.0, circle.center().y() - side / 2.0), icon);
    painter.restore();
}

QNetworkReply *requestPicture(QNetworkAccessManager &network, const QUrl &address, qint64 maxBytes)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    QNetworkReply *reply = network.get(request);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, maxBytes](qint64 received, qint64 total) {
                         // total is -1 while the size is unknown, so the bytes received are
                         // checked too. abort() finishes the reply with an error, which
                         // loadedPicture() turns into a null image.
                         if (received > maxBytes || total > maxBytes)
                             reply->abort();
                     });
    return reply;
}

QImage loadedPicture(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP status toInt() gives 0, which falls outside the 2xx range and counts as a
    // failure.
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300)
        return {};
    return QImage::fromData(reply->readAll());
}

PictureCache::PictureCache(QObject *parent, int side, int maxPictures)
    : QObject(parent)
    , m_side(side)
    , m_maxPictures(std::max(1, maxPictures))
{
}

void PictureCache::keep(const QString &reference, State state, const QImage &image)
{
    // insert() replaces an entry with the same key, which is how a Loading one becomes Ready or
    // Failed. The clock is a counter, not a time; a higher value means used more recently.
    m_entries.insert(reference, { state, image, ++m_clock });
    trim();
}

void PictureCache::trim()
{
    // Loads under way stay: their answers settle them.
    while (m_entries.size() > m_maxPictures) {
        // end() stands for no candidate yet. If it is still there after the scan, every entry is
        // loading and the cache stays above its limit for now.
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->state != State::Loading && (oldest == m_entries.end() || it->used < oldest->used))
                oldest = it;
        }
        if (oldest == m_entries.end())
            return;
        m_entries.erase(oldest);
    }
}

PictureCache::~PictureCache()
{
    // Loads still running end here, before the entries they would settle go.
    if (m_network) {
        // Disconnected first so that a finished signal during the teardown cannot reach settle().
        // The manager is deleted here because, as a child, it would otherwise outlive m_entries.
        for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>())
            reply->disconnect(this);
        delete m_network;
    }
}

std::optional<PictureCache::State> PictureCache::stateOf(const QString &reference) const
{
    const auto it = m_entries.constFind(reference);
    if (it == m_entries.cend())
        return std::nullopt;
    return it->state;
}

QImage PictureCache::picture(const QString &reference)
{
    if (reference.trimmed().isEmpty())
        return {};
    if (const auto it = m_entries.find(reference); it != m_entries.end()) {
        // Each hit renews the entry's rank for trim(). Loading and Failed entries hold a null
        // image, so they return null without a new request.
        it->used = ++m_clock;
        return it->image;
    }
    const PictureSource source = resolvePictureSource(reference);
    switch (source.kind) {
    case PictureSource::Kind::Logo:
        keep(reference, State::Failed, {});
        return {};
    case PictureSource::Kind::Asset: {
        const QImage image = coverSquare(QImage(source.location), m_side);
        // Assets are settled within the call, so the caller has the result at once and no settled
        // signal follows.
        keep(reference, image.isNull() ? State::Failed : State::Ready, image);
        return image;
    }
    case PictureSource::Kind::Network:
        break;
    }
    // Stored before the request starts, so asking again during the load finds this entry and does
    // not start a second one.
    keep(reference, State::Loading, {});
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkReply *reply = requestPicture(*m_network, QUrl(source.location), kMaxBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, reference] {
        // Deletion is deferred because this runs inside the reply's own signal; its data is still
        // read on the next line.
        reply->deleteLater();
        settle(reference, coverSquare(loadedPicture(reply), m_side));
    });
    return {};
}

void PictureCache::settle(const QString &reference, const QImage &image)
{
    // Stored before the signal, so a slot that looks the reference up no longer meets the old
    // Loading entry.
    keep(reference, image.isNull() ? State::Failed : State::Ready, image);
    Q_EMIT settled(reference);
}

} // namespace quillmere::app::components

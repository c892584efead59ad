/*
 * Resolves a picture reference to the logo, an asset or a web picture, loads it and paints it.
 * setReference cancels a running load before it starts on the new reference, and each outcome ends
 * in show(), which stores the picture, repaints and signals. m_reply marks the one current load,
 * so an answer from an earlier one is ignored.
 */
#include "app/features/chat/room_picture.h"

#include "app/core/assets.h"

#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>

namespace quillmere::app {

namespace {

// Larger answers are not pictures for a 40 px square.
constexpr qint64 kMaxPictureBytes = 8 * 1024 * 1024;

} // namespace

RoomPicture::RoomPicture(QNetworkAccessManager *network, QWidget *parent)
    : QWidget(parent)
    , m_network(network)
{
    setObjectName(QStringLiteral("RoomPicture"));
    setFixedSize(40, 40);
    showLogo();
}

// The reply belongs to the network manager and not to this widget, so it would run on without
// this.
RoomPicture::~RoomPicture()
{
    cancelLoad();
}

void RoomPicture::cancelLoad()
{
    // The order matters: abort() emits finished at once, and a handler still connected would take
    // that for a failed load and show the logo.
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void RoomPicture::setReference(const QString &reference)
{
    // The same reference again (every member or meta update sets it) keeps what is shown or loading.
    if (reference == m_reference)
        return;
    m_reference = reference;
    cancelLoad();
    const PictureSource source = resolvePictureSource(reference);
    switch (source.kind) {
    case PictureSource::Kind::Logo:
        showLogo();
        return;
    case PictureSource::Kind::Asset: {
        const QImage image = QImageReader(source.location).read();
        if (image.isNull())
            showLogo();
        else
            show(source, image);
        return;
    }
    case PictureSource::Kind::Network:
        break;
    }
    if (!m_network) {
        showLogo();
        return;
    }
    QNetworkRequest request { QUrl(source.location) };
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    // The announced total can be -1 when the server gives no length, so the bytes received are
    // checked as well. The abort ends in the finished handler with an error, which shows the logo.
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        if (reply == m_reply && (received > kMaxPictureBytes || total > kMaxPictureBytes))
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, source] {
        reply->deleteLater();
        if (reply != m_reply)
            return;
        // Cleared before show(), so that a listener of shownChanged already finds isLoading()
        // false.
        m_reply = nullptr;
        QImage image;
        if (reply->error() == QNetworkReply::NoError)
            image.loadFromData(reply->read(kMaxPictureBytes));
        if (image.isNull())
            showLogo();
        else
            show(source, image);
    });
}

void RoomPicture::showLogo()
{
    const QImage logo = QImageReader(assetPath(QStringLiteral("assets/logo.png"))).read();
    show(PictureSource {}, logo);
}

void RoomPicture::show(const PictureSource &source, const QImage &image)
{
    // Both members are set before the signal, so a listener that reads shown() gets the new
    // source.
    m_shown = source;
    m_image = image;
    update();
    Q_EMIT shownChanged();
}

void RoomPicture::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The half pixel inset puts the one pixel outline on pixel centres, which keeps its straight
    // edges sharp. The frame is then 39 by 39.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(frame, 10, 10);
    p.setClipPath(clip);
    p.fillRect(frame, Qt::white);
    if (!m_image.isNull()) {
        // Covers the frame: the shorter side fills it, the longer one is cut in the middle.
        const QSizeF scaled = QSizeF(m_image.size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
        // A picture of 200 by 100 scales to 78 by 39 and is centred, so the clip cuts 19.5 from
        // its left and right.
        const QRectF target(frame.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        p.drawImage(target, m_image);
    }
    // The outline straddles the clip path, so with the clip still on its outer half would be cut
    // away.
    p.setClipping(false);
    p.setPen(QPen(QColor(0, 0, 0, 20), 1));
    p.drawPath(clip);
}

} // namespace quillmere::app

/*
 * Draws a picture cropped to a circle, or a person icon when there is none, with an optional star
 * on top. The setters store their state and ask for a repaint, and paintEvent() draws whatever
 * shownPicture() gives. Only setUrl() works over time: it starts a download and accepts the reply
 * only if the address is still the current one.
 */
#include "app/features/home/profile_avatar.h"

#include "app/components/asset_image.h"
#include "app/components/picture_cache.h"
#include "app/components/theme.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <cmath>

namespace quillmere::app {

ProfileAvatar::ProfileAvatar(int diameter, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
{
    setFixedSize(sizeHint());
    connect(AppTheme::notifier(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

QSize ProfileAvatar::sizeHint() const
{
    return { m_diameter, m_diameter };
}

void ProfileAvatar::setDiscColor(const QColor &color)
{
    m_disc = color;
    update();
}

void ProfileAvatar::setStarred(bool starred)
{
    if (m_starred == starred)
        return;
    m_starred = starred;
    update();
}

void ProfileAvatar::setLocalPicture(const QImage &picture)
{
    m_local = picture;
    update();
}

QImage ProfileAvatar::shownPicture() const
{
    // The local picture wins even after a download; setting a null one brings the downloaded
    // picture back.
    return m_local.isNull() ? m_remote : m_local;
}

void ProfileAvatar::setUrl(const QString &url)
{
    // Setting the same address again neither reloads nor emits settled().
    if (url == m_url)
        return;
    m_url = url;
    // Dropped at once, so the previous address's picture isn't shown while the new one loads.
    m_remote = QImage();
    update();
    const QUrl address(url);
    const QString scheme = address.scheme().toLower();
    if (url.isEmpty() || address.host().isEmpty() || (scheme != u"http" && scheme != u"https")) {
        // Emitted before setUrl() returns, so a listener has to be connected before the call.
        Q_EMIT settled();
        return;
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkReply *reply = components::requestPicture(*m_network, address, kMaxBytes);
    const QPointer<ProfileAvatar> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply, url] {
        // Comes before the check so that an outdated reply is freed too. If the address goes from
        // A to B during a load, A's reply finds B in m_url and ends without a picture or a signal.
        reply->deleteLater();
        if (!self || self->m_url != url)
            return;
        self->m_remote = components::loadedPicture(reply);
        self->update();
        Q_EMIT self->settled();
    });
}

void ProfileAvatar::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, m_diameter, m_diameter);
    QPainterPath clip;
    clip.addEllipse(circle);
    p.save();
    p.setClipPath(clip);
    const QImage picture = shownPicture();
    if (!picture.isNull()) {
        // Cover the circle, centred.
        const QSize side = picture.size().scaled(m_diameter, m_diameter, Qt::KeepAspectRatioByExpanding);
        // The overhang is split evenly and cut off by the clip: a 200 x 100 picture in a circle of
        // 40 becomes 80 x 40 and starts at x = -20.
        const QRectF target((m_diameter - side.width()) / 2.0, (m_diameter - side.height()) / 2.0,
                            side.width(), side.height());
        p.drawImage(target, picture);
    } else {
        p.fillRect(circle, m_disc.isValid() ? m_disc : t.container);
        const int icon = m_diameter * 11 / 20;
        p.drawPixmap(QRect((m_diameter - icon) / 2, (m_diameter - icon) / 2, icon, icon),
                     assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(icon, icon),
                                 devicePixelRatioF(), Qt::white));
    }
    // Lifts the circular clip, which would otherwise cut the star at the corner.
    p.restore();
    if (m_starred) {
        const qreal r = m_diameter * 0.14;
        const QPointF c(m_diameter - r * 1.1, r * 1.1);
        p.setPen(QPen(t.surface, 2));
        p.setBrush(t.caution);
        QPainterPath star;
        // Ten points 36 degrees apart, outer and inner radius in turn. The start at -90 degrees is
        // straight up, as y grows downwards.
        for (int i = 0; i < 10; ++i) {
            const qreal radius = i % 2 == 0 ? r : r * 0.45;
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
            if (i == 0)
                star.moveTo(point);
            else
                star.lineTo(point);
        }
        star.closeSubpath();
        p.drawPath(star);
    }
}

} // namespace quillmere::app

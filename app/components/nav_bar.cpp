/*
 * Lays out a fixed-height bar with a flat back button at the left and a centred title. Button and
 * title take their look from the current AppTheme in restyle(), which runs at construction and
 * again on each theme change, while the background colour is read at paint time. A click only goes
 * out as backRequested, so changing the page is left to whoever is connected.
 */
#include "app/components/nav_bar.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace quillmere::app {

NavBar::NavBar(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_back(new QPushButton(QStringLiteral("뒤로가기"), this))
    , m_title(new QLabel(title, this))
{
    setFixedHeight(56);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFlat(true);
    m_back->setIconSize(QSize(18, 18));
    m_title->setAlignment(Qt::AlignCenter);
    connect(m_back, &QPushButton::clicked, this, &NavBar::backRequested);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &NavBar::restyle);
    restyle();
}

QString NavBar::title() const
{
    return m_title->text();
}

void NavBar::restyle()
{
    const Theme &t = AppTheme::current();
    m_back->setIcon(assetIcon(QStringLiteral("assets/icons/chevron_left.svg"), t.brand, QSize(18, 18)));
    m_back->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                       "font-size: %2pt; font-weight: 600; padding: 6px 4px; text-align: left; }")
            .arg(t.brand.name())
            .arg(t.body));
    m_title->setFont(AppTheme::font(t.appBarTitle, QFont::DemiBold));
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(t.appBarText.name()));
    update();
}

void NavBar::resizeEvent(QResizeEvent *)
{
    m_back->adjustSize();
    m_back->move(8, (height() - m_back->height()) / 2);
    // Taken off both sides so the title is centred in the bar, not in the space beside the button:
    // a 90 px button gives 106, leaving 188 px in a 400 px bar.
    const int side = m_back->width() + 16;
    m_title->setGeometry(side, 0, qMax(0, width() - 2 * side), height());
}

void NavBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().appBar);
}

} // namespace quillmere::app

/*
 * Paints a placeholder page for a home tab, its title above the middle and a fixed notice below,
 * and keeps the session reference that session() hands back.
 */
#include "app/features/home/tabs/pending_tab.h"

#include "app/components/theme.h"

#include <QPainter>

namespace quillmere::app {

PendingTab::PendingTab(MainSession &session, const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_title(title)
{
    setObjectName(QStringLiteral("PendingTab"));
    setAccessibleName(title);
}

void PendingTab::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.fillRect(rect(), t.surface);
    p.setPen(t.onSurface);
    p.setFont(AppTheme::font(t.titleMedium, QFont::DemiBold));
    // At a height of 400 the title's area ends at 208 and the notice starts at 216, leaving 8
    // pixels between them.
    const QRect upper = rect().adjusted(0, 0, 0, -rect().height() / 2 + 8);
    p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, m_title);
    p.setPen(t.mutedText);
    p.setFont(AppTheme::font(t.body));
    const QRect lower = rect().adjusted(0, rect().height() / 2 + 16, 0, 0);
    p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("(이 화면은 아직 준비 중입니다)"));
}

} // namespace quillmere::app

#include "app/features/home/friends/profile_page.h"

#include "app/components/page_stack.h"
#include "app/components/theme.h"

#include <QPainter>
#include <QPushButton>

namespace quillmere::app {

ProfilePage::ProfilePage(MainSession &, const QString &uid, QWidget *parent)
    : QWidget(parent)
    , m_uid(uid)
{
    setObjectName(QStringLiteral("ProfilePage"));
    setAccessibleName(QStringLiteral("프로필"));
    auto *back = new QPushButton(QStringLiteral("‹"), this);
    back->setObjectName(QStringLiteral("back"));
    back->setFlat(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setGeometry(8, 8, 40, 40);
    back->setStyleSheet(QStringLiteral("QPushButton { border: none; font-size: 28px; color: %1; }")
                            .arg(AppTheme::current().onSurface.name()));
    connect(back, &QPushButton::clicked, this, [this] {
        if (PageStack *stack = PageStack::of(this))
            stack->pop();
    });
}

void ProfilePage::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.fillRect(rect(), t.surface);
    p.setPen(t.onSurface);
    p.setFont(AppTheme::font(t.titleMedium, QFont::DemiBold));
    const QRect upper = rect().adjusted(0, 0, 0, -rect().height() / 2 + 8);
    p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, QStringLiteral("프로필"));
    p.setPen(t.mutedText);
    p.setFont(AppTheme::font(t.body));
    const QRect lower = rect().adjusted(0, rect().height() / 2 + 16, 0, 0);
    p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("(이 화면은 아직 준비 중입니다)"));
}

} // namespace quillmere::app

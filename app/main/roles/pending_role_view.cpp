/*
 * Shows a role's title, a fixed notice and its arguments as one selectable label, whose text is
 * also what summary returns.
 */
#include "app/main/roles/pending_role_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere::app {

PendingRoleView::PendingRoleView(AppContext &context, const QString &title,
                                 const QList<std::pair<QString, QString>> &rows, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("PendingRoleView"));
    setWindowTitle(title);
    QStringList lines { title, QStringLiteral("(이 화면은 아직 준비 중입니다)") };
    // A row ("uid", "a1") becomes the line "uid: a1".
    for (const auto &[name, value] : rows)
        lines << name + QStringLiteral(": ") + value;
    m_label = new QLabel(lines.join(QLatin1Char('\n')), this);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
}

QString PendingRoleView::summary() const
{
    return m_label->text();
}

QString pendingListText(const QStringList &list)
{
    // ["a", "b"] gives "a | b"; a list holding one empty string gives an empty text, not (none).
    return list.isEmpty() ? QStringLiteral("(none)") : list.join(QStringLiteral(" | "));
}

} // namespace quillmere::app

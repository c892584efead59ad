#include "app/main/roles/pending_role_view.h"
#include "app/main/roles/roles.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillmere::app {

QWidget *buildNoteDetailWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    // NoteDetailPage (note, isSent) takes this place.
    const QByteArray note
        = QJsonDocument(QJsonObject::fromVariantMap(launch.noteDetail.note)).toJson(QJsonDocument::Compact);
    return new PendingRoleView(
        context, QStringLiteral("쪽지"),
        { { QStringLiteral("role"), windowRoleName(launch.role) },
          { QStringLiteral("kind"), launch.noteDetail.kind },
          { QStringLiteral("isSent"),
            launch.noteDetail.isSent ? QStringLiteral("true") : QStringLiteral("false") },
          { QStringLiteral("note"), QString::fromUtf8(note) } },
        parent);
}

} // namespace quillmere::app

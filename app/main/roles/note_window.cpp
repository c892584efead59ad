#include "app/main/roles/pending_role_view.h"
#include "app/main/roles/roles.h"

namespace quillmere::app {

QWidget *buildNoteWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    // NoteComposePage (sender uid, receiver uids, receiver names) takes this place.
    return new PendingRoleView(
        context, QStringLiteral("쪽지 보내기"),
        { { QStringLiteral("role"), windowRoleName(launch.role) },
          { QStringLiteral("senderUid"), launch.note.senderUid },
          { QStringLiteral("receiverUids"), pendingListText(launch.note.receiverUids) },
          { QStringLiteral("receiverNames"), pendingListText(launch.note.receiverNames) } },
        parent);
}

} // namespace quillmere::app

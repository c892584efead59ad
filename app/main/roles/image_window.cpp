#include "app/main/roles/pending_role_view.h"
#include "app/main/roles/roles.h"

namespace quillmere::app {

QWidget *buildImageWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    // ImageViewerPage (image URL) on a dark theme takes this place.
    return new PendingRoleView(context, QStringLiteral("이미지 보기"),
                               { { QStringLiteral("role"), windowRoleName(launch.role) },
                                 { QStringLiteral("imageUrl"), launch.imageUrl } },
                               parent);
}

} // namespace quillmere::app

#include "app/components/theme.h"
#include "app/features/chat/files/chat_file_download.h"
#include "app/features/viewer/image_viewer_page.h"
#include "app/main/roles/roles.h"
#include "app/platform/desktop/desktop_shell.h"

namespace quillmere::app {

QWidget *buildImageWindow(AppContext &, const WindowLaunch &launch, QWidget *parent)
{
    // The picture on a dark look, saved into the download folder the chat's files go to.
    AppTheme::apply(AppTheme::darkTheme());
    auto *page = new ImageViewerPage(launch.imageUrl, std::make_unique<SystemDesktopShell>(),
                                     chatDownloadFolder(), parent);
    page->setWindowTitle(QStringLiteral("이미지 보기"));
    return page;
}

} // namespace quillmere::app

// The entry of this role's library, which the module loads by name for this role only.
extern "C" Q_DECL_EXPORT QWidget *quillmere_build_image_window(quillmere::app::AppContext &context,
                                                               const quillmere::app::WindowLaunch &launch,
                                                               QWidget *parent)
{
    return quillmere::app::buildImageWindow(context, launch, parent);
}

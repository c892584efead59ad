// The note composer's web-view part, in the library that only the roles with a web view load.
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/screen_capture.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/features/notes/compose/note_web_editor.h"
#include "app/main/app_context.h"
#include "app/main/roles/software_browser.h"
#include "app/main/roles/web_roles.h"

#include <QWebEngineView>

namespace quillmere::app {

namespace {

// One screen capture at a time over the system clipboard and our own overlay.
void startCapture(QWidget *page, std::function<void(QByteArray)> captured,
                  std::function<void(QString)> failed)
{
    auto *clipboard = new SystemClipboard(page);
    auto *snipper = new OverlaySnipper(page);
    auto *watcher = new CaptureWatcher(*clipboard, *snipper, page);
    auto cleanUp = [clipboard, snipper, watcher] {
        watcher->deleteLater();
        snipper->deleteLater();
        clipboard->deleteLater();
    };
    QObject::connect(watcher, &CaptureWatcher::captured, page, [captured, cleanUp](const QByteArray &png) {
        captured(png);
        cleanUp();
    });
    QObject::connect(watcher, &CaptureWatcher::failed, page, [failed, cleanUp](const QString &notice) {
        failed(notice);
        cleanUp();
    });
    QObject::connect(watcher, &CaptureWatcher::ended, page, [failed, cleanUp] {
        failed(QString());
        cleanUp();
    });
    watcher->start();
}

void attachNoteEditor(AppContext &context, notes::NoteComposePage *page)
{
    // Sheets and dialogs over the editor dim it as they dim the rest of the page.
    composeBrowsersInSoftware();
    auto *editor = new notes::NoteWebEditor(page);
    NativeHost *native = &context.native();
    editor->setHostFocus([native] { return native->focusWebView(); });
    page->setEditor(editor);
    editor->start();
    // Files dropped on the editor are the page's.
    if (QWidget *view = editor->view())
        view->setAcceptDrops(false);
    auto *drop = new DropTarget(page);
    QObject::connect(drop, &DropTarget::dragEntered, page, [page] { page->setDragging(true); });
    QObject::connect(drop, &DropTarget::dragExited, page, [page] { page->setDragging(false); });
    QObject::connect(drop, &DropTarget::dropped, page, [page](const QStringList &paths) {
        page->setDragging(false);
        page->handleDroppedFiles(paths);
    });
    page->setCapture(&startCapture);
}

} // namespace

} // namespace quillmere::app

extern "C" Q_DECL_EXPORT void quillmere_attach_note_editor(quillmere::app::AppContext &context,
                                                           quillmere::app::notes::NoteComposePage *page)
{
    static_assert(
        std::is_same_v<decltype(&quillmere_attach_note_editor), quillmere::app::web_roles::AttachNoteEditor>);
    if (page)
        quillmere::app::attachNoteEditor(context, page);
}

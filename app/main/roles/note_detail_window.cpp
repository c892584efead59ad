#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/chat/files/attachment_open.h"
#include "app/features/notes/note_detail_page.h"
#include "app/main/app_context.h"
#include "app/main/cloud_session.h"
#include "app/main/roles/roles.h"
#include "app/platform/desktop/desktop_shell.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/hub/hub_client.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>

namespace quillmere::app {

QWidget *buildNoteDetailWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    // The program's look, light as every process's theme mode starts.
    AppTheme::apply(AppTheme::lightTheme());
    static SystemDesktopShell shell;
    NoteDetailReach reach;
    reach.signedInUid = context.cloud() ? context.cloud()->currentUid() : QString();
    NativeHost *native = &context.native();
    auto root = std::make_shared<QPointer<QWidget>>();
    reach.hideWindow = [native] {
        // Not awaited, its answer not looked at.
        spawn(qApp, [](NativeHost *n) -> QCoro::Task<> { co_await n->hideWindow(); }(native));
    };
    reach.showWindow = [root] {
        if (QWidget *w = root->data() ? root->data()->window() : nullptr) {
            w->showNormal();
            w->raise();
            w->activateWindow();
        }
    };
    reach.openNoteWindow = [native](QString uid, QString nickname) -> QCoro::Task<bool> {
        const channel::MethodResult result = co_await native->openNoteWindow(QString(), uid, nickname);
        co_return result.isSuccess();
    };
    reach.exit = [](int code) { QCoreApplication::exit(code); };
    reach.recall = [&context](QString noteId, QString toUid) -> QCoro::Task<RecallAnswer> {
        // A client of its own, made on the recall: the window joins the hub only when it has something to
        // ask.
        context.openHubClient(QString(), QString());
        hub::HubClient *client = context.hubClient();
        if (!client->isConnected())
            co_await client->connect();
        co_return co_await recallThroughHub(client, noteId, toUid);
    };
    reach.shell = &shell;
    // A file row: downloaded into the download folder over the process's network and opened; a failure
    // is only a debug line. The download outlives nothing it needs: the network and the shell last as
    // long as the process.
    reach.openFile = [&context](QString url, QString name) {
        static QPointer<QNetworkAccessManager> own;
        if (!context.cloud() && !own)
            own = new QNetworkAccessManager(qApp);
        OpenFileOptions options;
        options.network = context.cloud() ? &context.cloud()->network() : own.data();
        options.shell = &shell;
        spawn(qApp, openFile(std::move(url), std::move(name), options));
    };
    auto *page
        = new NoteDetailPage(launch.noteDetail.note, launch.noteDetail.isSent, std::move(reach), parent);
    *root = page;
    return page;
}

} // namespace quillmere::app

// The entry of this role's library, which the module loads by name for this role only.
extern "C" Q_DECL_EXPORT QWidget *
quillmere_build_note_detail_window(quillmere::app::AppContext &context,
                                   const quillmere::app::WindowLaunch &launch, QWidget *parent)
{
    return quillmere::app::buildNoteDetailWindow(context, launch, parent);
}

/*
 * Builds the note composer page and hands it what it needs as services: the hub client, the
 * sender, the drafts and callbacks that hide, show and close its window. The hide and show
 * callbacks share one record of the window and its geometry, whose window is filled in a turn of
 * the event loop after the page is made. The page is returned without its editor; an event filter
 * waits for the first visible paint and then attaches it, or marks the editor as failed.
 */
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/features/notes/compose/note_draft.h"
#include "app/features/notes/compose/note_sender.h"
#include "app/main/app_context.h"
#include "app/main/cloud_session.h"
#include "app/main/roles/roles.h"
#include "app/main/roles/web_roles.h"
#include "app/services/hub/hub_client.h"

#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace quillmere::app {

namespace {

// The editor's browser starts after the page's first frame on screen, from the web-view parts.
class NoteEditorStart : public QObject {
public:
    NoteEditorStart(AppContext &context, notes::NoteComposePage *page)
        : QObject(page)
        , m_context(context)
        , m_page(page)
    {
        page->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Paint events keep coming, so m_done and the filter's removal let just the first visible
        // one start the editor.
        if (watched == m_page && event->type() == QEvent::Paint && m_page->isVisible() && !m_done) {
            m_done = true;
            m_page->removeEventFilter(this);
            // The zero timer runs attach from the event loop once this paint is over, and is
            // dropped if the page, which owns this object, goes first.
            QTimer::singleShot(0, this, &NoteEditorStart::attach);
        }
        return false;
    }

private:
    void attach()
    {
        auto attachEditor
            = reinterpret_cast<web_roles::AttachNoteEditor>(web_roles::resolve(web_roles::kAttachNoteEditor));
        if (attachEditor)
            attachEditor(m_context, m_page);
        else
            m_page->setEditorFailed();
        deleteLater();
    }

    AppContext &m_context;
    notes::NoteComposePage *m_page;
    bool m_done = false;
};

// Gives no value for an empty list or one of empty strings, so [""] counts as absent, while ["a",
// ""] comes back whole.
std::optional<QStringList> oneEntry(const QStringList &list)
{
    if (list.isEmpty() || list.join(QString()).isEmpty())
        return std::nullopt;
    return list;
}

} // namespace

QWidget *buildNoteWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    qDebug().noquote() << "args=" << launch.note.receiverUids << launch.note.receiverNames;
    qDebug().noquote() << "myUid=" + launch.note.senderUid;
    qDebug().noquote() << "receiverUid=" + launch.note.receiverUids.join(QLatin1Char(','));
    qDebug().noquote() << "nickname=" + launch.note.receiverNames.join(QLatin1Char(','));

    // The program's look, light as every process's theme mode starts; a mode the hub pushes while the
    // composer is open follows.
    AppTheme::apply(AppTheme::lightTheme());
    if (hub::HubClient *client = context.hubClient())
        QObject::connect(client, &hub::HubClient::themeReceived, client, &AppTheme::applyPushedMode);
    // What the send needs lives as long as the page.
    auto drafts = std::make_shared<notes::NoteDraftStore>();
    // Stays null without a cloud session, and the page then gets a null sender.
    std::shared_ptr<notes::NoteSender> sender;
    if (CloudSession *cloud = context.cloud())
        sender = std::make_shared<notes::NoteSender>(cloud->storage(), cloud->functions(), *drafts);

    notes::NoteComposeServices services;
    services.client = context.hubClient();
    services.sender = sender.get();
    services.drafts = drafts.get();
    CloudSession *cloud = context.cloud();
    services.signedInUid = [cloud] { return cloud ? cloud->currentUid() : QString(); };
    NativeHost *native = &context.native();
    // The window the page is in, and where it stood before it went out of sight.
    struct Shown {
        QPointer<QWidget> window;
        QRect geometry;
    };
    auto shown = std::make_shared<Shown>();
    services.hideWindow = [native, shown] {
        if (QWidget *window = shown->window) {
            // Read before the move below, or showWindow would restore the 1 by 1 rectangle off
            // screen.
            shown->geometry = window->geometry();
            window->setGeometry(-9999, -9999, 1, 1);
            window->hide();
        } else {
            crashHideThisWindow();
        }
        spawn(qApp, native->resizeAndHideWindow());
    };
    services.showWindow = [shown] {
        QWidget *window = shown->window;
        if (!window)
            return;
        // A default QRect is invalid, so a show with no hide before it leaves the window where it
        // is.
        if (shown->geometry.isValid())
            window->setGeometry(shown->geometry);
        window->show();
        window->raise();
        window->activateWindow();
    };
    services.closeWindow = [native] {
        // The host goes in as a parameter, which the coroutine's frame copies; a capture would die
        // with the lambda at the end of this statement, while the call may still be suspended.
        spawn(qApp, [](NativeHost *host) -> QCoro::Task<> { co_await host->closeWindow(); }(native));
    };

    auto *page = new notes::NoteComposePage(launch.note.senderUid, oneEntry(launch.note.receiverUids),
                                            oneEntry(launch.note.receiverNames), std::move(services), parent);
    // The services hold raw pointers to both, so this empty handler's captures keep them alive
    // until the page's QObject base drops its connections, after the page's own destructor.
    QObject::connect(page, &QObject::destroyed, [drafts, sender] {});
    // The window exists once the host took the page in.
    QTimer::singleShot(0, page, [page, shown] { shown->window = page->window(); });
    new NoteEditorStart(context, page);
    return page;
}

} // namespace quillmere::app

// The entry of this role's library, which the module loads by name for this role only.
extern "C" Q_DECL_EXPORT QWidget *quillmere_build_note_window(quillmere::app::AppContext &context,
                                                              const quillmere::app::WindowLaunch &launch,
                                                              QWidget *parent)
{
    return quillmere::app::buildNoteWindow(context, launch, parent);
}

#include "app/features/chat/composer/webview_controller.h"

#include <QCoroSignal>
#include <QDebug>
#include <QFile>
#include <QMenu>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>
#include <stdexcept>

namespace quillmere::app {

namespace {

// Ours: what the page posts before the channel is connected waits in a queue and leaves, in order, once
// it is. The client object of the channel is looked for until it exists (it may come after this script).
constexpr auto kBridge = R"JS(
(function () {
  'use strict';
  if (window.chrome && window.chrome.webview && window.chrome.webview.__quillmereBridge) return;
  var queue = [];
  var host = null;
  function post(message) {
    if (host) host.receive(message); else queue.push(message);
  }
  function connect(tries) {
    if (window.qt && window.qt.webChannelTransport && typeof QWebChannel === 'function') {
      new QWebChannel(window.qt.webChannelTransport, function (channel) {
        host = channel.objects.quillmereHost;
        while (queue.length) host.receive(queue.shift());
      });
    } else if (tries < 1000) {
      setTimeout(function () { connect(tries + 1); }, 5);
    }
  }
  window.chrome = window.chrome || {};
  window.chrome.webview = { postMessage: post, __quillmereBridge: true };
  window.sendTextToVantle = function (type, value) {
    post(JSON.stringify({ type: type, value: value }));
  };
  connect(0);
})();
)JS";

constexpr char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kNoSandboxVariable[] = "QTWEBENGINE_DISABLE_SANDBOX";

// While it lives, the engine's flags of this process are in the environment, for the first page made
// meanwhile to read; the environment is put back after it, so that processes started from here get what
// this one was given.
class EngineFlagsInPlace {
public:
    EngineFlagsInPlace()
        : m_set(qEnvironmentVariableIsSet(kFlagsVariable))
        , m_given(qgetenv(kFlagsVariable))
    {
        const QByteArray flags = browserEngineFlags(m_given, !qEnvironmentVariableIsSet(kNoSandboxVariable));
        m_changed = flags != m_given;
        if (m_changed)
            qputenv(kFlagsVariable, flags);
    }
    ~EngineFlagsInPlace()
    {
        if (!m_changed)
            return;
        if (m_set)
            qputenv(kFlagsVariable, m_given);
        else
            qunsetenv(kFlagsVariable);
    }
    EngineFlagsInPlace(const EngineFlagsInPlace &) = delete;
    EngineFlagsInPlace &operator=(const EngineFlagsInPlace &) = delete;

private:
    bool m_set;
    QByteArray m_given;
    bool m_changed = false;
};

// Carries a script's result from the page's callback to the waiting coroutine.
class ScriptAnswer : public QObject {
    Q_OBJECT
public:
    QVariant value;
Q_SIGNALS:
    void answered();
};

} // namespace

QByteArray browserEngineFlags(const QByteArray &given, bool sandboxed)
{
    const QList<QByteArray> words = given.simplified().split(' ');
    // Whoever chose how the renderer starts is followed.
    if (sandboxed || words.contains("--no-zygote") || words.contains("--single-process"))
        return given;
    return given.trimmed().isEmpty() ? QByteArray("--single-process") : given.trimmed() + " --single-process";
}

GuardedPage::GuardedPage(QObject *parent)
    : QWebEnginePage(parent)
{
}

bool GuardedPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type);
    if (!isMainFrame)
        return false;
    if (m_allowNext) {
        m_allowNext = false;
        return true;
    }
    qDebug() << "editor page: navigation refused:" << url.toDisplayString(QUrl::RemoveQuery).left(80);
    return false;
}

QWebEnginePage *GuardedPage::createWindow(WebWindowType type)
{
    Q_UNUSED(type);
    return nullptr;
}

WebviewController::WebviewController(QObject *parent)
    : QObject(parent)
{
}

WebviewController::~WebviewController()
{
    dispose();
}

void WebviewController::requireInitialized(const char *operation) const
{
    if (!m_view || !m_page)
        throw std::logic_error(std::string("web view used before initialize: ") + operation);
}

void WebviewController::initialize(QWidget *viewParent)
{
    if (m_disposed)
        throw std::logic_error("web view used after dispose");
    if (m_view)
        return;
    // The page made here may be the process's first, which starts the browser engine.
    const EngineFlagsInPlace flags;
    m_view = new QWebEngineView(viewParent);
    // Files dropped on the editor go to the window's drop target, not into the page.
    m_view->setAcceptDrops(false);
    m_page = new GuardedPage(m_view);
    QWebEngineSettings *s = m_page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    m_channel = new QWebChannel(m_page);
    m_host = new WebviewBridgeHost(m_channel);
    m_channel->registerObject(QStringLiteral("quillmereHost"), m_host);
    connect(m_host, &WebviewBridgeHost::webMessage, this, &WebviewController::webMessage);
    m_page->setWebChannel(m_channel);
    connect(m_page, &QWebEnginePage::loadFinished, this, &WebviewController::navigationCompleted);
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this, [this] { Q_EMIT rendererGone(); });
    m_view->setPage(m_page);
    // Only the editing actions: the browser's own menu would offer reloading, saving and the page source.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, m_view,
            [view = m_view.data(), page = m_page.data()](const QPoint &at) {
                auto *menu = new QMenu(view);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                for (QWebEnginePage::WebAction action :
                     { QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut, QWebEnginePage::Copy,
                       QWebEnginePage::Paste, QWebEnginePage::SelectAll })
                    menu->addAction(page->action(action));
                menu->popup(view->mapToGlobal(at));
            });
}

void WebviewController::setBackgroundColor()
{
    requireInitialized("setBackgroundColor");
    m_page->setBackgroundColor(QColor(0, 0, 0, 0));
}

QString WebviewController::bridgeScript()
{
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source;
    if (client.open(QIODevice::ReadOnly))
        source = QString::fromUtf8(client.readAll());
    else
        qWarning() << "editor page: the web channel client is missing";
    return source + QLatin1Char('\n') + QString::fromUtf8(kBridge);
}

void WebviewController::addScriptToExecuteOnDocumentCreated()
{
    requireInitialized("addScriptToExecuteOnDocumentCreated");
    QWebEngineScript script;
    script.setName(QStringLiteral("quillmere-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridgeScript());
    m_page->scripts().insert(script);
}

void WebviewController::loadStringContent(const QString &html, const QUrl &baseUrl)
{
    requireInitialized("loadStringContent");
    // setHtml navigates to an address that carries the page; that one navigation is ours.
    m_page->allowNextNavigation();
    m_page->setHtml(html, baseUrl);
}

QCoro::Task<QVariant> WebviewController::executeScript(QString script, std::chrono::milliseconds limit)
{
    requireInitialized("executeScript");
    auto answer = std::make_shared<ScriptAnswer>();
    auto done = std::make_shared<bool>(false);
    m_page->runJavaScript(script, QWebEngineScript::MainWorld, [answer, done](const QVariant &result) {
        answer->value = result;
        *done = true;
        Q_EMIT answer->answered();
    });
    if (!*done)
        co_await qCoro(answer.get(), &ScriptAnswer::answered, limit);
    if (!*done)
        throw std::runtime_error("script did not answer in time");
    co_return answer->value;
}

void WebviewController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_view)
        m_view->deleteLater();
    m_view = nullptr;
    m_page = nullptr;
}

} // namespace quillmere::app

#include "webview_controller.moc"

#pragma once

#include <QCoroTask>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <chrono>

class QWebChannel;
class QWebEngineView;
class QWidget;

namespace quillmere::app {

// The page object the editor page's bridge talks to over the web channel: every message the page posts
// arrives in `receive` as the page posted it (a text, or whatever else a faulty page handed over).
class WebviewBridgeHost : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void receive(const QJsonValue &message) { Q_EMIT webMessage(message); }

Q_SIGNALS:
    void webMessage(const QJsonValue &message);
};

// A page that shows only what its owner loads into it: every navigation but the one its owner started is
// refused (links, reloads, form posts, history), and it opens no windows.
class GuardedPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit GuardedPage(QObject *parent = nullptr);

    // The next main-frame navigation is the owner's own load; it is allowed once.
    void allowNextNavigation() { m_allowNext = true; }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    bool m_allowNext = false;
};

// The browser engine's own flags for this process (QTWEBENGINE_CHROMIUM_FLAGS, read once, when the
// process's first page is made): `given`, what the environment holds, and without the sandbox
// ("QTWEBENGINE_DISABLE_SANDBOX") the renderer on a thread of this process: an unsandboxed renderer process
// would keep nothing from the browser's process that this one could not reach, and its start (a new program
// mapping and binding the engine's library again, and the zygotes' start before it) is most of the editor's.
// A sandboxed renderer keeps its process.
QByteArray browserEngineFlags(const QByteArray &given, bool sandboxed);

// The application's wrapper over one embedded browser: its view, its page and the bridge the page posts
// through. The operations forward to the browser; every one but dispose needs `initialize` first.
class WebviewController : public QObject {
    Q_OBJECT
public:
    explicit WebviewController(QObject *parent = nullptr);
    ~WebviewController() override;

    // Creates the view (a child of `viewParent`), its page and the web channel with the bridge host, so
    // that the page's messages are heard from its first document on.
    void initialize(QWidget *viewParent);
    bool isInitialized() const { return m_view != nullptr; }
    bool isDisposed() const { return m_disposed; }

    // A fully transparent page background.
    void setBackgroundColor();
    // The fixed bridge script, run in every document created from now on before the page's own scripts:
    // it defines window.chrome.webview.postMessage and window.sendTextToVantle(type, value), and keeps
    // what the page posts before the channel is up until it is.
    void addScriptToExecuteOnDocumentCreated();
    // Shows `html` as the document (under `baseUrl`, the only address the page may load).
    void loadStringContent(const QString &html, const QUrl &baseUrl);
    // Runs `script` in the current document; its result, or an invalid value when it has none, fails, or
    // does not answer within `limit`.
    QCoro::Task<QVariant> executeScript(QString script,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    void dispose();

    QWebEngineView *view() const { return m_view; }
    GuardedPage *page() const { return m_page; }

    // The source of the bridge script (the web channel's client followed by our bridge).
    static QString bridgeScript();

Q_SIGNALS:
    // Each message the document posts, as it was posted.
    void webMessage(const QJsonValue &message);
    // Each finished main-frame load, with whether it succeeded.
    void navigationCompleted(bool ok);
    // The page's renderer ended.
    void rendererGone();

private:
    void requireInitialized(const char *operation) const;

    QPointer<QWebEngineView> m_view;
    QPointer<GuardedPage> m_page;
    QWebChannel *m_channel = nullptr;
    WebviewBridgeHost *m_host = nullptr;
    bool m_disposed = false;
};

} // namespace quillmere::app

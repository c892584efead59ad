/*
 * Runs an HTML editor page inside an embedded browser view and turns what the page posts into
 * signals for the chat window. Loading settles once, into ready or failed, and scripts run only in
 * the ready state. Traffic goes two ways: page messages are decoded, then update the text or raise
 * a signal, while requests to the page become scripts run through the controller. Script calls are
 * coroutines, so the object may be gone when one resumes.
 */
#include "app/features/chat/composer/chat_composer.h"

#include "app/core/assets.h"
#include "app/core/spawn.h"
#include "app/core/temp_files.h"
#include "app/features/chat/composer/composer_messages.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <exception>

namespace quillmere::app {

namespace {

constexpr std::chrono::milliseconds kFocusDelay { 300 };
constexpr std::chrono::milliseconds kFocusScriptDelay { 50 };

// Rethrowing is the way to reach the type behind an exception pointer, so `error` must hold an
// exception, as it does when taken inside a catch block.
QString describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

ChatComposer::ChatComposer(QWidget *viewParent, QObject *parent)
    : QObject(parent)
    , m_viewParent(viewParent)
{
}

ChatComposer::~ChatComposer()
{
    m_controller.dispose();
}

QWebEngineView *ChatComposer::view() const
{
    return m_controller.view();
}

// An unchanged text emits nothing, so a page that reports the same content twice causes one
// textChanged, and a slot that sets the same text again does not loop.
void ChatComposer::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    Q_EMIT textChanged(m_text);
}

// The first outcome wins: a second failure, or one reported once the page is ready, changes
// nothing and emits nothing.
void ChatComposer::fail(const QString &error)
{
    if (m_failed || m_ready)
        return;
    qDebug().noquote() << "❌ Chat WebView 초기화 실패: " + error;
    m_failed = true;
    Q_EMIT stateChanged();
}

// Works once per object. `m_started` is set before anything can throw, so a setup that failed is
// not tried again by a second call. The page is read before the signals are connected, and a
// missing page ends in the same failed state as a browser that could not be set up.
void ChatComposer::start(const QString &pageName, std::chrono::milliseconds loadLimit)
{
    if (m_started)
        return;
    m_started = true;
    QString html;
    try {
        m_controller.initialize(m_viewParent);
        m_controller.setBackgroundColor();
        m_controller.addScriptToExecuteOnDocumentCreated();
        QFile page(assetPath(pageName));
        if (!page.open(QIODevice::ReadOnly))
            throw std::runtime_error("editor page missing: " + page.fileName().toStdString());
        html = QString::fromUtf8(page.readAll());
    } catch (const std::exception &e) {
        fail(QString::fromUtf8(e.what()));
        return;
    }
    // Listening before the page loads: what it posts while it starts is not lost.
    connect(&m_controller, &WebviewController::webMessage, this, &ChatComposer::handleMessage);
    connect(&m_controller, &WebviewController::navigationCompleted, this, [this](bool ok) {
        // A navigation that completes after the time limit has marked the editor failed must not
        // turn it ready again, and later navigations do not repeat the signal.
        if (m_ready || m_failed)
            return;
        if (!ok) {
            fail(QStringLiteral("the editor page did not load"));
            return;
        }
        m_ready = true;
        Q_EMIT stateChanged();
        // The timer is bound to this object, so it is dropped if the composer is destroyed first.
        // focusEditor checks the state again when it fires.
        QTimer::singleShot(kFocusDelay, this, &ChatComposer::focusEditor);
    });
    connect(&m_controller, &WebviewController::rendererGone, this,
            [this] { fail(QStringLiteral("the editor page's renderer ended")); });
    // A load that never finishes shows the failure instead of a spinner for ever.
    QTimer::singleShot(loadLimit, this, [this] {
        // The timer is not stopped when the page loads, so it has to look at the state when it
        // fires.
        if (!m_ready)
            fail(QStringLiteral("the editor page did not load in time"));
    });
    m_controller.loadStringContent(html, QUrl::fromLocalFile(assetPath(pageName)));
}

void ChatComposer::focusEditor()
{
    if (!isUsable())
        return;
    spawn(this, focusTask());
}

// Focus takes two steps: first the browser view gets the keyboard, through the host when a call is
// set and directly otherwise, then after a short pause the script focuses the element inside the
// page.
QCoro::Task<> ChatComposer::focusTask()
{
    QPointer<ChatComposer> self(this);
    try {
        if (m_hostFocus) {
            try {
                co_await m_hostFocus();
            } catch (...) {
                // The host not granting the focus is no reason to skip the script.
            }
        } else if (QWebEngineView *v = view()) {
            v->setFocus(Qt::OtherFocusReason);
        }
        // The window may have closed while the host call was suspended, so `self` is tested before
        // members are used again, and once more after the pause.
        if (!self)
            co_return;
        co_await QCoro::sleepFor(kFocusScriptDelay);
        if (!self || !isUsable())
            co_return;
        co_await m_controller.executeScript(focusEditorScript());
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("❌ Chat WebView focus 실패: ") + QString::fromUtf8(e.what());
    }
}

void ChatComposer::runScript(const QString &script, const QString &failurePrefix)
{
    if (!isUsable())
        return;
    // The lambda captures nothing and takes its values as parameters, because these are copied
    // into the coroutine frame. Captures would live in the closure, a temporary that is gone at
    // the end of this statement while the script may still be running.
    spawn(this, [](QPointer<ChatComposer> self, QString source, QString prefix) -> QCoro::Task<> {
        try {
            if (self)
                co_await self->m_controller.executeScript(source);
        } catch (...) {
            qDebug().noquote() << prefix + describe(std::current_exception());
        }
    }(QPointer<ChatComposer>(this), script, failurePrefix));
}

void ChatComposer::requestContent()
{
    runScript(sendEditorContentScript(), QStringLiteral("❌ WebView 전송 요청 실패: "));
}

void ChatComposer::insertText(const QString &text, const QString &failurePrefix)
{
    runScript(pasteTextScript(text), failurePrefix);
}

// `sent` is taken by value so the coroutine keeps its own copy while suspended. An editor that is
// not usable has nothing to clear and counts as success. A failure is only logged and reported as
// false, leaving the caller free to go on with the text it already captured.
QCoro::Task<bool> ChatComposer::clearEditor(QString sent)
{
    if (!isUsable())
        co_return true;
    try {
        const QVariant done = co_await m_controller.executeScript(clearEditorScript(sent), kClearLimit);
        Q_UNUSED(done);
        co_return true;
    } catch (const std::exception &e) {
        qDebug().noquote() << "Editor clear delayed/failed; continuing captured send: " << e.what();
    }
    co_return false;
}

// Dispatches on the message type. A type not listed here is ignored without a signal, unlike a
// message that cannot be decoded, which is reported through messageRejected.
void ChatComposer::handleMessage(const QJsonValue &posted)
{
    QString error;
    const auto message = decodePageMessage(posted, &error);
    if (!message) {
        qDebug().noquote() << "❌ Chat WebView 메시지 처리 오류: " + error;
        Q_EMIT messageRejected(error);
        return;
    }
    const QString &type = message->type;
    if (type == QLatin1String("editorReady")) {
        qDebug() << "chat editor ready";
    } else if (type == QLatin1String("updateText")) {
        setText(message->value);
    } else if (type == QLatin1String("sendMessage")) {
        // The text is stored before the signal, so a slot that reads text() gets the content that
        // came with this message.
        setText(message->value);
        Q_EMIT sendMessageRequested();
    } else if (type == QLatin1String("sendImage")) {
        handlePastedImage(message->value);
    } else if (type == QLatin1String("requestSend")) {
        Q_EMIT sendRequested();
    } else if (type == QLatin1String("requestPaste")) {
        const QClipboard *clipboard = QGuiApplication::clipboard();
        insertText(clipboard ? clipboard->text() : QString(),
                   QStringLiteral("❌ Chat WebView 메시지 처리 오류: "));
    }
}

void ChatComposer::handlePastedImage(const QString &value)
{
    QString error;
    const auto image = decodePastedImage(value, &error);
    if (!image) {
        // No picture and no reason means the paste simply held no image, which is not worth
        // reporting.
        if (!error.isEmpty()) {
            qDebug().noquote() << "❌ 붙여넣기 이미지 처리 실패: " + error;
            Q_EMIT messageRejected(error);
        }
        return;
    }
    const QString path = uniqueTempPath(QStringLiteral("paste_"), image->extension);
    QFile file(path);
    // A fresh file only: a name in the shared temporary folder that someone else made is not written through.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || file.write(image->bytes) != image->bytes.size() || !file.flush()) {
        qDebug().noquote() << "❌ 붙여넣기 이미지 처리 실패: " + file.errorString();
        Q_EMIT messageRejected(file.errorString());
        return;
    }
    // Closed before the signal, so whoever receives the path can open a complete file.
    file.close();
    Q_EMIT imagePasted(path, image->text);
}

} // namespace quillmere::app
